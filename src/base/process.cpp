#include "process.hpp"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <string.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <string_view>

extern char** environ;

namespace {

struct FileActions {
    posix_spawn_file_actions_t actions;
    FileActions() { posix_spawn_file_actions_init(&actions); }
    ~FileActions() { posix_spawn_file_actions_destroy(&actions); }
};

struct SpawnAttr {
    posix_spawnattr_t attr;
    SpawnAttr() { posix_spawnattr_init(&attr); }
    ~SpawnAttr() { posix_spawnattr_destroy(&attr); }
};

} // namespace

void ignoreBrokenPipes() { ::signal(SIGPIPE, SIG_IGN); }

Result<pid_t> spawnProcess(const SpawnSpec& spec) {
    FileActions fa;
    const int targets[3] = {0, 1, 2};
    const int sources[3] = {spec.stdinFd, spec.stdoutFd, spec.stderrFd};
    for (int i = 0; i < 3; ++i)
        if (sources[i] >= 0)
            posix_spawn_file_actions_adddup2(&fa.actions, sources[i], targets[i]);
    // The child gets its three standard streams and nothing else. Our own opens are close-on-exec,
    // but libraries open descriptors of their own without it (libcurl's sockets and wake-up pair),
    // and a game that runs for hours would hold the launcher's connections open all that time.
    // Runs after the dup2s above, whose sources may be among the descriptors closed here.
    if (int rc = posix_spawn_file_actions_addclosefrom_np(&fa.actions, 3); rc != 0)
        return fail(Error::system(rc, "fork/exec", spec.program));
    if (!spec.workDir.empty())
        posix_spawn_file_actions_addchdir_np(&fa.actions, spec.workDir.c_str());

    SpawnAttr sa;
    short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
    if (spec.ownSession) {
        // A new session is also a new process group, led by the child.
        flags |= POSIX_SPAWN_SETSID;
    } else if (spec.ownProcessGroup) {
        flags |= POSIX_SPAWN_SETPGROUP;
        posix_spawnattr_setpgroup(&sa.attr, 0);
    }
    // The child starts with default signal handling (the launcher may ignore SIGHUP) and no mask.
    sigset_t none, all;
    sigemptyset(&none);
    sigfillset(&all);
    posix_spawnattr_setsigmask(&sa.attr, &none);
    posix_spawnattr_setsigdefault(&sa.attr, &all);
    posix_spawnattr_setflags(&sa.attr, flags);

    std::vector<std::string> argvStore;
    argvStore.push_back(spec.program);
    argvStore.insert(argvStore.end(), spec.args.begin(), spec.args.end());
    std::vector<char*> argv;
    for (auto& a : argvStore)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    std::vector<std::string> envStore;
    std::vector<char*> envp;
    char** envArg = environ;
    if (spec.env) {
        envStore = *spec.env;
        for (auto& e : envStore)
            envp.push_back(e.data());
        envp.push_back(nullptr);
        envArg = envp.data();
    }

    pid_t pid = 0;
    int rc = posix_spawn(&pid, spec.program.c_str(), &fa.actions, &sa.attr, argv.data(), envArg);
    if (rc != 0)
        return fail(Error::system(rc, "fork/exec", spec.program));
    return pid;
}

namespace {

std::optional<Error> exitResult(int status) {
    if (WIFEXITED(status)) {
        if (WEXITSTATUS(status) == 0)
            return std::nullopt;
        return Error(fmt::format("exit status {}", WEXITSTATUS(status)));
    }
    if (WIFSIGNALED(status)) {
        const char* name = sigdescr_np(WTERMSIG(status));
        std::string desc = name ? name : fmt::format("signal {}", WTERMSIG(status));
        for (auto& c : desc)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return Error(fmt::format("signal: {}", desc));
    }
    return Error(fmt::format("wait status {}", status));
}

} // namespace

std::optional<Error> waitProcess(pid_t pid) {
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(pid, &status, 0);
    while (r < 0 && errno == EINTR);
    if (r < 0)
        return Error::system(errno, "wait");
    return exitResult(status);
}

std::optional<std::optional<Error>> pollProcess(pid_t pid) {
    int status = 0;
    pid_t r;
    do
        r = ::waitpid(pid, &status, WNOHANG);
    while (r < 0 && errno == EINTR);
    if (r == 0)
        return std::nullopt;
    if (r < 0)
        return std::optional<std::optional<Error>>(std::in_place, Error::system(errno, "wait"));
    // Engaged even for a clean exit: the outer layer says "ended", the inner one how.
    return std::optional<std::optional<Error>>(std::in_place, exitResult(status));
}

namespace {

std::vector<std::string> replacing(std::vector<std::string> env, const std::string& name, const std::string& value) {
    const std::string prefix = name + "=";
    std::erase_if(env, [&](const std::string& e) { return e.starts_with(prefix); });
    env.push_back(prefix + value);
    return env;
}

} // namespace

std::vector<std::string> launcherEnvironment() {
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e)
        env.emplace_back(*e);
    return env;
}

std::vector<std::string> environmentWith(const std::string& name, const std::string& value) {
    return replacing(launcherEnvironment(), name, value);
}

bool namesUTF8Locale(const std::vector<std::string>& env) {
    auto valueOf = [&](std::string_view name) -> std::string_view {
        // The first entry counts, as getenv in a program started with this list finds it.
        for (const auto& e : env)
            if (e.size() > name.size() && e.starts_with(name) && e[name.size()] == '=')
                return std::string_view(e).substr(name.size() + 1);
        return {};
    };
    for (std::string_view name : {"LC_ALL", "LC_CTYPE", "LANG"}) {
        std::string_view value = valueOf(name);
        if (value.empty())
            continue;
        std::string lower(value);
        for (auto& c : lower)
            c = char(std::tolower(static_cast<unsigned char>(c)));
        return lower.find("utf-8") != std::string::npos || lower.find("utf8") != std::string::npos;
    }
    return false;
}

std::vector<std::string> withUTF8Locale(std::vector<std::string> env) {
    if (namesUTF8Locale(env))
        return env;
    return replacing(std::move(env), "LC_ALL", "C.UTF-8");
}
