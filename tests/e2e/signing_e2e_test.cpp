// A signed distribution through the real executables: the launcher built with the tests' key
// (tarnwick-launcher-testkey) against a generated world served by nginx, as an ordinary user. It
// installs from a sound signed manifest and refuses every other one before using any of it; a copy of
// it replaces itself only from a signed manifest.

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "install_fixtures.hpp"
#include "manifest.hpp"
#include "signature.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

const std::string notSigned = "ОШИБКА: " + std::string(kNotSignedByThisServer);

std::string sign(const std::string& bytes, const std::string& privatePEM) {
    auto signature = signBytes(privatePEM, bytes);
    EXPECT_TRUE(signature) << signature.error().message();
    return signature ? *signature : "";
}

// What a refused run may leave in its game directory: its settings, lock and logs, nothing of the manifest.
std::vector<std::string> installedEntries(const std::string& gameDir) {
    std::vector<std::string> out;
    for (const std::string& name : listDir(gameDir))
        if (name != "launcher.json" && name != "launcher.lock" && name != "logs" && !name.starts_with("launcher.json."))
            out.push_back(name);
    return out;
}

class SignedDistribution : public ::testing::Test {
protected:
    void SetUp() override {
        testKey_ = readTextFile(testKeyPath());
        auto stranger = makeDistributionKey();
        ASSERT_TRUE(stranger) << stranger.error().message();
        strangerKey_ = stranger->privatePEM;
        worldManifest_ = nlohmann::ordered_json::parse(readTextFile(world_.www("dist/manifest.json")));
        giveToPlayer(home_.path());
    }

    // The world's manifest as tarnwick-publish would sign it, with this serial and version label.
    std::string manifestBytes(int64_t serial, const std::string& version = "") const {
        auto m = worldManifest_;
        m["serial"] = serial;
        if (!version.empty())
            m["version"] = version;
        return m.dump(2);
    }
    void serve(const std::string& bytes, const std::optional<std::string>& signature) {
        writeTextFile(world_.www("dist/manifest.json"), bytes);
        const std::string sig = world_.www("dist/manifest.json.sig");
        if (signature)
            writeTextFile(sig, *signature);
        else
            fs::remove(sig);
    }

    ChildResult verify(const std::string& launcher, const std::string& gameDir) {
        ChildOptions o;
        o.argv = asPlayer({launcher, "-dir", gameDir, "-url", world_.baseURL(), "-verify"});
        o.env = world_.launcherEnv();
        o.env["HOME"] = home_.path();
        o.stdinPath = "/dev/null";
        o.timeout = 240s;
        return runChild(o);
    }

    LocalWorld world_{"small"};
    TempDir home_;
    nlohmann::ordered_json worldManifest_;
    std::string testKey_, strangerKey_;
};

TEST_F(SignedDistribution, TheKeyedLauncherTakesOnlyASoundSignedManifestThatIsNotOlder) {
    const int64_t serial = 1700000000;
    struct row {
        std::string name;
        std::string gameDir;  // rows that name the same directory run one after the other in it
        std::function<void()> arrange;
        std::string error;  // empty: the install completes
    };
    const std::vector<row> rows = {
        {"unsigned", "a", [&] { serve(manifestBytes(serial), std::nullopt); }, notSigned},
        {"signed with another key", "b",
         [&] { serve(manifestBytes(serial), sign(manifestBytes(serial), strangerKey_)); }, notSigned},
        {"bytes changed after signing", "c",
         [&] {
             std::string bytes = manifestBytes(serial);
             std::string changed = manifestBytes(serial, "подменённая сборка");
             serve(changed, sign(bytes, testKey_));
         },
         notSigned},
        {"the signature of another manifest", "d",
         [&] { serve(manifestBytes(serial), sign(manifestBytes(serial + 1), testKey_)); }, notSigned},
        {"sound", "e", [&] { serve(manifestBytes(serial), sign(manifestBytes(serial), testKey_)); }, ""},
        {"an older serial after the sound one", "e",
         [&] { serve(manifestBytes(serial - 1), sign(manifestBytes(serial - 1), testKey_)); },
         fmt::format("ОШИБКА: манифест раздачи старее уже принятого (номер {}, а принят {})", serial - 1, serial)},
        {"the sound one again", "e", [&] { serve(manifestBytes(serial), sign(manifestBytes(serial), testKey_)); }, ""},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        r.arrange();
        const std::string gameDir = home_ / r.gameDir;
        const bool fresh = !fileExists(gameDir);
        ChildResult run = verify(keyedLauncherPath(), gameDir);
        if (r.error.empty()) {
            ASSERT_EQ(run.exitStatus, 0) << run.out << run.err;
            EXPECT_NE(run.out.find(fresh ? "исправлено файлов: " : "все файлы на месте и целы"), std::string::npos)
                << run.out;
            EXPECT_EQ(readTextFile(gameDir + "/" + kSerialFile), fmt::format("{}\n", serial));
            continue;
        }
        EXPECT_EQ(run.exitStatus, 1) << run.out << run.err;
        EXPECT_NE(run.err.find(r.error), std::string::npos) << run.err;
        if (fresh) {
            // Refused before any of it was used: no Java, no mirror, no client, nothing remembered.
            EXPECT_EQ(installedEntries(gameDir), std::vector<std::string>{}) << run.out;
        } else {
            EXPECT_EQ(readTextFile(gameDir + "/" + kSerialFile), fmt::format("{}\n", serial));
        }
    }

    // The launcher without a key takes what is served, signature or not, as it always has.
    serve(manifestBytes(serial), std::nullopt);
    ChildResult plain = verify(launcherPath(), home_ / "plain");
    ASSERT_EQ(plain.exitStatus, 0) << plain.out << plain.err;
    EXPECT_FALSE(fileExists(home_ / "plain/" + kSerialFile));
}

TEST_F(SignedDistribution, SelfUpdateOnlyFromASignedManifest) {
    const std::string bin = home_ / "bin";
    const std::string exe = bin + "/tarnwick-launcher";
    fs::create_directories(bin);
    fs::copy_file(keyedLauncherPath(), exe);
    ::chmod(exe.c_str(), 0755);
    const std::string oldBytes = readTextFile(exe);
    // Bytes after the end of an executable's image do not change how it runs.
    const std::string newBytes = oldBytes + "\n# tarnwick launcher, fixed build\n";
    writeTextFile(world_.www("dist/launcher/tarnwick-launcher"), newBytes);
    worldManifest_["launcher"] = {
        {"path", "launcher/tarnwick-launcher"}, {"sha256", sha256Hex(newBytes)}, {"size", int64_t(newBytes.size())}};
    giveToPlayer(home_.path());

    // Unsigned: the whole run is refused, the executable stays as it was, nothing is left beside it.
    serve(manifestBytes(5), std::nullopt);
    ChildResult refused = verify(exe, home_ / "game");
    EXPECT_EQ(refused.exitStatus, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(notSigned), std::string::npos) << refused.err;
    EXPECT_EQ(refused.out.find("лаунчер обновлён"), std::string::npos) << refused.out;
    EXPECT_EQ(readTextFile(exe), oldBytes);
    EXPECT_EQ(listDir(bin), std::vector<std::string>{"tarnwick-launcher"});

    // Signed: replaced.
    serve(manifestBytes(5), sign(manifestBytes(5), testKey_));
    ChildResult updated = verify(exe, home_ / "game");
    ASSERT_EQ(updated.exitStatus, 0) << updated.out << updated.err;
    EXPECT_NE(updated.out.find("лаунчер обновлён до новой версии"), std::string::npos) << updated.out;
    EXPECT_EQ(readTextFile(exe), newBytes);
}

} // namespace
