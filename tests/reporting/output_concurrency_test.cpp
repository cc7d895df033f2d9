// The console release moves the output streams while many tasks are printing. Every line must land
// whole in exactly one of the two files, and once a task has written to the new file it never goes
// back to the old one.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <map>
#include <thread>
#include <vector>

#include "output.hpp"
#include "progress.hpp"
#include "testutil.hpp"
#include "text.hpp"

namespace {

struct ParsedLine {
    int task;
    int index;
};

// "t<task> i<index> <padding of a length that depends on both>"
std::string lineFor(int task, int index) {
    return fmt::format("t{} i{} {}", task, index, std::string(size_t(40 + (task * 37 + index * 11) % 300), 'x'));
}

std::vector<ParsedLine> parseLines(const std::string& text, const std::string& fileLabel) {
    std::vector<ParsedLine> lines;
    EXPECT_TRUE(text.empty() || text.back() == '\n') << fileLabel << " ends in a torn line";
    size_t start = 0;
    while (start < text.size()) {
        size_t end = text.find('\n', start);
        if (end == std::string::npos)
            break;
        std::string line = text.substr(start, end - start);
        start = end + 1;
        int task = -1, index = -1;
        if (std::sscanf(line.c_str(), "t%d i%d", &task, &index) != 2 || line != lineFor(task, index)) {
            ADD_FAILURE() << fileLabel << " holds a damaged line: " << line.substr(0, 80);
            continue;
        }
        lines.push_back({task, index});
    }
    return lines;
}

TEST(OutputSwitch, EveryLineLandsWholeInExactlyOneStream) {
    constexpr int tasks = 8;
    constexpr int perTask = 2000;
    TempDir dir;
    int before = ::open((dir / "before").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    int after = ::open((dir / "after").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(before, 0);
    ASSERT_GE(after, 0);
    setOutputStreams(before, before);

    std::atomic<int> written{0};
    std::vector<std::thread> workers;
    for (int t = 0; t < tasks; ++t)
        workers.emplace_back([t, &written] {
            for (int i = 0; i < perTask; ++i) {
                // Log lines, progress-style console writes and errors all go through the same switch.
                switch (i % 3) {
                case 0: logf("{}", lineFor(t, i)); break;
                case 1: writeStdout(lineFor(t, i) + "\n"); break;
                default: printErr("{}\n", lineFor(t, i)); break;
                }
                written.fetch_add(1, std::memory_order_relaxed);
            }
        });
    // Switch while the writers are in full flow.
    while (written.load() < tasks * perTask / 3)
        std::this_thread::yield();
    setOutputStreams(after, after);
    int atSwitch = written.load();
    for (auto& w : workers)
        w.join();
    setOutputStreams(1, 2);
    ::close(before);
    ::close(after);

    auto first = parseLines(readTextFile(dir / "before"), "before");
    auto second = parseLines(readTextFile(dir / "after"), "after");
    EXPECT_GT(first.size(), 0u);
    EXPECT_GT(second.size(), 0u) << "switched after " << atSwitch << " lines";

    std::map<int, std::vector<int>> seenBefore, seenAfter;
    for (auto& l : first)
        seenBefore[l.task].push_back(l.index);
    for (auto& l : second)
        seenAfter[l.task].push_back(l.index);
    for (int t = 0; t < tasks; ++t) {
        // Each task's lines: a prefix in the old file, the rest in the new one, in order, none twice.
        std::vector<int> all = seenBefore[t];
        all.insert(all.end(), seenAfter[t].begin(), seenAfter[t].end());
        ASSERT_EQ(all.size(), size_t(perTask)) << "task " << t;
        for (int i = 0; i < perTask; ++i)
            ASSERT_EQ(all[size_t(i)], i) << "task " << t;
    }
}

// The window channel and the throttle are shared by the same tasks; hammer them together so the
// race detector sees every lock.
TEST(OutputSwitch, ReportingFromManyTasksWhileTheWindowComesAndGoes) {
    TempDir dir;
    int console = ::open((dir / "console").c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    ASSERT_GE(console, 0);
    setOutputStreams(console, console);
    int pipeFds[2];
    ASSERT_EQ(::pipe2(pipeFds, O_CLOEXEC), 0);
    BufferedWriter writer(pipeFds[1]);
    std::atomic<bool> stop{false};
    std::string received;
    std::thread reader([&] {
        char buf[65536];
        ssize_t n;
        while ((n = ::read(pipeFds[0], buf, sizeof buf)) > 0)
            received.append(buf, size_t(n));
    });
    std::thread toggler([&] {
        while (!stop.load()) {
            uiAttach(&writer);
            std::this_thread::yield();
            uiDetach();
        }
        uiAttach(&writer);
    });
    std::vector<std::thread> workers;
    for (int t = 0; t < 6; ++t)
        workers.emplace_back([t] {
            for (int i = 0; i < 500; ++i) {
                if (i % 100 == 0)
                    runState().setStage(fmt::format("стадия {} {}", t, i));
                runState().trackProgress("файлы", "файлов", i, 499);
                logf("t{} {}", t, i);
                if (runState().begin())
                    runState().finish(std::nullopt);
            }
        });
    for (auto& w : workers)
        w.join();
    stop = true;
    toggler.join();
    uiSend("LAST");
    uiDetach();
    ::close(pipeFds[1]);
    reader.join();
    ::close(pipeFds[0]);
    setOutputStreams(1, 2);
    ::close(console);

    EXPECT_TRUE(received.ends_with("LAST\n"));
    // Window lines never interleave: each is a whole protocol line.
    for (std::string_view line : splitAll(received, '\n')) {
        if (line.empty())
            continue;
        EXPECT_TRUE(line.starts_with("LOG|") || line.starts_with("STAGE|") || line.starts_with("PROG|") ||
                    line == "LAST")
            << line;
    }
    std::string text = readTextFile(dir / "console");
    for (int t = 0; t < 6; ++t)
        EXPECT_NE(text.find(fmt::format("t{} 499\n", t)), std::string::npos);
    EXPECT_TRUE(runState().begin());  // no request left marked as running
    runState().finish(std::nullopt);
}

} // namespace
