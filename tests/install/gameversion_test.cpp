/*
 * Checks how a version document becomes files on disk: its rules are evaluated, its JSON decoded,
 * its address found through the version list, and its libraries downloaded and unpacked. The rule
 * and decoding tests work on values in memory, while the others talk to a local FileServer whose
 * hit counters show what was really requested. Documents for the install tests are built from the
 * same bodies the server holds, so digests and sizes agree until a test spoils one of them. Both
 * fixtures cut the retry unit to one millisecond before anything is fetched.
 */
#include <gtest/gtest.h>

// Cases name only the fields they are about; the rest stay at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include <cstdlib>

#include "fileutil.hpp"
#include "gameversion.hpp"
#include "install_fixtures.hpp"
#include "timings.hpp"

namespace {

// Keeps the rules in the order given, because allowed() depends on it. An os written as {} leaves
// the name empty, which makes the rule apply on every system.
library withRules(std::vector<std::pair<std::string, library::osRule>> rules) {
    library lib;
    for (auto& [action, os] : rules)
        lib.Rules.push_back(library::rule{.Action = action, .OS = os});
    return lib;
}

} // namespace

// The expectations hold for a Linux host. With no rules the answer is true; otherwise it starts as
// false and each applying rule overwrites it. So allow followed by disallow linux ends false, and
// the same pair reversed ends true. A rule naming another system, or carrying a version, is
// skipped and leaves the answer as it was.
TEST(LibraryAllowed, LastApplyingRuleDecides) {
    using os = library::osRule;
    struct Case {
        const char* what;
        library lib;
        bool want;
    } cases[] = {
        {"no rules", library{}, true},
        {"allow everywhere, disallow osx", withRules({{"allow", {}}, {"disallow", os{.Name = "osx"}}}), true},
        {"allow only osx", withRules({{"allow", os{.Name = "osx"}}}), false},
        {"allow linux", withRules({{"allow", os{.Name = "linux"}}}), true},
        {"only rule has a version", withRules({{"allow", os{.Name = "osx", .Version = "^10\\.5\\.\\d$"}}}), false},
        {"linux with a version is skipped too", withRules({{"allow", os{.Name = "linux", .Version = "5"}}}), false},
        {"allow then disallow linux", withRules({{"allow", {}}, {"disallow", os{.Name = "linux"}}}), false},
        {"disallow linux then allow", withRules({{"disallow", os{.Name = "linux"}}, {"allow", {}}}), true},
        {"any other action disallows", withRules({{"allow", {}}, {"permit", {}}}), false},
        {"action is case-sensitive", withRules({{"Allow", {}}}), false},
        {"Linux with a capital does not apply", withRules({{"allow", os{.Name = "Linux"}}}), false},
        {"a skipped rule keeps the result", withRules({{"allow", {}}, {"disallow", os{.Name = "windows"}}}), true},
    };
    // EXPECT rather than ASSERT lets the remaining cases run after a failure, and the streamed
    // text tells which case it was.
    for (const auto& c : cases)
        EXPECT_EQ(c.lib.allowed(), c.want) << c.what;
}

// Strict here concerns types: a key may be absent, but a present value of the wrong JSON type
// fails the whole document.
TEST(VersionDocument, DecodesTheRealShapeStrictly) {
    versionInfo info;
    // Each library leaves out keys that the other has, and one classifier is null. All of that has
    // to decode without an error.
    auto st = versionInfo::fromJSON(nlohmann::json::parse(R"({
        "id": "1.5.1", "mainClass": "x", "assetIndex": {"id": "pre-1.6", "url": "http://h/i.json", "sha1": "ab", "size": 9},
        "libraries": [
          {"name": "a:b:1", "downloads": {"artifact": {"path": "a/b.jar", "sha1": "01", "size": 3, "url": "http://h/a/b.jar"}}},
          {"name": "n:p:1", "natives": {"linux": "natives-linux"}, "extract": {"exclude": ["META-INF/"]},
           "downloads": {"classifiers": {"natives-linux": {"path": "n/p.jar", "url": "u"}, "natives-osx": null}},
           "rules": [{"action": "allow"}, {"action": "disallow", "os": {"name": "osx", "arch": "x86"}}]}
        ]})"),
                                    info);
    // Stops here on failure, since the lines below index the libraries and dereference the
    // optional artifact.
    ASSERT_TRUE(st) << st.error().message();
    EXPECT_EQ(info.ID, "1.5.1");
    EXPECT_EQ(info.AssetIndex.URL, "http://h/i.json");
    ASSERT_EQ(info.Libraries.size(), 2u);
    EXPECT_EQ(info.Libraries[0].Downloads.Artifact->Path, "a/b.jar");
    // A library without an artifact key must leave the optional empty, not hold an artifact with
    // blank fields.
    EXPECT_FALSE(info.Libraries[1].Downloads.Artifact);
    // The lookup takes two steps: Natives maps "linux" to "natives-linux", and that name is then
    // the key into Classifiers.
    ASSERT_NE(info.Libraries[1].nativeArtifact(), nullptr);
    EXPECT_EQ(info.Libraries[1].nativeArtifact()->Path, "n/p.jar");
    // at() throws for an absent key, so this also proves that a null classifier keeps its key and
    // merely has no value.
    EXPECT_FALSE(info.Libraries[1].Downloads.Classifiers.at("natives-osx"));

    // Each fragment has a single value of the wrong type, at a different depth: a number as id, an
    // object where a list belongs, a size written as the string "3". A decoder that converts or
    // ignores such values would fail here.
    for (const char* bad : {R"({"id": 151})", R"({"libraries": {}})", R"({"libraries": [{"rules": {}}]})",
                            R"({"libraries": [{"downloads": {"artifact": {"size": "3"}}}]})",
                            R"({"libraries": [{"natives": {"linux": 1}}]})", R"({"assetIndex": "x"})"}) {
        // A new object for each fragment, so nothing decoded from one can influence the next.
        versionInfo v;
        EXPECT_FALSE(versionInfo::fromJSON(nlohmann::json::parse(bad), v)) << bad;
    }
}

// Points fetchVersion() at the local server through an environment variable. The server member is
// built before SetUp runs, so its address is already known there.
class VersionFetch : public ::testing::Test {
protected:
    void SetUp() override {
        timings().retryUnit = std::chrono::milliseconds(1);
        ::setenv("TARNWICK_VERSION_LIST_URL", server.url("/mc/game/version_manifest_v2.json").c_str(), 1);
    }
    // The variable belongs to the whole process. Left set, it would send later tests to a server
    // that no longer exists.
    void TearDown() override { ::unsetenv("TARNWICK_VERSION_LIST_URL"); }
    FileServer server;
};

// The fetch goes from the list to the entry's url and then to the document. The asset index
// address serves as a mark showing which of the two candidate documents was read.
TEST_F(VersionFetch, TakesTheFirstEntryOfThePinnedId) {
    // nlohmann turns a braced list of string-keyed pairs into an object, and a list of such
    // objects into an array. The entry for 1.5.2 comes first so that taking the head of the list
    // without comparing ids would fail.
    server.put("/mc/game/version_manifest_v2.json",
               nlohmann::json{{"versions",
                               {{{"id", "1.5.2"}, {"url", server.url("/v/152.json")}},
                                {{"id", "1.5.1"}, {"url", server.url("/v/first.json")}},
                                {{"id", "1.5.1"}, {"url", server.url("/v/second.json")}}}}}
                   .dump());
    server.put("/v/first.json", R"({"id": "1.5.1", "assetIndex": {"url": "first"}})");
    server.put("/v/second.json", R"({"id": "1.5.1", "assetIndex": {"url": "second"}})");
    auto info = fetchVersion();
    ASSERT_TRUE(info) << info.error().message();
    EXPECT_EQ(info->AssetIndex.URL, "first");
    // The second document does exist on the server, so zero hits means that it was never asked
    // for.
    EXPECT_EQ(server.hits("/v/second.json"), 0);
}

// Ids are compared whole: "1.5.10" only begins like the pinned id, and " 1.5.1" has a leading
// space. An empty url, an empty list and an absent list all end in the same not-found message.
TEST_F(VersionFetch, MissingVersionOrAddress) {
    for (const char* list : {R"({"versions": [{"id": "1.5.10", "url": "x"}, {"id": " 1.5.1", "url": "x"}]})",
                             R"({"versions": [{"id": "1.5.1", "url": ""}]})", R"({"versions": []})", R"({})"}) {
        server.put("/mc/game/version_manifest_v2.json", list);
        auto info = fetchVersion();
        ASSERT_FALSE(info) << list;
        EXPECT_EQ(info.error().message(), "версия 1.5.1 не найдена в манифесте Mojang");
    }
    // A list of the wrong type is a malformed document, not a missing version, so it must not
    // produce the not-found text. The exact wording is left open.
    server.put("/mc/game/version_manifest_v2.json", R"({"versions": "1.5.1"})");
    auto info = fetchVersion();
    ASSERT_FALSE(info);
    EXPECT_NE(info.error().message(), "версия 1.5.1 не найдена в манифесте Mojang");
}

// Installs into a game directory that does not exist at the start, so a test can tell whether
// anything was created at all.
class Libraries : public ::testing::Test {
protected:
    void SetUp() override { timings().retryUnit = std::chrono::milliseconds(1); }

    // Digest and size come from the body itself, so the document always matches what the server
    // sends; "jinput classes", for instance, gets Size 14. Path omits the /lib/ prefix, which
    // belongs only to the URL.
    artifact publish(const std::string& path, const std::string& body) {
        server.put("/lib/" + path, body);
        return artifact{
            .Path = path, .SHA1 = sha1Hex(body), .Size = int64_t(body.size()), .URL = server.url("/lib/" + path)};
    }

    // The Linux shape of the real document: plain jars, one listed twice, a native archive with an
    // osx sibling, and libraries for other systems only.
    versionInfo document() {
        versionInfo info;
        info.ID = "1.5.1";
        artifact jinput = publish("net/java/jinput/jinput.jar", "jinput classes");
        artifact lwjgl = publish("org/lwjgl/lwjgl.jar", "lwjgl classes");
        // Three of these four entries are files. The bare META-INF/ directory does not count as an
        // unpacked file.
        artifact natives = publish("org/lwjgl/platform-natives-linux.jar",
                                   makeZip(scratch,
                                           {{"META-INF/", ""},
                                            {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n"},
                                            {"liblwjgl.so", "elf64"},
                                            {"libopenal.so", "elf-al"}}));
        artifact osx = publish("org/lwjgl/lwjgl-osx.jar", "osx classes");

        library plain;
        plain.Downloads.Artifact = jinput;
        library rules;
        rules.Downloads.Artifact = lwjgl;
        // On Linux the second rule does not apply, so the first one stands and the jar is
        // installed.
        rules.Rules = {{.Action = "allow"}, {.Action = "disallow", .OS = {.Name = "osx"}}};
        library platform;
        platform.Natives = {{"linux", "natives-linux"}, {"osx", "natives-osx"}};
        platform.Downloads.Classifiers["natives-linux"] = natives;
        platform.Downloads.Classifiers["natives-osx"] = osx;
        library osxOnly;
        osxOnly.Downloads.Artifact = osx;
        // The only rule does not apply on Linux, so the library is dropped even though its jar is
        // available on the server.
        osxOnly.Rules = {{.Action = "allow", .OS = {.Name = "osx"}}};
        library noLinuxNatives;  // natives for linux named, but no such classifier published
        // Whatever replaces ${arch}, the name keeps its extra dash and cannot equal the published
        // key "natives-linux". Such a library adds no file and causes no error.
        noLinuxNatives.Natives = {{"linux", "natives-linux-${arch}"}};
        noLinuxNatives.Downloads.Classifiers["natives-linux"] = natives;
        // Tests reach into this list by position: 1 is the jar with rules, 2 the native archive, 5
        // the repeated plain jar. Changing the order breaks them.
        info.Libraries = {plain, rules, platform, osxOnly, noLinuxNatives, plain};
        return info;
    }

    TempDir scratch;
    TempDir home;
    FileServer server;
    // Initialised from home, so it has to be declared after it.
    std::string game = home / "game";
};

TEST_F(Libraries, FreshInstallCountsDownloadsAndUnpackedFiles) {
    versionInfo info = document();
    CapturedOutput out;
    librariesResult r = ensureLibraries(game, info);
    ASSERT_FALSE(r.error) << r.error->message();
    // jinput, lwjgl, the natives archive, then its three files (META-INF/MANIFEST.MF counts).
    EXPECT_EQ(r.Fixed, 3 + 3);
    // The classpath follows the document, not the set of downloads: jinput appears twice because
    // it is listed twice. The native archive is not on it.
    EXPECT_EQ(r.Classpath,
              (std::vector<std::string>{game + "/libraries/net/java/jinput/jinput.jar",
                                        game + "/libraries/org/lwjgl/lwjgl.jar",
                                        game + "/libraries/net/java/jinput/jinput.jar"}));
    EXPECT_EQ(readTextFile(game + "/natives/1.5.1/liblwjgl.so"), "elf64");
    EXPECT_TRUE(fileExists(game + "/natives/1.5.1/META-INF/MANIFEST.MF"));
    EXPECT_EQ(server.hits("/lib/net/java/jinput/jinput.jar"), 1) << "listed twice, fetched once";
    // Two libraries mention this jar, one excluded by its rule and the other only as its osx
    // classifier. Neither may cause a request.
    EXPECT_EQ(server.hits("/lib/org/lwjgl/lwjgl-osx.jar"), 0);
    std::string text = out.text();
    for (const char* line :
         {"  перекачал jinput.jar\n", "  перекачал lwjgl.jar\n", "  перекачал platform-natives-linux.jar\n"})
        EXPECT_NE(text.find(line), std::string::npos) << line;
    EXPECT_NE(text.find("проверяю библиотеки — 6 из 6 файлов"), std::string::npos) << text;
}

// Three runs over one directory: the first installs, the second must find nothing to do, and the
// third must repair exactly the two files damaged in between.
TEST_F(Libraries, IntactInstallFixesNothingAndRepairsOnlyWhatIsDamaged) {
    versionInfo info = document();
    ASSERT_FALSE(ensureLibraries(game, info).error);
    {
        // The inner scope ends this capture before the next one starts, so the two texts do not
        // mix.
        CapturedOutput out;
        librariesResult r = ensureLibraries(game, info);
        ASSERT_FALSE(r.error);
        EXPECT_EQ(r.Fixed, 0);
        EXPECT_EQ(r.Classpath.size(), 3u);
        EXPECT_EQ(out.text().find("перекачал"), std::string::npos);
        EXPECT_NE(out.text().find("проверяю библиотеки — 6 из 6 файлов"), std::string::npos);
    }
    writeTextFile(game + "/libraries/org/lwjgl/lwjgl.jar", "tampered");
    ASSERT_EQ(::unlink((game + "/natives/1.5.1/libopenal.so").c_str()), 0);
    CapturedOutput out;
    librariesResult r = ensureLibraries(game, info);
    ASSERT_FALSE(r.error);
    // One jar downloaded again plus one file unpacked again from the archive already on disk.
    EXPECT_EQ(r.Fixed, 2);
    EXPECT_EQ(readTextFile(game + "/libraries/org/lwjgl/lwjgl.jar"), "lwjgl classes");
    EXPECT_EQ(out.text().find("перекачал platform"), std::string::npos) << "the intact archive is not fetched again";
}

// Each case spoils a single value in an otherwise sound document. Since neither a request nor a
// directory may result, all values have to be checked before the first download; the repeated jar
// at position 5 proves that, as five sound libraries stand before it.
TEST_F(Libraries, ValuesLeadingOutsideAreRefusedBeforeAnythingIsWritten) {
    struct Case {
        const char* what;
        std::function<void(versionInfo&)> spoil;
        // The text the error must contain, so that whoever reads the message can find the value in
        // the document.
        const char* named;
    } cases[] = {
        {"artifact path", [](versionInfo& v) { v.Libraries[1].Downloads.Artifact->Path = "../../../escaped.jar"; },
         "../../../escaped.jar"},
        {"absolute artifact path", [](versionInfo& v) { v.Libraries[5].Downloads.Artifact->Path = "/tmp/escaped.jar"; },
         "/tmp/escaped.jar"},
        {"native archive path",
         [](versionInfo& v) { v.Libraries[2].Downloads.Classifiers["natives-linux"]->Path = "a/../../x.jar"; },
         "a/../../x.jar"},
        {"version id", [](versionInfo& v) { v.ID = "../../1.5.1"; }, "../../1.5.1"},
    };
    for (const auto& c : cases) {
        // A separate directory per case, otherwise something written by one case would be blamed
        // on the next.
        TempDir where;
        versionInfo info = document();
        c.spoil(info);
        // The server counts over the whole test, so only the difference across the call says
        // anything.
        int before = server.totalHits();
        librariesResult r = ensureLibraries(where / "game", info);
        ASSERT_TRUE(r.error) << c.what;
        EXPECT_NE(r.error->message().find(c.named), std::string::npos) << r.error->message();
        EXPECT_TRUE(r.Classpath.empty());
        EXPECT_EQ(r.Fixed, 0);
        EXPECT_FALSE(fileExists(where / "game")) << c.what << ": something was written";
        EXPECT_EQ(server.totalHits(), before) << c.what;
    }
}

// Libraries are handled in document order: jinput and lwjgl arrive, then the native archive fails,
// which gives a count of 2. The classpath stays empty on error although two jars are in place, so
// a caller cannot start from a partial list.
TEST_F(Libraries, AFailedDownloadStopsWithTheCountSoFar) {
    versionInfo info = document();
    server.remove("/lib/org/lwjgl/platform-natives-linux.jar");
    librariesResult r = ensureLibraries(game, info);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.Fixed, 2);
    EXPECT_TRUE(r.Classpath.empty());
    EXPECT_FALSE(fileExists(game + "/natives/1.5.1/liblwjgl.so"));
}
