// Publisher documents whose values would name a directory itself (or cut a name short with a NUL):
// refused by name before they are written, and the game directory stays usable for a sound document.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include "assets.hpp"
#include "gameversion.hpp"
#include "install_fixtures.hpp"
#include "text.hpp"
#include "timings.hpp"

using namespace std::string_literals;

namespace {

// stat follows symbolic links, so a link to a directory counts as one. A missing path gives false.
bool isDir(const std::string& path) {
    struct stat st = {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// A regular file (or anything but a directory) where one of the install's directories belongs.
bool blocked(const std::string& path) {
    // lstat looks at the entry itself, so even a link leading to a directory counts as blocking.
    // An absent path does not, because nothing stands in the way.
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// Tests take the sound document, spoil one value, expect a refusal, and then install the sound
// document into the same game directory to show that the refusal left nothing in its way.
class HostileDocs : public ::testing::Test {
protected:
    void SetUp() override {
        timings().retryUnit = std::chrono::milliseconds(1);
        ::setenv("TARNWICK_ASSET_STORE_URL", server.url("/objects").c_str(), 1);
        // Packed once per test, so each soundVersion() call publishes the same bytes under the
        // same digest.
        nativesZip = makeZip(scratch, {{"liblwjgl.so", "elf64"}});
    }
    void TearDown() override { ::unsetenv("TARNWICK_ASSET_STORE_URL"); }

    // A sound document: one jar and one native archive, and an index of two assets.
    versionInfo soundVersion() {
        versionInfo info;
        info.ID = "1.5.1";
        info.AssetIndex.URL = server.url("/indexes/pre-1.6.json");
        library jar;
        jar.Downloads.Artifact = publish("org/lwjgl/lwjgl.jar", "lwjgl classes");
        library natives;
        natives.Natives = {{"linux", "natives-linux"}};
        natives.Downloads.Classifiers["natives-linux"] = publish("org/lwjgl/natives-linux.jar", nativesZip);
        // Tests spoil these by position: 0 is the jar, 1 the native archive.
        info.Libraries = {jar, natives};
        return info;
    }

    // A test that later overwrites Path leaves URL, digest and size intact. The file could still
    // be downloaded, so the error must come from the path.
    artifact publish(const std::string& path, const std::string& body) {
        server.put("/lib/" + path, body);
        return artifact{
            .Path = path, .SHA1 = sha1Hex(body), .Size = int64_t(body.size()), .URL = server.url("/lib/" + path)};
    }

    // Objects are stored by content: a hash beginning with "ab" is served from /objects/ab/
    // followed by the full hash. A second call replaces the index at the same address.
    void publishIndex(const std::map<std::string, std::string>& nameToContent) {
        // Created as an object explicitly, because a default json value is null and an empty map
        // would then be served as null.
        nlohmann::json objects = nlohmann::json::object();
        for (const auto& [name, content] : nameToContent) {
            std::string hash = sha1Hex(content);
            server.put("/objects/" + hash.substr(0, 2) + "/" + hash, content);
            objects[name] = {{"hash", hash}, {"size", content.size()}};
        }
        server.put("/indexes/pre-1.6.json", nlohmann::json{{"objects", objects}}.dump());
    }

    const std::map<std::string, std::string> soundAssets = {{"sound/step/grass1.ogg", "grass"},
                                                            {"lang/ru.lang", "язык"}};

    // The sound documents install completely into game, whatever a refused document did before.
    void expectHealthyInstall(const std::string& game, const std::string& what) {
        // Replaces the spoiled index that the calling test may have left at this address.
        publishIndex(soundAssets);
        versionInfo info = soundVersion();
        librariesResult libs = ensureLibraries(game, info);
        // An ASSERT in a helper leaves only the helper; the calling test goes on with its next
        // line.
        ASSERT_FALSE(libs.error) << what << ": " << libs.error->message();
        assetsResult assets = ensureAssets(game, info);
        ASSERT_FALSE(assets.error) << what << ": " << assets.error->message();
        EXPECT_EQ(readTextFile(game + "/libraries/org/lwjgl/lwjgl.jar"), "lwjgl classes") << what;
        EXPECT_EQ(readTextFile(game + "/natives/1.5.1/liblwjgl.so"), "elf64") << what;
        EXPECT_EQ(readTextFile(game + "/resources/lang/ru.lang"), "язык") << what;
    }

    TempDir scratch;
    FileServer server;
    std::string nativesZip;
};

// Values that do not name a file below their directory: the directory itself, a last element that
// is empty or ".", a NUL inside.
const std::vector<std::string> hostileValues = {
    "", ".", "./", "./.", "a/", "a/.", "a//", "org/lwjgl/.", "..\0x"s, "org/lwjgl/lwjgl.jar\0"s,
};

} // namespace

// Each of the ten values is tried both as a jar path and as a native archive path, every time in a
// new home directory.
TEST_F(HostileDocs, LibraryPathsThatNameNoFileAreRefusedByName) {
    // The s suffix on the values with a NUL keeps the bytes after it: "..\0x"s has four
    // characters, while a plain literal would be cut to "..".
    for (const std::string& bad : hostileValues) {
        for (bool native : {false, true}) {
            // goQuote makes an empty string or a NUL visible in test output, and it is also the
            // spelling the error has to use.
            std::string what = (native ? "native path "s : "artifact path "s) + goQuote(bad);
            TempDir home;
            const std::string game = home / "game";
            versionInfo info = soundVersion();
            if (native)
                info.Libraries[1].Downloads.Classifiers["natives-linux"]->Path = bad;
            else
                info.Libraries[0].Downloads.Artifact->Path = bad;
            int before = server.totalHits();
            librariesResult r = ensureLibraries(game, info);
            ASSERT_TRUE(r.error) << what;
            EXPECT_NE(r.error->message().find(goQuote(bad)), std::string::npos) << what << ": " << r.error->message();
            EXPECT_EQ(server.totalHits(), before) << what << ": refused before any download";
            // A path such as "" or "." stands for the libraries directory itself. A file written
            // there would stop every later install.
            EXPECT_FALSE(blocked(game + "/libraries")) << what;
            expectHealthyInstall(game, what);
        }
    }
}

// The id becomes a directory name below natives, so "" and "." would mean natives itself, and a
// NUL would make system calls see just 1.5.1. Nothing at all may be created, not even the game
// directory.
TEST_F(HostileDocs, VersionIdThatNamesTheNativesDirectoryIsRefused) {
    for (const std::string& bad : {""s, "."s, "1.5.1/"s, "1.5.1\0x"s}) {
        TempDir home;
        versionInfo info = soundVersion();
        info.ID = bad;
        librariesResult r = ensureLibraries(home / "game", info);
        ASSERT_TRUE(r.error) << goQuote(bad);
        EXPECT_NE(r.error->message().find(goQuote(bad)), std::string::npos) << r.error->message();
        EXPECT_FALSE(fileExists(home / "game")) << goQuote(bad);
    }
}

TEST_F(HostileDocs, AssetNamesThatNameNoFileAreRefusedByName) {
    for (const std::string& bad : hostileValues) {
        std::string what = "asset name " + goQuote(bad);
        TempDir home;
        const std::string game = home / "game";
        std::map<std::string, std::string> assets = soundAssets;
        // Added beside the sound names, so having valid entries in the same index must not let
        // this one through.
        assets[bad] = "hostile";
        publishIndex(assets);
        assetsResult r = ensureAssets(game, soundVersion());
        ASSERT_TRUE(r.error) << what;
        EXPECT_NE(r.error->message().find(goQuote(bad)), std::string::npos) << what << ": " << r.error->message();
        EXPECT_FALSE(blocked(game + "/resources")) << what;
        // Values such as "a/" and "a/." could leave a file called a where a directory is expected.
        EXPECT_FALSE(blocked(game + "/resources/a")) << what;
        expectHealthyInstall(game, what);
        EXPECT_TRUE(isDir(game + "/resources")) << what;
    }
}
