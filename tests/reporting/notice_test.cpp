// Desktop notices: which command shows them, how the text reaches it, and when one is wanted. The
// notifiers here are stand-in scripts that record the arguments they were started with.

#include <fcntl.h>
#include <signal.h>
#include <stdlib.h>
#include <unistd.h>

#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "notice.hpp"
#include "testutil.hpp"
#include "timings.hpp"

namespace {

using namespace std::chrono_literals;

// Sets an environment variable (or removes it) for one scope.
class ScopedEnv {
public:
    ScopedEnv(const char* name, std::optional<std::string> value) : name_(name) {
        if (const char* old = std::getenv(name))
            old_ = old;
        if (value)
            ::setenv(name, value->c_str(), 1);
        else
            ::unsetenv(name);
    }
    ~ScopedEnv() {
        if (old_)
            ::setenv(name_, old_->c_str(), 1);
        else
            ::unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

class Notice : public ::testing::Test {
protected:
    // A stand-in notifier in dir that writes its arguments, NUL-separated, to record.
    void fake(const std::string& dir, const std::string& name, const std::string& extra = "") {
        writeTextFile(dir + "/" + name,
                      "#!/bin/sh\nprintf '%s\\0' \"$@\" > '" + record() + ".tmp' && /bin/mv '" + record() + ".tmp' '" +
                          record() + "'\n" + extra,
                      0755);
    }
    std::string record() const { return dir_ / "record"; }
    std::optional<std::vector<std::string>> recorded() {
        for (int i = 0; i < 500 && !fileExists(record()); ++i)
            std::this_thread::sleep_for(20ms);
        if (!fileExists(record()))
            return std::nullopt;
        std::string raw = readTextFile(record());
        ::unlink(record().c_str());
        std::vector<std::string> args;
        for (size_t start = 0; start < raw.size();) {
            size_t end = raw.find('\0', start);
            args.push_back(raw.substr(start, end - start));
            start = end + 1;
        }
        return args;
    }

    TempDir dir_;
};

TEST_F(Notice, EachNotifierGetsTheTextWholeAndUnreadBehindItsOptions) {
    // Text that a shell or an option parser would act on: it must arrive as it is and do nothing.
    const std::string text = "-rf ОШИБКА: $(touch " + (dir_ / "pwned") + ") `id` ; <b>жирный</b>\nвторая строка";
    const std::string title = "tarnwick — ошибка";
    timings().noticeShown = 45s;
    struct Case {
        std::string name;
        bool error;
        std::vector<std::string> args;
    };
    const Case cases[] = {
        {"notify-send", true, {"--app-name=tarnwick", "--urgency=critical", "--expire-time=45000", "--", title, text}},
        {"notify-send", false, {"--app-name=tarnwick", "--urgency=normal", "--expire-time=45000", "--", title, text}},
        {"zenity", true, {"--error", "--no-markup", "--title=" + title, "--text=" + text, "--timeout=45"}},
        {"zenity", false, {"--info", "--no-markup", "--title=" + title, "--text=" + text, "--timeout=45"}},
        {"kdialog", true, {"--title", title, "--passivepopup", text, "45"}},
        {"xmessage",
         true,
         {"-xrm", "xmessage*international: true", "-center", "-timeout", "45", title + "\n\n" + text}},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name + (c.error ? " error" : " info"));
        TempDir bin;
        fake(bin.path(), c.name);
        ScopedEnv path("PATH", bin.path());
        auto pid = showDesktopNotice(title, text, c.error);
        ASSERT_TRUE(pid.has_value());
        auto got = recorded();
        ASSERT_TRUE(got.has_value()) << "the notifier never ran";
        EXPECT_EQ(*got, c.args);
    }
    EXPECT_FALSE(fileExists(dir_ / "pwned"));
    timings() = Timings{};
}

TEST_F(Notice, ThePreferredNotifierWinsAndOnlyAbsoluteDirectoriesAreSearched) {
    TempDir first, second, here;
    fake(first.path(), "xmessage");
    fake(second.path(), "zenity");
    // Not a notifier: a file that may not be run, and a directory of the name.
    writeTextFile(first.path() + "/notify-send", "#!/bin/sh\n", 0644);
    ::mkdir((first.path() + "/kdialog").c_str(), 0755);
    // The directory the launcher happens to be started from must never supply a program.
    fake(here.path(), "notify-send");
    char cwd[4096];
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    ASSERT_EQ(::chdir(here.path().c_str()), 0);
    struct Case {
        std::string path;
        std::optional<std::string> found;
    };
    const Case cases[] = {
        {first.path() + ":" + second.path(), second.path() + "/zenity"},
        {second.path() + ":" + first.path(), second.path() + "/zenity"},
        {first.path(), first.path() + "/xmessage"},
        {".:" + first.path(), first.path() + "/xmessage"},
        {"::" + first.path(), first.path() + "/xmessage"},
        {".", std::nullopt},
        {"", std::nullopt},
        {"/nonexistent", std::nullopt},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE("PATH=" + c.path);
        ScopedEnv path("PATH", c.path);
        EXPECT_EQ(findNotifier(), c.found);
        if (!c.found) {
            EXPECT_FALSE(showDesktopNotice("t", "x", true).has_value());
        }
    }
    {
        ScopedEnv path("PATH", std::nullopt);
        EXPECT_EQ(findNotifier(), std::nullopt);
    }
    ASSERT_EQ(::chdir(cwd), 0);
}

TEST_F(Notice, ANotifierThatOutlivesTheNoticeTimeIsEnded) {
    TempDir bin;
    // A dialog that ignores its time-out option and would stay up for a minute.
    fake(bin.path(), "zenity", "exec /bin/sleep 60\n");
    ScopedEnv path("PATH", bin.path());
    timings().noticeShown = 400ms;
    auto started = std::chrono::steady_clock::now();
    auto pid = showDesktopNotice("t", "x", false);
    ASSERT_TRUE(pid.has_value());
    ASSERT_TRUE(recorded().has_value());
    // Its own session, apart from ours: it outlives a launcher that ends right after starting it.
    EXPECT_EQ(::getsid(*pid), *pid);
    bool gone = false;
    for (int i = 0; i < 250 && !gone; ++i) {
        std::this_thread::sleep_for(20ms);
        gone = ::kill(*pid, 0) != 0;  // ended and reaped
    }
    EXPECT_TRUE(gone)
        << "still there after "
        << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count()
        << " ms";
    timings() = Timings{};
}

TEST(NoticeWanted, ADesktopAndNobodyAtTheTerminal) {
    struct Case {
        const char* name;
        std::optional<std::string> display, wayland;
        bool released;
        bool wanted;
    };
    // The test's standard error is a pipe or a file, never a terminal.
    const Case cases[] = {
        {"X11", ":0", std::nullopt, false, true},
        {"Wayland", std::nullopt, "wayland-0", false, true},
        {"no desktop", std::nullopt, std::nullopt, false, false},
        {"empty DISPLAY", "", std::nullopt, false, false},
        {"no desktop after the release", std::nullopt, std::nullopt, true, false},
        {"X11 after the release", ":0", std::nullopt, true, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        ScopedEnv display("DISPLAY", c.display);
        ScopedEnv wayland("WAYLAND_DISPLAY", c.wayland);
        EXPECT_EQ(desktopNoticeWanted(c.released), c.wanted);
    }

    // With a terminal on standard error the lines are read there, unless the terminal was released.
    int master = ::posix_openpt(O_RDWR | O_NOCTTY);
    ASSERT_GE(master, 0);
    ASSERT_EQ(::grantpt(master), 0);
    ASSERT_EQ(::unlockpt(master), 0);
    int slave = ::open(::ptsname(master), O_RDWR | O_NOCTTY);
    ASSERT_GE(slave, 0);
    int savedErr = ::dup(2);
    ::dup2(slave, 2);
    ScopedEnv display("DISPLAY", ":0");
    bool atTerminal = desktopNoticeWanted(false);
    bool afterRelease = desktopNoticeWanted(true);
    ::dup2(savedErr, 2);
    ::close(savedErr);
    ::close(slave);
    ::close(master);
    EXPECT_FALSE(atTerminal);
    EXPECT_TRUE(afterRelease);
}

} // namespace
