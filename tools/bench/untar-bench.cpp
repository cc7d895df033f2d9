// Unpacks a tar.gz with the launcher's own untarGz, for comparing against tar(1).
// Usage: untar-bench ARCHIVE DESTDIR [STRIP]

#include <cstdlib>
#include <string>

#include "archive.hpp"
#include "fileutil.hpp"
#include "output.hpp"

int main(int argc, char** argv) {
    if (argc < 3) {
        writeStderr("usage: untar-bench ARCHIVE DESTDIR [STRIP]\n");
        return 2;
    }
    int strip = argc > 3 ? std::atoi(argv[3]) : 1;
    if (auto st = mkdirAll(argv[2]); !st) {
        printErr("untar-bench: {}\n", st.error().message());
        return 1;
    }
    if (auto st = untarGz(argv[1], argv[2], strip); !st) {
        printErr("untar-bench: {}\n", st.error().message());
        return 1;
    }
    return 0;
}
