// The -nogui dialogue as a player meets it: the built launcher at a real pseudo-terminal, typed into
// and read back. The distribution address points at a closed port on 127.0.0.1, so the play flow fails
// right after the dialogue and the fatal error's own prompt can be checked as well.

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "askconsole.hpp"
#include "testutil.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;


// The launcher on the child side of a pseudo-terminal.
class PtyLauncher {
public:
    // Builds the arguments and the environment before the fork, so the child only has to collect
    // pointers and exec. The child inherits the test's own environment, except where extraEnv says
    // otherwise.
    PtyLauncher(const std::vector<std::string>& args, const std::map<std::string, std::string>& extraEnv) {
        std::vector<std::string> env;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            std::string key = kv.substr(0, kv.find('='));
            // Inherited variables that extraEnv sets are left out, so no key appears twice with
            // two values.
            if (!extraEnv.count(key))
                env.push_back(kv);
        }
        for (auto& [k, v] : extraEnv)
            env.push_back(k + "=" + v);
        std::vector<std::string> argv = {launcherPath()};
        argv.insert(argv.end(), args.begin(), args.end());

        winsize ws{};
        ws.ws_row = 40;
        ws.ws_col = 200;
        // forkpty gives the child the terminal as stdin, stdout, stderr and controlling terminal,
        // so the launcher finds a real terminal on each of them. On failure it returns -1, which
        // started() reports.
        pid_ = ::forkpty(&master_, nullptr, nullptr, &ws);
        if (pid_ == 0) {
            // These arrays only point into argv and env, which must stay alive and unchanged until
            // execve; both arrays need the closing null pointer.
            std::vector<char*> cargv, cenv;
            for (auto& a : argv)
                cargv.push_back(a.data());
            cargv.push_back(nullptr);
            for (auto& e : env)
                cenv.push_back(e.data());
            cenv.push_back(nullptr);
            ::execve(cargv[0], cargv.data(), cenv.data());
            ::_exit(127);
        }
    }
    // A failed ASSERT leaves the test early with the launcher still running, so it is killed and
    // reaped here. Once status_ is set the process has already been reaped and its pid may belong
    // to another one, so no signal may be sent.
    ~PtyLauncher() {
        if (pid_ > 0 && !status_) {
            ::kill(pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        if (master_ >= 0)
            ::close(master_);
    }

    bool started() const { return pid_ > 0 && master_ >= 0; }

    // Reads until the screen holds text (after what was already matched) or the time is up.
    bool expect(const std::string& text, std::chrono::milliseconds limit = 30s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        for (;;) {
            // The search starts behind the previous match, so a series of expect calls also checks
            // the order of the output, and a message expected twice must be printed twice. Text
            // already read is searched before the deadline is looked at.
            size_t at = screen_.find(text, matched_);
            if (at != std::string::npos) {
                matched_ = at + text.size();
                return true;
            }
            if (!readSome(deadline))
                return false;
        }
    }

    // The keys pass through the terminal's line handling as typed ones do: "\n" completes a line,
    // and "\x04" on an empty line is end of input.
    void type(const std::string& keys) { (void)!::write(master_, keys.data(), keys.size()); }

    // Reads everything up to the launcher's end and returns its exit status (-1 on a time-out).
    int finish(std::chrono::milliseconds limit = 60s) {
        auto deadline = std::chrono::steady_clock::now() + limit;
        // Draining comes before waiting: a launcher with a full terminal buffer would block in its
        // write and never exit.
        while (readSome(deadline)) {
        }
        // The terminal can close slightly before the process can be reaped, so waitpid is polled
        // without blocking and the deadline still holds. A launcher ended by a signal gives -1 as
        // well.
        for (;;) {
            int st = 0;
            pid_t r = ::waitpid(pid_, &st, WNOHANG);
            if (r == pid_) {
                status_ = st;
                return WIFEXITED(st) ? WEXITSTATUS(st) : -1;
            }
            if (std::chrono::steady_clock::now() > deadline)
                return -1;
            std::this_thread::sleep_for(20ms);
        }
    }

    const std::string& screen() const { return screen_; }

private:
    // True means that the caller should go on, not that data came: a poll interrupted by a signal
    // also returns true. False means that the time is up, the terminal has ended or poll failed.
    bool readSome(std::chrono::steady_clock::time_point deadline) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        // The remainder is rounded down to whole milliseconds, so less than one millisecond left
        // already counts as time up.
        if (left.count() <= 0 || eof_)
            return false;
        pollfd p{master_, POLLIN, 0};
        int r = ::poll(&p, 1, int(left.count()));
        if (r <= 0)
            return r < 0 && errno == EINTR;
        char buf[4096];
        ssize_t n = ::read(master_, buf, sizeof buf);
        if (n <= 0) {
            // EIO: the launcher and everything on its terminal have gone.
            eof_ = true;
            return false;
        }
        screen_.append(buf, size_t(n));
        return true;
    }

    pid_t pid_ = -1;
    int master_ = -1;
    std::string screen_;
    // Offset in screen_ just past the last text that expect found.
    size_t matched_ = 0;
    bool eof_ = false;
    // Raw waitpid status, set only once finish has reaped the launcher.
    std::optional<int> status_;
};

// Gives each test its own home and game directory, so neither the user's files nor an earlier
// test's launcher.json can decide which questions are asked.
class ConsoleDialogue : public ::testing::Test {
protected:
    std::vector<std::string> args(std::vector<std::string> more) {
        std::vector<std::string> a = {"-nogui", "-dir", game(), "-url", fmt::format("http://127.0.0.1:{}/d", port_)};
        a.insert(a.end(), more.begin(), more.end());
        return a;
    }
    // Short retries keep the failing download quick. The prompt time is how long a question waits
    // for an answer; the test of silence passes a shorter one.
    std::map<std::string, std::string> env(std::string timings = "retry=10ms,prompt=20s") {
        return {{"HOME", dir_.path()}, {"TARNWICK_TIMINGS", timings}, {"LANG", "C.UTF-8"}};
    }
    std::string game() const { return dir_ / "game"; }
    // The last argument makes broken JSON come back as a discarded value instead of an exception,
    // so a test can check is_object() and show the file's text.
    nlohmann::json saved() { return nlohmann::json::parse(readTextFile(dir_ / "game/launcher.json"), nullptr, false); }

    TempDir dir_;
    int port_ = closedLoopbackPort();
};

// The suggestion shown in the memory prompt's brackets.
int64_t suggestionIn(const std::string& screen) {
    const std::string prompt = "Памяти игре, МБ [";
    size_t at = screen.find(prompt);
    if (at == std::string::npos)
        return -1;
    // stoll stops at the first character that is no digit, so "2048]: " gives 2048. Call this only
    // after "]: " has been seen; before that the number may have arrived in part.
    return std::stoll(screen.substr(at + prompt.size()));
}

// Spaces around the typed name are dropped and the inner one stays: "  Ann Lee  " is saved as "Ann
// Lee". The suggested memory is read off the screen because it depends on the machine the test
// runs on.
TEST_F(ConsoleDialogue, NameWithSpacesThenEnterKeepsTheSuggestion) {
    PtyLauncher l(args({}), env());
    ASSERT_TRUE(l.started());
    ASSERT_TRUE(l.expect("Имя игрока: ")) << l.screen();
    l.type("  Ann Lee  \n");
    ASSERT_TRUE(l.expect("Памяти в системе: ")) << l.screen();
    ASSERT_TRUE(l.expect("Памяти игре, МБ [")) << l.screen();
    ASSERT_TRUE(l.expect("]: ")) << l.screen();
    int64_t suggested = suggestionIn(l.screen());
    l.type("\n");
    // The flow started with what the dialogue settled, then failed on the closed port.
    ASSERT_TRUE(l.expect("каталог игры: " + game())) << l.screen();
    ASSERT_TRUE(l.expect("ОШИБКА: манифест недоступен: ")) << l.screen();
    ASSERT_TRUE(l.expect("Нажмите Enter, чтобы закрыть.")) << l.screen();
    l.type("\n");
    EXPECT_EQ(l.finish(), 1) << l.screen();

    auto cfg = saved();
    ASSERT_TRUE(cfg.is_object()) << readTextFile(dir_ / "game/launcher.json");
    EXPECT_EQ(cfg.value("nickname", ""), "Ann Lee");
    // A missing key reads as 0, so this also fails when the memory was not saved at all.
    EXPECT_EQ(cfg.value("memoryMB", int64_t(0)), suggested);
    EXPECT_EQ(l.screen().find("память: "), std::string::npos) << "a suggestion needs no bounding";
    EXPECT_EQ(l.screen().find("запускаю игру"), std::string::npos) << "a failed preparation starts nothing";
}

// Each case types one answer that cannot be used and expects its error, the closing prompt and
// exit status 1. The memory cases pass -name, which skips the name question and makes the memory
// prompt the first one.
TEST_F(ConsoleDialogue, AnswersThatEndTheDialogue) {
    struct Case {
        const char* name;
        std::vector<std::string> extra;
        std::string firstPrompt;
        std::string keys;
        std::string error;
    };
    const Case cases[] = {
        {"empty name", {}, "Имя игрока: ", "\n", "ОШИБКА: без имени игрока запускать нечего"},
        {"blank name", {}, "Имя игрока: ", "   \t \n", "ОШИБКА: без имени игрока запускать нечего"},
        {"end of input at the name", {}, "Имя игрока: ", "\x04", "ОШИБКА: без имени игрока запускать нечего"},
        {"memory with a unit", {"-name", "Ann"}, "]: ", "4096 MB\n", "ОШИБКА: это не число: 4096 MB"},
        {"memory past 64 bits",
         {"-name", "Ann"},
         "]: ",
         "99999999999999999999\n",
         "ОШИБКА: это не число: 99999999999999999999"},
        {"two signs", {"-name", "Ann"}, "]: ", "+-5\n", "ОШИБКА: это не число: +-5"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        // A directory for each case, so that nothing an earlier run saved can answer a question in
        // a later one.
        TempDir fresh;
        std::vector<std::string> a = {"-nogui", "-dir", fresh / "game", "-url",
                                      fmt::format("http://127.0.0.1:{}/d", port_)};
        a.insert(a.end(), c.extra.begin(), c.extra.end());
        PtyLauncher l(a, env());
        ASSERT_TRUE(l.expect(c.firstPrompt)) << l.screen();
        l.type(c.keys);
        // The terminal turns each "\n" the launcher writes into "\r\n". Having it on both sides
        // makes the error match as a whole line, with nothing before or after it.
        ASSERT_TRUE(l.expect("\r\n" + c.error + "\r\n")) << l.screen();
        ASSERT_TRUE(l.expect("Нажмите Enter, чтобы закрыть.")) << l.screen();
        l.type("\n");
        EXPECT_EQ(l.finish(), 1) << l.screen();
        EXPECT_EQ(l.screen().find("каталог игры"), std::string::npos) << "the flow never started";
    }
}

// An answer below the minimum is corrected instead of refused: 100 becomes 512, the player is
// told, and launcher.json holds the 512 and not what was typed.
TEST_F(ConsoleDialogue, SmallMemoryIsRaisedAndSaved) {
    PtyLauncher l(args({"-name", "Ann"}), env());
    ASSERT_TRUE(l.expect("]: ")) << l.screen();
    l.type("100\n");
    ASSERT_TRUE(l.expect("память: 512 МБ — меньше 512 МБ игра не запустится, поднял до 512\r\n")) << l.screen();
    ASSERT_TRUE(l.expect("Нажмите Enter, чтобы закрыть.")) << l.screen();
    l.type("\n");
    EXPECT_EQ(l.finish(), 1);
    EXPECT_EQ(saved().value("memoryMB", int64_t(0)), 512);
    EXPECT_EQ(l.screen().find("Имя игрока"), std::string::npos) << "a name already given is not asked for";
}

// With -mem on the command line the value is only reported. The line ends after the hint, and the
// absence of the bracketed prompt shows that no question followed.
TEST_F(ConsoleDialogue, DecidedMemoryIsShownNotAsked) {
    PtyLauncher l(args({"-name", "Ann", "-mem", "3000"}), env());
    ASSERT_TRUE(l.expect("Памяти игре: 3000 МБ (изменить — ключом -mem)\r\n")) << l.screen();
    ASSERT_TRUE(l.expect("Нажмите Enter, чтобы закрыть.")) << l.screen();
    l.type("\n");
    EXPECT_EQ(l.finish(), 1);
    EXPECT_EQ(l.screen().find("Памяти игре, МБ"), std::string::npos);
}

// Nothing is typed in this test, so both the memory question and the closing prompt must run out
// by themselves after a second. The launcher then still ends with status 1.
TEST_F(ConsoleDialogue, SilenceKeepsTheSuggestionAndTheErrorPromptTimesOutToo) {
    PtyLauncher l(args({"-name", "Ann"}), env("retry=10ms,prompt=1s"));
    ASSERT_TRUE(l.expect("]: ")) << l.screen();
    int64_t suggested = suggestionIn(l.screen());
    ASSERT_TRUE(l.expect("\r\n(ответа нет, продолжаю без него)\r\n")) << l.screen();
    ASSERT_TRUE(l.expect("каталог игры: ")) << l.screen();
    ASSERT_TRUE(l.expect("\r\nНажмите Enter, чтобы закрыть.\r\n")) << l.screen();
    // The same notice as after the memory question; since matching moves forward, only a second
    // printing satisfies this.
    ASSERT_TRUE(l.expect("\r\n(ответа нет, продолжаю без него)\r\n")) << l.screen();
    EXPECT_EQ(l.finish(), 1);
    // A question that timed out saves the suggestion just as an Enter would.
    EXPECT_EQ(saved().value("memoryMB", int64_t(0)), suggested);
}

// Runs the launcher with its input from the null device or a pipe instead of a terminal. A missing
// name is then an error that points to -name, while missing memory is chosen from the machine's
// RAM and the run goes on to fail later.
TEST_F(ConsoleDialogue, NobodyToAskWithoutATerminal) {
    struct Case {
        const char* name;
        std::string launcherJson;
        std::string wantOut;
        std::string wantErr;
        bool nullDevice;  // otherwise a pipe that has an answer ready
    };
    const Case cases[] = {
        {"no name anywhere", "", "", "\nОШИБКА: имя игрока не задано, а спросить некого: передайте -name\n", true},
        {"no name, a pipe with a name in it", "", "",
         "\nОШИБКА: имя игрока не задано, а спросить некого: передайте -name\n", false},
        {"name stored, memory not", R"({"nickname": "Ann"})", " МБ (ввода нет, подобрано по объёму ОЗУ)\n",
         "\nОШИБКА: ", true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir fresh;
        // Written before the start, so the launcher finds the name as if an earlier run had stored
        // it.
        if (!c.launcherJson.empty())
            writeTextFile(fresh / "game/launcher.json", c.launcherJson);
        ChildOptions o;
        o.argv = {launcherPath(), "-nogui", "-dir",
                  fresh / "game", "-url",   fmt::format("http://127.0.0.1:{}/d", port_)};
        o.env = {{"HOME", fresh.path()}, {"TARNWICK_TIMINGS", "retry=10ms,prompt=20s"}};
        if (c.nullDevice)
            o.stdinPath = "/dev/null";
        else
            o.stdinText = "Bob\n4096\n";
        ChildResult r = runChild(o);
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.out.find(c.wantOut), std::string::npos) << r.out;
        // rfind with position 0 can only match at the start, so stderr must begin with this text;
        // whatever follows it is left open.
        EXPECT_EQ(r.err.rfind(c.wantErr, 0), 0u) << r.err;
        // Both streams are searched, and the closing prompt is included: a run without a terminal
        // must not stop to wait for Enter.
        for (const char* prompt : {"Имя игрока: ", "Памяти игре, МБ", "Нажмите Enter"}) {
            EXPECT_EQ(r.out.find(prompt), std::string::npos) << prompt;
            EXPECT_EQ(r.err.find(prompt), std::string::npos) << prompt;
        }
    }
}

// Calls the parser directly, without a launcher. The whole text must be one number: "4096MB" is
// refused, not read as 4096, and "007" is decimal 7. Both ends of the 64-bit range are accepted
// and one step beyond either is not; the lower end reaches one further from zero, so
// 9223372036854775808 passes only with a minus.
TEST(MemoryAnswer, DecimalWithAnOptionalSignWithin64Bits) {
    struct Case {
        std::string text;
        std::optional<int64_t> want;
    };
    const Case cases[] = {
        {"2048", 2048},
        {"+2048", 2048},
        {"-5", -5},
        {"0", 0},
        {"007", 7},
        {"9223372036854775807", INT64_MAX},
        {"-9223372036854775808", INT64_MIN},
        {"9223372036854775808", std::nullopt},
        {"-9223372036854775809", std::nullopt},
        {"", std::nullopt},
        {"+", std::nullopt},
        {"-", std::nullopt},
        {"+-5", std::nullopt},
        {"++5", std::nullopt},
        {"--5", std::nullopt},
        {"4096 MB", std::nullopt},
        {"4096MB", std::nullopt},
        {"0x10", std::nullopt},
        {"1e3", std::nullopt},
        {"２０４８", std::nullopt},  // full-width digits are not decimal digits here
    };
    // EXPECT does not stop the loop, so one run names every text that is parsed wrongly.
    for (const Case& c : cases)
        EXPECT_EQ(parseMemoryAnswer(c.text), c.want) << c.text;
}

} // namespace
