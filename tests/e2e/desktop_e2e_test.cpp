// The launcher on a player's desktop, the built executable run as an unprivileged player: one
// launcher per game directory, failures that a player without a terminal still gets to see, and the
// window program's own failure named with the place of its details.

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "fault_publisher.hpp"
#include "install_fixtures.hpp"
#include "testutil.hpp"

namespace {

using namespace std::chrono_literals;

const std::string bom = "\xEF\xBB\xBF";
const std::string alreadyRunning = "лаунчер уже запущен для каталога ";

// A port on 127.0.0.1 that takes connections and never answers: a launcher asking it for the
// manifest waits there (holding its lock) until its header time-out.
class SilentServer {
public:
    SilentServer() {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd_, 16) != 0)
            throw std::runtime_error("silent server");
        socklen_t len = sizeof addr;
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
        port_ = ntohs(addr.sin_port);
    }
    ~SilentServer() { ::close(fd_); }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/dist", port_); }

private:
    int fd_ = -1;
    int port_ = 0;
};

// A launcher started in the background, as the player; its output goes to files read afterwards.
class Background {
public:
    explicit Background(ChildOptions o) {
        thread_ = std::thread([this, o = std::move(o)] { result_ = runChild(o); });
    }
    ~Background() {
        if (thread_.joinable())
            thread_.join();
    }
    ChildResult wait() {
        thread_.join();
        return result_;
    }

private:
    std::thread thread_;
    ChildResult result_;
};

// The pid of the launcher process whose command line holds text; none when there is none.
std::optional<pid_t> launcherMentioning(const std::string& text) {
    for (const auto& entry : listDir("/proc")) {
        char* end = nullptr;
        long pid = std::strtol(entry.c_str(), &end, 10);
        if (*end != '\0' || pid <= 0)
            continue;
        std::string cmd = readTextFile(fmt::format("/proc/{}/cmdline", pid));
        if (cmd.rfind(launcherPath() + '\0', 0) == 0 && cmd.find(text) != std::string::npos)
            return pid_t(pid);
    }
    return std::nullopt;
}

bool waitFor(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        std::this_thread::sleep_for(20ms);
    }
    return true;
}

// The arguments one notifier call was given, read from the record the fake notifier left.
std::vector<std::vector<std::string>> notices(const std::string& recordDir) {
    std::vector<std::vector<std::string>> calls;
    for (const auto& name : listDir(recordDir)) {
        if (!name.starts_with("call-") || name.ends_with(".tmp"))
            continue;
        std::string raw = readTextFile(recordDir + "/" + name);
        std::vector<std::string> args;
        for (size_t start = 0; start < raw.size();) {
            size_t end = raw.find('\0', start);
            if (end == std::string::npos)
                end = raw.size();
            args.push_back(raw.substr(start, end - start));
            start = end + 1;
        }
        calls.push_back(args);
    }
    return calls;
}

class Desktop : public ::testing::Test {
protected:
    void SetUp() override {
        giveToPlayer(dir_.path());
        // A notify-send that records its arguments, one file per call named by the time it came, and
        // the only notifier the launcher can find.
        const std::string script = "#!/bin/sh\n"
                                   "f=\"$NOTICE_RECORD/call-$(date +%s%N)\"\n"
                                   "printf '%s\\0' \"$@\" > \"$f.tmp\" && /bin/mv \"$f.tmp\" \"$f\"\n";
        writeTextFile(bin() + "/notify-send", script, 0755);
        ::mkdir(records().c_str(), 0755);
        giveToPlayer(dir_.path());
    }

    std::string bin() const { return dir_ / "bin"; }
    std::string records() const { return dir_ / "records"; }
    std::string home() const { return dir_ / "home"; }
    std::string game() const { return dir_ / "home/game"; }
    std::string launcherLog() const { return readTextFile(game() + "/logs/launcher.log"); }

    // The launcher as a player starts it from the file manager: no terminal, standard input from the
    // null device; a display only where the case gives one.
    ChildOptions player(std::vector<std::string> args, const std::optional<std::string>& display,
                        const std::map<std::string, std::optional<std::string>>& extra = {},
                        const std::string& gameDir = "") {
        ChildOptions o;
        o.argv = {launcherPath(), "-dir", gameDir.empty() ? game() : gameDir};
        o.argv.insert(o.argv.end(), args.begin(), args.end());
        o.env = {
            {"HOME", home()},
            {"PATH", bin() + ":/usr/bin:/bin"},
            {"NOTICE_RECORD", records()},
            {"DISPLAY", display},
            {"WAYLAND_DISPLAY", std::nullopt},
            {"TARNWICK_TIMINGS", "retry=10ms,header=20s"},
            {"http_proxy", std::nullopt},
            {"HTTP_PROXY", std::nullopt},
            {"https_proxy", std::nullopt},
            {"HTTPS_PROXY", std::nullopt},
        };
        for (auto& [k, v] : extra)
            o.env[k] = v;
        o.stdinPath = "/dev/null";
        o.timeout = 240s;
        o.argv = asPlayer(o.argv);
        return o;
    }

    TempDir dir_;
};

TEST_F(Desktop, TwoLaunchersOnAFreshDirectoryOneWorksTheOtherSaysSoAndNothingIsBroken) {
    LocalWorld world("small");
    // The manifest is held from whichever launcher took the directory until the other one has ended,
    // so that the two overlap however late the machine starts the second.
    std::mutex gateLock;
    std::condition_variable gateOpened;
    bool open = false;
    FaultyFileServer gate([&](const httplib::Request& req, httplib::Response&) {
        if (req.path.ends_with("/manifest.json")) {
            std::unique_lock lock(gateLock);
            gateOpened.wait_for(lock, 60s, [&] { return open; });
        }
        return false;
    });
    gate.serveFrom(world.root() + "/www");
    auto verifyRun = [&] {
        ChildOptions o = player({"-url", gate.base() + "/dist", "-verify"}, std::nullopt, world.launcherEnv());
        o.env["HOME"] = home();
        o.env["TARNWICK_TIMINGS"] = "retry=10ms";
        return o;
    };
    ChildResult a, b;
    auto run = [&](ChildResult& result) {
        result = runChild(verifyRun());
        std::lock_guard lock(gateLock);
        open = true;
        gateOpened.notify_all();
    };
    std::thread first([&] { run(a); });
    std::thread second([&] { run(b); });
    first.join();
    second.join();

    // Exactly one did the work; the other stopped at the start with the notice and status 1.
    const ChildResult& worker = a.exitStatus == 0 ? a : b;
    const ChildResult& refused = a.exitStatus == 0 ? b : a;
    ASSERT_EQ(worker.exitStatus, 0) << worker.out << worker.err;
    EXPECT_NE(worker.out.find("\nисправлено файлов: "), std::string::npos) << worker.out;
    EXPECT_EQ(refused.exitStatus, 1) << refused.out << refused.err;
    EXPECT_EQ(refused.err, "\nОШИБКА: " + alreadyRunning + game() + " — дождитесь его окна или закройте его\n");
    EXPECT_EQ(refused.out, "") << "the second launcher did nothing in the directory";

    // A third run finds every file in place and the lock free.
    ChildResult third = runChild(verifyRun());
    ASSERT_EQ(third.exitStatus, 0) << third.out << third.err;
    EXPECT_NE(third.out.find("\nвсе файлы на месте и целы\n"), std::string::npos) << third.out;
}

TEST_F(Desktop, TheLockGoesWithItsHolderHoweverItEndsAndBindsOnlyItsOwnDirectory) {
    SilentServer silent;
    // The holder hangs on the manifest in console mode, holding the lock, until it is killed.
    Background holder(player({"-nogui", "-name", "Ann", "-url", silent.url()}, std::nullopt));
    ASSERT_TRUE(waitFor([&] { return launcherMentioning(silent.url()).has_value(); }, 30s));
    pid_t holderPid = *launcherMentioning(silent.url());
    // The settings are saved right after the lock is taken.
    ASSERT_TRUE(waitFor([&] { return fileExists(game() + "/launcher.json"); }, 30s));

    const std::string closed = fmt::format("http://127.0.0.1:{}/dist", closedLoopbackPort());
    struct Case {
        const char* name;
        std::vector<std::string> args;
    };
    for (const Case& c :
         {Case{"verify", {"-verify"}}, Case{"console", {"-nogui", "-name", "Bob"}}, Case{"window", {}}}) {
        SCOPED_TRACE(c.name);
        std::vector<std::string> args = c.args;
        args.insert(args.end(), {"-url", closed});
        ChildResult r = runChild(player(args, std::nullopt));
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.err.find("ОШИБКА: " + alreadyRunning + game()), std::string::npos) << r.err;
        EXPECT_FALSE(fileExists(game() + "/logs")) << "a refused launcher touched the holder's logs";
    }

    // Another directory is not held back.
    ChildResult other = runChild(player({"-verify", "-url", closed}, std::nullopt, {}, dir_ / "home/other"));
    EXPECT_EQ(other.exitStatus, 1);
    EXPECT_NE(other.err.find("ОШИБКА: манифест недоступен: "), std::string::npos) << other.err;

    // A crash leaves the lock file but no lock: the next launcher gets past it at once.
    ASSERT_EQ(::kill(holderPid, SIGKILL), 0);
    ChildResult held = holder.wait();
    EXPECT_EQ(held.signal, SIGKILL);
    ASSERT_TRUE(fileExists(game() + "/launcher.lock"));
    ChildResult next = runChild(player({"-verify", "-url", closed}, std::nullopt));
    EXPECT_EQ(next.exitStatus, 1);
    EXPECT_EQ(next.err.find(alreadyRunning), std::string::npos) << next.err;
    EXPECT_NE(next.err.find("ОШИБКА: манифест недоступен: "), std::string::npos) << next.err;
}

TEST_F(Desktop, ALockFileThePlayerMayNotWriteStillLocks) {
    // Left by an earlier run as another user: read access is all a lock needs.
    ::mkdir(home().c_str(), 0755);
    ::mkdir(game().c_str(), 0755);
    giveToPlayer(home());
    writeTextFile(game() + "/launcher.lock", "", 0444);
    SilentServer silent;
    Background holder(player({"-nogui", "-name", "Ann", "-url", silent.url()}, std::nullopt));
    ASSERT_TRUE(waitFor([&] { return launcherMentioning(silent.url()).has_value(); }, 30s));
    pid_t holderPid = *launcherMentioning(silent.url());
    ASSERT_TRUE(waitFor([&] { return fileExists(game() + "/launcher.json"); }, 30s));
    ChildResult second = runChild(player({"-verify", "-url", silent.url()}, std::nullopt));
    ::kill(holderPid, SIGKILL);
    (void)holder.wait();
    EXPECT_EQ(second.exitStatus, 1) << second.out << second.err;
    EXPECT_NE(second.err.find(alreadyRunning), std::string::npos) << second.err;
}

// A window-mode start from the desktop that fails before any window: the player gets the error as a
// desktop notice, and the launcher log (opened at the start) holds it too.
TEST_F(Desktop, FailureBeforeTheWindowReachesTheDesktopAndTheLog) {
    const std::string closed = fmt::format("http://127.0.0.1:{}/dist", closedLoopbackPort());
    writeTextFile(game() + "/logs/launcher.log", bom + "the previous run\n");
    giveToPlayer(home());
    ChildResult r = runChild(player({"-url", closed}, ":7391"));
    ASSERT_EQ(r.exitStatus, 1) << r.out << r.err;
    const std::string prefix = "\nОШИБКА: манифест недоступен: ";
    ASSERT_EQ(r.err.rfind(prefix, 0), 0u) << r.err;
    const std::string message = r.err.substr(1, r.err.size() - 2);  // "ОШИБКА: …" without the line ends

    ASSERT_TRUE(waitFor([&] { return notices(records()).size() == 1; }, 20s)) << "no notice";
    auto calls = notices(records());
    EXPECT_EQ(calls[0],
              (std::vector<std::string>{"--app-name=tarnwick", "--urgency=critical", "--expire-time=60000", "--",
                                        "tarnwick — ошибка", message}));

    // The log: rotated, a fresh byte-order mark, what the terminal got.
    EXPECT_EQ(readTextFile(game() + "/logs/launcher.prev.log"), bom + "the previous run\n");
    EXPECT_EQ(launcherLog(), bom + "Проверка Java\n\n" + message + "\n");
    EXPECT_EQ(r.out, "Проверка Java\n");
}

// Where nobody but a terminal is there, or no desktop, no notice is shown: the terminal has the error.
TEST_F(Desktop, NoNoticeWithoutADesktop) {
    const std::string closed = fmt::format("http://127.0.0.1:{}/dist", closedLoopbackPort());
    for (bool window : {true, false}) {
        SCOPED_TRACE(window ? "window" : "console");
        std::vector<std::string> args = {"-url", closed};
        if (!window)
            args.insert(args.begin(), {"-nogui", "-name", "Ann"});
        ChildResult r = runChild(player(args, std::nullopt));
        ASSERT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_EQ(r.err.rfind("\nОШИБКА: манифест недоступен: ", 0), 0u) << r.err;
    }
    // The launcher has ended; a notifier it had started would have recorded itself by now.
    std::this_thread::sleep_for(1s);
    EXPECT_TRUE(notices(records()).empty());
}

// A first run from the desktop: the runtime download is announced once, and when the window program
// then cannot open (no display server behind DISPLAY) its failure names the log that holds its words.
TEST_F(Desktop, FirstRunAnnouncesTheJavaDownloadAndAFailedWindowNamesItsLog) {
    LocalWorld world("small");
    auto extra = world.launcherEnv();
    ChildResult r = runChild(player({"-url", world.baseURL()}, ":7391", extra));
    ASSERT_EQ(r.exitStatus, 1) << r.out << r.err;
    const std::string logPath = game() + "/logs/launcher.log";
    const std::string message = "ОШИБКА: окно лаунчера не запустилось: exit status 1 (подробности в " + logPath + ")";
    EXPECT_EQ(r.err, "\n" + message + "\n");

    ASSERT_TRUE(waitFor([&] { return notices(records()).size() == 2; }, 20s))
        << "notices: " << notices(records()).size();
    auto calls = notices(records());
    ASSERT_EQ(calls[0].size(), 6u);
    EXPECT_EQ(calls[0][1], "--urgency=normal");
    EXPECT_EQ(calls[0][4], "tarnwick");
    EXPECT_EQ(calls[0][5].rfind("Первый запуск: скачиваю Java для лаунчера (", 0), 0u) << calls[0][5];
    EXPECT_EQ(calls[1].back(), message);

    // The log holds the whole story: the runtime's install, the window program's own error, ours.
    std::string log = launcherLog();
    EXPECT_EQ(log.rfind(bom + "Проверка Java\n", 0), 0u) << log;
    EXPECT_NE(log.find("  распаковываю Java\n"), std::string::npos) << log;
    EXPECT_NE(log.find("java.awt.AWTError"), std::string::npos) << log;
    EXPECT_NE(log.find("\n" + message + "\n"), std::string::npos) << log;
    EXPECT_EQ(log.find("скачиваю Java —"), std::string::npos) << "progress lines stay on the terminal: " << log;

    // Without DISPLAY the window program cannot start at all: the same words, its own reason in the
    // log, and no notice (no desktop to show one on). The runtime is in place: nothing is announced.
    ChildResult headless = runChild(player({"-url", world.baseURL()}, std::nullopt, extra));
    ASSERT_EQ(headless.exitStatus, 1) << headless.out << headless.err;
    EXPECT_EQ(headless.err, "\n" + message + "\n");
    EXPECT_NE(launcherLog().find("\nLauncherUI: java."), std::string::npos) << launcherLog();
    EXPECT_EQ(readTextFile(game() + "/logs/launcher.prev.log"), log);
    std::this_thread::sleep_for(1s);
    EXPECT_EQ(notices(records()).size(), 2u);
}

} // namespace
