#pragma once
// One writer at a time per installed file, across the whole process.

#include <mutex>
#include <string>
#include <utility>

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
