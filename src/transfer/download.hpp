#pragma once
// Verified downloads: part files, digests, retries, stall detection and MiB progress.

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>

#include <openssl/types.h>

#include "error.hpp"
#include "http.hpp"

enum class DigestAlgorithm { sha1, sha256 };

// The digest a file must have, lower- or upper-case hex; an empty hex asks for no check at all.
struct Digest {
    DigestAlgorithm algorithm = DigestAlgorithm::sha1;
    std::string hex;

    static Digest sha1(std::string hex) { return {DigestAlgorithm::sha1, std::move(hex)}; }
    static Digest sha256(std::string hex) { return {DigestAlgorithm::sha256, std::move(hex)}; }
};

struct FetchResult {
    bool changed = false;  // a new copy was downloaded and put in place
};

// The one way a file is installed from the network: skipped when dest already has the wanted digest
// (or, when none is asked for, when anything is at dest); otherwise up to three attempts of downloadOnce.
Result<FetchResult> fetchFile(const std::string& url, const std::string& dest, const Digest& want,
                              const std::string& progressLabel);

// One transfer attempt and whether another one may help.
struct DownloadAttempt {
    std::optional<Error> error;
    bool retry = false;
    bool ok() const { return !error; }
};
DownloadAttempt downloadOnce(const std::string& url, const std::string& dest, const Digest& want,
                             const std::string& progressLabel);

// Digest of a file's whole content, lower-case hex.
Result<std::string> fileDigest(const std::string& path, DigestAlgorithm algorithm);
// Feeds the rest of fd to ctx (initialised by the caller) through buffer and returns the lower-case hex
// digest; a failure of the read or of the digest itself is an error naming path.
Result<std::string> digestFd(int fd, EVP_MD_CTX* ctx, std::span<char> buffer, const std::string& path);
// Case-insensitive hex comparison.
bool digestEquals(std::string_view a, std::string_view b);

// Holds the process-wide lock of one destination path until destroyed.
class DestLock {
public:
    explicit DestLock(std::unique_lock<std::mutex> lock) : lock_(std::move(lock)) {}
    DestLock(DestLock&&) = default;
    DestLock& operator=(DestLock&&) = default;
    void unlock() {
        if (lock_.owns_lock())
            lock_.unlock();
    }

private:
    std::unique_lock<std::mutex> lock_;
};
// Serialises all work on one destination path (the string exactly as given) across the process.
[[nodiscard]] DestLock lockDest(const std::string& path);

// Copies a local file into place through a part file (legacy asset copies). The source is opened
// before the destination's lock is taken; the bytes go from file to file inside the kernel where it can.
Status copyFile(const std::string& src, const std::string& dst);

// Removes part files older than an hour under the seven download directories and logs the count.
void sweepPartials(const std::string& gameDir);
// "x.part" or "x.part-<anything>", judged by the last ".part" in the name.
bool partialName(std::string_view name);

// The stall detector of one transfer attempt: cancels the request once no byte has arrived for
// timings().stallLimit. One shared task looks at every detector every timings().stallTick.
class stallWatch {
public:
    explicit stallWatch(CancelHandle& cancel);
    ~stallWatch();
    stallWatch(const stallWatch&) = delete;
    stallWatch& operator=(const stallWatch&) = delete;

    void touch();
    // Ends the detector and tells whether it tripped. Called once, after the copy; afterwards the
    // cancel handle is never touched again.
    bool stop();
    // False when no task could be started to watch this transfer.
    bool watching() const { return watched_; }

private:
    friend class stallTicker;
    void check(int64_t nowNanos);

    std::atomic<int64_t> last_{0};  // wall clock of the last data, ns since the epoch
    std::atomic<bool> tripped_{false};
    const int64_t limit_;
    const std::chrono::milliseconds tick_;
    CancelHandle& cancel_;
    bool watched_ = false;
};
std::unique_ptr<stallWatch> watchStall(CancelHandle& cancel);

// MiB progress of one large labelled transfer, reported through runState().trackProgress.
struct countingReader {
    std::string stage;
    int64_t got = 0;
    int64_t total = 0;
    int64_t shown = 0;
    bool filled = false;

    void count(int64_t n);
};

// Transfers with a label report progress only when they state a length above this.
inline constexpr int64_t progressThreshold = 4ll << 20;
