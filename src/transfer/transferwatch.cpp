#include "transferwatch.hpp"

#include <algorithm>
#include <mutex>
#include <vector>

#include "engine.hpp"
#include "progress.hpp"
#include "timings.hpp"

namespace {

int64_t wallClockNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// One ticker watches every transfer in flight: a task of its own per transfer would cost a thread's
// creation and end for each of the hundreds of objects of an install. It runs on the transfer
// engine's thread, which is awake whenever a transfer is, and looks every stallTick.
class stallTicker {
public:
    void add(stallWatch* w) {
        bool wake = false;
        {
            std::lock_guard lock(mutex_);
            if (!registered_) {
                engine::setTicker([this] { return tick(); });
                registered_ = true;
            }
            watches_.push_back(w);
            // The engine may be sleeping out a longer wait than this watch's tick.
            const auto due = std::chrono::steady_clock::now() + w->tick_;
            if (watches_.size() == 1 || due < nextLook_) {
                nextLook_ = due;
                wake = true;
            }
        }
        if (wake)
            engine::wakeEngine();
    }

    // Once this returns, the ticker no longer looks at w.
    void remove(stallWatch* w) {
        std::lock_guard lock(mutex_);
        std::erase(watches_, w);
    }

private:
    // On the engine thread: looks when a look is due, and says how long until the next one.
    std::chrono::milliseconds tick() {
        std::lock_guard lock(mutex_);
        if (watches_.empty())
            return std::chrono::hours(1);
        const auto now = std::chrono::steady_clock::now();
        if (now >= nextLook_) {
            const int64_t wall = wallClockNanos();
            // The shortest tick among the transfers watched, each fixed when its transfer began: the
            // ticker reads no setting that might change meanwhile.
            std::chrono::milliseconds every = watches_.front()->tick_;
            for (stallWatch* w : watches_) {
                w->check(wall);
                every = std::min(every, w->tick_);
            }
            nextLook_ = now + every;
        }
        return std::chrono::ceil<std::chrono::milliseconds>(nextLook_ - now);
    }

    std::mutex mutex_;
    std::vector<stallWatch*> watches_;
    std::chrono::steady_clock::time_point nextLook_{};
    bool registered_ = false;
};

stallTicker& ticker() {
    // Never destroyed: the engine may still tick it while the process ends.
    static stallTicker* const instance = new stallTicker();
    return *instance;
}

stallWatch::stallWatch(CancelHandle& cancel) : stallWatch(cancel, timings().stallLimit) {}

stallWatch::stallWatch(CancelHandle& cancel, std::chrono::milliseconds limit)
    : limit_(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()),
      tick_(timings().stallTick),
      cancel_(cancel) {
    touch();
    ticker().add(this);
}

stallWatch::~stallWatch() { stop(); }

void stallWatch::touch() { last_.store(wallClockNanos(), std::memory_order_relaxed); }

bool stallWatch::stop() {
    if (watched_) {
        ticker().remove(this);
        watched_ = false;
    }
    return tripped_.load();
}

void stallWatch::check(int64_t now) {
    if (!tripped_.load() && now - last_.load(std::memory_order_relaxed) > limit_) {
        tripped_.store(true);
        cancel_.cancel();
    }
}

std::unique_ptr<stallWatch> watchStall(CancelHandle& cancel) { return std::make_unique<stallWatch>(cancel); }

std::unique_ptr<stallWatch> watchStall(CancelHandle& cancel, std::chrono::milliseconds limit) {
    return std::make_unique<stallWatch>(cancel, limit);
}

void countingReader::count(int64_t n) {
    got += n;
    int64_t mib = got / (1 << 20);
    if (mib == shown || filled)
        return;
    shown = mib;
    int64_t totalMib = total / (1 << 20);
    if (mib >= totalMib)
        filled = true;
    runState().trackProgress(stage, "МБ", mib, totalMib);
}
