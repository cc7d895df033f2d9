#include "notice.hpp"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <exception>
#include <thread>

#include <fmt/format.h>

#include "fileutil.hpp"
#include "process.hpp"
#include "text.hpp"
#include "timings.hpp"

namespace {

bool isSet(const char* name) {
    const char* v = std::getenv(name);
    return v && *v;
}

bool isExecutableFile(const std::string& path) {
    struct stat st;
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

std::string baseName(const std::string& path) {
    size_t slash = path.rfind('/');
    return slash == std::string::npos ? path : path.substr(slash + 1);
}

// The notice must not outlive its time even where the notifier ignores its own time-out option; the
// launcher waits for it on a thread of its own so that it never lingers as a zombie either.
void reapLater(pid_t pid, std::chrono::milliseconds shown) {
    try {
        std::thread([pid, shown] {
            const auto deadline = std::chrono::steady_clock::now() + shown;
            while (std::chrono::steady_clock::now() < deadline) {
                if (pollProcess(pid))
                    return;
                std::this_thread::sleep_for(std::chrono::milliseconds(200));
            }
            // Its own session: the whole group goes, helpers included.
            (void)::kill(-pid, SIGTERM);
            (void)waitProcess(pid);
        }).detach();
    } catch (const std::exception&) {
        // No thread: the notifier closes by its own time-out and the kernel reaps it when we end.
    }
}

} // namespace

bool desktopNoticeWanted(bool consoleReleased) {
    if (!isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY"))
        return false;
    return consoleReleased || !::isatty(2);
}

std::vector<std::string> notifierCommand(const std::string& program, std::string_view title, std::string_view text,
                                         bool error, long seconds) {
    const std::string name = baseName(program);
    const std::string t(title), body(text);
    if (name == "notify-send")
        return {program,
                "--app-name=tarnwick",
                error ? "--urgency=critical" : "--urgency=normal",
                fmt::format("--expire-time={}", seconds * 1000),
                "--",
                t,
                body};
    if (name == "zenity")
        return {program,          error ? "--error" : "--info",        "--no-markup", "--title=" + t,
                "--text=" + body, fmt::format("--timeout={}", seconds)};
    if (name == "kdialog")
        return {program, "--title", t, "--passivepopup", body, fmt::format("{}", seconds)};
    // xmessage takes everything after its options as the message; the title leads it, so the
    // message never begins with a dash. Its toolkit draws multibyte (Cyrillic) text only in its
    // international mode, with the UTF-8 locale the notifier is given.
    return {program,          "-xrm", "xmessage*international: true", "-center", "-timeout", fmt::format("{}", seconds),
            t + "\n\n" + body};
}

std::optional<std::string> findNotifier() {
    const char* path = std::getenv("PATH");
    if (!path)
        return std::nullopt;
    for (std::string_view name : kNotifierNames) {
        for (std::string_view dir : splitAll(path, ':')) {
            if (dir.empty() || dir.front() != '/')
                continue;
            std::string candidate = fmt::format("{}/{}", dir, name);
            if (isExecutableFile(candidate))
                return candidate;
        }
    }
    return std::nullopt;
}

std::optional<pid_t> showDesktopNotice(std::string_view title, std::string_view text, bool error) {
    auto program = findNotifier();
    if (!program)
        return std::nullopt;
    const auto shown = timings().noticeShown;
    const long seconds = std::max<long>(1, long(std::chrono::ceil<std::chrono::seconds>(shown).count()));
    auto devNull = openFile("/dev/null", O_RDWR);
    if (!devNull)
        return std::nullopt;
    SpawnSpec spec;
    spec.program = *program;
    spec.args = notifierCommand(*program, title, text, error, seconds);
    spec.args.erase(spec.args.begin());
    spec.env = withUTF8Locale(launcherEnvironment());
    spec.stdinFd = spec.stdoutFd = spec.stderrFd = devNull->get();
    spec.ownSession = true;
    auto pid = spawnProcess(spec);
    if (!pid)
        return std::nullopt;
    reapLater(*pid, shown);
    return *pid;
}
