/*
 * Follows a Java runtime from its manifest entry through the download into the cache and the
 * unpacking to the marker file that holds the archive's digest. A runtime is ready only when that
 * marker matches the manifest and bin/java exists, and the tests remove or alter one of these at a
 * time. Captured output and server hit counts tell a download from an unpacking of the cached
 * archive and from a run that does nothing.
 */
#include <gtest/gtest.h>

// Cases name only the fields they are about; the rest stay at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <sys/stat.h>

#include "fileutil.hpp"
#include "install_fixtures.hpp"
#include "java.hpp"
#include "timings.hpp"

namespace {

class JavaRuntime : public ::testing::Test {
protected:
    void SetUp() override { timings().retryUnit = std::chrono::milliseconds(1); }

    // Publishes a runtime archive at java/<name> and returns a manifest naming it.
    Manifest publish(const std::string& name, const std::string& archive) {
        // The client joins BaseURL and the entry's path, hence /d here and java/<name> below. The
        // digest is taken from the given bytes, so even a broken archive passes verification and
        // fails only later.
        server.put("/d/java/" + name, archive);
        Manifest m;
        m.BaseURL = server.url("/d");
        m.Java[kPlatformKey] =
            manifestEntry{.Path = "java/" + name, .SHA256 = sha256Hex(archive), .Size = int64_t(archive.size())};
        return m;
    }

    // The extra file lets a test tell two runtimes apart on disk. bin/java is stored as 0644 on
    // purpose, so the installer has to set the execute bits itself.
    std::string runtimeTarGz(const std::string& extra = "lib/rt.jar") {
        return makeTarGz(scratch, {{"jre/bin/java", "#!/bin/sh\necho java\n"}, {"jre/" + extra, "classes"}},
                         {{"jre/bin/java", 0644}});
    }

    TempDir scratch;
    TempDir home;
    FileServer server;
    std::string game = home / "game";
    // Spells out linux-x64, so these tests expect kPlatformKey to be that platform.
    std::string javaPath = home / "game/runtime/linux-x64/bin/java";
};

} // namespace

// White space around the marker is dropped, then the comparison is exact: "  abc123\r\n" matches
// abc123, while "ABC123" and "abc1234" do not. A matching marker without bin/java is not enough,
// nor is the reverse.
TEST(JavaReady, MarkerTrimmedCaseSensitiveAndJavaPresent) {
    struct Case {
        const char* marker;  // nullptr: no marker file
        bool java;
        bool want;
    } cases[] = {
        {"abc123", true, true},   {"abc123\n", true, true}, {"  abc123\r\n", true, true}, {"ABC123", true, false},
        {"abc1234", true, false}, {"abc123", false, false}, {nullptr, true, false},       {"", true, false},
    };
    for (const auto& c : cases) {
        TempDir tmp;
        if (c.marker)
            writeTextFile(tmp / "runtime/linux-x64/.sha256", c.marker);
        // An empty file will do, since only its presence is asked about, not whether it runs.
        if (c.java)
            writeTextFile(tmp / "runtime/linux-x64/bin/java", "", 0755);
        else
            ASSERT_TRUE(mkdirAll(tmp / "runtime/linux-x64/bin"));
        EXPECT_EQ(javaReady(tmp.path(), "abc123"), c.want) << (c.marker ? c.marker : "(none)") << " java=" << c.java;
    }
}

// The files on disk stay the same throughout; only the manifest changes, so every change of answer
// comes from its entry.
TEST(JavaReady, ForAManifestAsksAboutItsEntryForThisPlatform) {
    TempDir tmp;
    writeTextFile(tmp / "runtime/linux-x64/.sha256", "abc123");
    writeTextFile(tmp / "runtime/linux-x64/bin/java", "", 0755);
    Manifest m;
    EXPECT_FALSE(javaReadyFor(tmp.path(), m)) << "no entry";
    // Carries the very digest the marker holds, so only the platform key can make the answer
    // false.
    m.Java["linux-x86"] = manifestEntry{.Path = "java/x86.tar.gz", .SHA256 = "abc123"};
    EXPECT_FALSE(javaReadyFor(tmp.path(), m)) << "only another platform's entry";
    m.Java[kPlatformKey] = manifestEntry{.Path = "java/jre.tar.gz", .SHA256 = "abc123"};
    EXPECT_TRUE(javaReadyFor(tmp.path(), m));
    m.Java[kPlatformKey].SHA256 = "def456";
    EXPECT_FALSE(javaReadyFor(tmp.path(), m)) << "another runtime";
}

TEST_F(JavaRuntime, InstallsOnceThenAnswersQuietly) {
    Manifest m = publish("jre-8.tar.gz", runtimeTarGz());
    {
        CapturedOutput out;
        auto java = ensureJava(game, m);
        ASSERT_TRUE(java) << java.error().message();
        EXPECT_EQ(*java, javaPath);
        // The archive is far below a megabyte, so its size prints as 0. Comparing the whole text
        // also shows that nothing else was printed.
        EXPECT_EQ(out.text(), "  Java 8 (linux-x64, 0 МБ) — скачиваю\n  распаковываю Java\n");
    }
    EXPECT_EQ(modeOf(javaPath), 0755u) << "the archive stores bin/java without execute bits";
    EXPECT_TRUE(fileExists(game + "/runtime/linux-x64/lib/rt.jar")) << "first path element stripped";
    EXPECT_EQ(readTextFile(game + "/runtime/linux-x64/.sha256"), m.Java[kPlatformKey].SHA256);
    EXPECT_EQ(modeOf(game + "/runtime/linux-x64/.sha256"), 0644u);
    EXPECT_TRUE(fileExists(game + "/cache/jre-8.tar.gz"));

    CapturedOutput again;
    ASSERT_TRUE(ensureJava(game, m));
    // Silence together with the single hit below shows that the second run neither downloaded nor
    // unpacked.
    EXPECT_EQ(again.text(), "");
    EXPECT_EQ(server.hits("/d/java/jre-8.tar.gz"), 1);
}

// Covers two ways of being incomplete, a missing bin/java and a marker that does not match. Both
// are repaired from the cache, so the server sees one request in all.
TEST_F(JavaRuntime, ReinstallsFromTheCacheWhenIncomplete) {
    Manifest m = publish("jre-8.tar.gz", runtimeTarGz());
    ASSERT_TRUE(ensureJava(game, m));

    // bin/java gone while the marker still matches.
    ASSERT_EQ(::unlink(javaPath.c_str()), 0);
    ASSERT_TRUE(ensureJava(game, m));
    EXPECT_TRUE(fileExists(javaPath));

    // A marker in capitals does not match: unpacked again, but the cached archive still verifies.
    std::string upper = m.Java[kPlatformKey].SHA256;
    for (char& ch : upper)
        ch = char(std::toupper(static_cast<unsigned char>(ch)));
    writeTextFile(game + "/runtime/linux-x64/.sha256", upper);
    CapturedOutput out;
    ASSERT_TRUE(ensureJava(game, m));
    EXPECT_NE(out.text().find("  распаковываю Java\n"), std::string::npos);
    // The marker is written back in the manifest's spelling, so the next run finds the runtime
    // ready.
    EXPECT_EQ(readTextFile(game + "/runtime/linux-x64/.sha256"), m.Java[kPlatformKey].SHA256);
    EXPECT_EQ(server.hits("/d/java/jre-8.tar.gz"), 1);
}

// Unpacking over the old directory would leave old-only.jar among the new files, so the old
// runtime has to be cleared first.
TEST_F(JavaRuntime, NewDigestReplacesTheWholeRuntime) {
    Manifest old = publish("jre-8u51.tar.gz", runtimeTarGz("lib/old-only.jar"));
    ASSERT_TRUE(ensureJava(game, old));
    ASSERT_TRUE(fileExists(game + "/runtime/linux-x64/lib/old-only.jar"));

    Manifest next = publish("jre-8u60.tar.gz", runtimeTarGz("lib/new-only.jar"));
    ASSERT_TRUE(ensureJava(game, next));
    EXPECT_FALSE(fileExists(game + "/runtime/linux-x64/lib/old-only.jar"));
    EXPECT_TRUE(fileExists(game + "/runtime/linux-x64/lib/new-only.jar"));
    EXPECT_EQ(readTextFile(game + "/runtime/linux-x64/.sha256"), next.Java[kPlatformKey].SHA256);
}

TEST_F(JavaRuntime, ArchiveKindFollowsTheExactSuffix) {
    // "jre.ZIP" holds a gzipped tar, so it installs only if the capital suffix is not taken for a
    // zip.
    struct Case {
        std::string name;
        bool zip;
    } cases[] = {{"jre.zip", true}, {"jre.ZIP", false}, {"jre.tar.gz", false}, {"jre.tgz", false}};
    for (const auto& c : cases) {
        // Several names can share identical tar bytes and so one digest. In a common directory the
        // marker would then match and the later archives would never be unpacked.
        TempDir other;
        std::string archive = c.zip
            ? makeZip(scratch, {{"jre/", ""}, {"jre/bin/", ""}, {"jre/bin/java", "#!/bin/sh\n"}})
            : runtimeTarGz();
        Manifest m = publish(c.name, archive);
        auto java = ensureJava(other.path(), m);
        ASSERT_TRUE(java) << c.name << ": " << java.error().message();
        EXPECT_TRUE(fileExists(*java)) << c.name;
    }
}

// Goes through the failures in the order an install meets them: no entry, an unusable archive
// name, an archive without Java, and one that cannot be unpacked.
TEST_F(JavaRuntime, FailuresNameTheirCause) {
    Manifest none;
    none.BaseURL = server.url("/d");
    auto st = ensureJava(game, none);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "в манифесте нет Java для платформы linux-x64");

    // An archive name that is no file name would put the download on top of the game directory.
    Manifest dotdot = publish("..", runtimeTarGz());
    st = ensureJava(game, dotdot);
    ASSERT_FALSE(st);
    EXPECT_NE(st.error().message().find("\"java/..\""), std::string::npos) << st.error().message();
    // Covers both cases above: neither the missing entry nor the refused name led to a request.
    EXPECT_EQ(server.totalHits(), 0);

    Manifest noJava = publish("empty.tar.gz", makeTarGz(scratch, {{"jre/README", "no java here"}}));
    st = ensureJava(game, noJava);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "после распаковки не нашёл " + javaPath);
    // The marker is written only once bin/java has been found. An earlier one would record a
    // digest for a runtime that cannot start.
    EXPECT_FALSE(fileExists(game + "/runtime/linux-x64/.sha256"));

    // The listed digest belongs to these very bytes, so the download succeeds and the error comes
    // from unpacking.
    Manifest damaged = publish("damaged.tar.gz", "this is not gzip");
    st = ensureJava(home / "game2", damaged);
    ASSERT_FALSE(st);
    EXPECT_TRUE(fileExists(home / "game2/runtime/linux-x64")) << "left for the next run to unpack again";
    EXPECT_FALSE(fileExists(home / "game2/runtime/linux-x64/.sha256"));
}

// Offline mirrors carry the reason why there is no connection, and the message repeats it after
// its own text. The first run has no cached archive and fails; the last one has it and needs no
// network.
TEST_F(JavaRuntime, OfflineUnpacksAKeptArchiveOrSaysItCannotDownload) {
    Manifest m = publish("jre-8.tar.gz", runtimeTarGz());
    const Mirrors offline = Mirrors::offline(Error("манифест недоступен: нет связи"));
    {
        CapturedOutput out;
        auto java = ensureJava(game, m, offline);
        ASSERT_FALSE(java);
        EXPECT_EQ(java.error().message(),
                  "jre-8.tar.gz: файла нет или он повреждён, а скачать его негде: манифест недоступен: нет связи");
        EXPECT_EQ(out.text(), "") << "offline nothing is being downloaded";
    }
    ASSERT_TRUE(ensureJava(game, m));
    // Makes the runtime incomplete while the archive stays in the cache, which is all an offline
    // run needs.
    ASSERT_EQ(::unlink(javaPath.c_str()), 0);
    {
        CapturedOutput out;
        auto java = ensureJava(game, m, offline);
        ASSERT_TRUE(java) << java.error().message();
        EXPECT_EQ(out.text(), "  распаковываю Java\n");
        EXPECT_TRUE(fileExists(javaPath));
    }
    EXPECT_EQ(server.hits("/d/java/jre-8.tar.gz"), 1);
}

// Uses a one-megabyte tmpfs as the full disk. Without root or permission to mount, the test is
// skipped rather than failed.
TEST_F(JavaRuntime, FullDiskWhileUnpackingRemovesTheRuntime) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    std::string mnt = home / "mnt";
    ASSERT_TRUE(mkdirAll(mnt));
    if (!runTool({"mount", "-t", "tmpfs", "-o", "size=1m", "tmpfs", mnt}))
        GTEST_SKIP() << "mount -t tmpfs is not permitted here";
    // Zeros pack into a few KiB but need 4 MiB unpacked: the download fits, the unpacking does not.
    std::string archive =
        makeTarGz(scratch, {{"jre/bin/java", "#!/bin/sh\n"}, {"jre/lib/big", std::string(4 << 20, '\0')}});
    // Makes sure the archive itself fits on the small disk; otherwise the download would be what
    // fails.
    ASSERT_LT(archive.size(), 100000u);
    Manifest m = publish("jre.tar.gz", archive);
    m.Java[kPlatformKey].Size = 100 * 1048576;  // what the message asks for is four times the listed size
    auto st = ensureJava(mnt + "/game", m);
    // Both states are read before umount, which takes the files away, and the assertions wait
    // until after it, so a failing one cannot leave the mount behind.
    bool runtimeLeft = fileExists(mnt + "/game/runtime/linux-x64");
    bool cacheKept = fileExists(mnt + "/game/cache/jre.tar.gz");
    (void)runTool({"umount", mnt});
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(),
              "на диске кончилось место при распаковке Java — освободите около 400 МБ и запустите снова");
    // Removing the half-unpacked runtime gives the space back, while the kept archive spares the
    // next run a download.
    EXPECT_FALSE(runtimeLeft);
    EXPECT_TRUE(cacheKept);
}

// prepareJava fetches the manifest itself. This one has only a java section, so a manifest without
// client entries must be accepted.
TEST_F(JavaRuntime, PrepareJavaPrintsItsLineAndNeedsNoClient) {
    std::string archive = runtimeTarGz();
    server.put("/d/java/jre.tar.gz", archive);
    server.put(
        "/d/manifest.json",
        nlohmann::json{
            {"java",
             {{"linux-x64", {{"path", "java/jre.tar.gz"}, {"sha256", sha256Hex(archive)}, {"size", archive.size()}}}}}}
            .dump());
    Config config;
    config.GameDir = game;
    // The extra slashes must not get in the way of reaching /d/manifest.json.
    config.BaseURL = server.url("/d//");
    CapturedOutput out;
    auto java = prepareJava(config);
    ASSERT_TRUE(java) << java.error().message();
    EXPECT_EQ(*java, javaPath);
    EXPECT_TRUE(out.text().starts_with("Проверка Java\n  Java 8 (linux-x64, 0 МБ) — скачиваю\n")) << out.text();

    // Java is already installed in this game directory by now, yet a manifest that cannot be
    // fetched is still an error.
    config.BaseURL = server.url("/nowhere");
    auto missing = prepareJava(config);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().message().starts_with("манифест недоступен: ")) << missing.error().message();
}
