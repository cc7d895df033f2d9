// Folding the client's nested data folders back into the game directory, on real directories; the
// log lines are captured from the launcher's output stream.

#include <dirent.h>
#include <fcntl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>

#include "fileutil.hpp"
#include "fold.hpp"
#include "output.hpp"
#include "testutil.hpp"
#include "text.hpp"

namespace {

// Empty pieces are dropped, among them the one after the final LF, so output that is empty
// compares equal to Lines{}.
std::vector<std::string> linesOf(const std::string& text) {
    std::vector<std::string> lines;
    for (auto piece : splitAll(text, '\n'))
        if (!piece.empty())
            lines.emplace_back(piece);
    return lines;
}

using Lines = std::vector<std::string>;

class FoldTest : public ::testing::Test {
protected:
    // Runs the fold with the launcher's output going into a file, and returns the logged lines.
    Lines fold(const std::string& dir) {
        // The log lies beside the game directory, not in it, so it does not turn up in the
        // listings the tests compare.
        std::string logPath = tmp / "fold.log";
        // Truncated on each call, so a test can fold several times and get just the lines of the
        // latest run.
        UniqueFd fd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644));
        EXPECT_TRUE(fd);
        setOutputStreams(fd.get(), fd.get());
        foldStrayGameDir(dir);
        // The streams go back to descriptors 1 and 2 before fd closes on return; otherwise later
        // output would go to a closed descriptor.
        setOutputStreams(1, 2);
        return linesOf(readTextFile(logPath));
    }

    // Declared before game, whose initialiser uses it.
    TempDir tmp;
    std::string game = tmp / "game";
};

TEST_F(FoldTest, NothingToFold) {
    writeTextFile(game + "/options.txt", "mine");
    // The name lacks the dot and lies directly in the game directory, so it must be left where it
    // is.
    writeTextFile(game + "/minecraft/x", "not a nested data folder");
    EXPECT_EQ(fold(game), Lines{});
    EXPECT_EQ(listDir(game), (Lines{"minecraft", "options.txt"}));
    // A game directory that does not exist is no error: the fold logs nothing.
    EXPECT_EQ(fold(tmp / "no-such-game"), Lines{});
}

TEST_F(FoldTest, MovesEverythingUpAndRemovesTheFolder) {
    writeTextFile(game + "/.minecraft/options.txt", "fov:70");
    writeTextFile(game + "/.minecraft/saves/World1/level.dat", "level");
    ASSERT_EQ(::symlink("saves/World1", (game + "/.minecraft/lastworld").c_str()), 0);
    writeTextFile(game + "/launcher.json", "{}");

    // Top-level entries are counted, not files: options.txt, the whole saves directory and the
    // link make 3.
    EXPECT_EQ(fold(game), Lines{"перенёс настроек из .minecraft: 3"});
    EXPECT_EQ(listDir(game), (Lines{"lastworld", "launcher.json", "options.txt", "saves"}));
    EXPECT_EQ(readTextFile(game + "/options.txt"), "fov:70");
    EXPECT_EQ(readTextFile(game + "/saves/World1/level.dat"), "level");
    // Zero-filled and read with one byte to spare, because readlink does not terminate the text
    // that EXPECT_STREQ compares.
    char link[64] = {};
    ASSERT_GT(::readlink((game + "/lastworld").c_str(), link, sizeof link - 1), 0);
    EXPECT_STREQ(link, "saves/World1") << "links move as links";
}

TEST_F(FoldTest, NameClashesStayInTheFolder) {
    writeTextFile(game + "/options.txt", "the game directory's own");
    // A check that follows links would take this name for free, and a rename would then replace
    // the link without a word.
    ASSERT_EQ(::symlink("nowhere", (game + "/servers.dat").c_str()), 0);  // dangling, still a name
    writeTextFile(game + "/.minecraft/options.txt", "nested");
    writeTextFile(game + "/.minecraft/servers.dat", "nested list");
    writeTextFile(game + "/.minecraft/screenshots/a.png", "png");

    // Clashes are reported first, one line each, then the number moved and the number left. Of
    // three entries just screenshots has a free name, hence 1 and 2.
    EXPECT_EQ(fold(game),
              (Lines{
                  "options.txt из .minecraft не перенесён: такое имя уже есть в каталоге игры",
                  "servers.dat из .minecraft не перенесён: такое имя уже есть в каталоге игры",
                  "перенёс настроек из .minecraft: 1",
                  "в .minecraft осталось записей: 2 — разберите их руками",
              }));
    EXPECT_EQ(readTextFile(game + "/options.txt"), "the game directory's own");
    EXPECT_EQ(readTextFile(game + "/screenshots/a.png"), "png");
    EXPECT_EQ(listDir(game + "/.minecraft"), (Lines{"options.txt", "servers.dat"}));
}

TEST_F(FoldTest, EntriesAreHandledInNameOrder) {
    // Created out of order, so the expected order cannot come from creation. It is by byte value:
    // "C" is 0x43, "_" 0x5F, "a" 0x61 and "b" 0x62.
    for (auto name : {"b", "a", "C", "_"}) {
        writeTextFile(game + "/" + name, "taken");
        writeTextFile(game + "/.minecraft/" + name, "nested");
    }
    Lines got = fold(game);
    // Four clashes and the closing count. Nothing was moved, and then the line with the number
    // moved is left out.
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[0], "C из .minecraft не перенесён: такое имя уже есть в каталоге игры");
    EXPECT_EQ(got[1], "_ из .minecraft не перенесён: такое имя уже есть в каталоге игры");
    EXPECT_EQ(got[2], "a из .minecraft не перенесён: такое имя уже есть в каталоге игры");
    EXPECT_EQ(got[3], "b из .minecraft не перенесён: такое имя уже есть в каталоге игры");
    EXPECT_EQ(got[4], "в .minecraft осталось записей: 4 — разберите их руками");
}

TEST_F(FoldTest, EmptyAndNonDirectoryFolders) {
    ASSERT_TRUE(mkdirAll(game + "/.minecraft"));
    EXPECT_EQ(fold(game), Lines{});
    EXPECT_FALSE(fileExists(game + "/.minecraft")) << "an empty folder goes without a message";

    // The path is free again because the fold removed the empty folder; now a regular file takes
    // it and must be left alone without a message.
    writeTextFile(game + "/.minecraft", "a regular file");
    EXPECT_EQ(fold(game), Lines{});
    EXPECT_EQ(readTextFile(game + "/.minecraft"), "a regular file");
}

TEST_F(FoldTest, LinkToADirectoryIsFoldedButNotRemoved) {
    writeTextFile(tmp / "elsewhere/options.txt", "linked");
    ASSERT_TRUE(mkdirAll(game));
    // The fold lists the entries through the link and moves them out of the real directory behind
    // it.
    ASSERT_EQ(::symlink((tmp / "elsewhere").c_str(), (game + "/.minecraft").c_str()), 0);
    EXPECT_EQ(fold(game), Lines{"перенёс настроек из .minecraft: 1"});
    EXPECT_EQ(readTextFile(game + "/options.txt"), "linked");
    EXPECT_TRUE(fileExists(game + "/.minecraft")) << "only an empty directory is removed, never a link";
    EXPECT_TRUE(isDirectory(tmp / "elsewhere"));
}

TEST_F(FoldTest, MacFolderIsRemovedBottomUpButNeverTheGameDirectory) {
    const std::string mac = "Library/Application Support/minecraft";
    // The nested folder is empty in each case, so the cases differ in which parents can go and in
    // how the game directory is spelled. Climbing up from the folder must stop at the game
    // directory even when its name ends in "/" or "/./".
    struct Case {
        const char* label;
        std::string gameArg;  // how the game directory is named to the fold
        std::vector<std::string> extra;  // other files under the game directory
        // What must remain in the game directory. A file beside minecraft keeps "Application
        // Support" from being empty, and that in turn keeps Library.
        Lines wantLeft;
    } cases[] = {
        {"only the nested folders", game, {}, {}},
        {"named with a trailing slash", game + "/", {}, {}},
        {"named with dot elements", game + "/./", {}, {}},
        {"Library holds more", game, {"Library/Preferences/x.plist"}, {"Library"}},
        {"Application Support holds more", game, {"Library/Application Support/other/y"}, {"Library"}},
    };
    for (auto& c : cases) {
        // Each case starts from a new tree, so nothing left by the one before can keep a folder
        // from being removed.
        ASSERT_TRUE(removeAll(game));
        ASSERT_TRUE(mkdirAll(game + "/" + mac));
        for (auto& f : c.extra)
            writeTextFile(game + "/" + f, "keep");
        EXPECT_EQ(fold(c.gameArg), Lines{}) << c.label;
        EXPECT_TRUE(isDirectory(game)) << c.label;
        EXPECT_EQ(listDir(game), c.wantLeft) << c.label;
        EXPECT_FALSE(fileExists(game + "/" + mac)) << c.label;
        for (auto& f : c.extra)
            EXPECT_EQ(readTextFile(game + "/" + f), "keep") << c.label;
    }
}

// The game directory given as the current directory ("-dir ."): the emptied folders go all the same.
TEST_F(FoldTest, CurrentDirectoryAsGameDirectory) {
    char cwd[4096];
    // Remembered so the process can return: the working directory is shared with the tests that
    // run after this one.
    ASSERT_NE(::getcwd(cwd, sizeof cwd), nullptr);
    for (const char* gameArg : {".", "./", "x/.."}) {
        ASSERT_TRUE(removeAll(game));
        writeTextFile(game + "/.minecraft/options.txt", "fov:70");
        writeTextFile(game + "/.minecraft/saves/World1/level.dat", "level");
        ASSERT_TRUE(mkdirAll(game + "/Library/Application Support/minecraft"));
        // "x/.." resolves only if x exists. The folder stays behind, which is why it is in the
        // expected listing.
        ASSERT_TRUE(mkdirAll(game + "/x"));
        ASSERT_EQ(::chdir(game.c_str()), 0);
        Lines logged = fold(gameArg);
        // The process goes back before the results are checked, so a failing check does not leave
        // it in a directory that is about to be deleted.
        ASSERT_EQ(::chdir(cwd), 0);
        EXPECT_EQ(logged, Lines{"перенёс настроек из .minecraft: 2"}) << gameArg;
        EXPECT_EQ(listDir(game), (Lines{"options.txt", "saves", "x"})) << gameArg;
        // The climb must not go past the game directory either, however it was named: its parent
        // has to be there still.
        EXPECT_TRUE(isDirectory(tmp.path())) << gameArg;
    }
}

TEST_F(FoldTest, BothFoldersInOrder) {
    writeTextFile(game + "/.minecraft/options.txt", "a");
    writeTextFile(game + "/Library/Application Support/minecraft/options.txt", "b");
    writeTextFile(game + "/Library/Application Support/minecraft/resourcepacks/p.zip", "p");
    // .minecraft is folded first, so its options.txt takes the name and the copy in the second
    // folder becomes the clash.
    EXPECT_EQ(
        fold(game),
        (Lines{
            "перенёс настроек из .minecraft: 1",
            "options.txt из Library/Application Support/minecraft не перенесён: такое имя уже есть в каталоге игры",
            "перенёс настроек из Library/Application Support/minecraft: 1",
            "в Library/Application Support/minecraft осталось записей: 1 — разберите их руками",
        }));
    EXPECT_EQ(readTextFile(game + "/options.txt"), "a");
    EXPECT_EQ(readTextFile(game + "/resourcepacks/p.zip"), "p");
    EXPECT_EQ(listDir(game + "/Library/Application Support/minecraft"), Lines{"options.txt"});
}

// rename(2) cannot cross file systems: with the nested folder on a tmpfs of its own every move fails.
TEST_F(FoldTest, FailedMoveIsLoggedAndCounted) {
    std::string nested = game + "/.minecraft";
    ASSERT_TRUE(mkdirAll(nested));
    if (::mount("tmpfs", nested.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root (CAP_SYS_ADMIN): " << std::strerror(errno);
    // Unmounts in its destructor, so it also happens when an assertion leaves the test early, and
    // before the temporary directory is cleaned up. MNT_DETACH takes the mount out of the tree
    // even if something still has it in use.
    struct Unmount {
        std::string dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{nested};

    writeTextFile(nested + "/options.txt", "x");
    writeTextFile(nested + "/saves/w/level.dat", "y");
    Lines got = fold(game);
    // The text comes from the C library, as the launcher's does, so the comparison does not depend
    // on its wording.
    std::string reason = std::strerror(EXDEV);
    ASSERT_EQ(got.size(), 3u) << ::testing::PrintToString(got);
    EXPECT_EQ(got[0],
              "не перенёс options.txt из .minecraft: rename " + nested + "/options.txt " + game +
                  "/options.txt: " + reason);
    // A directory fails in the same way as a file, and one failure does not stop the next entry
    // from being tried.
    EXPECT_EQ(got[1], "не перенёс saves из .minecraft: rename " + nested + "/saves " + game + "/saves: " + reason);
    EXPECT_EQ(got[2], "в .minecraft осталось записей: 2 — разберите их руками");
    // Both entries are still in place: a failed rename is not replaced by copying and deleting.
    EXPECT_EQ(listDir(nested), (Lines{"options.txt", "saves"}));
    EXPECT_FALSE(fileExists(game + "/options.txt"));
}

// An unreadable folder: root reads everything, so the fold then runs in a child without privileges.
TEST_F(FoldTest, UnreadableFolderIsLoggedAndSkipped) {
    writeTextFile(game + "/.minecraft/options.txt", "x");
    writeTextFile(game + "/Library/Application Support/minecraft/servers.dat", "y");
    // The child may run as another user, who has to be able to pass through this directory to
    // reach the game directory.
    ASSERT_EQ(::chmod(tmp.path().c_str(), 0755), 0);
    ASSERT_EQ(::chmod(game.c_str(), 0777), 0);
    ASSERT_EQ(::chmod((game + "/.minecraft").c_str(), 0), 0);
    // A rename needs write access to both the old and the new parent, and removing the emptied
    // folders needs it on each level above them.
    for (auto dir : {"/Library", "/Library/Application Support", "/Library/Application Support/minecraft"})
        ASSERT_EQ(::chmod((game + dir).c_str(), 0777), 0);

    std::string logPath = tmp / "fold.log";
    // Opened before the child gives up its privileges; the descriptor stays usable afterwards
    // whatever the rights on the path.
    UniqueFd fd(::open(logPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666));
    ASSERT_TRUE(fd);
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    // The child leaves through _exit, so it does not run the destructors that would delete the
    // parent's temporary directory.
    if (pid == 0) {
        // The group is changed first, because after setuid the process may no longer do so. Status
        // 3 marks a failed change; without root the current user's own rights already keep it out
        // of a folder with mode 0.
        if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0))
            ::_exit(3);
        setOutputStreams(fd.get(), fd.get());
        foldStrayGameDir(game);
        ::_exit(0);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    ::chmod((game + "/.minecraft").c_str(), 0755);

    Lines got = linesOf(readTextFile(logPath));
    ASSERT_EQ(got.size(), 2u) << ::testing::PrintToString(got);
    // The failing call, the path and the system's reason are all in the line; the unreadable
    // folder gets no count of moved or remaining entries.
    EXPECT_EQ(got[0],
              "вложенный каталог .minecraft не прочитался: opendir " + game + "/.minecraft: " + std::strerror(EACCES));
    EXPECT_EQ(got[1], "перенёс настроек из Library/Application Support/minecraft: 1") << "the next folder still folds";
    EXPECT_EQ(readTextFile(game + "/.minecraft/options.txt"), "x");
    EXPECT_EQ(readTextFile(game + "/servers.dat"), "y");
    // With its one file moved, the second folder and both its parents are gone.
    EXPECT_FALSE(fileExists(game + "/Library"));
}

} // namespace
