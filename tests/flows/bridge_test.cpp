// The window bridge against a scripted window: this binary, started through a small wrapper in the
// place of the Java runtime, ignores the Java arguments, records every line it receives and plays a
// script of lines to send and lines to wait for.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <future>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>

#include "bridge.hpp"
#include "config.hpp"
#include "launcherlog.hpp"
#include "memory.hpp"
#include "output.hpp"
#include "process.hpp"
#include "progress.hpp"
#include "release.hpp"
#include "testutil.hpp"
#include "timings.hpp"

namespace {

using namespace std::chrono_literals;

// Scripts wait for just the first part of this text, while the start-up test compares the second
// line received with all of it.
const std::string greeting = "LOG|Готов к запуску. Проверьте имя и объём памяти.";

// Gives the wrapper the path of this very test binary. readlink adds no terminating zero, so the
// string is built from the returned length; a failed call yields an empty string.
std::string selfExe() {
    char buf[4096];
    ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
    return n > 0 ? std::string(buf, size_t(n)) : std::string();
}

// ---- the scripted window (runs in the child) ----

struct Inbox {
    // Guards lines and closed, which the reader thread fills while the script thread searches
    // them.
    std::mutex lock;
    std::condition_variable arrived;
    std::vector<std::string> lines;
    // Set once reading standard input has ended, by end of file or by an error; the drain command
    // waits for it.
    bool closed = false;
};

// A pipe may take part of the data, so the loop drops what was written and goes on with the rest.
// An interrupted write is repeated; any other failure ends the process with 98, which reaches the
// test as an abnormal window exit.
void writeOut(std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(1, data.data(), data.size());
        if (n <= 0) {
            if (n < 0 && errno == EINTR)
                continue;
            ::_exit(98);  // the launcher stopped reading us: exactly what must not happen
        }
        data.remove_prefix(size_t(n));
    }
}

// Commands, one a line: send TEXT | sendcrlf TEXT | sendraw TEXT | fill TOTAL PREFIX SUFFIX |
// spew BYTES TEXT | wait PREFIX | sleep MS | stderr TEXT | exit N | kill | drain
[[noreturn]] void scriptedWindow(const std::string& scriptPath, const std::string& recordPath,
                                 const std::vector<std::string>& javaArgs) {
    // The arguments are joined with single spaces, so one string comparison in the test covers
    // their order as well as their values.
    std::string joined;
    for (auto& a : javaArgs)
        joined += (joined.empty() ? "" : " ") + a;
    writeTextFile(recordPath + ".args", joined);
    // runWindow reads this id when the bridge hangs and needs something to kill, so it is written
    // before the script begins.
    writeTextFile(recordPath + ".pid", std::to_string(::getpid()));

    // The reader thread is detached, so it holds its own share of the inbox instead of a reference
    // into this stack frame.
    auto inbox = std::make_shared<Inbox>();
    // Opened for appending, without truncation: a test that runs the window twice in one directory
    // finds the lines of both runs in the record.
    int record = ::open(recordPath.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
    // Reading goes on in its own thread so that the launcher can write at any time, even while the
    // script sleeps or is busy sending.
    std::thread([inbox, record] {
        std::string pending;
        char buf[8192];
        for (;;) {
            ssize_t n = ::read(0, buf, sizeof buf);
            if (n < 0 && errno == EINTR)
                continue;
            if (n <= 0)
                break;
            // A read may end in the middle of a line. With "CFG|O" in one read and "ld\n" in the
            // next, the first part stays in pending until its LF arrives. Text still without an LF
            // at end of input is not recorded.
            pending.append(buf, size_t(n));
            size_t lf;
            while ((lf = pending.find('\n')) != std::string::npos) {
                std::string line = pending.substr(0, lf);
                pending.erase(0, lf + 1);
                // The line goes into the record file before it enters the inbox. A wait that sees
                // it may be followed at once by an exit, and the test must still find the line in
                // the file.
                std::string text = line + "\n";
                (void)!::write(record, text.data(), text.size());
                std::lock_guard lock(inbox->lock);
                inbox->lines.push_back(line);
                inbox->arrived.notify_all();
            }
        }
        std::lock_guard lock(inbox->lock);
        inbox->closed = true;
        inbox->arrived.notify_all();
    }).detach();

    // Index of the first line no wait has passed yet. Two successive "wait STATE|0|0" commands
    // therefore need two such lines; the first one cannot satisfy both.
    size_t cursor = 0;
    std::string script = readTextFile(scriptPath);
    size_t pos = 0;
    while (pos < script.size()) {
        size_t end = script.find('\n', pos);
        // A last command without LF runs to the end of the text; pos then lies past the size and
        // the loop ends.
        if (end == std::string::npos)
            end = script.size();
        std::string line = script.substr(pos, end - pos);
        pos = end + 1;
        // Without a space find returns npos and the whole line is the command. One space is the
        // separator and further ones belong to the text, so "send   PLAY  " sends "  PLAY  " with
        // its padding, and "send " sends an empty line.
        std::string cmd = line.substr(0, line.find(' '));
        std::string rest = line.size() > cmd.size() ? line.substr(cmd.size() + 1) : "";
        if (cmd == "send") {
            writeOut(rest + "\n");
        } else if (cmd == "sendcrlf") {
            writeOut(rest + "\r\n");
        } else if (cmd == "sendraw") {
            // No LF is added, so followed by the end of the script this leaves the launcher an
            // unterminated last line.
            writeOut(rest);
        } else if (cmd == "fill") {
            // A line of exactly TOTAL bytes counting its LF: PREFIX, filler, SUFFIX, LF.
            size_t total = std::stoul(rest.substr(0, rest.find(' ')));
            // PREFIX ends at the first space, so it cannot contain one. In "fill 65536 SET| |2048"
            // the prefix is "SET|" and the suffix "|2048", which leaves 65536 - 4 - 5 - 1 = 65526
            // filler bytes. TOTAL must be at least the other parts plus the LF, because the
            // subtraction is unsigned.
            std::string tail = rest.substr(rest.find(' ') + 1);
            std::string prefix = tail.substr(0, tail.find(' '));
            std::string suffix = tail.substr(tail.find(' ') + 1);
            writeOut(prefix + std::string(total - prefix.size() - suffix.size() - 1, 'n') + suffix + "\n");
        } else if (cmd == "spew") {
            size_t bytes = std::stoul(rest.substr(0, rest.find(' ')));
            // Whole lines are gathered into blocks of at least 64 KiB, and whole blocks are sent
            // until BYTES is reached, so the amount is rounded up. For "PLAY" a block is 65540
            // bytes, and 1048576 bytes become 16 blocks, or 1048640.
            std::string text = rest.substr(rest.find(' ') + 1) + "\n";
            std::string block;
            while (block.size() < 65536)
                block += text;
            for (size_t sent = 0; sent < bytes; sent += block.size())
                writeOut(block);
        } else if (cmd == "wait") {
            std::unique_lock lock(inbox->lock);
            // The condition is tested before the first sleep, so a line that arrived earlier,
            // while the script was doing something else, still counts.
            bool found = inbox->arrived.wait_for(lock, 20s, [&] {
                for (size_t i = cursor; i < inbox->lines.size(); ++i)
                    if (inbox->lines[i].rfind(rest, 0) == 0) {
                        // Lines in front of the match are skipped for good: a later wait cannot go
                        // back to them.
                        cursor = i + 1;
                        return true;
                    }
                return false;
            });
            if (!found) {
                // The note lands among the received lines, so the test's failure output shows
                // which wait was not met; the exit status 97 makes the run itself fail.
                std::string note = "TIMEOUT waiting for " + rest + "\n";
                (void)!::write(record, note.data(), note.size());
                ::_exit(97);
            }
        } else if (cmd == "sleep") {
            std::this_thread::sleep_for(std::chrono::milliseconds(std::stoi(rest)));
        } else if (cmd == "stderr") {
            std::string text = rest + "\n";
            (void)!::write(2, text.data(), text.size());
        } else if (cmd == "exit") {
            ::_exit(std::stoi(rest));
        } else if (cmd == "kill") {
            ::raise(SIGKILL);
        } else if (cmd == "drain") {
            std::unique_lock lock(inbox->lock);
            // The result is not looked at: after 20 seconds the script goes on even if the input
            // is still open.
            inbox->arrived.wait_for(lock, 20s, [&] { return inbox->closed; });
        }
    }
    // Like the real window closed by the player.
    ::_exit(0);
}

// As a constructor this runs before main, so in the child the test framework does not get to start
// and parse the Java arguments. glibc hands constructors the same argc and argv as main.
__attribute__((constructor)) void scriptedWindowMode(int argc, char** argv, char**) {
    // argv[2] is the script, argv[3] the record, and whatever follows came from the launcher. In
    // an ordinary test run the condition fails and main follows as usual.
    if (argc >= 4 && std::string(argv[1]) == "--scripted-window")
        scriptedWindow(argv[2], argv[3], std::vector<std::string>(argv + 4, argv + argc));
}

// ---- test side ----


// Answers every request with 404, but only after a pause, so that a task stays busy for a while.
class SlowServer {
public:
    explicit SlowServer(std::chrono::milliseconds pause) {
        // The pattern matches every path, so whichever file a task asks for first, its answer is
        // held back by the pause.
        server_.Get(".*", [pause](const httplib::Request&, httplib::Response& res) {
            std::this_thread::sleep_for(pause);
            res.status = 404;
        });
        // Binding comes before the thread starts, so the port the system picked is known to url()
        // without any synchronisation.
        port_ = server_.bind_to_any_port("127.0.0.1");
        thread_ = std::thread([this] { server_.listen_after_bind(); });
        // Waits for the accept loop, so that both the first request and a later stop() meet a
        // running server.
        while (!server_.is_running())
            std::this_thread::sleep_for(5ms);
    }
    ~SlowServer() {
        // stop() has to come first: the thread stays inside listen_after_bind until then, and join
        // would wait for good.
        server_.stop();
        thread_.join();
    }
    std::string url() const { return fmt::format("http://127.0.0.1:{}/dist", port_); }

private:
    httplib::Server server_;
    std::thread thread_;
    int port_ = 0;
};

// The outcome of one run: what runSwingUI returned, the lines the window got in order of arrival,
// and the Java arguments joined with spaces.
struct WindowRun {
    Status status;
    std::vector<std::string> received;
    std::string args;
};

// Counts lines that begin with the prefix; rfind from position 0 can match at the start alone, and
// each comparison adds 0 or 1.
size_t countPrefixed(const std::vector<std::string>& lines, const std::string& prefix) {
    size_t n = 0;
    for (auto& l : lines)
        n += l.rfind(prefix, 0) == 0;
    return n;
}

bool contains(const std::vector<std::string>& lines, const std::string& text) {
    for (auto& l : lines)
        if (l.find(text) != std::string::npos)
            return true;
    return false;
}

// Text for failure messages. Lines above 200 bytes are cut so that a very long one does not bury
// the rest.
std::string joinLines(const std::vector<std::string>& lines) {
    std::string out;
    for (auto& l : lines)
        out += (l.size() > 200 ? l.substr(0, 200) + "…" : l) + "\n";
    return out;
}

class Bridge : public ::testing::Test {
protected:
    void SetUp() override {
        ignoreBrokenPipes();  // as the launcher does from its first line
        // A 3 GB machine: asking for 4 GB is cut to 3072 − 512 with a note.
        writeTextFile(dir_ / "meminfo", "MemTotal:        3145728 kB\nMemFree: 1000 kB\n");
        // Requests to the closed port fail, and the pauses between attempts are scaled down so the
        // failures come quickly. TearDown puts the default timings back.
        timings().retryUnit = 1ms;
        // The record is shared by all tests of this fixture, so it is reset here before the fields
        // the tests rely on are set.
        config_ = Config{};
        config_.Nickname = "Old";
        config_.MemoryMB = 1024;
        config_.GameDir = dir_ / "game";
        config_.BaseURL = fmt::format("http://127.0.0.1:{}/dist", closedLoopbackPort());
    }

    void TearDown() override {
        // This comes first because a task still running may yet write output and use the shortened
        // timings restored below.
        waitIdle();
        // The release may have moved them into the log that console_ closes.
        setOutputStreams(1, 2);
        timings() = Timings{};
    }

    // A task left running would write into the next test's window.
    static void waitIdle() {
        auto deadline = std::chrono::steady_clock::now() + 30s;
        while (std::chrono::steady_clock::now() < deadline) {
            // begin() succeeds when no task holds the run state, so taking it proves that the last
            // one is done; finish gives it back at once for the next test.
            if (runState().begin()) {
                runState().finish(std::nullopt);
                // A task may release the state slightly before its closing line is out; the pause
                // lets that line go.
                std::this_thread::sleep_for(100ms);
                return;
            }
            std::this_thread::sleep_for(10ms);
        }
        ADD_FAILURE() << "a request task never finished";
    }

    // The bridge takes just the path of a runtime and adds Java arguments itself. The script puts
    // the mode switch and two file names in front of them and passes the rest on as "$@". With
    // exec the shell is replaced, so the recorded pid, the exit status and a killing signal are
    // the window's own.
    std::string wrapper() {
        std::string path = dir_ / "java";
        writeTextFile(path,
                      fmt::format("#!/bin/sh\nexec '{}' --scripted-window '{}' '{}' \"$@\"\n", selfExe(),
                                  dir_ / "script", dir_ / "record"),
                      0755);
        return path;
    }

    WindowRun runWindow(const std::vector<std::string>& script, std::string javaPath = {}) {
        std::string text;
        for (auto& l : script)
            text += l + "\n";
        // The child reads its script from this file, so it must be complete before the bridge
        // starts the wrapper.
        writeTextFile(dir_ / "script", text);
        if (javaPath.empty())
            javaPath = wrapper();
        // runSwingUI blocks until the window is gone, so it runs in another thread and this one
        // can keep the 60 second limit.
        auto pending =
            std::async(std::launch::async, [&] { return runSwingUI(config_, javaPath, launchSwitches{}, host()); });
        if (pending.wait_for(60s) != std::future_status::ready) {
            std::string pid = readTextFile(dir_ / "record.pid");
            // The negative number addresses the process group with the window's id. Once the
            // window is dead the bridge can return, and get() below does not hang.
            if (!pid.empty())
                ::kill(-std::stoi(pid), SIGKILL);
            ADD_FAILURE() << "runSwingUI did not return; the window was killed";
        }
        // Braced initialisers are evaluated from left to right: get() waits for the bridge to
        // return before the arguments file is read. The record is read after that too, when the
        // window has finished writing.
        WindowRun run{pending.get(), {}, readTextFile(dir_ / "record.args")};
        std::string record = readTextFile(dir_ / "record");
        size_t pos = 0;
        while (pos < record.size()) {
            size_t lf = record.find('\n', pos);
            run.received.push_back(record.substr(pos, lf - pos));
            pos = lf + 1;
        }
        return run;
    }

    // Reads the settings back from disk, so a change made in memory but not saved shows up as a
    // difference from config_.
    Config stored() { return loadConfig(config_.GameDir); }
    bool settingsWritten() { return fileExists(config_.GameDir + "/launcher.json"); }

    // Request tasks are detached; one that starts late must still find the record it copies from, so the
    // record outlives every test (as the launcher's own lives as long as the process).
    static Config& sharedRecord() {
        static Config record;
        return record;
    }

    WindowHost host() { return {console_, dir_ / "meminfo"}; }

    // Declared before console_, whose initialiser builds a path inside it, and therefore destroyed
    // after it.
    TempDir dir_;
    Config& config_ = sharedRecord();
    // An empty process tree: a release here must never walk up into the terminal running the tests.
    ConsoleRelease console_{dir_ / "no-proc"};
};

TEST_F(Bridge, StartsTheWindowAndGreetsItBeforeAnythingElse) {
    auto run = runWindow({"stderr окно пишет в журнал", "wait LOG|Готов", "exit 0"});
    ASSERT_TRUE(run.status) << run.status.error().message();
    ASSERT_GE(run.received.size(), 2u) << joinLines(run.received);
    // Name and memory are those from SetUp; 3072 is the machine's memory in MB, 3145728 kB / 1024.
    EXPECT_EQ(run.received[0], "CFG|Old|1024|3072|32768");
    EXPECT_EQ(run.received[1], greeting);
    EXPECT_EQ(run.args, "-Xmx128M -cp " + config_.GameDir + "/launcher-ui.jar LauncherUI");
    EXPECT_TRUE(fileExists(config_.GameDir + "/launcher-ui.jar"));
    EXPECT_FALSE(uiAttached());
    // The window's standard error is the launcher log.
    std::string log = readTextFile(config_.GameDir + "/logs/launcher.log");
    // The log begins with the UTF-8 byte order mark, and it does so once the window has written to
    // it.
    EXPECT_EQ(log.rfind("\xEF\xBB\xBF", 0), 0u);
    EXPECT_NE(log.find("окно пишет в журнал"), std::string::npos) << log;
}

struct SetCase {
    const char* name;
    const char* command;      // script command sending the line
    const char* nickname;     // expected afterwards
    int64_t memory;
    // Whether launcher.json exists afterwards. A line with a bad number still counts as saved,
    // because its name was taken.
    bool saved;
    const char* memoryNote;   // expected "LOG|память: ..." line, or nullptr
};

// Makes the test framework print a case by its name instead of dumping the bytes of the struct.
void PrintTo(const SetCase& c, std::ostream* os) { *os << c.name; }

class SetLine : public Bridge, public ::testing::WithParamInterface<SetCase> {};

TEST_P(SetLine, StoresNameAndMemory) {
    const SetCase& c = GetParam();
    // VERIFY is the barrier: the reader has finished with the SET line before the task begins.
    auto run = runWindow({"wait LOG|Готов", c.command, "send VERIFY", "wait STATE|0|0"});
    ASSERT_TRUE(run.status) << run.status.error().message() << "\n" << joinLines(run.received);
    EXPECT_EQ(config_.Nickname, c.nickname);
    EXPECT_EQ(config_.MemoryMB, c.memory);
    EXPECT_EQ(settingsWritten(), c.saved);
    // The file is read back just for the cases that write one; for the others its absence was
    // checked above.
    if (c.saved) {
        EXPECT_EQ(stored().Nickname, c.nickname);
        EXPECT_EQ(stored().MemoryMB, c.memory);
    }
    if (c.memoryNote)
        EXPECT_TRUE(contains(run.received, c.memoryNote)) << joinLines(run.received);
    else
        EXPECT_FALSE(contains(run.received, "LOG|память:")) << joinLines(run.received);
}

// Fields are split at each bar: "SET|A|nn|2048" gives the name "A" and the memory "nn", which is
// no number, so 1024 stays while the name is stored. "SET||nn|2048" has an empty name and the same
// bad memory, so both old values stay, yet the file is written. Too few fields or a lower-case
// kind change nothing and write nothing.
INSTANTIATE_TEST_SUITE_P(
    Bridge, SetLine,
    ::testing::Values(SetCase{"NameAndMemoryCutForTheSystem", "send SET|Ann|4096", "Ann", 2560, true,
                              "LOG|память: 2560 МБ — оставил запас для системы"},
                      SetCase{"TooLittleRaised", "send SET|Ann|100", "Ann", 512, true,
                              "LOG|память: 512 МБ — меньше 512 МБ игра не запустится, поднял до 512"},
                      SetCase{"TakenAsItIs", "send SET|Ann|2048", "Ann", 2048, true, nullptr},
                      SetCase{"PlusSign", "send SET|Ann|+1536", "Ann", 1536, true, nullptr},
                      SetCase{"EmptyNameKeepsStoredName", "send SET||2048", "Old", 2048, true, nullptr},
                      SetCase{"MemoryNotANumber", "send SET|Ann|abc", "Ann", 1024, true, nullptr},
                      SetCase{"MemoryZero", "send SET|Ann|0", "Ann", 1024, true, nullptr},
                      SetCase{"MemoryNegative", "send SET|Ann|-512", "Ann", 1024, true, nullptr},
                      SetCase{"MemoryWithInnerSpace", "send SET|Ann| 2048", "Ann", 1024, true, nullptr},
                      SetCase{"MemoryOutOfRange", "send SET|Ann|99999999999999999999", "Ann", 1024, true, nullptr},
                      SetCase{"TooFewFields", "send SET|Ann", "Old", 1024, false, nullptr},
                      SetCase{"BarInsideName", "send SET|A|nn|2048", "A", 1024, true, nullptr},
                      SetCase{"NameStartingWithBar", "send SET||nn|2048", "Old", 1024, true, nullptr},
                      SetCase{"FieldsAfterTheThirdIgnored", "send SET|Ann|2048|7|x", "Ann", 2048, true, nullptr},
                      SetCase{"SurroundingSpaceAndCrLf", "sendcrlf   SET|Ann|2048  ", "Ann", 2048, true, nullptr},
                      SetCase{"LowerCaseKind", "send set|Ann|2048", "Old", 1024, false, nullptr}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridge, LastLineWithoutLineEndStillCounts) {
    // After sendraw the script is over and the window exits, so end of input, not an LF, completes
    // the line.
    auto run = runWindow({"wait LOG|Готов", "sendraw SET|Tail|2048"});
    ASSERT_TRUE(run.status);
    EXPECT_EQ(config_.Nickname, "Tail");
    EXPECT_EQ(stored().MemoryMB, 2048);
}

struct RequestCase {
    const char* name;
    const char* line;
    bool startsPlay;
};

void PrintTo(const RequestCase& c, std::ostream* os) { *os << c.name; }

class RequestLine : public Bridge, public ::testing::WithParamInterface<RequestCase> {};

TEST_P(RequestLine, OnlyTheFirstFieldExactlyPlayStartsAPlay) {
    const RequestCase& c = GetParam();
    // With no name stored a play fails at once with its own message; VERIFY afterwards marks the end.
    config_.Nickname = "";
    // A play must have ended before VERIFY is sent, or VERIFY would be dropped as a second
    // request. A line that starts nothing brings no answer to wait for, so a short sleep stands in
    // its place.
    auto run =
        runWindow({"wait LOG|Готов", std::string("send ") + c.line, c.startsPlay ? "wait STATE|0|0" : "sleep 100",
                   "send VERIFY", "wait LOG|ОШИБКА: манифест недоступен", "wait STATE|0|0"});
    ASSERT_TRUE(run.status) << joinLines(run.received);
    EXPECT_EQ(contains(run.received, "LOG|ОШИБКА: не указано имя игрока"), c.startsPlay) << joinLines(run.received);
    // VERIFY accounts for one start of a task; a line that counts as PLAY adds the second.
    EXPECT_EQ(countPrefixed(run.received, "STATE|1|0"), c.startsPlay ? 2u : 1u) << joinLines(run.received);
}

INSTANTIATE_TEST_SUITE_P(Bridge, RequestLine,
                         ::testing::Values(RequestCase{"Plain", "PLAY", true}, RequestCase{"Padded", "  PLAY  ", true},
                                           RequestCase{"ExtraField", "PLAY|x", true},
                                           RequestCase{"LowerCase", "play", false},
                                           RequestCase{"Unknown", "HELLO", false}, RequestCase{"Empty", "", false},
                                           RequestCase{"PlayInsideText", "XPLAY", false}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridge, FailedPlayReportsTheErrorAndFreesTheWindow) {
    // The SET right before PLAY must be what the play works with: the stored name was empty.
    config_.Nickname = "";
    auto run = runWindow({"wait LOG|Готов", "send SET|Ann|2048", "send PLAY", "wait STATE|0|0"});
    ASSERT_TRUE(run.status);
    const auto& got = run.received;
    // Position of the first line with the prefix, or -1. Since begun is checked to be at least 0,
    // the chain of comparisons below also fails if one of the later lines is absent.
    auto at = [&](const std::string& prefix) {
        for (size_t i = 0; i < got.size(); ++i)
            if (got[i].rfind(prefix, 0) == 0)
                return long(i);
        return -1L;
    };
    long begun = at("STATE|1|0"), failed = at("LOG|ОШИБКА: манифест недоступен"), ended = at("STATE|0|0");
    ASSERT_GE(begun, 0) << joinLines(got);
    EXPECT_LT(begun, failed) << joinLines(got);
    EXPECT_LT(failed, ended) << joinLines(got);
    EXPECT_EQ(ended, long(got.size()) - 1) << "nothing may follow the end of the task\n" << joinLines(got);
    EXPECT_FALSE(contains(got, "не указано имя игрока"));
    EXPECT_FALSE(contains(got, "QUIT"));
}

TEST_F(Bridge, SecondRequestDuringATaskIsDroppedWithoutAReply) {
    // The first answer is held for 800 ms, long enough for the three further requests to arrive
    // while the first task is busy.
    SlowServer server(800ms);
    config_.BaseURL = server.url();
    auto run = runWindow({"wait LOG|Готов", "send PLAY", "wait STATE|1|0", "send PLAY", "send VERIFY", "send PLAY",
                          "wait STATE|0|0", "sleep 300"});
    ASSERT_TRUE(run.status) << joinLines(run.received);
    // The script sleeps 300 ms after the end of the task, so a request that had been queued
    // instead of dropped would show here as a second start.
    EXPECT_EQ(countPrefixed(run.received, "STATE|1|0"), 1u) << joinLines(run.received);
    EXPECT_EQ(countPrefixed(run.received, "STATE|0|0"), 1u) << joinLines(run.received);
    EXPECT_EQ(countPrefixed(run.received, "LOG|ОШИБКА:"), 1u) << joinLines(run.received);
}

TEST_F(Bridge, WindowClosedDuringATaskEndsTheBridgeWithoutError) {
    SlowServer server(1500ms);
    config_.BaseURL = server.url();
    // The window leaves as soon as the task has begun, while the server is still holding back its
    // answer for 1500 ms.
    auto run = runWindow({"wait LOG|Готов", "send SET|Ann|2048", "send PLAY", "wait STATE|1|0", "exit 0"});
    EXPECT_TRUE(run.status) << run.status.error().message();
    EXPECT_FALSE(uiAttached());
    // Still busy: the bridge returned while the task was working.
    EXPECT_FALSE(runState().begin());
}

struct ExitCase {
    const char* name;
    std::vector<std::string> script;
    const char* errorText;
    const char* what;  // how the failure is named: before or after the window was on the screen
};

void PrintTo(const ExitCase& c, std::ostream* os) { *os << c.name; }

class WindowExit : public Bridge, public ::testing::WithParamInterface<ExitCase> {};

// The exit status alone tells a player nothing: the error names the window program and the log that
// holds its own words, and keeps the exit as its cause.
TEST_P(WindowExit, AbnormalEndOfTheWindowIsTheResult) {
    const ExitCase& c = GetParam();
    auto run = runWindow(c.script);
    ASSERT_FALSE(run.status);
    const std::string log = config_.GameDir + "/logs/launcher.log";
    // The whole text is compared: what failed, the exit in words, and the path of the log in
    // brackets.
    EXPECT_EQ(run.status.error().message(), fmt::format("{}: {} (подробности в {})", c.what, c.errorText, log));
    ASSERT_NE(run.status.error().cause(), nullptr);
    EXPECT_EQ(run.status.error().cause()->message(), c.errorText);
    EXPECT_FALSE(uiAttached());
}

// READY decides between the two wordings. In the last case the 300 ms give the reader time to act
// on it before the window exits with 3.
INSTANTIATE_TEST_SUITE_P(
    Bridge, WindowExit,
    ::testing::Values(
        ExitCase{"ExitStatus", {"wait LOG|Готов", "exit 3"}, "exit status 3", "окно лаунчера не запустилось"},
        ExitCase{"Killed", {"wait LOG|Готов", "kill"}, "signal: killed", "окно лаунчера не запустилось"},
        ExitCase{"AfterReady",
                 {"wait LOG|Готов", "send READY", "sleep 300", "exit 3"},
                 "exit status 3",
                 "окно лаунчера закрылось с ошибкой"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Bridge, RuntimeThatCannotStartKeepsTheCause) {
    // Called directly, without runWindow's thread and time limit, because no window comes up that
    // could hang.
    auto result = runSwingUI(config_, dir_ / "no-such-java", launchSwitches{}, host());
    ASSERT_FALSE(result);
    EXPECT_EQ(result.error().message().rfind("не смог открыть окно: ", 0), 0u) << result.error().message();
    // The ENOENT from starting the program is still found through the error wrapped around it.
    EXPECT_TRUE(result.error().is(ENOENT)) << result.error().message();
    EXPECT_FALSE(uiAttached());
}

TEST_F(Bridge, LineOfExactly64KiBIsTheLongestAccepted) {
    // 65,536 bytes with its LF: taken. One byte more: the reader stops acting.
    for (size_t total : {size_t(65536), size_t(65537)}) {
        SCOPED_TRACE(total);
        // The first pass leaves "After" in the shared record; without the reset the second pass
        // could not tell whether its own lines were taken.
        config_.Nickname = "Old";
        // The short SET after the long line is the probe: it is obeyed if the reader is still
        // acting, and ignored if the line before it was too long.
        auto run =
            runWindow({"wait LOG|Готов", fmt::format("fill {} SET| |2048", total), "sleep 100", "send SET|After|1024"});
        ASSERT_TRUE(run.status);
        if (total == 65536) {
            EXPECT_EQ(config_.Nickname, "After");
        } else {
            // Neither line was taken: the long one would have changed the name and set 2048, the
            // short one would have set the name to "After".
            EXPECT_EQ(config_.Nickname, "Old");
            EXPECT_EQ(config_.MemoryMB, 1024);
        }
    }
}

TEST_F(Bridge, OverlongLineStopsHandlingButTheWindowIsStillDrained) {
    // Megabytes of requests after the long line: none may be acted on, and the window must be able to
    // write them all and exit (a full pipe would block it for good).
    auto run = runWindow({"wait LOG|Готов", "send SET|Before|2048", "fill 71680 SET|Long |4096",
                          "spew 4194304 SET|Late|3072", "spew 1048576 PLAY", "send READY", "exit 0"});
    ASSERT_TRUE(run.status) << joinLines(run.received);
    // The name from before the long line stays: neither the long line itself nor the many SET
    // lines behind it were obeyed.
    EXPECT_EQ(config_.Nickname, "Before");
    EXPECT_EQ(stored().Nickname, "Before");
    EXPECT_EQ(stored().MemoryMB, 2048);
    // No STATE line at all means that not one of the PLAY lines started a task.
    EXPECT_EQ(countPrefixed(run.received, "STATE|"), 0u) << joinLines(run.received);
    EXPECT_FALSE(console_.released()) << "the READY after the long line was acted on";
}

TEST_F(Bridge, ReadyMovesTheLauncherOutputIntoItsLogOnce) {
    auto run = runWindow({"wait LOG|Готов", "send READY", "send READY", "send VERIFY", "wait STATE|0|0"});
    ASSERT_TRUE(run.status) << joinLines(run.received);
    EXPECT_TRUE(console_.released());
    std::string log = readTextFile(config_.GameDir + "/logs/launcher.log");
    EXPECT_EQ(log.rfind("\xEF\xBB\xBF", 0), 0u);
    // One log file, opened once: the second READY rotated nothing.
    EXPECT_FALSE(fileExists(config_.GameDir + "/logs/launcher.prev.log"));
    // The error must be in the log exactly once, so a second search starts just behind the first
    // hit.
    size_t first = log.find("ОШИБКА: манифест недоступен");
    EXPECT_NE(first, std::string::npos) << log;
    EXPECT_EQ(log.find("ОШИБКА: манифест недоступен", first + 1), std::string::npos) << log;
    // Both streams now write into the log.
    writeStdout("out after the release\n");
    writeStderr("err after the release\n");
    // Compared with the snapshot taken above: both texts must be appended at the end, in the order
    // written, with nothing else added.
    EXPECT_EQ(readTextFile(config_.GameDir + "/logs/launcher.log"),
              log + "out after the release\nerr after the release\n");
}

}  // namespace
