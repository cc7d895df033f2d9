// The floor that a full check of an installation is measured against: SHA-1 of a list of files with
// OpenSSL on as many threads as the machine has cores, each thread reading into one buffer of its own
// that it reuses, files handed out through one atomic cursor. Nothing else: no network, no documents,
// no second look at any file.
//
// Usage: hash-floor LIST [--threads N] [--buffer KiB] [--mmap] [--print]
//   LIST     file names, one a line, relative to the current directory
//   --mmap   map each file instead of reading it (to compare the two ways)
//   --print  print "<sha1>  <name>" lines like sha1sum (to check the results)
// Prints the number of files and bytes and the time taken inside the process on stderr.

#include <fcntl.h>
#include <openssl/evp.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

namespace {

struct options {
    std::string list;
    unsigned threads = std::max(1u, std::thread::hardware_concurrency());
    size_t buffer = 128 << 10;
    bool mapped = false;
    bool print = false;
};

std::string hex(const unsigned char* md, unsigned len) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    for (unsigned i = 0; i < len; ++i) {
        out += digits[md[i] >> 4];
        out += digits[md[i] & 15];
    }
    return out;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "hash-floor: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

} // namespace

int main(int argc, char** argv) {
    options opt;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--threads" && i + 1 < argc)
            opt.threads = unsigned(std::atoi(argv[++i]));
        else if (a == "--buffer" && i + 1 < argc)
            opt.buffer = size_t(std::atoi(argv[++i])) << 10;
        else if (a == "--mmap")
            opt.mapped = true;
        else if (a == "--print")
            opt.print = true;
        else
            opt.list = a;
    }
    if (opt.list.empty() || opt.threads == 0 || opt.buffer == 0) {
        std::fprintf(stderr, "usage: hash-floor LIST [--threads N] [--buffer KiB] [--mmap] [--print]\n");
        return 2;
    }
    const auto start = std::chrono::steady_clock::now();
    std::vector<std::string> names;
    {
        std::ifstream in(opt.list);
        for (std::string line; std::getline(in, line);)
            if (!line.empty())
                names.push_back(line);
    }
    std::vector<std::string> digests(names.size());
    EVP_MD* sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    if (!sha1)
        die("EVP_MD_fetch");
    std::atomic<size_t> next{0};
    std::atomic<int64_t> bytes{0};

    auto worker = [&] {
        EVP_MD_CTX* ctx = EVP_MD_CTX_new();
        std::vector<char> buffer(opt.mapped ? 0 : opt.buffer);
        int64_t mine = 0;
        for (size_t i; (i = next.fetch_add(1, std::memory_order_relaxed)) < names.size();) {
            int fd = ::open(names[i].c_str(), O_RDONLY | O_CLOEXEC);
            if (fd < 0)
                die(names[i]);
            if (EVP_DigestInit_ex2(ctx, sha1, nullptr) != 1)
                die("EVP_DigestInit_ex2");
            if (opt.mapped) {
                struct stat st;
                if (::fstat(fd, &st) != 0)
                    die(names[i]);
                if (st.st_size > 0) {
                    void* p = ::mmap(nullptr, size_t(st.st_size), PROT_READ, MAP_PRIVATE | MAP_POPULATE, fd, 0);
                    if (p == MAP_FAILED)
                        die(names[i]);
                    if (EVP_DigestUpdate(ctx, p, size_t(st.st_size)) != 1)
                        die("EVP_DigestUpdate");
                    ::munmap(p, size_t(st.st_size));
                    mine += st.st_size;
                }
            } else {
                for (;;) {
                    ssize_t n = ::read(fd, buffer.data(), buffer.size());
                    if (n < 0)
                        die(names[i]);
                    if (n == 0)
                        break;
                    if (EVP_DigestUpdate(ctx, buffer.data(), size_t(n)) != 1)
                        die("EVP_DigestUpdate");
                    mine += n;
                }
            }
            ::close(fd);
            unsigned char md[EVP_MAX_MD_SIZE];
            unsigned len = 0;
            if (EVP_DigestFinal_ex(ctx, md, &len) != 1)
                die("EVP_DigestFinal_ex");
            digests[i] = hex(md, len);
        }
        bytes.fetch_add(mine);
        EVP_MD_CTX_free(ctx);
    };
    std::vector<std::thread> pool;
    for (unsigned t = 0; t < opt.threads; ++t)
        pool.emplace_back(worker);
    for (auto& t : pool)
        t.join();
    EVP_MD_free(sha1);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    if (opt.print)
        for (size_t i = 0; i < names.size(); ++i)
            std::printf("%s  %s\n", digests[i].c_str(), names[i].c_str());
    std::fprintf(stderr, "hash-floor: %zu files, %.1f MiB, %u threads, %.3f s in process\n", names.size(),
                 double(bytes.load()) / 1048576, opt.threads, seconds);
    return 0;
}
