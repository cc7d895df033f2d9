#include "transferwatch.hpp"

#include <algorithm>
#include <condition_variable>
#include <mutex>
#include <system_error>
#include <thread>
#include <vector>

#include "progress.hpp"
#include "timings.hpp"

namespace {

int64_t wallClockNanos() {
    return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
        .count();
}

} // namespace

// One task watches every transfer in flight: a task of its own per transfer would cost a thread's
// creation and end for each of the hundreds of objects of an install. It looks every stallTick and
// leaves once it has had nothing to watch for a whole tick.
class stallTicker {
public:
    // Registers w; false when no task could be started to watch it.
    bool add(stallWatch* w) {
        std::lock_guard lock(mutex_);
        watches_.push_back(w);
        if (!running_) {
            try {
                std::thread([this] { run(); }).detach();
            } catch (const std::system_error&) {
                watches_.pop_back();
                return false;
            }
            running_ = true;
        } else if (w->tick_ < waitingFor_) {
            wake_.notify_one();  // a shorter tick than the one being waited out
        }
        return true;
    }

    // Once this returns, the ticker no longer looks at w.
    void remove(stallWatch* w) {
        std::lock_guard lock(mutex_);
        std::erase(watches_, w);
    }

private:
    void run() {
        std::unique_lock lock(mutex_);
        bool idleTick = false;
        for (;;) {
            // The shortest tick among the transfers watched, each fixed when its transfer began: the
            // task reads no setting that might change meanwhile.
            for (const stallWatch* w : watches_)
                waitingFor_ = w == watches_.front() ? w->tick_ : std::min(waitingFor_, w->tick_);
            wake_.wait_for(lock, waitingFor_);
            if (watches_.empty()) {
                if (idleTick) {
                    running_ = false;
                    return;
                }
                idleTick = true;
                continue;
            }
            idleTick = false;
            const int64_t now = wallClockNanos();
            for (stallWatch* w : watches_)
                w->check(now);
        }
    }

    std::mutex mutex_;
    std::condition_variable wake_;
    std::vector<stallWatch*> watches_;
    std::chrono::milliseconds waitingFor_{0};
    bool running_ = false;
};

stallTicker& ticker() {
    // Never destroyed: its detached task may still be waiting while the process ends.
    static stallTicker* const instance = new stallTicker();
    return *instance;
}

stallWatch::stallWatch(CancelHandle& cancel) : stallWatch(cancel, timings().stallLimit) {}

stallWatch::stallWatch(CancelHandle& cancel, std::chrono::milliseconds limit)
    : limit_(std::chrono::duration_cast<std::chrono::nanoseconds>(limit).count()),
      tick_(timings().stallTick),
      cancel_(cancel) {
    touch();
    watched_ = ticker().add(this);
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
