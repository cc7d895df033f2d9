// tar.gz extraction on arbitrary bytes. Input that is not gzip already is compressed here first, so
// that mutations reach the tar headers instead of dying in the gzip checksum. Unpacked with and
// without a stripped top directory: no crash, and nothing is created outside the destinations.

#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "archive.hpp"
#include "extract_sandbox.hpp"

namespace {

std::string gzip(std::string_view data) {
    z_stream zs{};
    sandbox::check(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY) == Z_OK);
    std::string out(deflateBound(&zs, uLong(data.size())) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    sandbox::check(deflate(&zs, Z_FINISH) == Z_STREAM_END);
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    bool gzipped = size >= 2 && data[0] == 0x1f && data[1] == 0x8b;
    sandbox::Scratch scratch;
    std::string archive = scratch.prepare("a.tar.gz", gzipped ? std::string(bytes) : gzip(bytes));
    (void)untarGz(archive, scratch.dir() + "/dest", 0);
    (void)untarGz(archive, scratch.dir() + "/stripped", 1);
    scratch.checkContained("a.tar.gz", {"dest", "stripped"});
    return 0;
}
