#pragma once
// Shared test fixtures: a private temp directory per test, child processes with captured output,
// and small file helpers. Every test works in its own directory and never waits real minutes.

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

// A fresh directory under $TMPDIR (or /tmp), removed with everything in it on destruction.
class TempDir {
public:
    TempDir();
    ~TempDir();
    TempDir(const TempDir&) = delete;
    TempDir& operator=(const TempDir&) = delete;
    const std::string& path() const { return path_; }
    std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

private:
    std::string path_;
};

struct ChildResult {
    int exitStatus = -1;  // -1 when killed by a signal or timed out
    int signal = 0;
    bool timedOut = false;
    std::string out;
    std::string err;
};

struct ChildOptions {
    std::vector<std::string> argv;
    // Variables set (or, with std::nullopt, removed) on top of the test's own environment.
    std::map<std::string, std::optional<std::string>> env;
    std::string stdinText;             // fed then closed, unless stdinPath is set
    std::optional<std::string> stdinPath;  // e.g. "/dev/null"
    std::string cwd;
    std::chrono::milliseconds timeout{60000};
};

// Runs a child to its end (killing its process group at the time-out) and captures both streams.
ChildResult runChild(const ChildOptions& options);

// A port on 127.0.0.1 that nothing listens on (bound once to learn a free number, then closed):
// requests to it fail at once.
int closedLoopbackPort();

// The full path of an executable found on PATH; a name with "/" or one not found comes back as given.
std::string findExecutable(const std::string& program);

// An ordinary user, for runs that must not have root's rights (a file root may read and write regardless
// of its mode proves nothing). As root: argv behind setpriv as uid and gid 65534, and giveToPlayer hands
// a tree to that user. As anyone else: the test's own user, argv unchanged, giveToPlayer does nothing.
std::vector<std::string> asPlayer(std::vector<std::string> argv);
void giveToPlayer(const std::string& path);

// The built launcher, the source tree and the build tree.
std::string launcherPath();
std::string publishPath();  // the built tarnwick-publish
// The launcher built with the tests' distribution key (support/distkey/), and that key's two halves.
std::string keyedLauncherPath();
std::string testKeyPath();  // the private half, PEM
std::string testPublicKey();
std::string sourceDir();
std::string buildDir();

// A small tmpfs mounted at dir for the life of the object: a disk that really fills up. Needs root;
// skipped() says why there is none, so the test can skip with that reason.
class ScopedTmpfs {
public:
    ScopedTmpfs(const std::string& dir, const std::string& options);
    ~ScopedTmpfs();
    ScopedTmpfs(const ScopedTmpfs&) = delete;
    ScopedTmpfs& operator=(const ScopedTmpfs&) = delete;
    const std::string& skipped() const { return why_; }

private:
    std::string dir_;
    std::string why_;
    bool mounted_ = false;
};

// The names in a directory, sorted, without "." and "..".
std::vector<std::string> listDir(const std::string& path);
// The part files ("<name>.part-<digits>") in a directory.
std::vector<std::string> partFilesIn(const std::string& dir);
// The permission bits of a file (0 when it is not there).
mode_t modeOf(const std::string& path);
// The "<label> — <n> из <total> МБ" progress lines of captured output, as "<label> <n>/<total>".
std::vector<std::string> progressReports(const std::string& output);

std::string readTextFile(const std::string& path);
void writeTextFile(const std::string& path, const std::string& content, mode_t mode = 0644);
bool fileExists(const std::string& path);
// Changes the byte at offset at in place: same size, other content.
void flipByte(const std::string& path, long at);
