// The player's journey end to end: the built launcher with no mode options against the local world
// (tools/world, small variant, with the substitute game client), the real window under an X display,
// driven by real pointer and keyboard input through xdotool and inspected through screenshots and the
// clipboard, on a private Xvfb.

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "gui_support.hpp"
#include "testutil.hpp"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

const std::string windowTitle = "Вельдмара | Тарнвик";

ChildResult tool(std::vector<std::string> argv, std::chrono::milliseconds timeout = 30s) {
    argv[0] = findExecutable(argv[0]);
    ChildOptions o;
    o.argv = std::move(argv);
    o.stdinPath = "/dev/null";
    o.timeout = timeout;
    return runChild(o);
}

// xdotool asked about windows: no match is an answer, not a fault.
std::string xdoQuery(std::vector<std::string> args) {
    args.insert(args.begin(), "xdotool");
    return tool(std::move(args)).out;
}

// xdotool sending input. Input that was never sent would only show minutes later as a launcher
// waiting for a request, so a failing tool ends the test here, saying so.
void xdo(std::vector<std::string> args) {
    std::string what;
    for (auto& a : args)
        what += (what.empty() ? "" : " ") + a;
    args.insert(args.begin(), "xdotool");
    auto r = tool(std::move(args));
    if (r.exitStatus != 0)
        throw std::runtime_error(fmt::format("xdotool {} failed (status {}{}): {}", what, r.exitStatus,
                                             r.timedOut ? ", timed out" : "", r.err));
}

// ---- the local world ----

class World {
public:
    World() {
        std::string client = buildDir() + "/java/substitute-client.jar";
        auto gen = tool({"python3", sourceDir() + "/tools/world/world.py", "generate", dir_.path(), "--variant",
                         "small", "--client", client},
                        300s);
        if (gen.exitStatus != 0)
            throw std::runtime_error("world generate: " + gen.err);
        auto start = tool({"python3", sourceDir() + "/tools/world/world.py", "start", dir_.path()});
        if (start.exitStatus != 0)
            throw std::runtime_error("world start: " + start.err);
        std::istringstream env(readTextFile(dir_ / "server.env"));
        for (std::string line; std::getline(env, line);) {
            auto eq = line.find('=');
            if (eq != std::string::npos)
                env_[line.substr(0, eq)] = line.substr(eq + 1);
        }
    }
    ~World() { tool({"python3", sourceDir() + "/tools/world/world.py", "stop", dir_.path()}); }
    std::string get(const std::string& key) const { return env_.at(key); }

private:
    TempDir dir_;
    std::map<std::string, std::string> env_;
};

// ---- processes ----

// Processes whose command line mentions text (the test's unique game directory): the window program
// and the game, which run in process groups of their own and outlive what the test started directly.
std::vector<pid_t> pidsMentioning(const std::string& text) {
    std::vector<pid_t> pids;
    DIR* proc = ::opendir("/proc");
    if (!proc)
        return pids;
    while (dirent* e = ::readdir(proc)) {
        pid_t pid = pid_t(std::atoi(e->d_name));
        if (pid <= 0 || pid == ::getpid())
            continue;
        std::string cmdline = readTextFile(fmt::format("/proc/{}/cmdline", pid));
        std::replace(cmdline.begin(), cmdline.end(), '\0', ' ');
        std::string stat = readTextFile(fmt::format("/proc/{}/stat", pid));
        auto close = stat.rfind(')');
        bool zombie = close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z';
        if (!zombie && cmdline.find(text) != std::string::npos)
            pids.push_back(pid);
    }
    ::closedir(proc);
    return pids;
}

// The launcher as a player starts it from a terminal: output into a file we read as the terminal.
class Launcher {
public:
    Launcher(const std::vector<std::string>& args, const std::map<std::string, std::string>& env,
             const std::string& terminalPath, const std::string& gameDir)
        : gameDir_(gameDir) {
        std::map<std::string, std::string> merged;
        for (char** e = environ; *e; ++e) {
            std::string kv = *e;
            auto eq = kv.find('=');
            if (eq != std::string::npos)
                merged[kv.substr(0, eq)] = kv.substr(eq + 1);
        }
        for (const char* proxy : {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY"})
            merged.erase(proxy);
        for (auto& [k, v] : env)
            merged[k] = v;
        std::vector<std::string> envStore;
        for (auto& [k, v] : merged)
            envStore.push_back(k + "=" + v);
        std::vector<std::string> argStore = {launcherPath()};
        argStore.insert(argStore.end(), args.begin(), args.end());

        // Built before the fork: a child of a threaded process must not allocate.
        std::vector<char*> argv, envp;
        for (auto& a : argStore)
            argv.push_back(a.data());
        argv.push_back(nullptr);
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);
            int out = ::open(terminalPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
            int in = ::open("/dev/null", O_RDONLY);
            ::dup2(in, 0);
            ::dup2(out, 1);
            ::dup2(out, 2);
            ::execve(argv[0], argv.data(), envp.data());
            ::_exit(127);
        }
    }

    ~Launcher() {
        if (!status_) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
        }
        for (pid_t p : pidsMentioning(gameDir_))
            ::kill(p, SIGKILL);
    }

    // The exit status, or none while it runs.
    std::optional<int> poll() {
        if (status_)
            return status_;
        int st = 0;
        if (::waitpid(pid_, &st, WNOHANG) == pid_)
            status_ = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
        return status_;
    }

    std::optional<int> waitExit(std::chrono::milliseconds limit) {
        auto deadline = Clock::now() + limit;
        while (!poll() && Clock::now() < deadline)
            std::this_thread::sleep_for(50ms);
        return poll();
    }

private:
    std::string gameDir_;
    pid_t pid_ = -1;
    std::optional<int> status_;
};

// ---- the screen ----

struct Rgb {
    uint8_t r, g, b;
    bool operator==(const Rgb&) const = default;
};

// The window's own colours.
constexpr Rgb accent{46, 125, 50};     // "Играть", enabled
constexpr Rgb neutral{74, 74, 74};     // "Проверить файлы", enabled
constexpr Rgb disabled{58, 58, 58};    // either button while a task runs
constexpr Rgb fieldBg{20, 20, 20};     // text fields
constexpr Rgb panel{36, 36, 36};       // footer
constexpr Rgb barDone{106, 174, 79};
constexpr Rgb barEmpty{17, 17, 17};
constexpr Rgb textOnEmpty{237, 237, 237};
constexpr Rgb textOnDone{14, 26, 8};
constexpr Rgb logText{189, 189, 189};  // lines in the log pane

struct Box {
    int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
    int count = 0;
    bool empty() const { return count == 0; }
    int cx() const { return (x0 + x1) / 2; }
    int cy() const { return (y0 + y1) / 2; }
    void add(int x, int y) {
        x0 = std::min(x0, x);
        y0 = std::min(y0, y);
        x1 = std::max(x1, x);
        y1 = std::max(y1, y);
        ++count;
    }
};

struct Shot {
    int w = 0, h = 0;
    std::string pixels;  // RGB, row by row
    Rgb at(int x, int y) const {
        size_t i = (size_t(y) * size_t(w) + size_t(x)) * 3;
        return {uint8_t(pixels[i]), uint8_t(pixels[i + 1]), uint8_t(pixels[i + 2])};
    }
    Box find(Rgb colour, int x0, int y0, int x1, int y1) const {
        Box box;
        for (int y = std::max(0, y0); y < std::min(h, y1); ++y)
            for (int x = std::max(0, x0); x < std::min(w, x1); ++x)
                if (at(x, y) == colour)
                    box.add(x, y);
        return box;
    }
};

std::optional<Shot> readShot(const std::string& path) {
    std::string data = readTextFile(path);
    Shot s;
    int maxval = 0, consumed = 0;
    if (std::sscanf(data.c_str(), "P6 %d %d %d%n", &s.w, &s.h, &maxval, &consumed) != 3 || maxval != 255)
        return std::nullopt;
    size_t start = size_t(consumed) + 1;
    if (data.size() < start + size_t(s.w) * size_t(s.h) * 3)
        return std::nullopt;
    s.pixels = data.substr(start, size_t(s.w) * size_t(s.h) * 3);
    return s;
}

// The whole screen as binary PPM, the simplest format ImageMagick writes.
std::optional<Shot> screenshot(const std::string& path) {
    if (tool({"import", "-window", "root", "-depth", "8", path}).exitStatus != 0)
        return std::nullopt;
    return readShot(path);
}

struct WindowGeometry {
    std::string id;
    int x = 0, y = 0, w = 0, h = 0;
};

// The window of the window program started for gameDir (another test's window may share the title).
std::optional<WindowGeometry> findWindow(const std::string& gameDir) {
    std::optional<pid_t> windowPid;
    for (pid_t p : pidsMentioning(gameDir))
        if (readTextFile(fmt::format("/proc/{}/cmdline", p)).find("LauncherUI") != std::string::npos)
            windowPid = p;
    if (!windowPid)
        return std::nullopt;
    std::string ids =
        xdoQuery({"search", "--all", "--pid", std::to_string(*windowPid), "--name", "^" + windowTitle + "$"});
    std::istringstream lines(ids);
    std::string id;
    if (!std::getline(lines, id) || id.empty())
        return std::nullopt;
    WindowGeometry g;
    g.id = id;
    std::istringstream shell(xdoQuery({"getwindowgeometry", "--shell", id}));
    for (std::string line; std::getline(shell, line);) {
        auto eq = line.find('=');
        if (eq == std::string::npos)
            continue;
        std::string k = line.substr(0, eq);
        int v = std::atoi(line.substr(eq + 1).c_str());
        if (k == "X")
            g.x = v;
        else if (k == "Y")
            g.y = v;
        else if (k == "WIDTH")
            g.w = v;
        else if (k == "HEIGHT")
            g.h = v;
    }
    return g;
}

bool windowExists(const std::string& id) { return tool({"xdotool", "getwindowname", id}).exitStatus == 0; }

// Where the player's controls are, found by the window's own colours.
struct Controls {
    WindowGeometry win;
    Box play, verify, nameField, memoryField;
    int barTop = 0, barBottom = 0;  // rows of the progress bar
};

std::optional<Controls> locate(const Shot& s, const WindowGeometry& win) {
    Controls c;
    c.win = win;
    int x0 = win.x, y0 = win.y, x1 = win.x + win.w, y1 = win.y + win.h;
    c.play = s.find(accent, x0, y0, x1, y1);
    // The verify button stands left of "Играть" in the same row; the memory field's arrows and the log's
    // scroll bar share its colour.
    c.verify = s.find(neutral, x0, c.play.y0, c.play.x0, c.play.y1 + 1);
    if (c.play.empty() || c.verify.empty())
        return std::nullopt;
    // The first footer row sits above the buttons; its two dark fields are the name and the memory.
    int rowTop = c.play.y0 - 60, rowBottom = c.play.y0 - 4;
    c.nameField = s.find(fieldBg, x0, rowTop, x0 + win.w / 2, rowBottom);
    c.memoryField = s.find(fieldBg, x0 + win.w / 2, rowTop, c.play.x0, rowBottom);
    if (c.nameField.empty() || c.memoryField.empty())
        return std::nullopt;
    // Up from the fields through the footer to the bar, along the window's left edge.
    int column = x0 + 2;
    int y = c.nameField.y0;
    while (y > y0 && s.at(column, y) != barEmpty && s.at(column, y) != barDone)
        --y;
    c.barBottom = y + 1;
    while (y > y0 && (s.at(column, y) == barEmpty || s.at(column, y) == barDone))
        --y;
    c.barTop = y + 1;
    if (c.barBottom - c.barTop < 10)
        return std::nullopt;
    return c;
}

struct BarLook {
    int textPixels = 0;
    int donePixels = 0;
};

BarLook lookAtBar(const Shot& s, const Controls& c) {
    int x0 = c.win.x, x1 = c.win.x + c.win.w;
    BarLook look;
    look.textPixels = s.find(textOnEmpty, x0, c.barTop, x1, c.barBottom).count +
        s.find(textOnDone, x0, c.barTop, x1, c.barBottom).count;
    look.donePixels = s.find(barDone, x0, c.barTop, x1, c.barBottom).count;
    return look;
}

void clickAt(int x, int y) {
    // The pointer is over the target before the button goes down.
    xdo({"mousemove", "--sync", std::to_string(x), std::to_string(y)});
    xdo({"click", "1"});
}

// Off the window: nothing under the pointer shows its hover colour in the next screen.
void pointerAway() { xdo({"mousemove", "--sync", "1", "1"}); }

bool waitFor(const std::function<bool()>& ready, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (Clock::now() < deadline) {
        if (ready())
            return true;
        std::this_thread::sleep_for(100ms);
    }
    return ready();
}

// The clipboard as the window last filled it; empty while nobody offers one. A read can hang when the
// window offers an empty copy, so each read is short and the callers poll.
std::string clipboard() { return tool({"xclip", "-o", "-selection", "clipboard"}, 2s).out; }

// Whether the field with the keyboard focus holds text, read the way a player checks it: select all
// and copy. These keys queue behind everything typed before them, so the copy shows the field after
// that typing, however late the window gets to it.
bool focusedFieldHolds(const std::string& text, std::string& seen) {
    xdo({"key", "ctrl+a", "ctrl+c"});
    return waitFor(
        [&] {
            seen = clipboard();
            return seen == text;
        },
        5s);
}

// Clicks into a field and sends keys until it shows the expected text. Until the new window has
// settled its keyboard focus (slow on a loaded machine), Java holds typed keys back while clicks go
// through at once: a press of "Играть" can overtake the typed name, find the field empty and send
// nothing at all. Reading the field back waits out that hold, so the next click comes after the keys.
// The keys replace the whole content, which makes another go safe.
::testing::AssertionResult fillField(const Box& field, const std::function<void()>& keys, const std::string& expected,
                                     const std::string& name) {
    std::string seen;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        clickAt(field.cx(), field.cy());
        keys();
        if (focusedFieldHolds(expected, seen))
            return ::testing::AssertionSuccess();
        std::printf("note: %s held \"%s\" instead of \"%s\" after attempt %d\n", name.c_str(), seen.c_str(),
                    expected.c_str(), attempt);
    }
    return ::testing::AssertionFailure() << name << " never showed \"" << expected << "\"; a copy of it gave \"" << seen
                                         << "\"";
}

std::string artefactDir() {
    std::string dir = buildDir() + "/test-artifacts";
    ::mkdir(dir.c_str(), 0755);
    return dir;
}

class Journey : public ::testing::Test {
protected:
    void SetUp() override {
        // A display of its own: the test types, clicks and reads the clipboard, which must not reach
        // the windows of other tests running at the same time.
        gui::ensureDisplay(/*own=*/true);
        ASSERT_TRUE(fileExists(buildDir() + "/java/substitute-client.jar")) << "build substitute_client first";
        world_ = std::make_unique<World>();
        home_ = dir_ / "home";
        ::mkdir(home_.c_str(), 0755);
        gameDir_ = home_ + "/.tarnwick";
    }

    std::unique_ptr<Launcher> start(const std::string& clientMode) {
        // No mode options: window mode in the default directory under HOME; only the world's address.
        return std::make_unique<Launcher>(std::vector<std::string>{"-url", world_->get("TARNWICK_BASE_URL")},
                                          std::map<std::string, std::string>{
                                              {"HOME", home_},
                                              {"TARNWICK_VERSION_LIST_URL", world_->get("TARNWICK_VERSION_LIST_URL")},
                                              {"TARNWICK_ASSET_STORE_URL", world_->get("TARNWICK_ASSET_STORE_URL")},
                                              {"TARNWICK_TIMINGS", "retry=10ms"},
                                              {"SUBSTITUTE_CLIENT_MODE", clientMode},
                                          },
                                          terminal(), gameDir_);
    }

    // The window, up and painted, with its controls found and the launcher's greeting in its log pane.
    // The window takes the stored settings (CFG) just before that greeting and in the same order, so
    // from here on nothing of the launcher's overwrites what the test types into the fields.
    Controls awaitWindow(Launcher& launcher) {
        std::optional<Controls> found;
        bool up = waitFor(
            [&] {
                if (launcher.poll())
                    return true;
                found.reset();
                auto win = findWindow(gameDir_);
                if (!win)
                    return false;
                auto shot = screenshot(dir_ / "locate.ppm");
                if (!shot)
                    return false;
                auto controls = locate(*shot, *win);
                if (controls && !shot->find(logText, win->x, win->y, win->x + win->w, controls->barTop).empty())
                    found = controls;
                return found.has_value();
            },
            120s);
        EXPECT_TRUE(up && found) << "no window with the greeting; " << evidence("no-window");
        if (!found)
            throw std::runtime_error("window not found");
        window_ = found->win;
        return *found;
    }

    // Presses a button and waits for the launcher to show it took the request. A press the window
    // never acted on leaves the button as it was: then it is pressed once more. A request that still
    // does not start fails the test within these bounds, not at the end of the launcher's whole run.
    ::testing::AssertionResult press(const Box& button, Rgb ready, const std::string& name,
                                     const std::function<bool()>& started) {
        for (int attempt = 1; attempt <= 2; ++attempt) {
            clickAt(button.cx(), button.cy());
            if (waitFor(started, 20s))
                return ::testing::AssertionSuccess();
            pointerAway();
            auto shot = screenshot(dir_ / "press.ppm");
            bool untouched = shot && !shot->find(ready, button.x0, button.y0, button.x1 + 1, button.y1 + 1).empty();
            if (!untouched) {
                // The window took it (the button shows the busy state or the window has gone), only the
                // launcher is slow to say so.
                if (waitFor(started, 60s))
                    return ::testing::AssertionSuccess();
                return ::testing::AssertionFailure()
                    << "the window took the press of \"" << name << "\" but the launcher never started the task; "
                    << evidence("press");
            }
            std::printf("note: pressing \"%s\" left no trace within 20 s (attempt %d)\n", name.c_str(), attempt);
        }
        return ::testing::AssertionFailure()
            << "pressing \"" << name << "\" twice started nothing; the window's pane: \"" << windowPane() << "\"; "
            << evidence("press");
    }

    // The text of the window's log pane, copied as a player would (for failure messages).
    std::string windowPane() {
        try {
            if (!window_)
                return "(no window)";
            clickAt(window_->x + window_->w / 2, window_->y + 40);
            xdo({"key", "ctrl+a", "ctrl+c"});
            std::this_thread::sleep_for(500ms);
            return clipboard();
        } catch (const std::exception& e) {
            return std::string("(not copied: ") + e.what() + ")";
        }
    }

    // What a failure message needs to tell which step went wrong: the terminal, the launcher's log and
    // a screen kept among the test artefacts.
    std::string evidence(const std::string& step) {
        std::string kept = artefactDir() + "/journey-failure-" + step + ".png";
        bool shot = tool({"import", "-window", "root", kept}).exitStatus == 0;
        return fmt::format("screen: {}\nterminal:\n{}\nlauncher log:\n{}", shot ? kept : "(none)",
                           readTextFile(terminal()), launcherLog());
    }

    std::string terminal() const { return dir_ / "terminal.txt"; }
    std::string launcherLog() const { return readTextFile(gameDir_ + "/logs/launcher.log"); }
    // How often the launcher has written text, wherever it went: the terminal before READY, the log
    // after it.
    size_t timesSaid(const std::string& text) const {
        std::string all = readTextFile(terminal()) + launcherLog();
        size_t found = 0;
        for (size_t at = all.find(text); at != std::string::npos; at = all.find(text, at + text.size()))
            ++found;
        return found;
    }

    TempDir dir_;
    std::unique_ptr<World> world_;
    std::string home_, gameDir_;
    std::optional<WindowGeometry> window_;
};

TEST_F(Journey, FirstRunFromNothingToARunningGame) {
    // The game opens its window a moment late, so the bar has something to show for a while.
    auto launcher = start("runForever windowAfter:1500");
    Controls ui = awaitWindow(*launcher);

    // Before the window: the runtime check on the terminal, the runtime installed, the settings saved.
    EXPECT_NE(readTextFile(terminal()).find("Проверка Java"), std::string::npos) << readTextFile(terminal());
    struct stat javaStat = {};
    ASSERT_EQ(::stat((gameDir_ + "/runtime/linux-x64/bin/java").c_str(), &javaStat), 0);
    EXPECT_TRUE(javaStat.st_mode & S_IXUSR);
    EXPECT_TRUE(fileExists(gameDir_ + "/launcher-ui.jar"));
    EXPECT_TRUE(fileExists(gameDir_ + "/launcher.json"));

    ASSERT_TRUE(fillField(
        ui.nameField,
        [] {
            xdo({"key", "ctrl+a", "BackSpace"});
            xdo({"type", "--delay", "25", "Ann"});
        },
        "Ann", "the name field"));
    // The memory with the spinner's arrow keys: down to the floor of 0.5 GB whatever the machine
    // suggested, then one step up to 1 GB.
    ASSERT_TRUE(fillField(
        ui.memoryField,
        [] {
            std::vector<std::string> keys = {"key", "--delay", "15"};
            for (int i = 0; i < 70; ++i)
                keys.push_back("Down");
            keys.push_back("Up");
            xdo(keys);
        },
        "1 ГБ", "the memory field"));

    // Screens of the whole play, taken one after another. Each is looked at at once and only the best
    // view of the bar is kept: partly filled if ever caught so, else the one with the most text.
    std::atomic<bool> filming{true};
    std::string best;
    BarLook bestLook;
    int framesTaken = 0;
    std::thread camera([&] {
        for (int i = 0; filming; ++i) {
            // A short breath between screens: back-to-back captures of the whole screen would compete
            // with the window and the test's own input for the X server and the CPU.
            if (i > 0)
                std::this_thread::sleep_for(20ms);
            std::string path = dir_ / fmt::format("frame-{:04}.ppm", i);
            auto shot = screenshot(path);
            if (!shot)
                continue;
            ++framesTaken;
            BarLook look = lookAtBar(*shot, ui);
            // Among equals the longest text wins: a stage with its counts says more than its label.
            bool filled = look.donePixels > 0, bestFilled = bestLook.donePixels > 0;
            bool better = look.textPixels > 20 &&
                (best.empty() || (filled && !bestFilled) ||
                 (filled == bestFilled && look.textPixels > bestLook.textPixels));
            if (better) {
                if (!best.empty())
                    ::unlink(best.c_str());
                best = path;
                bestLook = look;
            } else {
                ::unlink(path.c_str());
            }
        }
    });
    // However the test leaves this scope, the camera stops first: its thread uses this frame's locals.
    struct StopCamera {
        std::atomic<bool>& filming;
        std::thread& camera;
        void now() {
            filming = false;
            if (camera.joinable())
                camera.join();
        }
        ~StopCamera() { now(); }
    } stopCamera{filming, camera};

    const std::string playing = "каталог игры:";
    const size_t playsBefore = timesSaid(playing);
    ASSERT_TRUE(press(ui.play, accent, "Играть", [&] { return timesSaid(playing) > playsBefore; }));

    // The play has started: what is left is the install of a small world and the game's start.
    auto status = launcher->waitExit(120s);
    stopCamera.now();
    ASSERT_TRUE(status.has_value()) << "the launcher did not end after the play started; " << evidence("play");
    EXPECT_EQ(*status, 0) << launcherLog();

    // The window closed with the launcher (QUIT); the game lives on in its own process group.
    EXPECT_TRUE(waitFor([&] { return !windowExists(ui.win.id); }, 10s)) << "the window stayed open";
    std::vector<pid_t> game;
    for (pid_t p : pidsMentioning(gameDir_))
        if (readTextFile(fmt::format("/proc/{}/cmdline", p)).find("-Xmx128M") == std::string::npos)
            game.push_back(p);
    EXPECT_FALSE(game.empty()) << "the game did not outlive the launcher";
    for (pid_t p : game)
        ::kill(p, SIGKILL);

    // The settings from the window, the server entry, the game's own log.
    auto settings = nlohmann::json::parse(readTextFile(gameDir_ + "/launcher.json"), nullptr, false);
    ASSERT_FALSE(settings.is_discarded());
    EXPECT_EQ(settings.value("nickname", ""), "Ann");
    EXPECT_EQ(settings.value("memoryMB", 0), 1024);
    std::string servers = readTextFile(gameDir_ + "/servers.dat");
    EXPECT_NE(servers.find("Tarnwick"), std::string::npos);
    EXPECT_TRUE(fileExists(gameDir_ + "/logs/game.log"));

    // After READY the launcher's output went on in its log, not on the terminal.
    std::string log = launcherLog();
    std::string term = readTextFile(terminal());
    for (const char* line : {"проверяю ассеты", "запускаю игру: 1024 МБ памяти, игрок Ann"}) {
        EXPECT_NE(log.find(line), std::string::npos) << log;
        EXPECT_EQ(term.find(line), std::string::npos) << term;
    }
    EXPECT_EQ(log.find("ОШИБКА"), std::string::npos) << log;

    // Stages and progress reached the window: a screen with text on the bar, kept for people to see.
    ASSERT_FALSE(best.empty()) << "no screen showed text on the progress bar among " << framesTaken << " screens";
    std::string artefact = artefactDir() + "/journey-install-bar.png";
    EXPECT_EQ(tool({"convert", best, artefact}).exitStatus, 0);
    RecordProperty("install_bar_screenshot", artefact);
    std::printf("progress bar during the install: %s\n", artefact.c_str());
}

TEST_F(Journey, VerifyFromTheWindowKeepsItUsable) {
    auto launcher = start("exit:0");
    Controls ui = awaitWindow(*launcher);

    // A fresh directory: the verify installs everything and says how much it fixed. It names the
    // build it checks as soon as it has read the manifest.
    const std::string checking = "  сборка ";
    size_t checksBefore = timesSaid(checking);
    ASSERT_TRUE(press(ui.verify, neutral, "Проверить файлы", [&] { return timesSaid(checking) > checksBefore; }));
    ASSERT_TRUE(waitFor([&] { return launcherLog().find("исправлено файлов:") != std::string::npos; }, 120s))
        << evidence("verify");
    // STATE|0|0 gives the buttons back.
    ASSERT_TRUE(waitFor(
        [&] {
            auto shot = screenshot(dir_ / "after-verify.ppm");
            return shot && !shot->find(accent, ui.play.x0, ui.play.y0, ui.play.x1 + 1, ui.play.y1 + 1).empty();
        },
        20s));

    // The result lines are in the window's log pane: select it all and copy, as a player would.
    clickAt(ui.win.x + ui.win.w / 2, ui.win.y + 40);
    xdo({"key", "ctrl+a", "ctrl+c"});
    std::string pane;
    waitFor(
        [&] {
            pane = clipboard();
            return pane.find("исправлено файлов:") != std::string::npos;
        },
        10s);
    EXPECT_NE(pane.find("Готов к запуску. Проверьте имя и объём памяти."), std::string::npos) << pane;
    EXPECT_NE(pane.find("проверяю библиотеки"), std::string::npos) << pane;
    EXPECT_NE(pane.find("исправлено файлов:"), std::string::npos) << pane;
    EXPECT_EQ(pane.find("ОШИБКА"), std::string::npos) << pane;

    // Still usable: a second verify runs and finds everything in place.
    checksBefore = timesSaid(checking);
    ASSERT_TRUE(press(ui.verify, neutral, "Проверить файлы", [&] { return timesSaid(checking) > checksBefore; }));
    EXPECT_TRUE(waitFor([&] { return launcherLog().find("все файлы на месте и целы") != std::string::npos; }, 60s))
        << evidence("second-verify");
    EXPECT_FALSE(launcher->poll().has_value()) << "the launcher ended after a verify";

    // The player closes the window: the launcher ends normally.
    ASSERT_TRUE(waitFor(
        [&] {
            auto shot = screenshot(dir_ / "after-second.ppm");
            return shot && !shot->find(accent, ui.play.x0, ui.play.y0, ui.play.x1 + 1, ui.play.y1 + 1).empty();
        },
        20s));
    auto close = tool({buildDir() + "/java/send-wm-delete", ui.win.id});
    EXPECT_EQ(close.exitStatus, 0) << close.err;
    auto status = launcher->waitExit(30s);
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(*status, 0) << launcherLog();
    EXPECT_TRUE(waitFor([&] { return !windowExists(ui.win.id); }, 10s)) << "the window stayed open";
}

}  // namespace
