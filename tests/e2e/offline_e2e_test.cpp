// Play while the distribution server is down: the built launcher, after one complete install from the
// local world (with the substitute game client), started again against a distribution that refuses
// connections, never answers, answers 503 or answers 404, in console mode and in window mode. In
// window mode a small script stands in for the window program: it asks for a play and records what
// the launcher sends it, and hands every other Java start to the machine's Java.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <memory>
#include <optional>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "fault_publisher.hpp"
#include "install_fixtures.hpp"

namespace {

using namespace std::chrono_literals;

constexpr const char* kOfflineLine = "сервер раздачи недоступен — проверяю и запускаю установленную сборку ";

// The game of a game directory: the process whose command line points the wrapper at it.
std::optional<pid_t> findGame(const std::string& gameDir) {
    const std::string wanted = "-Duser.home=" + gameDir;
    std::optional<pid_t> found;
    std::error_code ignored;
    for (const auto& entry : std::filesystem::directory_iterator("/proc", ignored)) {
        const std::string name = entry.path().filename();
        if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos)
            continue;
        // A process may end while it is read: whatever could be read is all there is.
        std::string raw;
        if (int fd = ::open((entry.path() / "cmdline").c_str(), O_RDONLY | O_CLOEXEC); fd >= 0) {
            char buf[4096];
            for (ssize_t n; (n = ::read(fd, buf, sizeof buf)) > 0;)
                raw.append(buf, size_t(n));
            ::close(fd);
        }
        std::istringstream args(raw);
        for (std::string arg; std::getline(args, arg, '\0');)
            if (arg == wanted)
                found = pid_t(std::stoi(name));
    }
    return found;
}

struct GameReaper {
    std::optional<pid_t> pid;
    ~GameReaper() {
        if (pid)
            ::kill(-*pid, SIGKILL);
    }
};

enum class downKind { closedPort, silent, unavailable503, notFound404 };

// A distribution that is down in one way; base() is the -url to give.
class DownDistribution {
public:
    explicit DownDistribution(downKind kind) {
        switch (kind) {
        case downKind::closedPort: base_ = "http://127.0.0.1:" + std::to_string(closedLoopbackPort()) + "/dist"; break;
        case downKind::silent:
            silent_ = std::make_unique<SilentPort>();
            base_ = silent_->base() + "/dist";
            break;
        case downKind::unavailable503:
        case downKind::notFound404:
            faulty_ =
                std::make_unique<FaultyFileServer>(everyRequestAnswers(kind == downKind::notFound404 ? 404 : 503));
            base_ = faulty_->base() + "/dist";
            break;
        }
    }
    const std::string& base() const { return base_; }

private:
    std::unique_ptr<SilentPort> silent_;
    std::unique_ptr<FaultyFileServer> faulty_;
    std::string base_;
};

struct downCase {
    const char* name;
    downKind kind;
    bool starts;
};

class OfflineFixture : public ::testing::Test {
protected:
    OfflineFixture() : world("small", "", buildDir() + "/java/substitute-client.jar") {
        giveToPlayer(dir.path());
        ::chmod(dir.path().c_str(), 0755);
    }

    ChildResult run(const std::string& url, std::vector<std::string> modeArgs) {
        ChildOptions o;
        o.argv = {launcherPath(), "-dir", game(), "-url", url};
        o.argv.insert(o.argv.end(), modeArgs.begin(), modeArgs.end());
        o.argv = asPlayer(o.argv);
        o.env = world.launcherEnv();
        o.env["HOME"] = dir.path();
        // A silent server costs a second, not the real limits; headless, the game counts as up once it
        // has run through its start window.
        o.env["TARNWICK_TIMINGS"] = "retry=10ms,connect=1s,header=1s,json=2s,startWindow=1500ms";
        o.env["SUBSTITUTE_CLIENT_MODE"] = "runForever";
        o.env["DISPLAY"] = std::nullopt;
        o.stdinPath = "/dev/null";
        o.timeout = 120s;
        return runChild(o);
    }

    ChildResult console(const std::string& url) { return run(url, {"-nogui", "-name", "Ann"}); }

    // The first play, from the world itself: installs everything and leaves a game to take down.
    void installCompletely() {
        ChildResult first = console(world.baseURL());
        GameReaper reaper{findGame(game())};
        ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
        ASSERT_TRUE(reaper.pid) << first.out;
    }

    // Replaces the installed runtime's java with the stand-in window (see the top of the file); the
    // runtime's marker stays, so the launcher still takes the runtime as installed.
    void standInWindow() {
        const std::string java = game() + "/runtime/linux-x64/bin/java";
        std::string original = readTextFile(java);
        std::string handOver = original.substr(original.find('\n') + 1);
        writeTextFile(java,
                      "#!/bin/sh\n"
                      "for a in \"$@\"; do\n"
                      "  if [ \"$a\" = LauncherUI ]; then\n"
                      "    printf 'SET|Ann|512\\nPLAY\\n'\n"
                      "    while IFS= read -r line; do\n"
                      "      printf '%s\\n' \"$line\" >> '" +
                          windowLog() +
                          "'\n"
                          "      case \"$line\" in QUIT|STATE\\|0\\|0) exit 0;; esac\n"
                          "    done\n"
                          "    exit 0\n"
                          "  fi\n"
                          "done\n" +
                          handOver,
                      0755);
        giveToPlayer(java);
    }

    std::string game() const { return dir / "game"; }
    std::string windowLog() const { return dir / "window.log"; }

    TempDir dir;
    LocalWorld world;
};

class OfflinePlay : public OfflineFixture, public ::testing::WithParamInterface<downCase> {};

TEST_P(OfflinePlay, ConsolePlayStartsTheInstalledBuildOnlyWhileTheServerIsUnreachable) {
    const downCase& c = GetParam();
    installCompletely();
    const std::string build = nlohmann::json::parse(readTextFile(world.www("dist/manifest.json")))["version"];
    DownDistribution down(c.kind);
    const size_t asked = world.requests().size();

    ChildResult r = console(down.base());
    GameReaper reaper{findGame(game())};
    const std::string log = r.out + r.err;
    if (c.starts) {
        EXPECT_EQ(r.exitStatus, 0) << log;
        EXPECT_NE(r.out.find(kOfflineLine + build + "\n"), std::string::npos) << log;
        EXPECT_NE(r.out.find("игра запущена, лаунчер больше не нужен"), std::string::npos) << log;
        EXPECT_TRUE(reaper.pid) << log;
    } else {
        EXPECT_EQ(r.exitStatus, 1) << log;
        EXPECT_NE(log.find("ОШИБКА: манифест недоступен: "), std::string::npos) << log;
        EXPECT_NE(log.find("сервер ответил 404"), std::string::npos) << log;
        EXPECT_EQ(log.find("сервер раздачи недоступен"), std::string::npos) << log;
        EXPECT_FALSE(reaper.pid) << log;
    }
    EXPECT_EQ(world.requests().size(), asked) << "nothing is asked of the publisher while the distribution is down";
}

TEST_P(OfflinePlay, WindowPlayStartsTheInstalledBuildOnlyWhileTheServerIsUnreachable) {
    const downCase& c = GetParam();
    installCompletely();
    standInWindow();
    DownDistribution down(c.kind);
    const size_t asked = world.requests().size();

    ChildResult r = run(down.base(), {});
    GameReaper reaper{findGame(game())};
    const std::string log = r.out + r.err;
    const std::string window = fileExists(windowLog()) ? readTextFile(windowLog()) : "";
    if (c.starts) {
        EXPECT_EQ(r.exitStatus, 0) << log << window;
        // Once for the Java step before the window, once for the play the window asked for.
        EXPECT_NE(r.out.find(kOfflineLine), std::string::npos) << log;
        EXPECT_NE(window.find(std::string("LOG|") + kOfflineLine), std::string::npos) << window;
        EXPECT_NE(window.find("QUIT\n"), std::string::npos) << window;
        EXPECT_TRUE(reaper.pid) << log << window;
    } else {
        EXPECT_EQ(r.exitStatus, 1) << log;
        EXPECT_NE(log.find("ОШИБКА: манифест недоступен: "), std::string::npos) << log;
        EXPECT_EQ(window, "") << "no window without the distribution's answer";
        EXPECT_FALSE(reaper.pid) << log;
    }
    EXPECT_EQ(world.requests().size(), asked);
}

INSTANTIATE_TEST_SUITE_P(Table, OfflinePlay,
                         ::testing::Values(downCase{"PortClosed", downKind::closedPort, true},
                                           downCase{"SilentServer", downKind::silent, true},
                                           downCase{"Unavailable503", downKind::unavailable503, true},
                                           downCase{"NotFound404", downKind::notFound404, false}),
                         [](const ::testing::TestParamInfo<downCase>& info) { return std::string(info.param.name); });

class OfflineDamage : public OfflineFixture {};

// A damaged file cannot be fetched again while the distribution is down: the run stops, names the file
// and says why it could not be fetched, and starts nothing.
TEST_F(OfflineDamage, ADamagedFileStopsTheRunAndSaysWhy) {
    installCompletely();
    const std::string jar = world.expect()["client"].get<std::string>();
    const std::string installed = game() + "/client/" + jar.substr(jar.rfind('/') + 1);
    ASSERT_TRUE(fileExists(installed));
    writeTextFile(installed, "damaged");
    DownDistribution down(downKind::closedPort);
    const size_t asked = world.requests().size();

    ChildResult r = console(down.base());
    GameReaper reaper{findGame(game())};
    const std::string log = r.out + r.err;
    EXPECT_EQ(r.exitStatus, 1) << log;
    EXPECT_NE(log.find(kOfflineLine), std::string::npos) << log;
    size_t at = log.find("ОШИБКА: " + jar.substr(jar.rfind('/') + 1) + ": файла нет или он повреждён");
    ASSERT_NE(at, std::string::npos) << log;
    EXPECT_NE(log.find("манифест недоступен: ", at), std::string::npos) << log;
    EXPECT_FALSE(reaper.pid) << log;
    EXPECT_EQ(readTextFile(installed), "damaged") << "nothing downloaded";
    EXPECT_EQ(world.requests().size(), asked);

    // -verify is about the distribution: it fails while the manifest cannot be fetched.
    ChildResult verify = run(down.base(), {"-verify"});
    EXPECT_EQ(verify.exitStatus, 1) << verify.out << verify.err;
    EXPECT_NE(verify.err.find("ОШИБКА: манифест недоступен: "), std::string::npos) << verify.err;
    EXPECT_EQ(verify.out.find("сервер раздачи недоступен"), std::string::npos) << verify.out;
}

} // namespace
