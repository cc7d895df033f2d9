// The game's real window code path: Debian's LWJGL 2 (its jar and its JNI library as liblwjgl64.so)
// served by the local world, a stand-in client that opens a real 854×480 Display under Xvfb with
// Mesa's software renderer, started through the launcher and the boot wrapper. Then each way this
// start fails on players' machines, made for real: a library hidden from the loader, the same library
// hidden from the game only, no display, an X server without GLX, a heap above the address-space
// limit, and a runtime without its desktop part.

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <thread>

#include <gtest/gtest.h>

#include "distro.hpp"
#include "gui_support.hpp"
#include "install_fixtures.hpp"
#include "testutil.hpp"

namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

const std::string lwjglJar = "/usr/share/java/lwjgl.jar";
const std::string lwjglJni = "/usr/lib/jni/liblwjgl.so";
const std::string systemLibDir = "/usr/lib/x86_64-linux-gnu";
const std::string hiddenLibrary = "libXxf86vm.so.1";

// The full JDK behind the java on PATH (the world's runtime hands over to the same one).
std::string hostJdk() {
    std::error_code ec;
    auto java = fs::canonical(findExecutable("java"), ec);
    if (ec)
        return {};
    auto home = java.parent_path().parent_path();
    return fs::exists(home / "lib/libawt_xawt.so") && fs::exists(home / "lib/libjawt.so") ? home.string() : "";
}

bool waitForText(const std::string& path, const std::string& text, std::chrono::milliseconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < until) {
        if (fileExists(path) && readTextFile(path).find(text) != std::string::npos)
            return true;
        std::this_thread::sleep_for(50ms);
    }
    return false;
}

class RealWindow : public ::testing::Test {
protected:
    static void SetUpTestSuite() {
        jdk_ = hostJdk();
        for (const auto& needed : {lwjglJar, lwjglJni, clientJar()})
            if (!fileExists(needed))
                skip_ += needed + " is missing; ";
        if (jdk_.empty())
            skip_ += "no full JDK behind the java on PATH; ";
        if (findExecutable("Xvfb") == "Xvfb")
            skip_ += "no Xvfb; ";
        if (!skip_.empty()) {
            skip_ += "tools/setup.sh installs them";
            return;
        }
        world_ = new LocalWorld("small", "", clientJar(), {"--lwjgl"});
        glx_ = gui::startXvfb({});
        noGlx_ = gui::startXvfb({"-extension", "GLX"});
        if (glx_.name.empty() || noGlx_.name.empty())
            skip_ = "Xvfb did not start";
    }
    static void TearDownTestSuite() {
        gui::stopXvfb(glx_);
        gui::stopXvfb(noGlx_);
        delete world_;
        world_ = nullptr;
    }

    void SetUp() override {
        if (!skip_.empty())
            GTEST_SKIP() << skip_;
        giveToPlayer(dir_.path());
    }

    static std::string clientJar() { return buildDir() + "/java/substitute-client-lwjgl.jar"; }

    struct playRun {
        std::string display = {};  // empty: no DISPLAY at all
        int memoryMB = 512;
        std::map<std::string, std::optional<std::string>> env = {};
        std::vector<std::string> wrap = {};  // run before the player's launcher (as root), ending in exec "$@"
        bool verifyOnly = false;
    };

    ChildResult play(const playRun& p) {
        std::vector<std::string> launcher = {
            launcherPath(), "-name", "Ann",  "-mem",           std::to_string(p.memoryMB),
            "-dir",         game(),  "-url", world_->baseURL()};
        launcher.push_back(p.verifyOnly ? "-verify" : "-nogui");
        ChildOptions o;
        o.argv = p.wrap;
        auto player = asPlayer(launcher);
        o.argv.insert(o.argv.end(), player.begin(), player.end());
        o.env = world_->launcherEnv();
        o.env["HOME"] = dir_.path();
        o.env["DISPLAY"] = p.display.empty() ? std::nullopt : std::optional(p.display);
        o.env["WAYLAND_DISPLAY"] = std::nullopt;
        o.env["LD_LIBRARY_PATH"] = std::nullopt;
        // The game closes its window after a few seconds: it must not outlive the test for long.
        o.env["SUBSTITUTE_LIFE_MS"] = "3000";
        for (const auto& [k, v] : p.env)
            o.env[k] = v;
        o.stdinPath = "/dev/null";
        o.timeout = 120s;
        return runChild(o);
    }

    // Installs the game, so that the runtime's bin/java can be replaced before the play.
    void install() {
        ChildResult r = play({.verifyOnly = true});
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    }

    // The runtime's bin/java as a script: body, then the JDK's java.
    void javaScript(const std::string& body) {
        writeTextFile(game() + "/runtime/linux-x64/bin/java",
                      "#!/bin/sh\n" + body + "\nexec " + jdk_ + "/bin/java \"$@\"\n", 0755);
    }

    // Root only: a private mount namespace in which an overlay hides one library from the system's
    // folder, while /etc/ld.so.cache still lists it, as on a system where the file went missing.
    std::vector<std::string> hiding(const std::string& library) {
        const std::string up = dir_ / "overlay/up", work = dir_ / "overlay/work";
        fs::create_directories(up);
        fs::create_directories(work);
        const std::string script = "mknod '" + up + "/" + library +
            "' c 0 0 && mount -t overlay overlay -o 'lowerdir=" + systemLibDir + ",upperdir=" + up +
            ",workdir=" + work + "' " + systemLibDir + " && exec \"$@\"";
        return {findExecutable("unshare"), "-m", findExecutable("sh"), "-c", script, "sh"};
    }

    std::string game() const { return dir_ / "game"; }
    std::string gameLog() const { return dir_ / "game/logs/game.log"; }

    static std::string expectedRemedy() {
        std::string command = installCommand(familyOf(readOsRelease()), {hiddenLibrary});
        return command.empty() ? "средствами вашего дистрибутива" : command;
    }

    static inline LocalWorld* world_ = nullptr;
    static inline gui::xServer glx_, noGlx_;
    static inline std::string skip_, jdk_;
    TempDir dir_;
};

TEST_F(RealWindow, RealLWJGLWindowOpensAndTheLauncherEnds) {
    ChildResult r = play({.display = glx_.name});
    EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_NE(r.out.find("игра запущена"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("ОШИБКА"), std::string::npos) << r.out;
    const std::string log = readTextFile(gameLog());
    EXPECT_NE(log.find("substitute: lwjgl 2.9"), std::string::npos) << log;
    EXPECT_NE(log.find("tarnwick: окно игры открыто"), std::string::npos) << log;
    EXPECT_TRUE(waitForText(gameLog(), "substitute: display 854x480", 10s)) << readTextFile(gameLog());
    EXPECT_TRUE(waitForText(gameLog(), "substitute: frames 5", 10s)) << readTextFile(gameLog());
}

TEST_F(RealWindow, LibraryHiddenFromTheLoaderStopsTheStartNamingItsPackage) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace with an overlay";
    ChildResult r = play({.display = glx_.name, .wrap = hiding(hiddenLibrary)});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("ОШИБКА: игре не хватает библиотеки " + hiddenLibrary), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("liblwjgl64.so"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find(expectedRemedy()), std::string::npos) << r.err;
    EXPECT_FALSE(fileExists(gameLog())) << "the game must not have been started";
}

TEST_F(RealWindow, LibraryHiddenOnlyFromTheGameIsExplainedAfterItFails) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root for a private mount namespace with an overlay";
    install();
    // The launcher finds a copy through LD_LIBRARY_PATH; the game's java drops the variable and so
    // sees only the system's folder, where the overlay hides the library.
    const std::string extra = dir_ / "extra";
    fs::create_directories(extra);
    fs::copy_file(systemLibDir + "/" + hiddenLibrary, extra + "/" + hiddenLibrary);
    javaScript("unset LD_LIBRARY_PATH");
    ChildResult r = play({.display = glx_.name, .env = {{"LD_LIBRARY_PATH", extra}}, .wrap = hiding(hiddenLibrary)});
    EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
    EXPECT_NE(r.err.find("игра завершилась сразу после запуска"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("\nигре не хватает библиотеки " + hiddenLibrary + " (нужна для liblwjgl64.so)"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find(expectedRemedy()), std::string::npos) << r.err;
}

// Each failure of the game itself, its log's exact text and the one line the error gains.
TEST_F(RealWindow, FailedStartsGetTheirCauseAndRemedy) {
    install();
    struct failureRow {
        std::string name;
        std::function<playRun()> setUp;
        std::string inLog, explanation, warning;
    };
    const failureRow rows[] = {
        {"no display", [] { return playRun{}; }, "Could not open X display connection", "нет дисплея X",
         "внимание: не задан дисплей X"},
        {"X server without GLX", [] { return playRun{.display = noGlx_.name}; }, "GLX", "нет GLX", ""},
        {"heap above ulimit -v",
         [this] {
             javaScript("ulimit -v 1500000");
             return playRun{.display = glx_.name, .memoryMB = 2048};
         },
         "Could not reserve enough space", "уменьшите память", ""},
        {"runtime without its desktop part",
         [this] {
             // A copy of the JDK without libawt_xawt.so and libjawt.so: its own java binary and libjvm.so,
             // so that the runtime's home is the copy, the rest linked.
             const std::string rt = game() + "/runtime/linux-x64";
             const std::string marker = readTextFile(rt + "/.sha256");
             fs::remove_all(rt);
             fs::create_directories(rt + "/bin");
             fs::create_directories(rt + "/lib/server");
             writeTextFile(rt + "/.sha256", marker);
             fs::copy_file(jdk_ + "/bin/java", rt + "/bin/java");
             for (const auto& e : fs::directory_iterator(jdk_)) {
                 auto n = e.path().filename().string();
                 if (n != "bin" && n != "lib")
                     fs::create_symlink(e.path(), rt + "/" + n);
             }
             for (const auto& e : fs::directory_iterator(jdk_ + "/lib")) {
                 auto n = e.path().filename().string();
                 if (n != "libawt_xawt.so" && n != "libjawt.so" && n != "server")
                     fs::create_symlink(e.path(), rt + "/lib/" + n);
             }
             for (const auto& e : fs::directory_iterator(jdk_ + "/lib/server")) {
                 auto n = e.path().filename().string();
                 if (n == "libjvm.so")
                     fs::copy_file(e.path(), rt + "/lib/server/" + n);
                 else
                     fs::create_symlink(e.path(), rt + "/lib/server/" + n);
             }
             return playRun{.display = glx_.name};
         },
         "libjawt.so", "нет настольной части", "внимание: в Java нет настольной части"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.name);
        javaScript("");
        ChildResult r = play(row.setUp());
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(readTextFile(gameLog()).find(row.inLog), std::string::npos) << readTextFile(gameLog());
        const size_t failed = r.err.find("игра завершилась сразу после запуска");
        ASSERT_NE(failed, std::string::npos) << r.err;
        const size_t lineEnd = r.err.find('\n', failed);
        ASSERT_NE(lineEnd, std::string::npos) << r.err;
        EXPECT_NE(r.err.find(row.explanation, lineEnd), std::string::npos) << r.err;
        if (!row.warning.empty()) {
            EXPECT_NE(r.out.find(row.warning), std::string::npos) << r.out;
        }
    }
}

}  // namespace
