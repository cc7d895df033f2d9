// Zip extraction on arbitrary bytes: unzip with and without a stripped top directory, then unzipFresh
// over the first result. No crash, and nothing is created outside the destination directories.

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "archive.hpp"
#include "extract_sandbox.hpp"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    sandbox::Scratch scratch;
    std::string archive = scratch.prepare("a.zip", std::string_view(reinterpret_cast<const char*>(data), size));
    const std::string dest = scratch.dir() + "/dest";
    (void)unzip(archive, dest, 0);
    (void)unzip(archive, scratch.dir() + "/stripped", 1);
    FreshResult fresh = unzipFresh(archive, dest);
    sandbox::check(fresh.written >= 0);
    scratch.checkContained("a.zip", {"dest", "stripped"});
    return 0;
}
