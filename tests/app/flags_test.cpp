// The command line as users meet it: the built launcher run as a child, its error lines, usage text
// and exit statuses, and what the options leave in launcher.json. The parser is also driven directly
// where the child's output could not tell two outcomes apart.

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "flags.hpp"
#include "paths.hpp"
#include "testutil.hpp"

namespace {

const std::string expectedUsage(const std::string& program) {
    return "Usage of " + program +
        ":\n"
        "  -dir string\n"
        "    \tкаталог игры (по умолчанию .tarnwick)\n"
        "  -mem int\n"
        "    \tвыделяемая память в МБ\n"
        "  -name string\n"
        "    \tимя игрока\n"
        "  -nogui\n"
        "    \tработать в консоли, без окна\n"
        "  -noicon\n"
        "    \tне ставить иконку окну игры\n"
        "  -nowrapper\n"
        "    \tзапускать клиент напрямую, без обёртки (для разбора неполадок)\n"
        "  -url string\n"
        "    \tадрес раздачи\n"
        "  -verify\n"
        "    \tпроверить файлы и выйти\n";
}

// Runs the launcher with HOME in a private directory, so a run that gets past the options writes
// nowhere but there. Any mode that runs is pointed at a closed local port and cannot reach the network.
ChildResult runLauncher(const TempDir& home, std::vector<std::string> args,
                        std::map<std::string, std::optional<std::string>> env = {}) {
    ChildOptions o;
    o.argv = {launcherPath()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = {{"HOME", home.path()}, {"TARNWICK_TIMINGS", "retry=1ms,prompt=200ms,connect=2s,header=2s,json=2s"}};
    for (auto& [k, v] : env)
        o.env[k] = v;
    o.stdinPath = "/dev/null";
    o.cwd = home.path();
    o.timeout = std::chrono::seconds(60);
    return runChild(o);
}

const std::string closedURL = "http://127.0.0.1:9/tarnwick";

TEST(CommandLine, ErrorsPrintTheLineThenUsageAndExitTwo) {
    struct Case {
        std::vector<std::string> args;
        std::string line;
    } cases[] = {
        {{"-foo"}, "flag provided but not defined: -foo"},
        {{"--foo=1"}, "flag provided but not defined: -foo"},
        {{"-name", "x", "-Nogui"}, "flag provided but not defined: -Nogui"},
        {{"-mem", "abc"}, "invalid value \"abc\" for flag -mem: parse error"},
        {{"-mem="}, "invalid value \"\" for flag -mem: parse error"},
        {{"-mem", "2048MB"}, "invalid value \"2048MB\" for flag -mem: parse error"},
        {{"-mem", "9223372036854775808"}, "invalid value \"9223372036854775808\" for flag -mem: value out of range"},
        {{"-mem=-9223372036854775809"}, "invalid value \"-9223372036854775809\" for flag -mem: value out of range"},
        {{"-mem", "0x"}, "invalid value \"0x\" for flag -mem: parse error"},
        {{"-mem", "089"}, "invalid value \"089\" for flag -mem: parse error"},
        {{"-mem", "1_000"}, "invalid value \"1_000\" for flag -mem: parse error"},
        {{"-mem", "+-5"}, "invalid value \"+-5\" for flag -mem: parse error"},
        {{"-mem", "1 0"}, "invalid value \"1 0\" for flag -mem: parse error"},
        {{"-nogui=yes"}, "invalid boolean value \"yes\" for -nogui: parse error"},
        {{"--verify="}, "invalid boolean value \"\" for -verify: parse error"},
        {{"-noicon=\"on\"\n"}, "invalid boolean value \"\\\"on\\\"\\n\" for -noicon: parse error"},
        {{"-name"}, "flag needs an argument: -name"},
        {{"-nogui", "--mem"}, "flag needs an argument: -mem"},
        {{"-=x"}, "bad flag syntax: -=x"},
        {{"---x"}, "bad flag syntax: ---x"},
        {{"--="}, "bad flag syntax: --="},
    };
    for (const Case& c : cases) {
        TempDir home;
        ChildResult r = runLauncher(home, c.args);
        std::string shown = c.args.empty() ? "" : c.args[0];
        EXPECT_EQ(r.exitStatus, 2) << shown;
        EXPECT_EQ(r.err, c.line + "\n" + expectedUsage(launcherPath())) << shown;
        EXPECT_EQ(r.out, "") << shown;
        // Nothing is read or written before the options are known to be good.
        EXPECT_FALSE(fileExists(home / ".tarnwick")) << shown;
    }
}

TEST(CommandLine, HelpPrintsUsageToStderrAndExitsZero) {
    const std::vector<std::string> cases[] = {
        {"-h"}, {"-help"}, {"--help"}, {"--h=1"}, {"-name", "x", "-help", "-bogus"}};
    for (const auto& args : cases) {
        TempDir home;
        ChildResult r = runLauncher(home, args);
        EXPECT_EQ(r.exitStatus, 0) << args.back();
        EXPECT_EQ(r.err, expectedUsage(launcherPath())) << args.back();
        EXPECT_EQ(r.out, "");
        EXPECT_FALSE(fileExists(home / ".tarnwick"));
    }
}

TEST(CommandLine, UsageNamesTheProgramAsInvoked) {
    TempDir home;
    ChildOptions o;
    o.argv = {launcherPath(), "-h"};
    // Invoked through a relative path: the usage shows it as typed, not made absolute.
    o.cwd = dirName(launcherPath());
    o.argv[0] = "./" + baseName(launcherPath());
    o.env = {{"HOME", home.path()}};
    o.stdinPath = "/dev/null";
    ChildResult r = runChild(o);
    EXPECT_EQ(r.exitStatus, 0);
    EXPECT_EQ(r.err, expectedUsage("./" + baseName(launcherPath())));
}

// launcher.json shows what start-up made of the options, whichever mode then runs (every mode fails
// here, against a closed port, which is why the status is 1).
struct SavedOutcome {
    std::vector<std::string> args;
    std::string wantJson;
};

TEST(CommandLine, OptionsReachTheSavedSettings) {
    auto json = [](const std::string& name, const std::string& mem, const std::string& dir, const std::string& url) {
        return "{\n  \"nickname\": \"" + name + "\",\n  \"memoryMB\": " + mem + ",\n  \"gameDir\": \"" + dir +
            "\",\n  \"baseURL\": \"" + url + "\"\n}\n";
    };
    struct Case {
        std::vector<std::string> args;  // "-dir", "game", "-url", closedURL come first
        std::string name;
        std::string mem;
    } cases[] = {
        {{"-mem", "0x1F"}, "", "31"},
        {{"-mem", "0X1f"}, "", "31"},
        {{"-mem", "0o17"}, "", "15"},
        {{"-mem", "0O17"}, "", "15"},
        {{"-mem", "017"}, "", "15"},
        {{"-mem", "0b101"}, "", "5"},
        {{"-mem", "0B101"}, "", "5"},
        {{"-mem", "+5"}, "", "5"},
        {{"--mem=3000"}, "", "3000"},
        {{"-mem", "9223372036854775807"}, "", "9223372036854775807"},
        {{"-mem", "1000", "-mem", "2000"}, "", "2000"},
        // A value is the next argument whatever it looks like.
        {{"-name", "-nogui"}, "-nogui", "{suggested}"},
        {{"-name", "--"}, "--", "{suggested}"},
        {{"--name=a=b"}, "a=b", "{suggested}"},
        // Parsing stops at the first non-option, at "-" and after "--": what follows is ignored.
        {{"stray", "-mem", "777", "-nogui"}, "", "{suggested}"},
        {{"-", "-mem", "777"}, "", "{suggested}"},
        {{"--", "-mem", "777"}, "", "{suggested}"},
        {{"", "-mem", "777"}, "", "{suggested}"},
        // Zero and negative memory options are no choice at all.
        {{"-mem", "0"}, "", "{suggested}"},
        {{"-mem", "-0X10"}, "", "{suggested}"},
    };
    for (const Case& c : cases) {
        TempDir home;
        std::vector<std::string> args = {"-dir", "game", "-url", closedURL, "-noicon=T", "-nowrapper=0"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        ChildResult r = runLauncher(home, args);
        std::string label = c.args[0] + " " + (c.args.size() > 1 ? c.args[1] : "");
        EXPECT_EQ(r.exitStatus, 1) << label << "\n" << r.err;
        EXPECT_FALSE(r.timedOut) << label;
        ASSERT_TRUE(fileExists(home / "game/launcher.json")) << label << "\n" << r.err;
        std::string text = readTextFile(home / "game/launcher.json");
        if (c.mem == "{suggested}") {
            EXPECT_NE(text.find("\"memoryMB\": "), std::string::npos);
            EXPECT_EQ(text.find("\"memoryMB\": 777"), std::string::npos) << label;
            EXPECT_EQ(text.find("\"memoryMB\": 0,"), std::string::npos) << label;
            EXPECT_EQ(text.find("\"memoryMB\": -"), std::string::npos) << label;
            EXPECT_NE(text.find("\"nickname\": \"" + c.name + "\""), std::string::npos) << label << "\n" << text;
        } else {
            EXPECT_EQ(text, json(c.name, c.mem, "game", closedURL)) << label;
        }
        // Without -verify or -nogui the window mode runs; with them the other modes' own messages.
        EXPECT_EQ(r.err.find("передайте -name"), std::string::npos) << label;
    }
}

TEST(CommandLine, ErrorOfTheChosenModeIsFatalWithStatusOne) {
    TempDir home;
    ChildResult r = runLauncher(home, {"-verify", "-nogui", "-dir", "game", "-url", closedURL});
    EXPECT_EQ(r.exitStatus, 1);
    // Standard input is /dev/null: the error is reported with no prompt to press Enter.
    EXPECT_TRUE(r.err.starts_with("\nОШИБКА: ")) << r.err;
    EXPECT_TRUE(r.err.ends_with("\n"));
    EXPECT_EQ(r.out.find("Нажмите Enter"), std::string::npos);
    EXPECT_EQ(r.err.find("Нажмите Enter"), std::string::npos);
    // -verify wins over -nogui: no question about the name is asked.
    EXPECT_EQ(r.err.find("передайте -name"), std::string::npos) << r.err;
    EXPECT_EQ(r.out.find("Имя игрока"), std::string::npos);
}

TEST(CommandLine, EmptyDirMeansTheDefaultDirectory) {
    TempDir home;
    ChildResult r = runLauncher(home, {"-dir", "", "-verify", "-url", closedURL});
    EXPECT_EQ(r.exitStatus, 1);
    ASSERT_TRUE(fileExists(home / ".tarnwick/launcher.json")) << r.err;
    EXPECT_NE(readTextFile(home / ".tarnwick/launcher.json").find("\"gameDir\": \"" + home.path() + "/.tarnwick\""),
              std::string::npos);
}

TEST(CommandLine, WithoutHomeTheGameDirectoryIsRelative) {
    TempDir work;
    ChildResult r = runLauncher(work, {"-verify", "-url", closedURL}, {{"HOME", std::nullopt}});
    EXPECT_EQ(r.exitStatus, 1);
    ASSERT_TRUE(fileExists(work / ".tarnwick/launcher.json")) << r.err;
    EXPECT_NE(readTextFile(work / ".tarnwick/launcher.json").find("\"gameDir\": \".tarnwick\""), std::string::npos);
}

// The parser itself: where parsing stops and which switches end up set.
TEST(FlagParser, StopsAndSetsAsGoFlagDoes) {
    struct Case {
        std::vector<std::string> args;
        CommandLine want;
        size_t consumed;
    } cases[] = {
        {{}, {}, 0},
        {{"-nogui"}, {.nogui = true}, 1},
        {{"--nogui", "-verify=true", "-noicon=1", "-nowrapper=t"},
         {.nogui = true, .verify = true, .noicon = true, .nowrapper = true},
         4},
        {{"-nogui", "-nogui=False"}, {}, 2},
        {{"-nogui=F", "-verify=FALSE", "-noicon=f", "-nowrapper=TRUE"}, {.nowrapper = true}, 4},
        // A switch never takes the next argument as its value.
        {{"-nogui", "false"}, {.nogui = true}, 1},
        {{"x", "-nogui"}, {}, 0},
        {{"-", "-nogui"}, {}, 0},
        {{"--", "-nogui"}, {}, 1},
        {{"-name", "Вася", "-url=http://h/p", "-dir", "d d", "rest"},
         {.name = "Вася", .dir = "d d", .url = "http://h/p"},
         5},
        {{"-mem", "-5"}, {.mem = -5}, 2},
        {{"-mem=-9223372036854775808"}, {.mem = INT64_MIN}, 1},
    };
    for (const Case& c : cases) {
        FlagParse p = parseFlags(c.args);
        std::string label = c.args.empty() ? "(none)" : c.args[0];
        EXPECT_EQ(p.outcome, FlagOutcome::parsed) << label << ": " << p.message;
        EXPECT_TRUE(p.options == c.want) << label;
        EXPECT_EQ(p.consumed, c.consumed) << label;
    }
}

TEST(FlagParser, IntegerSyntax) {
    struct Case {
        const char* in;
        int64_t value;
        const char* reason;
    } cases[] = {
        {"0", 0, ""},
        {"-0", 0, ""},
        {"+5", 5, ""},
        {"2048", 2048, ""},
        {"0x1F", 31, ""},
        {"0XfF", 255, ""},
        {"-0X10", -16, ""},
        {"0o17", 15, ""},
        {"0O17", 15, ""},
        {"017", 15, ""},
        {"00", 0, ""},
        {"0b101", 5, ""},
        {"0B11", 3, ""},
        {"-0b1", -1, ""},
        {"9223372036854775807", INT64_MAX, ""},
        {"-9223372036854775808", INT64_MIN, ""},
        {"0x7fffffffffffffff", INT64_MAX, ""},
        {"", 0, "parse error"},
        {"-", 0, "parse error"},
        {"+", 0, "parse error"},
        {"0x", 0, "parse error"},
        {"0b", 0, "parse error"},
        {"0b2", 0, "parse error"},
        {"08", 0, "parse error"},
        {"0o8", 0, "parse error"},
        {"1e3", 0, "parse error"},
        {"1.5", 0, "parse error"},
        {" 1", 0, "parse error"},
        {"1_0", 0, "parse error"},
        {"0x_1", 0, "parse error"},
        {"abc", 0, "parse error"},
        {"--1", 0, "parse error"},
        {"9223372036854775808", 0, "value out of range"},
        {"-9223372036854775809", 0, "value out of range"},
        {"0x8000000000000000", 0, "value out of range"},
        {"18446744073709551616", 0, "value out of range"},
        // The overflow is seen before the bad character, as strconv sees it.
        {"99999999999999999999x", 0, "value out of range"},
        {"1x99999999999999999999", 0, "parse error"},
    };
    for (const Case& c : cases) {
        ParsedInt p = parseFlagInt(c.in);
        EXPECT_EQ(p.reason, std::string_view(c.reason)) << c.in;
        if (p.reason.empty()) {
            EXPECT_EQ(p.value, c.value) << c.in;
        }
    }
}

} // namespace
