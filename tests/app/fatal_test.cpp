// The console operations of the entry point: the timed line prompt, the test for a person at the
// terminal, and how fatal ends the process before and after the console release.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdlib.h>
#include <unistd.h>

#include <thread>

#include "fatal.hpp"
#include "output.hpp"
#include "prompt.hpp"
#include "testutil.hpp"
#include "timings.hpp"

namespace {

using namespace std::chrono_literals;

// A pseudo-terminal: the slave side is what a player's terminal looks like to the launcher.
struct Pty {
    Pty() {
        master = ::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC);
        EXPECT_GE(master, 0);
        EXPECT_EQ(::grantpt(master), 0);
        EXPECT_EQ(::unlockpt(master), 0);
        slavePath = ::ptsname(master);
    }
    ~Pty() { ::close(master); }
    int master = -1;
    std::string slavePath;
};

// Runs body with descriptor 0 replaced by fd, then puts the original back.
template <class F>
void withStdin(int fd, F body) {
    int saved = ::dup(0);
    ASSERT_GE(saved, 0);
    ASSERT_EQ(::dup2(fd, 0), 0);
    body();
    ::dup2(saved, 0);
    ::close(saved);
}

class Prompt : public ::testing::Test {
protected:
    void SetUp() override {
        savedTimings_ = timings();
        timings().prompt = 5s;
        out_ = ::open((dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        setOutputStreams(out_, out_);
        ASSERT_EQ(::pipe2(input_, O_CLOEXEC), 0);
    }
    void TearDown() override {
        setOutputStreams(1, 2);
        timings() = savedTimings_;
        ::close(out_);
        ::close(input_[0]);
        if (input_[1] >= 0)
            ::close(input_[1]);
    }
    void type(std::string_view text) { ASSERT_EQ(::write(input_[1], text.data(), text.size()), ssize_t(text.size())); }
    void endInput() {
        ::close(input_[1]);
        input_[1] = -1;
    }
    std::string shown() { return readTextFile(dir_ / "out"); }

    TempDir dir_;
    Timings savedTimings_;
    int out_ = -1;
    int input_[2] = {-1, -1};
};

TEST_F(Prompt, AnswersAreTrimmedAndEndOfInputIsAnEmptyAnswer) {
    struct Case {
        std::string typed;
        bool close;
        std::string want;
    } cases[] = {
        {"  Вася  \n", false, "Вася"},
        {"\t\n", false, ""},
        {"\n", false, ""},
        {"без конца строки", true, "без конца строки"},
        {"", true, ""},
        {"a b\r\n", false, "a b"},
    };
    for (const Case& c : cases) {
        TearDown();
        SetUp();
        auto reader = newStdinLineReader(input_[0]);
        type(c.typed);
        if (c.close)
            endInput();
        AskResult r = askLine(reader, "Имя игрока: ");
        EXPECT_TRUE(r.ok) << c.typed;
        EXPECT_EQ(r.line, c.want) << c.typed;
        EXPECT_EQ(shown(), "Имя игрока: ");  // the prompt as it is, no line end added
    }
}

TEST_F(Prompt, OneReaderKeepsLinesTypedAhead) {
    auto reader = newStdinLineReader(input_[0]);
    type("Вася\n4096\n");
    EXPECT_EQ(askLine(reader, "Имя игрока: ").line, "Вася");
    EXPECT_EQ(askLine(reader, "Памяти игре, МБ [2048]: ").line, "4096");
    EXPECT_EQ(shown(), "Имя игрока: Памяти игре, МБ [2048]: ");
}

TEST_F(Prompt, NobodyAnsweringTimesOutAndALateLineIsDropped) {
    timings().prompt = 100ms;
    auto reader = newStdinLineReader(input_[0]);
    auto started = std::chrono::steady_clock::now();
    AskResult r = askLine(reader, "Имя игрока: ");
    EXPECT_GE(std::chrono::steady_clock::now() - started, 100ms);
    EXPECT_FALSE(r.ok);
    EXPECT_EQ(r.line, "");
    EXPECT_EQ(shown(), "Имя игрока: \n(ответа нет, продолжаю без него)\n");

    // The reading task of the timed-out prompt is still waiting: it takes the next line and drops it.
    timings().prompt = 5s;
    type("поздно\nвовремя\n");
    AskResult next = askLine(reader, "Ещё раз: ");
    EXPECT_TRUE(next.ok);
    EXPECT_EQ(next.line, "вовремя");
}

TEST(StdinInteractive, OnlyATerminalThatIsNotDevNull) {
    TempDir dir;
    writeTextFile(dir / "file", "x");
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    Pty pty;
    struct Case {
        std::string label;
        int fd;
        bool want;
    } cases[] = {
        {"/dev/null", ::open("/dev/null", O_RDONLY | O_CLOEXEC), false},
        {"regular file", ::open((dir / "file").c_str(), O_RDONLY | O_CLOEXEC), false},
        {"pipe", pipeFds[0], false},
        {"terminal", ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC), true},
        // Some other character device counts as a terminal: only /dev/null is told apart.
        {"/dev/zero", ::open("/dev/zero", O_RDONLY | O_CLOEXEC), true},
    };
    for (const Case& c : cases) {
        ASSERT_GE(c.fd, 0) << c.label;
        withStdin(c.fd, [&] { EXPECT_EQ(stdinInteractive(), c.want) << c.label; });
        ::close(c.fd);
    }
    ::close(pipeFds[1]);
}

// fatal ends the process, so each case runs in a forked death-test child that writes into a file of
// the parent's temp directory.
class Fatal : public ::testing::Test {
protected:
    void SetUp() override { GTEST_FLAG_SET(death_test_style, "fast"); }
    std::string path() { return dir_ / "streams"; }
    void intoFile() {
        int fd = ::open(path().c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        setOutputStreams(fd, fd);
    }
    TempDir dir_;
};

TEST_F(Fatal, AfterReleaseBothLinesAndNoQuestion) {
    EXPECT_EXIT(
        {
            Pty pty;
            int slave = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
            ::dup2(slave, 0);  // a person could answer, but after the release nobody is asked
            timings().prompt = 3s;
            intoFile();
            fatal(Error("нет места на диске"), true);
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(readTextFile(path()), "\nОШИБКА: нет места на диске\ntarnwick — ошибка: нет места на диске\n");
}

TEST_F(Fatal, AtATerminalWaitsForEnterOrTheTimeOut) {
    EXPECT_EXIT(
        {
            Pty pty;
            int slave = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
            ::dup2(slave, 0);
            timings().prompt = 150ms;
            intoFile();
            fatal(Error("сломалось"));
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(readTextFile(path()),
              "\nОШИБКА: сломалось\n\nНажмите Enter, чтобы закрыть.\n\n(ответа нет, продолжаю без него)\n");

    EXPECT_EXIT(
        {
            Pty pty;
            int slave = ::open(pty.slavePath.c_str(), O_RDWR | O_NOCTTY);
            ::dup2(slave, 0);
            timings().prompt = 60s;  // Enter comes long before this
            intoFile();
            std::thread([&] {
                std::this_thread::sleep_for(50ms);
                (void)!::write(pty.master, "\n", 1);
            }).detach();
            fatal(Error("сломалось"));
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(readTextFile(path()), "\nОШИБКА: сломалось\n\nНажмите Enter, чтобы закрыть.\n");
}

TEST_F(Fatal, WithoutATerminalNoPrompt) {
    EXPECT_EXIT(
        {
            int devNull = ::open("/dev/null", O_RDONLY);
            ::dup2(devNull, 0);
            intoFile();
            fatal(Error("x: y"));
        },
        ::testing::ExitedWithCode(1), "");
    EXPECT_EQ(readTextFile(path()), "\nОШИБКА: x: y\n");
}

// The whole executable at a terminal with nobody answering: the time-out line, then status 1.
TEST(FatalEndToEnd, TerminalWithNobodyAnswering) {
    TempDir home;
    Pty pty;
    ChildOptions o;
    o.argv = {launcherPath(), "-verify", "-dir", home / "game", "-url", "http://127.0.0.1:9/tarnwick"};
    o.env = {{"HOME", home.path()}, {"TARNWICK_TIMINGS", "retry=1ms,prompt=300ms,connect=2s,header=2s,json=2s"}};
    o.stdinPath = pty.slavePath;
    ChildResult r = runChild(o);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_TRUE(r.err.starts_with("\nОШИБКА: ")) << r.err;
    EXPECT_TRUE(r.out.ends_with("\nНажмите Enter, чтобы закрыть.\n\n(ответа нет, продолжаю без него)\n")) << r.out;
}

} // namespace
