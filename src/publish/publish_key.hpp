#pragma once
// tarnwick-publish key: the distribution's signing key, made once. The private half signs every
// manifest (publish_manifest.hpp) and stays with the operator; the public half is built into the
// launcher (TARNWICK_DIST_KEY).

#include <string>

#include "error.hpp"

inline constexpr const char* kPrivateKeyFile = "distribution.key";
inline constexpr const char* kPublicKeyFile = "distribution.pub";

struct writtenKey {
    std::string privateKeyPath;
    std::string publicKeyPath;
    std::string publicKey;  // the one-line form
};

// Makes a key pair in outDir: distribution.key (PEM, mode 0600 from its creation on) and
// distribution.pub (the one-line form). Refuses when either file is already there: a key in use must
// never be replaced by accident, since every launcher built with it would refuse what it signs.
Result<writtenKey> writeDistributionKey(const std::string& outDir);
