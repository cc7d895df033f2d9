#pragma once
// Verified downloads: part files, digests, retries, stall detection and MiB progress.

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "error.hpp"
#include "http.hpp"

struct FetchResult {
    bool changed = false;  // a new copy was downloaded and put in place
};

// The one way a file is installed from the network: skipped when dest already has wantDigest (or,
// with an empty wantDigest, when anything is at dest); otherwise up to three attempts of downloadOnce.
Result<FetchResult> fetchFile(const std::string& url, const std::string& dest, const std::string& wantDigest,
                              const std::string& algo, const std::string& progressLabel);

// One transfer attempt and whether another one may help.
struct DownloadAttempt {
    std::optional<Error> error;
    bool retry = false;
    bool ok() const { return !error; }
};
DownloadAttempt downloadOnce(const std::string& url, const std::string& dest, const std::string& wantDigest,
                             const std::string& algo, const std::string& progressLabel);

// Digest of a file's whole content, lower-case hex; algo "sha1" or anything else for SHA-256.
Result<std::string> fileDigest(const std::string& path, const std::string& algo);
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

// Copies a local file into place through a part file (legacy asset copies); the whole source is
// held in memory, which suits files of the size of game assets.
Status copyFile(const std::string& src, const std::string& dst);

// Removes part files older than an hour under the seven download directories and logs the count.
void sweepPartials(const std::string& gameDir);
// "x.part" or "x.part-<anything>", judged by the last ".part" in the name.
bool partialName(std::string_view name);

// The stall detector of one transfer attempt: a task that cancels the request once no byte has
// arrived for timings().stallLimit, looking every timings().stallTick.
class stallWatch {
public:
    explicit stallWatch(CancelHandle& cancel);
    ~stallWatch();
    stallWatch(const stallWatch&) = delete;
    stallWatch& operator=(const stallWatch&) = delete;

    void touch();
    // Ends the detector and tells whether it tripped. Called once, after the copy.
    bool stop();

private:
    void run();

    std::atomic<int64_t> last_{0};  // wall clock of the last data, ns since the epoch
    std::atomic<bool> tripped_{false};
    CancelHandle& cancel_;
    std::mutex doneLock_;
    std::condition_variable doneSignal_;
    bool done_ = false;
    std::thread task_;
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
