// Fetches a list of files with the launcher's fetchFile on several worker threads, the way the asset
// stage does, and prints the wall time. For comparing against aria2c (tools/bench-download.sh).
// Usage: fetch-bench BASEURL LISTFILE DESTDIR [WORKERS]
//   LISTFILE: one "sha1 relative/path" per line; each file is BASEURL/relative/path → DESTDIR/relative/path.

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "download.hpp"
#include "output.hpp"
#include "paths.hpp"

int main(int argc, char** argv) {
    if (argc < 4) {
        writeStderr("usage: fetch-bench BASEURL LISTFILE DESTDIR [WORKERS]\n");
        return 2;
    }
    const std::string base = argv[1];
    const std::string dest = argv[3];
    const int workers = argc > 4 ? std::atoi(argv[4]) : 8;

    struct Item {
        std::string sha1, rel;
    };
    std::vector<Item> items;
    std::ifstream list(argv[2]);
    for (std::string line; std::getline(list, line);) {
        std::istringstream fields(line);
        Item item;
        if (fields >> item.sha1 >> item.rel)
            items.push_back(item);
    }

    const auto started = std::chrono::steady_clock::now();
    std::atomic<size_t> next{0};
    std::atomic<int> failures{0};
    std::vector<std::thread> pool;
    for (int w = 0; w < workers; ++w)
        pool.emplace_back([&] {
            for (size_t i = next++; i < items.size(); i = next++) {
                auto got =
                    fetchFile(base + "/" + items[i].rel, joinPath(dest, items[i].rel), Digest::sha1(items[i].sha1), "");
                if (!got) {
                    printErr("fetch-bench: {}\n", got.error().message());
                    ++failures;
                }
            }
        });
    for (auto& t : pool)
        t.join();
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - started).count();
    printOut("{:.3f}\n", seconds);
    return failures.load() ? 1 : 0;
}
