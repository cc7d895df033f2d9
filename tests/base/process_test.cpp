// Child processes start with their three standard streams and nothing else of the launcher's, even
// when a library has opened descriptors without close-on-exec (libcurl does, for its sockets).

#include <fcntl.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "process.hpp"
#include "testutil.hpp"

namespace {

std::string linkOf(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

std::string fdTarget(pid_t pid, int fd) { return linkOf("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)); }
std::string ownTarget(int fd) { return linkOf("/proc/self/fd/" + std::to_string(fd)); }

// Whether the process is inside clock_nanosleep (230) or nanosleep (35), waiting at most 10 s to get there.
bool asleep(pid_t pid) {
    const std::string path = "/proc/" + std::to_string(pid) + "/syscall";
    for (int i = 0; i < 1000; ++i) {
        std::string call = readTextFile(path);
        if (call.starts_with("230 ") || call.starts_with("35 "))
            return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
}

// Descriptors opened the way a library might: inheritable.
struct Leaky {
    int pair[2] = {-1, -1};
    int file = -1;
    Leaky() {
        EXPECT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
        file = ::open("/etc/hostname", O_RDONLY);
    }
    ~Leaky() {
        for (int fd : {pair[0], pair[1], file})
            if (fd >= 0)
                ::close(fd);
    }
};

struct Reap {
    pid_t pid = -1;
    ~Reap() {
        if (pid > 0) {
            ::kill(pid, SIGKILL);
            ::waitpid(pid, nullptr, 0);
        }
    }
};

TEST(SpawnProcess, ChildHoldsOnlyItsStandardStreams) {
    Leaky leaky;
    ASSERT_GE(leaky.pair[1], 3);
    int devNull = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    int toChild[2], fromChild[2];
    ASSERT_EQ(::pipe2(toChild, O_CLOEXEC), 0);
    ASSERT_EQ(::pipe2(fromChild, O_CLOEXEC), 0);

    struct Case {
        const char* what;
        int in, out, err;
    } cases[] = {
        {"game: null input, one log for both outputs", devNull, leaky.file, leaky.file},
        {"window: two pipes, its error stream into a file", toChild[0], fromChild[1], leaky.file},
        {"inherited streams", -1, -1, -1},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        SpawnSpec spec;
        spec.program = findExecutable("sleep");
        spec.args = {"30"};
        spec.stdinFd = c.in;
        spec.stdoutFd = c.out;
        spec.stderrFd = c.err;
        auto pid = spawnProcess(spec);
        ASSERT_TRUE(pid) << pid.error().message();
        Reap reap{*pid};
        // The dynamic loader opens libraries for a moment after the exec; once the program sits in its
        // sleep, what it holds is final.
        ASSERT_TRUE(asleep(*pid)) << "sleep never reached its wait";
        std::vector<std::string> fds = listDir("/proc/" + std::to_string(*pid) + "/fd");
        EXPECT_EQ(fds, (std::vector<std::string>{"0", "1", "2"}));
        const int wanted[3] = {c.in < 0 ? 0 : c.in, c.out < 0 ? 1 : c.out, c.err < 0 ? 2 : c.err};
        for (int fd = 0; fd < 3; ++fd)
            EXPECT_EQ(fdTarget(*pid, fd), ownTarget(wanted[fd])) << "fd " << fd;
    }
    for (int fd : {devNull, toChild[0], toChild[1], fromChild[0], fromChild[1]})
        ::close(fd);
}

} // namespace
