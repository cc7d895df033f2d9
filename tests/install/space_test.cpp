#include <gtest/gtest.h>

// Cases name only the fields they are about; the rest stay at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <sys/stat.h>

#include "fileutil.hpp"
#include "install_fixtures.hpp"
#include "java.hpp"
#include "space.hpp"

namespace {

constexpr int64_t MiB = 1048576;

Manifest sampleManifest() {
    Manifest m;
    m.Java[kPlatformKey] = manifestEntry{.Path = "java/jre.tar.gz", .SHA256 = "abc123", .Size = 25 * MiB};
    m.Client = manifestEntry{.Path = "client/build-7.jar", .SHA1 = "ff", .Size = 5 * MiB + 17};
    return m;
}

void installRuntime(const std::string& gameDir, const std::string& marker) {
    writeTextFile(gameDir + "/runtime/linux-x64/bin/java", "#!/bin/sh\n", 0755);
    writeTextFile(gameDir + "/runtime/linux-x64/.sha256", marker);
}

void installClient(const std::string& gameDir, int64_t size) {
    writeTextFile(gameDir + "/client/build-7.jar", std::string(size_t(size), 'x'));
}

// Runs the check with the free space pinned, remembering which directory was measured.
struct pinnedProbe {
    std::optional<int64_t> free;
    std::vector<std::string> measured;
    FreeSpaceProbe probe() {
        return [this](const std::string& path) {
            measured.push_back(path);
            return free;
        };
    }
};

// The estimate as the pipeline makes it: whether Java is in place comes from its marker.
int64_t neededNow(const std::string& gameDir, const Manifest& m) {
    return spaceNeeded(gameDir, m, javaReadyFor(gameDir, m));
}

} // namespace

TEST(SpaceNeeded, CountsOnlyWhatIsVisiblyMissing) {
    TempDir tmp;
    const std::string game = tmp / "game";
    const Manifest m = sampleManifest();
    const int64_t java = 4 * 25 * MiB, client = 5 * MiB + 17;

    EXPECT_EQ(neededNow(game, m), kSpaceReserve + java + client + kAssetStoreEstimate) << "first run";

    installRuntime(game, "abc123\n");
    installClient(game, client);
    ASSERT_EQ(::mkdir((game + "/assets").c_str(), 0755), 0);
    ASSERT_EQ(::mkdir((game + "/assets/objects").c_str(), 0755), 0);
    EXPECT_EQ(neededNow(game, m), kSpaceReserve) << "everything in place";

    installClient(game, client - 1);
    EXPECT_EQ(neededNow(game, m), kSpaceReserve + client) << "client of another size counts in full";

    installClient(game, client);
    installRuntime(game, "ABC123");
    EXPECT_EQ(neededNow(game, m), kSpaceReserve + java) << "marker of other letter case is not ready";

    Manifest bare;
    EXPECT_EQ(neededNow(tmp / "elsewhere", bare), kSpaceReserve + kAssetStoreEstimate) << "no client, no java";
}

TEST(CheckFreeSpace, EqualPassesOneByteLessFailsWithWholeMebibytes) {
    TempDir tmp;
    const std::string game = tmp / "game";
    Manifest m = sampleManifest();
    installRuntime(game, "abc123");
    installClient(game, m.Client->Size);
    ASSERT_TRUE(mkdirAll(game + "/assets/objects"));
    ASSERT_EQ(neededNow(game, m), kSpaceReserve);

    pinnedProbe equal{.free = kSpaceReserve};
    EXPECT_TRUE(checkFreeSpaceWith(game, m, true, equal.probe()));

    pinnedProbe less{.free = kSpaceReserve - 1};
    auto st = checkFreeSpaceWith(game, m, true, less.probe());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "на диске мало места: свободно 49 МБ, а нужно около 50 МБ — освободите место и запустите снова");

    // Need of 50 MiB + 4 × 25 MiB + (5 MiB + 17) + 190 MiB = 345 MiB + 17 bytes: shown rounded down.
    pinnedProbe firstRun{.free = 3 * MiB + MiB - 1};
    st = checkFreeSpaceWith(tmp / "fresh", m, false, firstRun.probe());
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "на диске мало места: свободно 3 МБ, а нужно около 345 МБ — освободите место и запустите снова");
}

// Sizes are a server's word: figures whose sum or fourfold would overflow must still be refused.
TEST(CheckFreeSpace, ForgedHugeSizesSaturateInsteadOfOverflowing) {
    TempDir tmp;
    struct Case {
        const char* what;
        int64_t java;
        int64_t client;
    } cases[] = {
        {"fourfold java overflows", INT64_MAX / 4 + 1, 0},
        {"largest java", INT64_MAX, 0},
        {"client plus the rest overflows", 0, INT64_MAX - kSpaceReserve},
        {"both huge", INT64_MAX / 2, INT64_MAX / 2},
    };
    for (const auto& c : cases) {
        Manifest m;
        m.Java[kPlatformKey] = manifestEntry{.Path = "java/jre.tar.gz", .SHA256 = "abc", .Size = c.java};
        m.Client = manifestEntry{.Path = "client/x.jar", .Size = c.client};
        EXPECT_EQ(spaceNeeded(tmp / "game", m, false), INT64_MAX) << c.what;
        pinnedProbe plenty{.free = int64_t(1) << 60};
        auto st = checkFreeSpaceWith(tmp / "game", m, false, plenty.probe());
        ASSERT_FALSE(st) << c.what;
        EXPECT_EQ(st.error().message(),
                  fmt::format("на диске мало места: свободно {} МБ, а нужно около {} МБ — "
                              "освободите место и запустите снова",
                              (int64_t(1) << 60) / MiB, INT64_MAX / MiB));
    }
    EXPECT_EQ(unpackingNeed(25 * MiB), 100 * MiB);
    EXPECT_EQ(unpackingNeed(INT64_MAX / 4 + 1), INT64_MAX);
}

TEST(CheckFreeSpace, MeasuresTheNearestExistingAncestor) {
    TempDir tmp;
    Manifest m = sampleManifest();

    pinnedProbe deep{.free = int64_t(1) << 50};
    EXPECT_TRUE(checkFreeSpaceWith(tmp / "a/b/c", m, false, deep.probe()));
    EXPECT_EQ(deep.measured, std::vector<std::string>{tmp.path()});

    pinnedProbe existing{.free = int64_t(1) << 50};
    EXPECT_TRUE(checkFreeSpaceWith(tmp.path(), m, false, existing.probe()));
    EXPECT_EQ(existing.measured, std::vector<std::string>{tmp.path()});

    // A relative path that does not exist climbs to "." and measures it.
    pinnedProbe relative{.free = int64_t(1) << 50};
    EXPECT_TRUE(checkFreeSpaceWith("no-such-dir-for-space-test/x", m, false, relative.probe()));
    EXPECT_EQ(relative.measured, std::vector<std::string>{"."});

    // Statistics that cannot be read skip the check rather than block the player.
    pinnedProbe unknown{.free = std::nullopt};
    EXPECT_TRUE(checkFreeSpaceWith(tmp / "x", m, false, unknown.probe()));
}

TEST(FreeSpace, ReadsTheFileSystemStatistics) {
    TempDir tmp;
    auto free = freeSpace(tmp.path());
    ASSERT_TRUE(free);
    EXPECT_GT(*free, 0);
    EXPECT_FALSE(freeSpace(tmp / "missing"));
}

// A real small file system: the estimate must refuse before anything is fetched.
TEST(FreeSpace, SmallTmpfsIsMeasuredForReal) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    TempDir tmp;
    std::string mnt = tmp / "mnt";
    ASSERT_TRUE(mkdirAll(mnt));
    if (!runTool({"mount", "-t", "tmpfs", "-o", "size=8m", "tmpfs", mnt}))
        GTEST_SKIP() << "mount -t tmpfs is not permitted here";
    auto free = freeSpace(mnt);
    auto st = checkFreeSpace(mnt + "/game", sampleManifest(), false);
    (void)runTool({"umount", mnt});
    ASSERT_TRUE(free);
    EXPECT_EQ(*free, 8 * MiB);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "на диске мало места: свободно 8 МБ, а нужно около 345 МБ — освободите место и запустите снова");
}
