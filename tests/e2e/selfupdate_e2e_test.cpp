// The launcher replacing itself with the one the build manifest lists: a copy of the built launcher
// runs from a scratch folder against a generated world and plays; the game must start whatever
// becomes of the update.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "install_fixtures.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string closingLine = "игра запущена, лаунчер больше не нужен\n";
const std::string updatedLine = "лаунчер обновлён до новой версии, она запустится в следующий раз\n";
// Without a newline, since the reason follows on the same line.
const std::string failedLine = "лаунчер не обновлён: ";

// Counts matches that do not overlap, so "aa" occurs twice in "aaaa". The text looked for must not
// be empty, or the position would never move on.
size_t count(const std::string& text, const std::string& what) {
    size_t n = 0;
    for (size_t at = text.find(what); at != std::string::npos; at = text.find(what, at + what.size()))
        ++n;
    return n;
}

// Each test gets a world of its own, because the tests rewrite its manifest and add a launcher to
// the served files.
class SelfUpdate : public ::testing::Test {
protected:
    SelfUpdate() : world_("small", "", buildDir() + "/java/substitute-client.jar") {}

    void SetUp() override {
        ASSERT_TRUE(fileExists(buildDir() + "/java/substitute-client.jar")) << "build the substitute_client target";
        fs::create_directories(dir_ / "bin");
        // The update overwrites the file it was started from, so a copy is run and the built
        // launcher stays as it is for other tests.
        fs::copy_file(launcherPath(), exe());
        ::chmod(exe().c_str(), 0755);
        oldBytes_ = readTextFile(exe());
        // Bytes after the end of an executable's image do not change how it runs: a different launcher
        // that still starts.
        newBytes_ = oldBytes_ + "\n# tarnwick launcher, fixed build\n";
        // The place that the path in listNewLauncher points to, relative to dist/.
        writeTextFile(world_.www("dist/launcher/tarnwick-launcher"), newBytes_);
    }

    std::string exe() const { return dir_ / "bin/tarnwick-launcher"; }

    // The world's manifest with a launcher entry.
    void listLauncher(const std::string& path, const std::string& sha256, int64_t size) {
        // ordered_json keeps the manifest's keys in their order, where plain json would sort them.
        // Assigning "launcher" replaces an entry from an earlier call, which the table of failures
        // relies on.
        auto m = nlohmann::ordered_json::parse(readTextFile(world_.www("dist/manifest.json")));
        m["launcher"] = {{"path", path}, {"sha256", sha256}, {"size", size}};
        writeTextFile(world_.www("dist/manifest.json"), m.dump(2));
    }
    void listNewLauncher() {
        listLauncher("launcher/tarnwick-launcher", sha256Hex(newBytes_), int64_t(newBytes_.size()));
    }

    // A console play with the copy; the game exits by itself a little after the launcher counts it started.
    ChildResult play(bool readOnlyFolder = false) {
        ChildOptions o;
        std::vector<std::string> launcher = {exe(),  "-nogui",      "-name", "Ann",
                                             "-dir", dir_ / "game", "-url",  world_.baseURL()};
        if (readOnlyFolder && ::geteuid() == 0) {
            // Root writes through permission bits: a read-only bind mount in a mount namespace of its own.
            o.argv = {findExecutable("unshare"),
                      "-m",
                      "--propagation",
                      "private",
                      "sh",
                      "-c",
                      "mount --bind \"$1\" \"$1\" && mount -o remount,bind,ro \"$1\" && shift && exec \"$@\"",
                      "sh",
                      dir_ / "bin"};
            // The shell gets the folder as $1 and the launcher's command after it. The folder is
            // first bound onto itself because only a mount can be remounted read-only. After the
            // shift, exec puts the launcher in the shell's place, so its exit status is the one
            // returned.
            o.argv.insert(o.argv.end(), launcher.begin(), launcher.end());
        } else {
            o.argv = launcher;
        }
        // For an ordinary user, a folder without its write bit is enough to stop files being
        // created or renamed in it. The mode is restored after the run.
        if (readOnlyFolder && ::geteuid() != 0)
            ::chmod((dir_ / "bin").c_str(), 0555);
        o.env = world_.launcherEnv();
        o.env["TARNWICK_TIMINGS"] = "retry=10ms,startWindow=1500ms";
        // The game outlives the 1.5 s start window by 2.5 s and then ends by itself, so these
        // tests need no GameReaper.
        o.env["SUBSTITUTE_CLIENT_MODE"] = "exitAfter:4000:0";
        o.env["HOME"] = dir_.path();
        o.env["DISPLAY"] = std::nullopt;
        o.stdinPath = "/dev/null";
        o.timeout = 120s;
        ChildResult r = runChild(o);
        ::chmod((dir_ / "bin").c_str(), 0755);
        return r;
    }

    LocalWorld world_;
    TempDir dir_;
    std::string oldBytes_, newBytes_;
};

TEST_F(SelfUpdate, ReplacesTheExecutableOnceAndTheNextRunLeavesItAlone) {
    listNewLauncher();
    ChildResult r = play();
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(count(r.out, updatedLine), 1u) << r.out;
    // Catches the beginning of the failure line but not the closing line, where another word
    // stands between the two.
    EXPECT_EQ(count(r.out, "лаунчер не"), 0u) << r.out;
    EXPECT_NE(r.out.find(closingLine), std::string::npos) << "the running launcher carried on: " << r.out;
    EXPECT_EQ(readTextFile(exe()), newBytes_);
    struct stat st = {};
    ASSERT_EQ(::stat(exe().c_str(), &st), 0);
    // The mask drops the file type bits. The new file must have the mode that SetUp gave the old
    // one, or it could not be started next time.
    EXPECT_EQ(st.st_mode & 07777, 0755u);
    EXPECT_EQ(listDir(dir_ / "bin"), std::vector<std::string>{"tarnwick-launcher"});

    // The new launcher runs now; it is what the manifest lists, so nothing is fetched or written.
    ChildResult again = play();
    ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
    // Matches the beginning of the update line; the closing line goes on with a different letter.
    EXPECT_EQ(count(again.out, "лаунчер о"), 0u) << again.out;
    EXPECT_EQ(count(again.out, "лаунчер не"), 0u) << again.out;
    struct stat after = {};
    ASSERT_EQ(::stat(exe().c_str(), &after), 0);
    // A file swapped in by renaming would have another inode, and one rewritten in place another
    // modification time. Together the checks show that the file was left alone.
    EXPECT_EQ(after.st_ino, st.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, st.st_mtim.tv_nsec);
    EXPECT_EQ(after.st_mtim.tv_sec, st.st_mtim.tv_sec);
}

TEST_F(SelfUpdate, SameDigestWritesNothing) {
    // The manifest lists exactly the bytes that are running, so there is nothing to update.
    listLauncher("launcher/tarnwick-launcher", sha256Hex(oldBytes_), int64_t(oldBytes_.size()));
    struct stat before = {}, after = {};
    ASSERT_EQ(::stat(exe().c_str(), &before), 0);
    ChildResult r = play();
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
    EXPECT_EQ(count(r.out, "лаунчер о"), 0u) << r.out;
    EXPECT_EQ(count(r.out, "лаунчер не"), 0u) << r.out;
    EXPECT_NE(r.out.find(closingLine), std::string::npos) << r.out;
    ASSERT_EQ(::stat(exe().c_str(), &after), 0);
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mtim.tv_nsec, before.st_mtim.tv_nsec);
    EXPECT_EQ(listDir(dir_ / "bin"), std::vector<std::string>{"tarnwick-launcher"});
}

TEST_F(SelfUpdate, FailuresLeaveTheOldExecutableLogOneLineAndStillStartTheGame) {
    struct row {
        std::string name;
        // Called at the start of the row's turn, not when the table is built, so each row sets the
        // manifest just before its own play.
        std::function<void()> arrange;
        bool readOnlyFolder;
        std::string reason;  // in the one failure line
    };
    // In the last row the digest and the size 5 both belong to the text "other", while the server
    // still delivers newBytes_.
    const std::vector<row> rows = {
        {"read-only folder", [&] { listNewLauncher(); }, true, "Read-only file system"},
        {"404", [&] { listLauncher("launcher/gone", sha256Hex(newBytes_), int64_t(newBytes_.size())); }, false, "404"},
        {"digest mismatch", [&] { listLauncher("launcher/tarnwick-launcher", sha256Hex("other"), 5); }, false,
         "хеш не совпал"},
    };
    // All rows use the same copy and world. That works because each failure must leave the old
    // bytes in place, which is checked at the end of every turn.
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        c.arrange();
        ChildResult r = play(c.readOnlyFolder);
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_EQ(count(r.out, failedLine), 1u) << r.out;
        std::string line = r.out.substr(r.out.find(failedLine));
        // Cut down to the one line, so the reason has to stand in the failure line and not
        // somewhere else in the output.
        line = line.substr(0, line.find('\n'));
        // The folder is made read-only in two ways, and the system's message differs: the mount
        // used for root gives the text in the table, the missing write bit gives this one.
        if (::geteuid() != 0 && c.readOnlyFolder)
            EXPECT_NE(line.find("Permission denied"), std::string::npos) << line;
        else
            EXPECT_NE(line.find(c.reason), std::string::npos) << line;
        EXPECT_EQ(count(r.out, updatedLine), 0u) << r.out;
        EXPECT_NE(r.out.find(closingLine), std::string::npos) << r.out;
        EXPECT_EQ(readTextFile(exe()), oldBytes_);
        EXPECT_EQ(listDir(dir_ / "bin"), std::vector<std::string>{"tarnwick-launcher"}) << "no part file left";
    }
}

} // namespace
