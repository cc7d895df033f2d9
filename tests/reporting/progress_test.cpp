// Reporting through a run state: what reaches the console and what reaches the window, the
// progress throttle under a controlled clock, and the request flags.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include "output.hpp"
#include "process.hpp"
#include "progress.hpp"
#include "testutil.hpp"

namespace {

using namespace std::chrono_literals;

class Reporting : public ::testing::Test {
protected:
    void SetUp() override {
        ignoreBrokenPipes();  // as the launcher does from its first line
        consoleFd_ = ::open((dir_ / "console").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_APPEND | O_CLOEXEC, 0644);
        ASSERT_GE(consoleFd_, 0);
        setOutputStreams(consoleFd_, consoleFd_);
        ASSERT_EQ(::pipe2(window_, O_CLOEXEC), 0);
        ::fcntl(window_[0], F_SETFL, O_NONBLOCK);
        writer_ = std::make_unique<BufferedWriter>(window_[1]);
    }
    void TearDown() override {
        uiDetach();
        setOutputStreams(1, 2);
        ::close(consoleFd_);
        ::close(window_[0]);
        if (window_[1] >= 0)
            ::close(window_[1]);
    }

    void attachWindow() { uiAttach(writer_.get()); }
    void advance(std::chrono::milliseconds d) { now_ += d; }
    // Everything the console got so far, then forgotten.
    std::string takeConsole() {
        std::string all = readTextFile(dir_ / "console");
        std::string fresh = all.substr(consoleSeen_);
        consoleSeen_ = all.size();
        return fresh;
    }
    // Everything the window got so far (the writer flushes every line at once).
    std::string takeWindow() {
        std::string got;
        char buf[4096];
        ssize_t n;
        while ((n = ::read(window_[0], buf, sizeof buf)) > 0)
            got.append(buf, size_t(n));
        return got;
    }

    TempDir dir_;
    std::chrono::steady_clock::time_point now_{std::chrono::hours(1000)};
    State state_{[this] { return now_; }};
    int consoleFd_ = -1;
    size_t consoleSeen_ = 0;
    int window_[2] = {-1, -1};
    std::unique_ptr<BufferedWriter> writer_;
};

TEST_F(Reporting, ConsoleProgressIsThrottledButFinalReportsPass) {
    State& s = state_;
    s.setStage("Библиотеки");
    EXPECT_EQ(takeConsole(), "Библиотеки\n");

    struct Step {
        std::chrono::milliseconds after;  // since the previous step
        int64_t done, total;
        std::string shown;  // "" = dropped
    } steps[] = {
        {0ms, 1, 10, "\r  Библиотеки — 1 из 10 файлов   "},  // first after the stage: shown at once
        {50ms, 2, 10, ""},                                    // 50 ms later: dropped
        {149ms, 3, 10, ""},                                   // 199 ms after the shown one: dropped
        {1ms, 4, 10, "\r  Библиотеки — 4 из 10 файлов   "},  // 200 ms: shown
        {10ms, 10, 10, "\r  Библиотеки — 10 из 10 файлов   \n"},  // final, 10 ms later: shown, line end
        {1ms, 11, 10, "\r  Библиотеки — 11 из 10 файлов   \n"},  // beyond the total counts as final
        {1ms, 5, 0, ""},                                           // no total: nothing
        {0ms, 5, -3, ""},
        {1ms, 6, 12, ""},  // the last shown report was 2 ms ago
    };
    for (const Step& st : steps) {
        advance(st.after);
        s.trackProgress("Библиотеки", "файлов", st.done, st.total);
        EXPECT_EQ(takeConsole(), st.shown) << st.done << "/" << st.total;
    }
}

TEST_F(Reporting, ReportWithoutTotalDoesNotThrottleTheNext) {
    State& s = state_;
    s.setStage("Ассеты");
    takeConsole();
    s.trackProgress("Ассеты", "МБ", 0, 0);
    s.trackProgress("Ассеты", "МБ", 1, 46);
    EXPECT_EQ(takeConsole(), "\r  Ассеты — 1 из 46 МБ   ");
    // A new stage forgets the throttle, so its first report is not held back by the last one.
    advance(5ms);
    s.setStage("Клиент");
    s.trackProgress("Клиент", "МБ", 1, 6);
    EXPECT_EQ(takeConsole(), "Клиент\n\r  Клиент — 1 из 6 МБ   ");
}

TEST_F(Reporting, WindowGetsStageAndProgressLinesInsteadOfTheConsole) {
    attachWindow();
    State& s = state_;
    s.setStage("Проверка Java");
    EXPECT_EQ(takeConsole(), "Проверка Java\n");
    EXPECT_EQ(takeWindow(), "LOG|Проверка Java\nSTAGE|Проверка Java\nPROG|0|0\n");

    s.trackProgress("Java", "МБ", 3, 25);
    advance(50ms);
    s.trackProgress("Java", "МБ", 4, 25);  // throttled
    advance(10ms);
    s.trackProgress("Java", "МБ", 25, 25);
    EXPECT_EQ(takeWindow(), "STAGE|Java — 3 из 25 МБ\nPROG|3|25\nSTAGE|Java — 25 из 25 МБ\nPROG|25|25\n");
    // Progress is not a log line: nothing on the console while the window shows it.
    EXPECT_EQ(takeConsole(), "");
}

TEST_F(Reporting, LogLinesKeepTheirLineEndsOnTheConsoleOnly) {
    attachWindow();
    logf("первая\nвторая {} {}", 7, "x");
    EXPECT_EQ(takeConsole(), "первая\nвторая 7 x\n");
    EXPECT_EQ(takeWindow(), "LOG|первая вторая 7 x\n");
    uiSend("CFG|{}\n|{}", "a", 1);
    EXPECT_EQ(takeWindow(), "CFG|a |1\n");
    EXPECT_EQ(takeConsole(), "");

    // Detached: protocol lines go nowhere, log lines still reach the console.
    uiDetach();
    EXPECT_FALSE(uiAttached());
    uiSend("STATE|1|0");
    logf("после");
    EXPECT_EQ(takeWindow(), "");
    EXPECT_EQ(takeConsole(), "после\n");
}

TEST_F(Reporting, RequestFlags) {
    State& s = state_;
    EXPECT_FALSE(s.playing());
    ASSERT_TRUE(s.begin());
    EXPECT_FALSE(s.begin());  // a second request while one runs is refused
    s.gameStarted();
    s.finish(std::nullopt);
    EXPECT_EQ(takeConsole(), "");
    EXPECT_TRUE(s.playing());
    ASSERT_TRUE(s.begin());
    s.finish(std::nullopt);
    EXPECT_TRUE(s.playing());  // a later request does not clear it
}

TEST_F(Reporting, FinishWithErrorReportsItEverywhere) {
    attachWindow();
    ASSERT_TRUE(state_.begin());
    state_.finish(Error::prefixed("manifest.json", Error("нет связи")));
    EXPECT_EQ(takeConsole(), "ОШИБКА: manifest.json: нет связи\n");
    EXPECT_EQ(takeWindow(), "LOG|ОШИБКА: manifest.json: нет связи\n");
}

// The error line of finish may block on a full output pipe; the next request must not wait for it.
TEST_F(Reporting, FinishReleasesTheStateBeforeWritingTheError) {
    int out[2];
    ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
    // Fill the pipe so that the next write blocks.
    ::fcntl(out[1], F_SETFL, O_NONBLOCK);
    std::string filler(4096, 'x');
    size_t filled = 0;
    while (true) {
        ssize_t n = ::write(out[1], filler.data(), filler.size());
        if (n <= 0)
            break;
        filled += size_t(n);
    }
    ::fcntl(out[1], F_SETFL, 0);
    setOutputStreams(out[1], out[1]);

    ASSERT_TRUE(state_.begin());
    std::atomic<bool> finished{false};
    std::thread request([&] {
        state_.finish(Error("диск полон"));
        finished = true;
    });
    bool claimed = false;
    for (auto deadline = std::chrono::steady_clock::now() + 10s;
         !claimed && std::chrono::steady_clock::now() < deadline;) {
        claimed = state_.begin();
        if (!claimed)
            std::this_thread::sleep_for(1ms);
    }
    EXPECT_TRUE(claimed);
    EXPECT_FALSE(finished.load());  // still blocked on the line

    std::string drained;
    char buf[65536];
    while (drained.size() < filled + std::string("ОШИБКА: диск полон\n").size()) {
        ssize_t n = ::read(out[0], buf, sizeof buf);
        if (n <= 0)
            break;
        drained.append(buf, size_t(n));
    }
    request.join();
    EXPECT_TRUE(drained.ends_with("ОШИБКА: диск полон\n"));
    setOutputStreams(consoleFd_, consoleFd_);
    ::close(out[0]);
    ::close(out[1]);
}

TEST_F(Reporting, WindowThatWentAwayDoesNotStopTheLauncher) {
    attachWindow();
    ::close(window_[0]);
    window_[0] = ::open("/dev/null", O_RDONLY | O_CLOEXEC);  // keep TearDown's close harmless
    uiSend("LOG|{}", "никто не читает");
    logf("строка");
    EXPECT_TRUE(writer_->failed());
    EXPECT_EQ(takeConsole(), "строка\n");
    // No SIGPIPE is left pending for a later unblock to deliver.
    sigset_t pending;
    sigpending(&pending);
    EXPECT_EQ(sigismember(&pending, SIGPIPE), 0);
}

TEST_F(Reporting, ParallelWorkersShowAtMostOneReportPerInterval) {
    State& s = state_;
    s.setStage("Ассеты");
    takeConsole();
    std::vector<std::thread> workers;
    for (int w = 0; w < 8; ++w)
        workers.emplace_back([&s, w] {
            for (int i = 0; i < 50; ++i)
                s.trackProgress("Ассеты", "файлов", w * 50 + i, 1000);
        });
    for (auto& t : workers)
        t.join();
    std::string shown = takeConsole();
    // The clock stands still, so only the very first of 400 reports gets through.
    EXPECT_EQ(std::count(shown.begin(), shown.end(), '\r'), 1) << shown;
    advance(200ms);
    s.trackProgress("Ассеты", "файлов", 401, 1000);
    EXPECT_EQ(takeConsole(), "\r  Ассеты — 401 из 1000 файлов   ");
}

} // namespace
