// The check before the start against real objects: Debian's LWJGL natives, this machine's JDK and its
// X libraries, seen through a system folder from which one library at a time is left out.

#include "prestart.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <gtest/gtest.h>

#include "output.hpp"
#include "testutil.hpp"

namespace {

// One command found on PATH, its output captured.
ChildResult runArgs(std::vector<std::string> argv) {
    ChildOptions o;
    o.argv = std::move(argv);
    o.argv[0] = findExecutable(o.argv[0]);
    return runChild(o);
}


namespace fs = std::filesystem;

const std::string systemLibDir = "/usr/lib/x86_64-linux-gnu";
const std::string lwjglNative = "/usr/lib/jni/liblwjgl.so";

std::string jdkLibDir() {
    for (const auto& entry : fs::directory_iterator("/usr/lib/jvm")) {
        auto lib = entry.path() / "lib";
        if (fs::exists(lib / "libawt_xawt.so") && fs::exists(lib / "server/libjvm.so"))
            return lib.string();
    }
    return {};
}

class PrestartTest : public ::testing::Test {
protected:
    void SetUp() override {
        jdkLib_ = fs::exists("/usr/lib/jvm") ? jdkLibDir() : "";
        if (jdkLib_.empty() || !fileExists(lwjglNative))
            GTEST_SKIP() << "needs a full JDK under /usr/lib/jvm and liblwjgl-java-jni";
        logPath_ = dir_ / "log.txt";
        logFd_ = ::open(logPath_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
        ASSERT_GE(logFd_, 0);
        setOutputStreams(logFd_, logFd_);

        // The game's natives: LWJGL's, a 32-bit copy that the loader never takes, and a sound library
        // whose own need is not there.
        fs::create_directories(dir_ / "natives");
        fs::copy_file(lwjglNative, dir_ / "natives/liblwjgl64.so");
        std::string narrow = readTextFile(lwjglNative);
        narrow[4] = 1;
        writeTextFile(dir_ / "natives/liblwjgl.so", narrow);
        writeTextFile(dir_ / "snd/gone.c", "int gone(void) { return 0; }\n");
        writeTextFile(dir_ / "snd/al.c", "int gone(void); int al(void) { return gone(); }\n");
        ASSERT_EQ(runArgs({"cc", "-shared", "-fPIC", "-Wl,-soname,libsndgone.so.1", "-o", dir_ / "snd/libsndgone.so.1",
                           dir_ / "snd/gone.c"})
                      .exitStatus,
                  0);
        ASSERT_EQ(runArgs({"cc", "-shared", "-fPIC", "-o", dir_ / "natives/libopenal64.so", dir_ / "snd/al.c",
                           "-L" + (dir_ / "snd"), "-l:libsndgone.so.1"})
                      .exitStatus,
                  0);
        javaLayout(false);
    }
    void TearDown() override {
        if (logFd_ >= 0) {
            setOutputStreams(1, 2);
            ::close(logFd_);
        }
    }

    // runtime/lib (newer Java) or runtime/lib/amd64 (Java 8), holding the JDK's libraries; without
    // the desktop part when headless.
    void javaLayout(bool java8, bool headless = false) {
        fs::remove_all(dir_ / "runtime");
        std::string lib = dir_ / (java8 ? "runtime/lib/amd64" : "runtime/lib");
        fs::create_directories(lib);
        for (const auto& entry : fs::directory_iterator(jdkLib_)) {
            auto name = entry.path().filename().string();
            if (headless && (name == "libawt_xawt.so" || name == "libjawt.so"))
                continue;
            fs::create_symlink(entry.path(), fs::path(lib) / name);
        }
    }

    // The plan for a system whose only library folder is the real one without the hidden libraries.
    prestartPlan plan(const std::vector<std::string>& hidden, const std::string& osID = "debian") {
        std::string sys = dir_ / "system";
        fs::remove_all(sys);
        fs::create_directories(sys);
        for (const auto& entry : fs::directory_iterator(systemLibDir)) {
            auto name = entry.path().filename().string();
            if (std::find(hidden.begin(), hidden.end(), name) == hidden.end())
                fs::create_symlink(entry.path(), fs::path(sys) / name);
        }
        std::string empty = "glibc-ld.so.cache1.1";
        empty.resize(48, '\0');
        writeTextFile(dir_ / "empty.cache", empty);

        prestartPlan p;
        p.runtimeDir = dir_ / "runtime";
        p.nativesDir = dir_ / "natives";
        p.loader.cachePath = dir_ / "empty.cache";
        p.loader.defaultDirs = {sys};
        p.os = parseOsRelease("ID=" + osID + "\n");
        p.display = ":5";
        return p;
    }

    std::string logged() { return readTextFile(logPath_); }

    std::string jdkLib_;
    TempDir dir_;
    std::string logPath_;
    int logFd_ = -1;
};

TEST_F(PrestartTest, CompleteSystemPasses) {
    for (bool java8 : {false, true}) {
        javaLayout(java8);
        auto ok = checkGameCanStart(plan({}));
        EXPECT_TRUE(ok) << ok.error().message();
    }
    // Only the sound library's need is reported, as a warning.
    EXPECT_NE(logged().find("libsndgone.so.1"), std::string::npos) << logged();
    EXPECT_NE(logged().find("без звука"), std::string::npos);
    EXPECT_EQ(logged().find("не уверен"), std::string::npos) << logged();
}

// A library the loader certainly will not find stops the start with one message naming it, what
// needs it and the command of the player's distribution.
TEST_F(PrestartTest, MissingLibraryRefusesWithItsPackage) {
    struct missingCase {
        bool java8;
        std::vector<std::string> hidden;
        std::string os;
        std::vector<std::string> says;
    };
    const missingCase cases[] = {
        {false,
         {"libXxf86vm.so.1", "libXxf86vm.so.1.0.0"},
         "debian",
         {"библиотеки libXxf86vm.so.1", "liblwjgl64.so", "sudo apt install libxxf86vm1"}},
        {true, {"libXi.so.6", "libXi.so.6.1.0"}, "gentoo", {"libXi.so.6", "libawt_xawt.so", "средствами вашего"}},
        {false,
         {"libXtst.so.6", "libXtst.so.6.1.0"},
         "rocky",
         {"libXtst.so.6", "sudo dnf install 'libXtst.so.6()(64bit)'"}},
        {false, {"libGL.so.1", "libGL.so.1.7.0"}, "debian", {"libGL.so.1", "OpenGL", "libgl1-mesa-dri"}},
        // A library of a library: libXcursor needs libXrender, which the loader will not find.
        {false, {"libXrender.so.1", "libXrender.so.1.3.0"}, "arch", {"libXrender.so.1", "sudo pacman -S libxrender"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.hidden[0]);
        javaLayout(c.java8);
        auto refused = checkGameCanStart(plan(c.hidden, c.os));
        ASSERT_FALSE(refused);
        for (const auto& word : c.says)
            EXPECT_NE(refused.error().message().find(word), std::string::npos)
                << refused.error().message() << "\nmissing: " << word;
    }
}

// What is not certain, no display and a runtime without its desktop part are warnings only.
TEST_F(PrestartTest, UncertaintyNoDisplayAndHeadlessRuntimeOnlyWarn) {
    auto noCache = plan({"libXxf86vm.so.1", "libXxf86vm.so.1.0.0"});
    noCache.loader.cachePath = dir_ / "no-such.cache";
    EXPECT_TRUE(checkGameCanStart(noCache));
    EXPECT_NE(logged().find("не уверен, что загрузчик найдёт libXxf86vm.so.1"), std::string::npos) << logged();

    auto noDisplay = plan({});
    noDisplay.display = "";
    noDisplay.waylandDisplay = "wayland-0";
    EXPECT_TRUE(checkGameCanStart(noDisplay));
    EXPECT_NE(logged().find("XWayland"), std::string::npos) << logged();

    javaLayout(false, true);
    EXPECT_TRUE(checkGameCanStart(plan({})));
    EXPECT_NE(logged().find("нет настольной части"), std::string::npos) << logged();
}

TEST(PrestartRuntime, DesktopFolderOfEitherLayout) {
    TempDir dir;
    writeTextFile(dir / "j8/lib/amd64/libawt_xawt.so", "x");
    writeTextFile(dir / "j8/lib/amd64/libjawt.so", "x");
    writeTextFile(dir / "j8/lib/amd64/server/libjvm.so", "x");
    writeTextFile(dir / "j17/lib/libawt_xawt.so", "x");
    writeTextFile(dir / "j17/lib/libjawt.so", "x");
    writeTextFile(dir / "j17/lib/server/libjvm.so", "x");
    writeTextFile(dir / "headless/lib/libjava.so", "x");
    EXPECT_EQ(runtimeDesktopDir(dir / "j8"), dir / "j8/lib/amd64");
    EXPECT_EQ(runtimeDesktopDir(dir / "j17"), dir / "j17/lib");
    EXPECT_EQ(runtimeDesktopDir(dir / "headless"), "");
    auto dirs = runtimeLibraryDirs(dir / "j8");
    EXPECT_NE(std::find(dirs.begin(), dirs.end(), dir / "j8/lib/amd64/server"), dirs.end());
}

} // namespace
