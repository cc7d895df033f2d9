// An emulated network link between two network namespaces, for benchmarks: one TUN device in each,
// this process moving IP packets between them. Per direction a packet meets, in this order, random
// loss, a rate-limited FIFO that drops what would wait longer than the queue limit, and a constant
// delay of half the round trip.
//
// Usage: linkemu NS_A TUN_A NS_B TUN_B RTT_MS RATE_MBIT LOSS_PERCENT [LOG]
//   NS_A/NS_B name network namespaces made by `ip netns add`; the devices are created inside them and
//   stay down (the caller configures them). "ready" on stdout once both exist. LOG, when given,
//   receives one line per 10 ms slot in which packets left towards A: "<CLOCK_MONOTONIC ns> <bytes>".
//   SIGTERM or SIGINT ends the link.

#include <fcntl.h>
#include <linux/if.h>
#include <linux/if_tun.h>
#include <poll.h>
#include <sched.h>
#include <sys/ioctl.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <random>
#include <string>
#include <vector>

namespace {

volatile std::sig_atomic_t stopping = 0;

int64_t nowNs() {
    timespec ts{};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return int64_t(ts.tv_sec) * 1'000'000'000 + ts.tv_nsec;
}

[[noreturn]] void die(const std::string& what) {
    std::fprintf(stderr, "linkemu: %s: %s\n", what.c_str(), std::strerror(errno));
    std::exit(1);
}

// Opens a new TUN device named name inside the network namespace ns.
int openTun(const std::string& ns, const std::string& name) {
    int nsFd = open(("/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    if (nsFd < 0)
        die("open namespace " + ns);
    if (setns(nsFd, CLONE_NEWNET) != 0)
        die("enter namespace " + ns);
    close(nsFd);
    int fd = open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0)
        die("open /dev/net/tun");
    ifreq ifr{};
    ifr.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::snprintf(ifr.ifr_name, IFNAMSIZ, "%s", name.c_str());
    if (ioctl(fd, TUNSETIFF, &ifr) != 0)
        die("create " + name);
    return fd;
}

struct Packet {
    int64_t due;  // when it leaves the far end of the link
    std::vector<char> bytes;
};

class Direction {
public:
    Direction(int64_t delayNs, double bitsPerNs, double loss, int64_t queueLimitNs, uint32_t seed)
        : delay_(delayNs), bitsPerNs_(bitsPerNs), loss_(loss), queueLimit_(queueLimitNs), rng_(seed) {}

    void offer(int64_t now, std::vector<char> bytes) {
        if (loss_ > 0 && coin_(rng_) < loss_)
            return;
        if (busyUntil_ < now)
            busyUntil_ = now;
        if (busyUntil_ - now > queueLimit_)
            return;  // the queue is full: a tail drop
        busyUntil_ += int64_t(double(bytes.size()) * 8 / bitsPerNs_);
        queue_.push_back({busyUntil_ + delay_, std::move(bytes)});
    }

    // Writes what is due to out; returns the time the next packet is due, or -1.
    int64_t deliver(int64_t now, int out, std::FILE* log) {
        while (!queue_.empty() && queue_.front().due <= now) {
            const Packet& p = queue_.front();
            if (write(out, p.bytes.data(), p.bytes.size()) < 0 && errno != EAGAIN && errno != EIO)
                die("write");
            if (log)
                account(p.due, int64_t(p.bytes.size()), log);
            queue_.pop_front();
        }
        return queue_.empty() ? -1 : queue_.front().due;
    }

    void flush(std::FILE* log) {
        if (log && slotBytes_ > 0)
            std::fprintf(log, "%lld %lld\n", (long long)slot_, (long long)slotBytes_);
        slotBytes_ = 0;
        if (log)
            std::fflush(log);
    }

private:
    static constexpr int64_t slotNs = 10'000'000;

    void account(int64_t at, int64_t bytes, std::FILE* log) {
        int64_t slot = at / slotNs * slotNs;
        if (slot != slot_) {
            flush(log);
            slot_ = slot;
        }
        slotBytes_ += bytes;
    }

    int64_t delay_;
    double bitsPerNs_;
    double loss_;
    int64_t queueLimit_;
    std::mt19937_64 rng_;
    std::uniform_real_distribution<double> coin_{0.0, 1.0};
    int64_t busyUntil_ = 0;
    std::deque<Packet> queue_;
    int64_t slot_ = 0;
    int64_t slotBytes_ = 0;
};

} // namespace

int main(int argc, char** argv) {
    if (argc < 8 || argc > 9) {
        std::fprintf(stderr, "usage: linkemu NS_A TUN_A NS_B TUN_B RTT_MS RATE_MBIT LOSS_PERCENT [LOG]\n");
        return 2;
    }
    const int64_t halfRtt = int64_t(std::atof(argv[5]) * 1e6 / 2);
    const double bitsPerNs = std::atof(argv[6]) * 1e6 / 1e9;
    const double loss = std::atof(argv[7]) / 100;
    const int64_t queueLimit = 100'000'000;
    std::FILE* log = nullptr;
    if (argc == 9 && !(log = std::fopen(argv[8], "a")))
        die("open log");

    int a = openTun(argv[1], argv[2]);
    int b = openTun(argv[3], argv[4]);
    std::signal(SIGTERM, [](int) { stopping = 1; });
    std::signal(SIGINT, [](int) { stopping = 1; });
    std::printf("ready\n");
    std::fflush(stdout);

    Direction toB(halfRtt, bitsPerNs, loss, queueLimit, 1);
    Direction toA(halfRtt, bitsPerNs, loss, queueLimit, 2);
    std::vector<char> buf(65536);
    pollfd fds[2] = {{a, POLLIN, 0}, {b, POLLIN, 0}};
    while (!stopping) {
        int64_t now = nowNs();
        int64_t nextB = toB.deliver(now, b, nullptr);
        int64_t nextA = toA.deliver(now, a, log);
        int64_t next = -1;
        for (int64_t n : {nextA, nextB})
            if (n >= 0 && (next < 0 || n < next))
                next = n;
        // poll counts in milliseconds; ppoll in nanoseconds, which a 0.12 ms packet time needs.
        timespec timeout{};
        timespec* wait = nullptr;
        if (next >= 0) {
            int64_t left = std::max<int64_t>(0, next - now);
            timeout.tv_sec = left / 1'000'000'000;
            timeout.tv_nsec = left % 1'000'000'000;
            wait = &timeout;
        } else if (log) {
            toA.flush(log);
        }
        if (ppoll(fds, 2, wait, nullptr) < 0) {
            if (errno == EINTR)
                continue;
            die("ppoll");
        }
        now = nowNs();
        for (int i = 0; i < 2; ++i) {
            if (!(fds[i].revents & POLLIN))
                continue;
            for (;;) {
                ssize_t n = read(fds[i].fd, buf.data(), buf.size());
                if (n <= 0)
                    break;
                (i == 0 ? toB : toA).offer(now, std::vector<char>(buf.begin(), buf.begin() + n));
            }
        }
    }
    toA.flush(log);
    return 0;
}
