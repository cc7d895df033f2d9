#include "engine.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <string_view>
#include <thread>

// How the engine is put together, and why:
//  - One multi handle holds every transfer of the process, so libcurl's own connection cache, its
//    HTTP/2 multiplexing and its per-host connection limit work across all callers. A multi handle
//    must be driven by one thread at a time: that is the engine thread, and it alone touches the
//    multi handle and the easy handles in it. Callers talk to it through commands (add, remove,
//    resume, close idle connections) and curl_multi_wakeup.
//  - A caller's easy handle is its own again once the engine has removed it: the remove command
//    waits for that, so no callback can run into a request that has returned.
//  - The callbacks only queue. A transfer whose caller has not taken its queue limit yet is paused
//    (CURL_WRITEFUNC_PAUSE: libcurl keeps that chunk and stops reading the socket, or, over HTTP/2,
//    stops granting the stream flow-control window) until its caller catches up.
//  - The stall detector ticks on this thread too (setTicker): it is awake whenever transfers run, and
//    a thread of its own would cost one more for every install.

namespace engine {

namespace {

constexpr long maxCachedConnections = 64;
constexpr int idleWaitMs = 1000;

} // namespace

struct TransferState {
    CURL* easy = nullptr;
    std::mutex lock;
    std::condition_variable changed;
    std::deque<Event> events;  // what the caller has not taken yet
    size_t queued = 0;         // body bytes among them
    size_t queueLimit = Transfer::defaultQueueLimit;
    bool paused = false;       // the engine paused the transfer for want of room
    bool resumeAsked = false;  // the caller asked the engine to resume it
    bool removed = false;      // the engine no longer touches the handle (a done event is queued)
    std::atomic<long> version{0};  // CURLINFO_HTTP_VERSION, once the first header line is in

    void push(Event e) {
        std::lock_guard g(lock);
        if (e.kind == Event::Kind::body)
            queued += e.data.size();
        events.push_back(std::move(e));
        changed.notify_all();
    }

    // Callers refuse every final response but a 200 or a redirect they follow, and before the engine
    // they did so before the body came, which closed an HTTP/1.1 connection. The engine takes the whole
    // response first, so such a connection is not reused: a server that sends a body where none
    // belongs (a 204 with content) cannot put those bytes in front of the next response.
    static bool refusedOverHTTP11(std::string_view line) {
        if (!line.starts_with("HTTP/1.") || line.size() < 12 || line[8] != ' ')
            return false;
        int code = 0;
        for (char c : line.substr(9, 3)) {
            if (c < '0' || c > '9')
                return false;
            code = code * 10 + (c - '0');
        }
        return code >= 200 && code != 200 && code != 301 && code != 302 && code != 303 && code != 307 && code != 308;
    }

    static size_t onHeader(char* data, size_t size, size_t count, void* self) noexcept {
        const size_t n = size * count;
        auto* s = static_cast<TransferState*>(self);
        if (refusedOverHTTP11(std::string_view(data, n)))
            curl_easy_setopt(s->easy, CURLOPT_FORBID_REUSE, 1L);
        if (s->version.load(std::memory_order_relaxed) == 0) {
            long version = 0;
            curl_easy_getinfo(s->easy, CURLINFO_HTTP_VERSION, &version);
            s->version.store(version, std::memory_order_relaxed);
        }
        try {
            s->push(Event{Event::Kind::header, std::string(data, n), 0, CURLE_OK});
        } catch (...) {
            return 0;
        }
        return n;
    }

    static size_t onBody(char* data, size_t size, size_t count, void* self) noexcept {
        auto* s = static_cast<TransferState*>(self);
        const size_t n = size * count;
        curl_off_t wire = 0;
        curl_easy_getinfo(s->easy, CURLINFO_SIZE_DOWNLOAD_T, &wire);
        try {
            std::lock_guard g(s->lock);
            if (s->queued >= s->queueLimit) {
                s->paused = true;
                return CURL_WRITEFUNC_PAUSE;
            }
            s->events.push_back(Event{Event::Kind::body, std::string(data, n), int64_t(wire), CURLE_OK});
            s->queued += n;
            s->changed.notify_all();
        } catch (...) {
            return 0;
        }
        return n;
    }

    static int onPrereq(void* self, char*, char*, int, int) noexcept {
        try {
            static_cast<TransferState*>(self)->push(Event{Event::Kind::sent, {}, 0, CURLE_OK});
        } catch (...) {
            return CURL_PREREQFUNC_ABORT;
        }
        return CURL_PREREQFUNC_OK;
    }
};

namespace {

class Engine {
public:
    Engine() {
        curl_global_init(CURL_GLOBAL_DEFAULT);
        share_ = curl_share_init();
        curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Engine::lockShare);
        curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Engine::unlockShare);
        curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
        curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
        multi_ = newMulti();
        // The engine lives until the process ends: callers on any thread may still use it while
        // static destructors run.
        std::thread([this] { loop(); }).detach();
    }
    ~Engine() = delete;

    CURLSH* share() const { return share_; }

    enum class Op { add, remove, resume, closeIdle, setTicker, wake };

    void post(Op op, std::shared_ptr<TransferState> s = nullptr, CURLcode result = CURLE_OK,
              std::function<std::chrono::milliseconds()> tick = {}) {
        std::lock_guard g(commandLock_);  // the loop may replace the multi handle meanwhile
        commands_.push_back(Command{op, std::move(s), result, std::move(tick)});
        curl_multi_wakeup(multi_);
    }

private:
    struct Command {
        Op op;
        std::shared_ptr<TransferState> state;
        CURLcode result;
        std::function<std::chrono::milliseconds()> tick;
    };

    static CURLM* newMulti() {
        CURLM* m = curl_multi_init();
        curl_multi_setopt(m, CURLMOPT_PIPELINING, long(CURLPIPE_MULTIPLEX));
        curl_multi_setopt(m, CURLMOPT_MAX_HOST_CONNECTIONS, maxConnectionsPerHost);
        curl_multi_setopt(m, CURLMOPT_MAXCONNECTS, maxCachedConnections);
        return m;
    }

    static void lockShare(CURL*, curl_lock_data data, curl_lock_access, void* self) {
        static_cast<Engine*>(self)->shareLocks_[size_t(data) % lockCount].lock();
    }
    static void unlockShare(CURL*, curl_lock_data data, void* self) {
        static_cast<Engine*>(self)->shareLocks_[size_t(data) % lockCount].unlock();
    }

    // The transfer is out of the multi handle: its caller gets the end and its handle back.
    static void finish(const std::shared_ptr<TransferState>& s, CURLcode result) {
        std::lock_guard g(s->lock);
        s->events.push_back(Event{Event::Kind::done, {}, 0, result});
        s->removed = true;
        s->changed.notify_all();
    }

    void apply(Command& c) {
        switch (c.op) {
        case Op::add: {
            TransferState* s = c.state.get();
            curl_easy_setopt(s->easy, CURLOPT_HEADERFUNCTION, &TransferState::onHeader);
            curl_easy_setopt(s->easy, CURLOPT_HEADERDATA, s);
            curl_easy_setopt(s->easy, CURLOPT_WRITEFUNCTION, &TransferState::onBody);
            curl_easy_setopt(s->easy, CURLOPT_WRITEDATA, s);
            curl_easy_setopt(s->easy, CURLOPT_PREREQFUNCTION, &TransferState::onPrereq);
            curl_easy_setopt(s->easy, CURLOPT_PREREQDATA, s);
            if (CURLMcode mc = curl_multi_add_handle(multi_, s->easy); mc != CURLM_OK) {
                finish(c.state, CURLE_OUT_OF_MEMORY);
                return;
            }
            running_[s->easy] = c.state;
            return;
        }
        case Op::remove: {
            auto it = running_.find(c.state->easy);
            if (it == running_.end())
                return;  // it ended meanwhile
            // An unfinished transfer closes its HTTP/1.1 connection; over HTTP/2 only its stream ends.
            curl_multi_remove_handle(multi_, c.state->easy);
            running_.erase(it);
            finish(c.state, c.result);
            return;
        }
        case Op::resume: {
            if (!running_.contains(c.state->easy))
                return;
            {
                std::lock_guard g(c.state->lock);
                c.state->paused = false;
                c.state->resumeAsked = false;
            }
            curl_easy_pause(c.state->easy, CURLPAUSE_CONT);
            return;
        }
        case Op::closeIdle:
            closeIdleWanted_ = true;
            closeIdleIfQuiet();
            return;
        case Op::setTicker: ticker_ = std::move(c.tick); return;
        case Op::wake: return;  // the loop runs the ticker on its way to the next wait
        }
    }

    // Connections kept for reuse live in the multi handle's cache, and a new multi handle has none.
    // With transfers running that has to wait until they have ended.
    void closeIdleIfQuiet() {
        if (!closeIdleWanted_ || !running_.empty())
            return;
        std::lock_guard g(commandLock_);  // post() wakes the multi handle under this lock
        curl_multi_cleanup(multi_);
        multi_ = newMulti();
        closeIdleWanted_ = false;
    }

    void loop() {
        for (;;) {
            std::deque<Command> commands;
            {
                std::lock_guard g(commandLock_);
                commands.swap(commands_);
            }
            for (Command& c : commands)
                apply(c);
            int active = 0;
            curl_multi_perform(multi_, &active);
            int left = 0;
            while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
                if (msg->msg != CURLMSG_DONE)
                    continue;
                CURL* easy = msg->easy_handle;
                CURLcode result = msg->data.result;
                auto it = running_.find(easy);
                curl_multi_remove_handle(multi_, easy);
                if (it == running_.end())
                    continue;
                auto s = std::move(it->second);
                running_.erase(it);
                finish(s, result);
            }
            closeIdleIfQuiet();
            long waitMs = idleWaitMs;
            if (ticker_)
                waitMs = std::clamp<long>(long(ticker_().count()), 0, idleWaitMs);
            curl_multi_poll(multi_, nullptr, 0, int(waitMs), nullptr);
        }
    }

    static constexpr size_t lockCount = CURL_LOCK_DATA_LAST;
    std::array<std::mutex, lockCount> shareLocks_;
    CURLSH* share_ = nullptr;
    CURLM* multi_ = nullptr;
    std::mutex commandLock_;
    std::deque<Command> commands_;
    std::map<CURL*, std::shared_ptr<TransferState>> running_;  // engine thread only
    bool closeIdleWanted_ = false;                               // engine thread only
    std::function<std::chrono::milliseconds()> ticker_;          // engine thread only
};

Engine& theEngine() {
    static Engine* instance = new Engine();
    return *instance;
}

} // namespace

Transfer::Transfer(CURL* easy, size_t queueLimit) : state_(std::make_shared<TransferState>()) {
    state_->easy = easy;
    state_->queueLimit = queueLimit;
}

long Transfer::responseVersion() const { return state_->version.load(std::memory_order_relaxed); }

void Transfer::setQueueLimit(size_t bytes) {
    std::lock_guard g(state_->lock);
    state_->queueLimit = bytes;
}

Transfer::~Transfer() {
    std::unique_lock g(state_->lock);
    if (state_->removed || !started_)
        return;
    g.unlock();
    theEngine().post(Engine::Op::remove, state_, CURLE_ABORTED_BY_CALLBACK);
    g.lock();
    state_->changed.wait(g, [&] { return state_->removed; });
}

void Transfer::start() {
    started_ = true;
    theEngine().post(Engine::Op::add, state_);
}

std::vector<Event> Transfer::take(std::chrono::milliseconds wait) {
    std::vector<Event> out;
    bool resume = false;
    {
        std::unique_lock g(state_->lock);
        state_->changed.wait_for(g, wait, [&] { return !state_->events.empty(); });
        out.assign(std::make_move_iterator(state_->events.begin()), std::make_move_iterator(state_->events.end()));
        state_->events.clear();
        state_->queued = 0;
        if (state_->paused && !state_->resumeAsked) {
            state_->resumeAsked = true;
            resume = true;
        }
    }
    if (resume)
        theEngine().post(Engine::Op::resume, state_);
    return out;
}

void closeIdleConnections() { theEngine().post(Engine::Op::closeIdle); }

void setTicker(std::function<std::chrono::milliseconds()> tick) {
    theEngine().post(Engine::Op::setTicker, nullptr, CURLE_OK, std::move(tick));
}

void wakeEngine() { theEngine().post(Engine::Op::wake); }

CURLSH* share() { return theEngine().share(); }

} // namespace engine
