#pragma once
// Ed25519 signatures over the build manifest. The operator signs manifest.json with the private half
// of the distribution's key (tarnwick-publish), and a launcher built with the public half accepts only
// a manifest that this key signed: whoever can change files on the web host can no longer choose what
// players install or run. The key's one-line form is its 32 raw bytes as 64 lower-case hex digits; a
// signature file holds the 64 raw signature bytes as 128 hex digits and a line feed.

#include <string>
#include <string_view>

#include "error.hpp"

// Text that a refused signature's message starts with, in whatever way the signature failed.
inline constexpr std::string_view kNotSignedByThisServer = "раздача не подписана ключом этого сервера";

// The name of the detached signature beside the manifest.
inline constexpr std::string_view kSignatureSuffix = ".sig";

struct distributionKeyPair {
    std::string privatePEM;  // PKCS #8, the form OpenSSL's own tools read
    std::string publicKey;   // the one-line form
};

// A fresh key pair from the system's random source.
Result<distributionKeyPair> makeDistributionKey();
// The one-line public key of a private key in PEM form; refused unless it is an Ed25519 key.
Result<std::string> publicKeyOf(std::string_view privatePEM);
// The signature file's content for bytes, signed with the private key in PEM form.
Result<std::string> signBytes(std::string_view privatePEM, std::string_view bytes);
// Succeeds when signature (a signature file's content; white space around it is ignored) is the
// signature of exactly these bytes by publicKey. Every failure starts with kNotSignedByThisServer.
Status checkSignature(std::string_view publicKey, std::string_view bytes, std::string_view signature);
// Succeeds when key is a public key in the one-line form.
Status checkPublicKey(std::string_view key);

// The key this program trusts for its distribution: compiled into the executable, handed over once by
// its entry before any other task starts (an empty key: the distribution is not signed). Nothing read at
// run time can set it.
void setDistributionKey(std::string_view key);
const std::string& distributionKey();

// The manifest's bytes as served and its signature file as served, checked against the key this
// program trusts; succeeds at once when it trusts none.
Status verifyManifestSignature(std::string_view raw, std::string_view signature);
