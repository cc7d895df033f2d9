#pragma once
// Verified downloads: one file from one address, through a part file, checked against its digest,
// retried when another attempt may help.

#include <sys/types.h>

#include <optional>
#include <string>

#include "digest.hpp"
#include "error.hpp"
#include "http.hpp"

struct FetchResult {
    bool changed = false;  // a new copy was downloaded and put in place
};

// A downloaded file's mode before the umask: the player's own files are nobody else's business. A
// tree written for a web server to serve passes kServedFileMode.
inline constexpr mode_t kPrivateFileMode = 0600;
inline constexpr mode_t kServedFileMode = 0644;

// The one way a file is installed from the network: skipped when dest already has the wanted digest
// (or, when none is asked for, when anything is at dest); otherwise up to three download attempts. A
// new file gets mode (before the umask); one that is skipped keeps its own.
Result<FetchResult> fetchFile(const std::string& url, const std::string& dest, const Digest& want,
                              const std::string& progressLabel, mode_t mode = kPrivateFileMode);

// The pieces of fetchFile, for a caller that tries one file at several addresses (mirrors.hpp).

// One transfer attempt and whether another one may help.
struct DownloadAttempt {
    std::optional<Error> error;
    bool retry = false;
    bool local = false;  // the failure was on this machine (disk, part file): no other server would help
    bool ok() const { return !error; }
};
// Whether dest already holds the wanted file (anything at all when want.hex is empty).
bool alreadyInPlace(const std::string& dest, const Digest& want);
// Up to attempts attempts, each retry logged and waited for; the caller holds dest's lock (destlock.hpp)
// and has made its directory. Returns the last attempt.
DownloadAttempt downloadWithRetries(const std::string& url, const std::string& dest, const Digest& want,
                                    const std::string& progressLabel, const Patience& patience, int attempts,
                                    mode_t mode = kPrivateFileMode);
inline constexpr int kFetchAttempts = 3;
