/*
 * Gives tests the surroundings they run in: private directories, child processes with captured
 * output, an unprivileged user and small file helpers. Failures show up in different ways: TempDir
 * and runChild throw, ScopedTmpfs keeps a reason to skip with, and the readers give back an empty
 * or zero result. asPlayer only builds a command line, and it resolves setpriv through
 * findExecutable because runChild starts programs with execve, which does not search PATH. A tree
 * that such a child must write to goes through giveToPlayer first.
 */
#include "testutil.hpp"

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <regex>
#include <sstream>
#include <stdexcept>

#include "fileutil.hpp"

extern char** environ;

TempDir::TempDir() {
    // An empty TMPDIR counts as unset; otherwise the directory would be made at the file system's
    // root.
    const char* base = std::getenv("TMPDIR");
    std::string pattern = std::string(base && *base ? base : "/tmp") + "/tarnwick-test-XXXXXX";
    // mkdtemp overwrites the six X characters in its argument, so it needs a writable copy ending
    // in NUL, and path_ is read from that buffer afterwards.
    std::vector<char> buf(pattern.begin(), pattern.end());
    buf.push_back('\0');
    if (!::mkdtemp(buf.data()))
        throw std::runtime_error("mkdtemp failed");
    path_ = buf.data();
}

TempDir::~TempDir() {
    // Read-only leftovers (chmod tests) must not stop the clean-up.
    std::string cmd = "chmod -R u+rwx '" + path_ + "' 2>/dev/null; rm -rf '" + path_ + "'";
    (void)std::system(cmd.c_str());
}

int closedLoopbackPort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    // The port stays 0 in the zeroed address, which asks the kernel for a free one; getsockname
    // reads back which it chose.
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr);
    socklen_t len = sizeof addr;
    ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
    ::close(fd);
    return ntohs(addr.sin_port);
}

std::string findExecutable(const std::string& program) {
    if (program.find('/') != std::string::npos)
        return program;
    const char* path = std::getenv("PATH");
    std::string_view dirs = path ? path : "/usr/bin:/bin";
    while (true) {
        // On the last directory colon is npos and substr takes the whole rest, so that one is
        // still tried before the search gives up. With PATH "/a:/b" the candidates for "x" are
        // /a/x and then /b/x.
        size_t colon = dirs.find(':');
        std::string candidate = std::string(dirs.substr(0, colon)) + "/" + program;
        if (::access(candidate.c_str(), X_OK) == 0)
            return candidate;
        if (colon == std::string_view::npos)
            return program;
        dirs.remove_prefix(colon + 1);
    }
}

std::string launcherPath() { return TARNWICK_LAUNCHER_PATH; }
std::string publishPath() { return TARNWICK_PUBLISH_PATH; }
std::string keyedLauncherPath() { return TARNWICK_KEYED_LAUNCHER_PATH; }
std::string testKeyPath() { return std::string(TARNWICK_SOURCE_DIR) + "/tests/support/distkey/test.key"; }
std::string testPublicKey() {
    std::string key = readTextFile(std::string(TARNWICK_SOURCE_DIR) + "/tests/support/distkey/test.pub");
    // Drops the file's closing newline so that the caller gets the key text alone; the empty()
    // test keeps back() from being called on an empty string.
    while (!key.empty() && (key.back() == '\n' || key.back() == ' '))
        key.pop_back();
    return key;
}
std::string sourceDir() { return TARNWICK_SOURCE_DIR; }
std::string buildDir() { return TARNWICK_BUILD_DIR; }

// Does not throw on failure: why_ gets the reason and mounted_ stays false, so the destructor
// unmounts nothing. Check skipped() before counting on the size limit.
ScopedTmpfs::ScopedTmpfs(const std::string& dir, const std::string& options) : dir_(dir) {
    if (::geteuid() != 0) {
        why_ = "mounting a small tmpfs needs root";
        return;
    }
    if (!mkdirAll(dir) || ::mount("tmpfs", dir.c_str(), "tmpfs", 0, options.c_str()) != 0) {
        why_ = "cannot mount a tmpfs (" + options + ") here: " + std::strerror(errno);
        return;
    }
    mounted_ = true;
}

ScopedTmpfs::~ScopedTmpfs() {
    // MNT_DETACH takes the mount out of the tree even while a file below it is still open, where a
    // plain unmount would fail as busy.
    if (mounted_)
        ::umount2(dir_.c_str(), MNT_DETACH);
}

// A directory that cannot be opened gives an empty list, the same as an empty directory.
std::vector<std::string> listDir(const std::string& path) {
    std::vector<std::string> names;
    if (DIR* d = ::opendir(path.c_str())) {
        while (dirent* e = ::readdir(d))
            if (std::strcmp(e->d_name, ".") != 0 && std::strcmp(e->d_name, "..") != 0)
                names.push_back(e->d_name);
        ::closedir(d);
    }
    // readdir returns names in no fixed order; sorting lets tests compare whole lists.
    std::sort(names.begin(), names.end());
    return names;
}

std::vector<std::string> partFilesIn(const std::string& dir) {
    std::vector<std::string> parts;
    for (auto& n : listDir(dir))
        if (n.find(".part-") != std::string::npos)
            parts.push_back(n);
    return parts;
}

// Follows symbolic links. The mask keeps the setuid, setgid and sticky bits along with the nine
// permission bits.
mode_t modeOf(const std::string& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

std::vector<std::string> progressReports(const std::string& output) {
    std::vector<std::string> reports;
    // Each report starts with a carriage return, and the label may not cross one, so lines drawn
    // over each other stay separate. "\r  java — 3 из 10 МБ" becomes "java 3/10".
    std::regex report("\r  ([^\r\n]*?) — (\\d+) из (\\d+) МБ");
    for (auto it = std::sregex_iterator(output.begin(), output.end(), report); it != std::sregex_iterator(); ++it)
        reports.push_back(fmt::format("{} {}/{}", (*it)[1].str(), (*it)[2].str(), (*it)[3].str()));
    return reports;
}

// A file that cannot be opened reads as an empty string; fileExists tells the two apart.
std::string readTextFile(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

void writeTextFile(const std::string& path, const std::string& content, mode_t mode) {
    // Everything before the last "/" is created first, so path must have a directory part.
    auto dir = path.substr(0, path.rfind('/'));
    (void)mkdirAll(dir);
    (void)writeFileInPlace(path, content, mode);
}

// lstat looks at the name itself, so a symbolic link counts as existing even when its target does
// not.
bool fileExists(const std::string& path) {
    struct stat st;
    return ::lstat(path.c_str(), &st) == 0;
}

namespace {

// Merging through a map keeps one entry per variable, so an override replaces the inherited value.
// Entries are split at the first "=", which leaves later ones in the value.
std::vector<std::string> buildEnv(const std::map<std::string, std::optional<std::string>>& overrides) {
    std::map<std::string, std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string kv = *e;
        auto eq = kv.find('=');
        if (eq != std::string::npos)
            env[kv.substr(0, eq)] = kv.substr(eq + 1);
    }
    for (auto& [k, v] : overrides) {
        if (v)
            env[k] = *v;
        else
            env.erase(k);
    }
    std::vector<std::string> out;
    for (auto& [k, v] : env)
        out.push_back(k + "=" + v);
    return out;
}

} // namespace

// The child leads a process group of its own, so the kill at the time-out reaches its descendants
// too. Reading goes on until both streams end or time runs out, and only then is the child waited
// for.
ChildResult runChild(const ChildOptions& o) {
    ChildResult result;
    int inPipe[2] = {-1, -1}, outPipe[2], errPipe[2];
    // Close-on-exec drops the pipe ends in the child, while the dup2 copies on 0, 1 and 2 survive.
    // Without it the child would hold the write end of its own input and never see the end.
    if (!o.stdinPath && ::pipe2(inPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0)
        throw std::runtime_error("pipe");

    // Everything the child needs is built before the fork: other threads of the test (servers, the
    // launcher's own workers) may hold the allocator's lock at that moment, and a child that allocates
    // would wait for it for ever.
    std::vector<std::string> env = buildEnv(o.env);
    std::vector<char*> envp, argv;
    for (auto& e : env)
        envp.push_back(e.data());
    envp.push_back(nullptr);
    std::vector<std::string> args = o.argv;
    for (auto& a : args)
        argv.push_back(a.data());
    argv.push_back(nullptr);

    pid_t pid = ::fork();
    if (pid < 0)
        throw std::runtime_error("fork");
    if (pid == 0) {
        ::setpgid(0, 0);
        if (o.stdinPath) {
            int fd = ::open(o.stdinPath->c_str(), O_RDONLY);
            ::dup2(fd, 0);
        } else {
            ::dup2(inPipe[0], 0);
        }
        ::dup2(outPipe[1], 1);
        ::dup2(errPipe[1], 2);
        // Status 127 means the program could not be started, as in a shell. _exit skips the exit
        // handlers and buffered output that fork copied from the test.
        if (!o.cwd.empty() && ::chdir(o.cwd.c_str()) != 0)
            ::_exit(127);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    if (!o.stdinPath) {
        ::close(inPipe[0]);
        // Small inputs only: written at once, then the pipe is closed so the child sees the end.
        std::string_view rest = o.stdinText;
        while (!rest.empty()) {
            ssize_t n = ::write(inPipe[1], rest.data(), rest.size());
            if (n <= 0)
                break;
            rest.remove_prefix(size_t(n));
        }
        ::close(inPipe[1]);
    }
    ::close(outPipe[1]);
    ::close(errPipe[1]);

    auto deadline = std::chrono::steady_clock::now() + o.timeout;
    pollfd fds[2] = {{outPipe[0], POLLIN, 0}, {errPipe[0], POLLIN, 0}};
    // Counts the streams not yet at their end. It can reach zero because the parent closed its own
    // write ends above.
    int open = 2;
    while (open > 0) {
        // Worked out anew each round, so a child that keeps printing does not push its deadline
        // back.
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
        if (left.count() <= 0) {
            result.timedOut = true;
            ::kill(-pid, SIGKILL);
            break;
        }
        int r = ::poll(fds, 2, int(left.count()));
        if (r < 0 && errno == EINTR)
            continue;
        for (int i = 0; i < 2; ++i) {
            // A closed writer may raise POLLHUP without POLLIN; the read that then returns 0 is
            // what retires the stream.
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            char buf[65536];
            ssize_t n = ::read(fds[i].fd, buf, sizeof buf);
            if (n <= 0) {
                ::close(fds[i].fd);
                // poll passes over negative descriptors, so the other stream can go on alone.
                fds[i].fd = -1;
                --open;
            } else {
                (i == 0 ? result.out : result.err).append(buf, size_t(n));
            }
        }
    }
    for (auto& f : fds)
        if (f.fd >= 0)
            ::close(f.fd);
    int status = 0;
    ::waitpid(pid, &status, 0);
    if (WIFEXITED(status))
        result.exitStatus = WEXITSTATUS(status);
    else if (WIFSIGNALED(status))
        result.signal = WTERMSIG(status);
    return result;
}

namespace {
constexpr unsigned playerId = 65534;
}

std::vector<std::string> asPlayer(std::vector<std::string> argv) {
    if (::geteuid() != 0)
        return argv;
    // The "--" keeps setpriv from taking the program's own options for itself, and --clear-groups
    // drops root's supplementary groups.
    std::vector<std::string> out = {findExecutable("setpriv"), "--reuid=" + std::to_string(playerId),
                                    "--regid=" + std::to_string(playerId), "--clear-groups", "--"};
    out.insert(out.end(), argv.begin(), argv.end());
    return out;
}

void giveToPlayer(const std::string& path) {
    if (::geteuid() != 0)
        return;
    struct stat st;
    // lstat and lchown act on a link itself, so the walk does not follow links out of the tree.
    if (::lstat(path.c_str(), &st) != 0)
        return;
    (void)::lchown(path.c_str(), playerId, playerId);
    if (!S_ISDIR(st.st_mode))
        return;
    for (const std::string& name : listDir(path))
        giveToPlayer(path + "/" + name);
}

void flipByte(const std::string& path, long at) {
    std::fstream f(path, std::ios::in | std::ios::out | std::ios::binary);
    f.seekg(at);
    char c = 0;
    f.get(c);
    // Reading moved the position on by one, so it is set back before writing. XOR with a non-zero
    // value changes whatever byte is there: 0x00 becomes 0x5a.
    f.seekp(at);
    f.put(char(c ^ 0x5a));
}
