#pragma once
// Helpers for the tests that run Java programs and drive windows: the machine's java, an X display
// (the one the suite runs under, or a private Xvfb), a child process talked to line by line, and
// xdotool / screenshot pixels.

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "process.hpp"
#include "testutil.hpp"

namespace gui {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

inline std::string findOnPath(const std::string& name) { return findExecutable(name); }

inline std::string javaPath() { return findOnPath("java"); }
inline std::string javaBuildDir() { return buildDir() + "/java"; }
inline std::string uiJar() { return javaBuildDir() + "/launcher-ui.jar"; }

// An Xvfb with extra options: its process and name (":N"), both empty when it did not start.
struct xServer {
    pid_t pid = -1;
    std::string name;
};

inline xServer startXvfb(const std::vector<std::string>& extra) {
    int fds[2];
    if (::pipe(fds) != 0)
        return {};
    std::vector<std::string> args = {"Xvfb",      "-displayfd", std::to_string(fds[1]), "-screen", "0", "1024x768x24",
                                     "-nolisten", "tcp"};
    args.insert(args.end(), extra.begin(), extra.end());
    std::vector<char*> argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    const std::string xvfb = findExecutable("Xvfb");
    pid_t pid = ::fork();
    if (pid == 0) {
        ::close(fds[0]);
        int devnull = ::open("/dev/null", O_RDWR);
        ::dup2(devnull, 0);
        ::dup2(devnull, 1);
        ::dup2(devnull, 2);
        ::execv(xvfb.c_str(), argv.data());
        ::_exit(127);
    }
    ::close(fds[1]);
    std::string number;
    char c;
    while (::read(fds[0], &c, 1) == 1 && c != '\n')
        number += c;
    ::close(fds[0]);
    if (number.empty()) {
        ::waitpid(pid, nullptr, 0);
        return {};
    }
    return {pid, ":" + number};
}

inline void stopXvfb(xServer& x) {
    if (x.pid > 0) {
        ::kill(x.pid, SIGTERM);
        ::waitpid(x.pid, nullptr, 0);
    }
    x = {};
}

// A private Xvfb, started once for this test program and ended at its exit; its name (":N").
inline std::string startPrivateXvfb() {
    xServer server = startXvfb({});
    if (server.name.empty())
        throw std::runtime_error("Xvfb did not start");
    static pid_t xvfb = server.pid;
    std::atexit([] {
        ::kill(xvfb, SIGTERM);
        ::waitpid(xvfb, nullptr, 0);
    });
    return server.name;
}

// The display the suite runs under, or else a private Xvfb. With own set, always a private one: tests
// that click at screen positions or read the screen must not share it with windows of other tests
// running at the same time. Either way DISPLAY is set for the children.
inline std::string ensureDisplay(bool own = false) {
    static std::string shared, mine;
    std::string& display = own ? mine : shared;
    if (display.empty()) {
        const char* d = std::getenv("DISPLAY");
        if (!own && d && *d)
            display = d;
        else if (!own && !mine.empty())
            display = mine;
        else
            display = startPrivateXvfb();
        ::setenv("DISPLAY", display.c_str(), 1);
    }
    return display;
}

// A child process whose standard input the test writes line by line while both its outputs are
// collected on a thread of their own.
class Interactive {
public:
    explicit Interactive(std::vector<std::string> argv, std::map<std::string, std::string> env = {}) {
        ignoreBrokenPipes();  // a child that has exited must fail the write, not end the test
        int in[2], out[2], err[2];
        if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
            throw std::runtime_error("pipe");
        started_ = Clock::now();
        pid_ = ::fork();
        if (pid_ < 0)
            throw std::runtime_error("fork");
        if (pid_ == 0) {
            ::setpgid(0, 0);
            ::dup2(in[0], 0);
            ::dup2(out[1], 1);
            ::dup2(err[1], 2);
            for (auto& [k, v] : env)
                ::setenv(k.c_str(), v.c_str(), 1);
            std::vector<char*> args;
            for (auto& a : argv)
                args.push_back(a.data());
            args.push_back(nullptr);
            ::execv(args[0], args.data());
            ::_exit(127);
        }
        ::close(in[0]);
        ::close(out[1]);
        ::close(err[1]);
        stdin_ = in[1];
        reader_ = std::thread([this, o = out[0], e = err[0]] { pump(o, e); });
    }

    ~Interactive() {
        closeInput();
        if (!exited_) {
            ::kill(-pid_, SIGKILL);
            (void)waitExit(10s);
        }
        if (reader_.joinable())
            reader_.join();
    }

    Interactive(const Interactive&) = delete;
    Interactive& operator=(const Interactive&) = delete;

    void send(const std::string& line) {
        std::string data = line + "\n";
        if (::write(stdin_, data.data(), data.size()) != static_cast<ssize_t>(data.size()))
            throw std::runtime_error("write to child failed");
    }

    void closeInput() {
        if (stdin_ >= 0) {
            ::close(stdin_);
            stdin_ = -1;
        }
    }

    std::string out() {
        std::lock_guard lock(mu_);
        return out_;
    }
    std::string err() {
        std::lock_guard lock(mu_);
        return err_;
    }

    // Waits until pred(out, err) holds; false at the time-out.
    bool waitFor(const std::function<bool(const std::string&, const std::string&)>& pred,
                 std::chrono::milliseconds timeout = 20s) {
        std::unique_lock lock(mu_);
        return changed_.wait_for(lock, timeout, [&] { return pred(out_, err_); });
    }
    bool waitForOut(const std::string& text, std::chrono::milliseconds timeout = 20s) {
        return waitFor([&](const std::string& o, const std::string&) { return o.find(text) != std::string::npos; },
                       timeout);
    }

    // The exit status (-1 for a signal), or nothing at the time-out.
    std::optional<int> waitExit(std::chrono::milliseconds timeout) {
        auto deadline = Clock::now() + timeout;
        while (!exited_) {
            int status = 0;
            pid_t r = ::waitpid(pid_, &status, WNOHANG);
            if (r == pid_) {
                exited_ = true;
                exitedAt_ = Clock::now();
                status_ = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
                break;
            }
            if (Clock::now() > deadline)
                return std::nullopt;
            std::this_thread::sleep_for(5ms);
        }
        return status_;
    }
    Clock::time_point exitedAt() const { return exitedAt_; }
    Clock::time_point startedAt() const { return started_; }
    pid_t pid() const { return pid_; }

private:
    void pump(int outFd, int errFd) {
        pollfd fds[2] = {{outFd, POLLIN, 0}, {errFd, POLLIN, 0}};
        int open = 2;
        while (open > 0) {
            if (::poll(fds, 2, -1) < 0)
                continue;
            for (int i = 0; i < 2; ++i) {
                if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                    continue;
                char buf[8192];
                ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
                if (n <= 0) {
                    ::close(fds[i].fd);
                    fds[i].fd = -1;
                    --open;
                    continue;
                }
                std::lock_guard lock(mu_);
                (i == 0 ? out_ : err_).append(buf, size_t(n));
                changed_.notify_all();
            }
        }
    }

    pid_t pid_ = -1;
    int stdin_ = -1;
    bool exited_ = false;
    int status_ = -1;
    Clock::time_point started_, exitedAt_;
    std::thread reader_;
    std::mutex mu_;
    std::condition_variable changed_;
    std::string out_, err_;
};

inline ChildResult run(std::vector<std::string> argv, std::chrono::milliseconds timeout = 60s) {
    ChildOptions o;
    o.argv = std::move(argv);
    o.stdinPath = "/dev/null";
    o.timeout = timeout;
    return runChild(o);
}

// xdotool with its arguments; the result's output is what it printed.
inline ChildResult xdo(std::vector<std::string> args) {
    args.insert(args.begin(), findOnPath("xdotool"));
    return run(std::move(args), 20s);
}

// One pixel of a PNG as 0xRRGGBB, read with imagemagick.
inline int pixelAt(const std::string& png, int x, int y) {
    auto r =
        run({findOnPath("convert"), png, "-crop", fmt::format("1x1+{}+{}", x, y), "+repage", "-depth", "8", "txt:-"});
    auto hash = r.out.find('#', r.out.find('\n'));
    if (hash == std::string::npos)
        return -1;
    return static_cast<int>(std::stoul(r.out.substr(hash + 1, 6), nullptr, 16));
}

}  // namespace gui
