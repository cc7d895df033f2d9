#include "destlock.hpp"

#include <memory>
#include <unordered_map>

DestLock lockDest(const std::string& path) {
    // Entries are never removed: a lock handed out must stay valid, and the table only ever holds
    // the few thousand files of one installation.
    static std::mutex tableLock;
    static std::unordered_map<std::string, std::unique_ptr<std::mutex>> destLocks;
    std::mutex* lock = nullptr;
    {
        std::lock_guard guard(tableLock);
        auto& slot = destLocks[path];
        if (!slot)
            slot = std::make_unique<std::mutex>();
        lock = slot.get();
    }
    return DestLock(std::unique_lock<std::mutex>(*lock));
}
