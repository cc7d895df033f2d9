#include "digest.hpp"

#include <fcntl.h>
#include <openssl/evp.h>

#include <memory>
#include <new>

#include "fileutil.hpp"
#include "text.hpp"

namespace {

// One read size for digests and local copies: small enough that the buffer stays in the core's cache
// between the kernel's copy into it and the hash reading it back, large enough that an asset takes one
// or two reads.
constexpr size_t scratchSize = 128 << 10;

// The algorithms are fetched once: EVP_sha1() on every init would look the implementation up in the
// provider store again, under its locks, for each of the thousands of files of a check.
const EVP_MD* evpDigest(DigestAlgorithm algorithm) {
    static EVP_MD* const sha1 = EVP_MD_fetch(nullptr, "SHA1", nullptr);
    static EVP_MD* const sha256 = EVP_MD_fetch(nullptr, "SHA2-256", nullptr);
    return algorithm == DigestAlgorithm::sha1 ? sha1 : sha256;
}

// Every thread that digests or copies files keeps one context and one buffer for all of them.
struct scratchSpace {
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx{EVP_MD_CTX_new(), &EVP_MD_CTX_free};
    std::unique_ptr<char[]> buffer{new (std::nothrow) char[scratchSize]};
};

scratchSpace& scratch() {
    thread_local scratchSpace space;
    return space;
}

std::string hexDigits(const unsigned char* bytes, unsigned len) {
    static constexpr char hex[] = "0123456789abcdef";
    std::string out(size_t(len) * 2, '\0');
    for (unsigned i = 0; i < len; ++i) {
        out[2 * i] = hex[bytes[i] >> 4];
        out[2 * i + 1] = hex[bytes[i] & 15];
    }
    return out;
}

} // namespace

std::span<char> scratchBuffer() {
    scratchSpace& space = scratch();
    if (!space.buffer)
        return {};
    return {space.buffer.get(), scratchSize};
}

Result<std::string> digestFd(int fd, EVP_MD_CTX* ctx, std::span<char> buffer, const std::string& path) {
    bool advised = false;
    for (;;) {
        TRY_ASSIGN(const size_t n, readSome(fd, buffer.data(), buffer.size(), path));
        if (n == 0)
            break;
        // Only a file larger than one read is worth a wider read-ahead when it is not cached yet.
        if (!advised && n == buffer.size()) {
            ::posix_fadvise(fd, 0, 0, POSIX_FADV_SEQUENTIAL);
            advised = true;
        }
        if (EVP_DigestUpdate(ctx, buffer.data(), n) != 1)
            return failf("EVP_DigestUpdate: не удалось посчитать хеш {}", path);
    }
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_DigestFinal_ex(ctx, md, &len) != 1)
        return failf("EVP_DigestFinal_ex: не удалось посчитать хеш {}", path);
    return hexDigits(md, len);
}

Result<std::string> fileDigest(const std::string& path, DigestAlgorithm algorithm) {
    // Anything but a regular file has no digest: the caller then downloads or copies a file over it.
    TRY_ASSIGN(UniqueFd fd, openRegularFile(path));
    scratchSpace& space = scratch();
    const EVP_MD* md = evpDigest(algorithm);
    if (!space.ctx || !space.buffer || !md || EVP_DigestInit_ex2(space.ctx.get(), md, nullptr) != 1)
        return fail("EVP_DigestInit_ex: не удалось начать расчёт хеша");
    return digestFd(fd.get(), space.ctx.get(), {space.buffer.get(), scratchSize}, path);
}

Result<std::string> bytesDigest(std::string_view data, DigestAlgorithm algorithm) {
    unsigned char md[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    const EVP_MD* evp = evpDigest(algorithm);
    if (!evp || EVP_Digest(data.data(), data.size(), md, &len, evp, nullptr) != 1)
        return fail("EVP_Digest: не удалось посчитать хеш документа");
    return hexDigits(md, len);
}

bool digestEquals(std::string_view a, std::string_view b) { return equalsIgnoreASCIICase(a, b); }
