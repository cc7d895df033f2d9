#pragma once
// What watches one transfer in flight: the stall detector, which cancels a request once no byte has
// arrived for too long, and the MiB progress of a large labelled transfer.

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <string>

#include "http.hpp"

// The stall detector of one transfer attempt: cancels the request once no byte has arrived for
// timings().stallLimit. One ticker on the transfer engine's thread looks at every detector every
// timings().stallTick.
class stallWatch {
public:
    explicit stallWatch(CancelHandle& cancel);
    stallWatch(CancelHandle& cancel, std::chrono::milliseconds limit);
    ~stallWatch();
    stallWatch(const stallWatch&) = delete;
    stallWatch& operator=(const stallWatch&) = delete;

    void touch();
    // Ends the detector and tells whether it tripped. Called once, after the copy; afterwards the
    // cancel handle is never touched again.
    bool stop();

private:
    friend class stallTicker;
    void check(int64_t nowNanos);

    std::atomic<int64_t> last_{0};  // wall clock of the last data, ns since the epoch
    std::atomic<bool> tripped_{false};
    const int64_t limit_;
    const std::chrono::milliseconds tick_;
    CancelHandle& cancel_;
    bool watched_ = true;  // until stop
};
std::unique_ptr<stallWatch> watchStall(CancelHandle& cancel);
std::unique_ptr<stallWatch> watchStall(CancelHandle& cancel, std::chrono::milliseconds limit);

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
