#pragma once
// Digests of installed files: the SHA-1 or SHA-256 a file must have, and the digest it has.

#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <openssl/types.h>

#include "error.hpp"

enum class DigestAlgorithm { sha1, sha256 };

// The digest a file must have, lower- or upper-case hex; an empty hex asks for no check at all.
struct Digest {
    DigestAlgorithm algorithm = DigestAlgorithm::sha1;
    std::string hex;

    static Digest sha1(std::string hex) { return {DigestAlgorithm::sha1, std::move(hex)}; }
    static Digest sha256(std::string hex) { return {DigestAlgorithm::sha256, std::move(hex)}; }
};

// Digest of a file's whole content, lower-case hex. Anything but a regular file is an error.
Result<std::string> fileDigest(const std::string& path, DigestAlgorithm algorithm);
// Feeds the rest of fd to ctx (initialised by the caller) through buffer and returns the lower-case hex
// digest; a failure of the read or of the digest itself is an error naming path.
Result<std::string> digestFd(int fd, EVP_MD_CTX* ctx, std::span<char> buffer, const std::string& path);
// Digest of bytes already in memory (a document), lower-case hex.
Result<std::string> bytesDigest(std::string_view data, DigestAlgorithm algorithm);
// Case-insensitive hex comparison.
bool digestEquals(std::string_view a, std::string_view b);

// The calling thread's read buffer, shared by its digests and local copies; empty when it could not be
// allocated.
std::span<char> scratchBuffer();
