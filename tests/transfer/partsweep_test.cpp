// Part-file names and the sweep of abandoned ones, in a real game directory.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>

#include <chrono>

#include "fileutil.hpp"
#include "http_fixture.hpp"
#include "partsweep.hpp"
#include "paths.hpp"
#include "testutil.hpp"

using namespace testhttp;

using namespace std::chrono_literals;

TEST(PartialName, RecognisesPartFilesByTheLastDotPart) {
    struct Case {
        std::string name;
        bool partial;
    };
    for (const Case& c : std::vector<Case>{
             {"a.part", true},
             {"a.part-7", true},
             {"x.jar.part-123", true},
             {"a.part-", true},
             {".part", true},
             {"a.parts", false},
             {"a.part.txt", false},
             {"x.partial", false},
             {"a.part-1.part.old", false},
             {"a.part.old.part-2", true},
             {"part-1", false},
             {"", false},
         })
        EXPECT_EQ(partialName(c.name), c.partial) << c.name;
}

TEST(SweepPartials, RemovesOnlyOldPartFilesUnderTheDownloadDirectories) {
    ScopedTimings saved;
    TempDir tmp;
    const std::string game = tmp / "game";
    const auto now = std::chrono::system_clock::now();
    auto place = [&](const std::string& rel, std::chrono::system_clock::duration age) {
        const std::string path = joinPath(game, rel);
        ASSERT_TRUE(mkdirAll(dirName(path)));
        writeTextFile(path, "x");
        auto t = std::chrono::duration_cast<std::chrono::nanoseconds>((now - age).time_since_epoch()).count();
        timespec times[2] = {{time_t(t / 1000000000), long(t % 1000000000)},
                             {time_t(t / 1000000000), long(t % 1000000000)}};
        ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << path;
    };
    struct Case {
        std::string rel;
        std::chrono::system_clock::duration age;
        bool removed;
    };
    const std::vector<Case> cases = {
        {"libraries/org/lwjgl/x.jar.part-123", 2h, true},
        {"libraries/y.jar.part-9", 10min, false},
        {"libraries/x.partial", 2h, false},
        {"assets/objects/ab/abcdef.part", 3h, true},
        {"client/client.jar.part-55", 61min, true},
        {"java/j.part-1", 2h, true},
        {"resources/sound/a.ogg.part-2", 2h, true},
        {"natives/1.5.1/lwjgl.so.part-3", 2h, true},
        {"versions/1.5.1.json.part-4", 2h, true},
        {"cache/java.tar.gz.part-1", 2h, false},
        {"runtime/linux-x64/lib.part-1", 2h, false},
        {"logs/launcher.log.part-1", 2h, false},
        {"client/client.jar", 2h, false},
    };
    for (const Case& c : cases)
        place(c.rel, c.age);
    // A directory with a part-file name is not a part file.
    ASSERT_TRUE(mkdirAll(game + "/libraries/old.part-1"));

    CapturedOutput out;
    sweepPartials(game);
    for (const Case& c : cases)
        EXPECT_EQ(pathExists(joinPath(game, c.rel)), !c.removed) << c.rel;
    EXPECT_TRUE(isDirectory(game + "/libraries/old.part-1"));
    EXPECT_EQ(out.text(), "убрано брошенных обрезков загрузки: 7\n");

    // Nothing left to remove: nothing logged. A game directory without those folders is fine too.
    CapturedOutput quiet;
    sweepPartials(game);
    sweepPartials(tmp / "no-such-game");
    EXPECT_EQ(quiet.text(), "");
}
