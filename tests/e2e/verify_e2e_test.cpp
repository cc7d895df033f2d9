// -verify of the built launcher against a generated world served by nginx on 127.0.0.1.

#include <gtest/gtest.h>

#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <set>
#include <sstream>

#include "engine.hpp"
#include "http_fixture.hpp"
#include "install_fixtures.hpp"
#include "prepare.hpp"
#include "space.hpp"
#include "timings.hpp"

namespace fs = std::filesystem;

namespace {

// Divisor for the free-space message. Integer division drops the remainder, so 1.9 MiB is printed
// as 1, and the expected text has to be rounded the same way as the launcher's own.
constexpr int64_t MiB = 1048576;

// What two snapshots compare for one path. The contents are not read: a file rewritten with the
// same bytes keeps its size but gets a new modification time, and that alone makes the states
// differ.
struct fileState {
    int64_t mtimeNs;
    int64_t size;
    bool operator==(const fileState&) const = default;
};

// Every installed file with its modification time; the settings file is rewritten by every start
// and is not part of the installation.
std::map<std::string, fileState> snapshot(const std::string& dir) {
    std::map<std::string, fileState> files;
    // The iterator yields directories as well as files, so a temporary file created and removed
    // again during a run still shows, through the changed time of the subdirectory that held it.
    for (const auto& entry : fs::recursive_directory_iterator(dir)) {
        std::string rel = fs::relative(entry.path(), dir).string();
        if (rel == "launcher.json" || rel.starts_with("logs"))
            continue;
        // lstat describes the entry itself, so a symbolic link is recorded with its own time and
        // size, not its target's.
        struct stat st = {};
        ::lstat(entry.path().c_str(), &st);
        // Seconds are widened to 64 bits before the multiplication so that the nanosecond count
        // fits: 2 s and 5 ns become 2000000005.
        files[rel] = {int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec, int64_t(st.st_size)};
    }
    return files;
}

// Runs the built launcher as a child process and works out what to expect from the documents the
// world serves. The helpers read those documents again on every call, so a test that edits a
// served file gets its edit reflected in the next expectation.
class VerifyE2E : public ::testing::Test {
protected:
    ChildResult verify(const LocalWorld& world, const std::string& gameDir) {
        ChildOptions o;
        o.argv = {launcherPath(), "-dir", gameDir, "-url", world.baseURL(), "-verify"};
        o.env = world.launcherEnv();
        // Set after the world's environment is copied in, so this HOME wins over one that came
        // with it and the run stays out of the real user's home directory.
        o.env["HOME"] = home.path();
        // With no input to read, a run that asks a question gets end of file at once instead of
        // waiting for the timeout.
        o.stdinPath = "/dev/null";
        o.timeout = std::chrono::milliseconds(240000);
        return runChild(o);
    }

    static nlohmann::json readJSON(const std::string& path) { return nlohmann::json::parse(readTextFile(path)); }

    static nlohmann::json versionOf(const LocalWorld& world) {
        return readJSON(world.www("mojang/v1/packages/version/1.5.1.json"));
    }

    // The served asset index, found through the version document as the launcher finds it.
    static nlohmann::json assetIndexOf(const LocalWorld& world) {
        std::string url = versionOf(world)["assetIndex"]["url"];
        return readJSON(world.www(url.substr(url.find("/mojang/") + 1)));
    }

    // What a fresh install must fix, counted from the served documents themselves.
    static int64_t freshCount(const LocalWorld& world) {
        nlohmann::json version = versionOf(world);
        nlohmann::json index = assetIndexOf(world);
        // Several asset names may share one hash and then share one stored object, so objects are
        // counted by distinct hash and names separately.
        std::set<std::string> hashes;
        for (const auto& [name, object] : index["objects"].items())
            hashes.insert(object["hash"].get<std::string>());
        std::set<std::string> archives;  // distinct Linux archives (a library listed twice is one file)
        for (const auto& lib : version["libraries"]) {
            // The search relies on dump() writing no spaces and sorting keys, which puts "action"
            // straight before "os". An entry that allows everything and then disallows osx is
            // kept: its first rule ends right after "allow", and the opening quote in the pattern
            // stops "disallow" from matching.
            bool osxOnly = lib.contains("rules") &&
                lib["rules"].dump().find("\"allow\",\"os\":{\"name\":\"osx\"") != std::string::npos;
            if (osxOnly)
                continue;
            if (lib["downloads"].contains("artifact"))
                archives.insert(lib["downloads"]["artifact"]["path"].get<std::string>());
            // One entry can bring two archives, its ordinary artifact and a native one. The value
            // under natives.linux is not a path but the key to look up in classifiers.
            if (lib.contains("natives") && lib["natives"].contains("linux"))
                archives.insert(lib["downloads"]["classifiers"][lib["natives"]["linux"].get<std::string>()]["path"]
                                    .get<std::string>());
        }
        // Checks this count against the world's own figures, so a mistake in the rule handling
        // above shows up here and not as a puzzling launcher total. EXPECT is used because ASSERT
        // cannot return from a function that has a value to give back.
        EXPECT_EQ(int64_t(archives.size()), world.expect()["library_archives"].get<int64_t>());
        EXPECT_EQ(int64_t(hashes.size()), world.expect()["asset_objects"].get<int64_t>());
        // Each asset counts twice over: once per distinct object and once per name for its copy
        // under resources. With 468 objects and 749 names that makes 1217. The final 1 is the
        // client jar. Java is left out because the launcher does not report it among the fixed
        // files.
        return int64_t(archives.size()) + world.expect()["native_files"].get<int64_t>() + int64_t(hashes.size()) +
            int64_t(index["objects"].size()) + 1;
    }

    // Objects are spread over directories named by the first two characters of the hash, so
    // "ab12..." lies at assets/objects/ab/ab12....
    static std::string objectPathOf(const std::string& game, const std::string& hash) {
        return game + "/assets/objects/" + hash.substr(0, 2) + "/" + hash;
    }

    // A fresh directory for each test, since the fixture is built anew each time. It is both the
    // child's HOME and the parent of the game directories, so runs within one test share it.
    TempDir home;
};

} // namespace

TEST_F(VerifyE2E, EmptyDirectoryToCompleteThenNothingToDo) {
    LocalWorld world("small");
    const std::string game = home / "game";
    ChildResult first = verify(world, game);
    ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
    const int64_t fixed = freshCount(world);
    // The line breaks on both sides make the whole line match; without the last one, an expected
    // 12 would also be found in a reported 120.
    EXPECT_NE(first.out.find(fmt::format("\nисправлено файлов: {}\n", fixed)), std::string::npos) << first.out;

    // The stages in their order, the build label, and no stray downloads before the manifest.
    size_t at = 0;
    for (const char* stage : {"читаю манифест сборки\n", "  сборка tarnwick-small-151\n", "готовлю Java\n",
                              "проверяю библиотеки\n", "проверяю ассеты\n", "проверяю клиент сборки\n"}) {
        // Each search starts where the previous stage was found, so a stage printed too early is
        // missed and the test fails even though its text is in the output.
        size_t found = first.out.find(stage, at);
        ASSERT_NE(found, std::string::npos) << stage << " after offset " << at << " in\n" << first.out;
        at = found;
    }
    EXPECT_TRUE(fileExists(game + "/runtime/linux-x64/bin/java"));
    EXPECT_TRUE(fileExists(game + "/natives/1.5.1/liblwjgl.so"));
    EXPECT_TRUE(fileExists(game + "/client/placeholder-client.jar"));
    EXPECT_FALSE(fileExists(game + "/libraries/org/lwjgl/lwjgl/lwjgl/2.9.1-nightly-20130708-debug3")) << "osx only";

    // Taken between the two runs, so the comparison at the end covers only what the second run
    // did.
    auto before = snapshot(game);
    ChildResult second = verify(world, game);
    ASSERT_EQ(second.exitStatus, 0) << second.out << second.err;
    EXPECT_NE(second.out.find("\nвсе файлы на месте и целы\n"), std::string::npos) << second.out;
    EXPECT_EQ(second.out.find("перекачал"), std::string::npos);
    EXPECT_TRUE(snapshot(game) == before) << "a run over a complete install wrote something";
}

TEST_F(VerifyE2E, RepairsExactlyWhatWasDamaged) {
    LocalWorld world("small");
    const std::string game = home / "game";
    ASSERT_EQ(verify(world, game).exitStatus, 0);
    nlohmann::json expect = world.expect();

    // The cases run in order over one installation. Each repair must leave it complete, or the
    // leftover damage would be added to the next case's exact count.
    struct Case {
        const char* what;
        std::function<void()> damage;
        // Deleting the runtime still expects the "nothing to fix" line: Java is put back, which
        // check confirms on disk, but it does not enter the number of fixed files.
        const char* want;
        std::function<void()> check;
    } cases[] = {
        {"client jar damaged", [&] { flipByte(game + "/" + expect["client"].get<std::string>(), 100); },
         "исправлено файлов: 1", [] {}},
        {"runtime deleted", [&] { fs::remove_all(game + "/runtime"); }, "все файлы на месте и целы",
         [&] { EXPECT_TRUE(fileExists(game + "/runtime/linux-x64/bin/java")); }},
        {"one object flipped, one legacy copy missing",
         [&] {
             nlohmann::json index = assetIndexOf(world);
             // The first name loses the integrity of its object and the third name loses its copy
             // under resources. These are two separate files repaired separately, hence the
             // expected count of 2.
             auto it = index["objects"].begin();
             flipByte(objectPathOf(game, (*it)["hash"].get<std::string>()), 0);
             ++it;
             ++it;
             fs::remove(game + "/resources/" + it.key());
         },
         "исправлено файлов: 2", [] {}},
        {"natives file deleted", [&] { fs::remove(game + "/natives/1.5.1/libopenal64.so"); }, "исправлено файлов: 1",
         [&] { EXPECT_TRUE(fileExists(game + "/natives/1.5.1/libopenal64.so")); }},
    };
    for (const auto& c : cases) {
        c.damage();
        ChildResult r = verify(world, game);
        ASSERT_EQ(r.exitStatus, 0) << c.what << "\n" << r.out << r.err;
        EXPECT_NE(r.out.find(std::string("\n") + c.want + "\n"), std::string::npos) << c.what << "\n" << r.out;
        c.check();
    }
}

TEST_F(VerifyE2E, ClientProblemsStopBeforeAnyDownload) {
    LocalWorld world("small");
    const nlohmann::json original = readJSON(world.www("dist/manifest.json"));
    struct Case {
        const char* what;
        // For the first case nullptr becomes a JSON null, so the manifest still has its "client"
        // key but with nothing in it.
        nlohmann::json client;
        std::string message;
    } cases[] = {
        {"no client", nullptr, "ОШИБКА: в манифесте нет клиента — на раздаче не хватает client/*.jar"},
        {"client path naming the directory above",
         {{"path", "client/.."}, {"sha1", original["client"]["sha1"]}, {"size", 1}},
         "ОШИБКА: путь \"client/..\" в манифесте сборки не называет файл"},
    };
    for (const auto& c : cases) {
        // Every case starts from the untouched manifest, so one case's broken client cannot carry
        // over into the next.
        nlohmann::json manifest = original;
        manifest["client"] = c.client;
        writeTextFile(world.www("dist/manifest.json"), manifest.dump());
        // The pointer difference is the index of the case, giving game-0 and game-1. A new
        // directory each time is what lets the absence checks below speak for this run alone.
        const std::string game = home / fmt::format("game-{}", &c - cases);
        ChildResult r = verify(world, game);
        EXPECT_EQ(r.exitStatus, 1) << c.what;
        EXPECT_NE((r.out + r.err).find(c.message), std::string::npos) << c.what << "\n" << r.out << r.err;
        // The manifest stage must have been reached and the Java stage must not, which pins the
        // refusal to the point between them.
        EXPECT_NE(r.out.find("читаю манифест сборки\n"), std::string::npos) << c.what;
        EXPECT_EQ(r.out.find("готовлю Java"), std::string::npos) << c.what << "\n" << r.out;
        for (const char* dir : {"cache", "runtime", "libraries", "assets", "client"})
            EXPECT_FALSE(fileExists(game + "/" + dir)) << c.what << ": " << dir;
    }
}

TEST_F(VerifyE2E, SmallFileSystemIsRefusedBeforeAnyDownload) {
    if (::geteuid() != 0)
        GTEST_SKIP() << "mounting a tmpfs needs root";
    LocalWorld world("small");
    const std::string mnt = home / "mnt";
    fs::create_directories(mnt);
    // Root alone may not be enough, as in a container without the right to mount, so a failed
    // mount skips the test instead of failing it.
    if (!runTool({"mount", "-t", "tmpfs", "-o", "size=2m", "tmpfs", mnt}))
        GTEST_SKIP() << "mount -t tmpfs is not permitted here";
    ChildResult r = verify(world, mnt + "/game");
    // Everything that depends on the mount is gathered before it is taken down, as afterwards the
    // path names the plain directory underneath. The assertions wait until after the unmount so
    // that a failed one cannot return early and leave the tmpfs in place.
    auto free = freeSpace(mnt);
    bool downloaded = fileExists(mnt + "/game/cache") || fileExists(mnt + "/game/libraries");
    (void)runTool({"umount", mnt});

    ASSERT_TRUE(free);
    const nlohmann::json& expect = world.expect();
    // The refusal message prints the amount needed, so this sum has to follow the launcher's own.
    // A change to the estimate on one side only shows as a text mismatch, provided it moves the
    // result by a whole MiB.
    int64_t need = kSpaceReserve + 4 * expect["java_size"].get<int64_t>() + expect["client_size"].get<int64_t>() +
        kAssetStoreEstimate;
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE((r.out + r.err)
                  .find(fmt::format("ОШИБКА: на диске мало места: свободно {} МБ, а нужно около {} МБ — "
                                    "освободите место и запустите снова",
                                    *free / MiB, need / MiB)),
              std::string::npos)
        << r.out << r.err;
    EXPECT_EQ(r.out.find("готовлю Java"), std::string::npos);
    EXPECT_FALSE(downloaded);
}

// A complete install asks the distribution for its manifest and, without a pin, the publisher for its
// version list; with the version document pinned, for the manifest only: the documents kept from the
// first run still have their digests. A kept document that lost them is fetched again.
TEST_F(VerifyE2E, StartOnACompleteInstallAsksOnlyWhatItCannotKnow) {
    LocalWorld world("small");
    const std::string game = home / "game";
    ASSERT_EQ(verify(world, game).exitStatus, 0);

    // Runs a step and returns only the requests it caused. The world's request list grows from run
    // to run, so with 40 entries before and 42 after, the last two are returned. The order is
    // kept, and the expectations compare it too.
    auto asked = [&](const std::function<void()>& step) {
        const std::vector<std::string> before = world.requests();
        step();
        const std::vector<std::string> after = world.requests();
        return std::vector<std::string>(after.begin() + std::ptrdiff_t(before.size()), after.end());
    };
    auto intact = [&] {
        ChildResult r = verify(world, game);
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
        EXPECT_NE(r.out.find("все файлы на месте и целы"), std::string::npos) << r.out << r.err;
    };

    EXPECT_EQ(asked(intact),
              (std::vector<std::string>{"/dist/manifest.json", "/mojang/mc/game/version_manifest_v2.json"}));

    // The pin stays in force for the rest of the test, which is why the version list is missing
    // from the requests expected in the loop below as well.
    world.pinVersion();
    EXPECT_EQ(asked(intact), std::vector<std::string>{"/dist/manifest.json"});

    const std::string version = versionOf(world)["assetIndex"]["url"];
    // Despite its name, the string above holds the asset index URL. The leading slash is kept
    // here, unlike in assetIndexOf, because the request list records paths in the form
    // "/mojang/...".
    const std::string indexPath = version.substr(version.find("/mojang/"));
    struct kept {
        const char* file;
        std::string servedAt;
    } documents[] = {{"documents/1.5.1.json", "/mojang/v1/packages/version/1.5.1.json"},
                     {"documents/asset-index.json", indexPath}};
    for (const kept& k : documents) {
        SCOPED_TRACE(k.file);
        const std::string path = game + "/" + k.file;
        const std::string original = readTextFile(path);
        // Still JSON, still the same document to a decoder, but not the bytes the digest vouches for.
        writeTextFile(path, original + " ");
        // Only the damaged document is fetched again, after the manifest; the other kept one still
        // matches its digest and causes no request. The check that follows shows the good bytes
        // were written back, so the next round starts from an intact install.
        EXPECT_EQ(asked(intact), (std::vector<std::string>{"/dist/manifest.json", k.servedAt}));
        EXPECT_EQ(readTextFile(path), original);
    }
}

TEST_F(VerifyE2E, PublisherPathLeadingOutsideIsRefused) {
    LocalWorld world("small");
    const std::string versionDoc = world.www("mojang/v1/packages/version/1.5.1.json");
    nlohmann::json version = readJSON(versionDoc);
    version["libraries"][1]["downloads"]["artifact"]["path"] = "../../escaped/jutils.jar";
    writeTextFile(versionDoc, version.dump());
    // The edit changes the document's bytes, so the list is brought into line with it; the run
    // should stop at the library path and not at a digest that no longer fits.
    world.restampVersionList();

    // The extra level keeps both possible escapes inside the temporary directory. From
    // deep/game/libraries the two steps up lead to deep/escaped, and from deep/game they lead to
    // escaped beside deep; both places are checked.
    const std::string game = home / "deep/game";
    ChildResult r = verify(world, game);
    EXPECT_EQ(r.exitStatus, 1);
    EXPECT_NE((r.out + r.err).find("../../escaped/jutils.jar"), std::string::npos) << r.out << r.err;
    EXPECT_FALSE(fileExists(home / "deep/escaped"));
    EXPECT_FALSE(fileExists(home / "escaped"));
    EXPECT_FALSE(fileExists(game + "/libraries")) << "refused before the first library was written";
    EXPECT_FALSE(fileExists(game + "/natives"));
}

// Something other than a file where an installed file belongs (a FIFO left there, a socket, an empty
// directory) neither holds the run waiting nor stops it: it is replaced with the right file.
TEST_F(VerifyE2E, AnythingButAFileAtAnInstallPathIsReplaced) {
    LocalWorld world("small");
    const std::string game = home / "game";
    ASSERT_EQ(verify(world, game).exitStatus, 0);

    const nlohmann::json index = assetIndexOf(world);
    const nlohmann::json version = versionOf(world);
    const nlohmann::json manifest = readJSON(world.www("dist/manifest.json"));
    auto object = index["objects"].begin();
    // The third name, so that the object and the legacy copy to be replaced belong to different
    // names.
    auto legacy = std::next(object, 2);
    nlohmann::json library;
    // Takes the first library that has a jar and no rules: without rules it applies on every
    // platform, so its file is sure to be part of the install.
    for (const auto& lib : version["libraries"])
        if (!lib.contains("rules") && lib["downloads"].contains("artifact")) {
            library = lib["downloads"]["artifact"];
            break;
        }
    ASSERT_FALSE(library.is_null());
    // The digest comes from the served documents, not from the installed file, so the final check
    // proves the right contents and not merely that something was written back.
    struct Target {
        const char* what;
        std::string path;
        std::string sha1;
    };
    const std::vector<Target> targets = {
        {"asset object", objectPathOf(game, (*object)["hash"]), (*object)["hash"]},
        {"legacy asset copy", game + "/resources/" + legacy.key(), (*legacy)["hash"]},
        {"library", game + "/libraries/" + library["path"].get<std::string>(), library["sha1"]},
        {"client jar", game + "/" + world.expect()["client"].get<std::string>(), manifest["client"]["sha1"]},
    };

    using Plant = std::function<void(const std::string&)>;
    // Each of these puts one kind of entry at a path. mkfifo and mkdir fail if the path is
    // occupied, so the caller has to unlink the file there first.
    const std::pair<const char*, Plant> kinds[] = {
        {"FIFO", [](const std::string& path) { ASSERT_EQ(::mkfifo(path.c_str(), 0644), 0) << path; }},
        {"socket",
         [&](const std::string& path) {
             // Bound under a short name (socket paths are short) and moved into place.
             const std::string shortName = home / "s";
             // A socket address holds about a hundred characters, while an object path ends in a
             // hash below several directories and may be longer. Binding creates the entry under
             // the short name; it outlives the closed descriptor and can be renamed like a file,
             // as both names are under the same home.
             int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
             ASSERT_GE(fd, 0);
             sockaddr_un addr = {};
             addr.sun_family = AF_UNIX;
             std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", shortName.c_str());
             ASSERT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0) << shortName;
             ::close(fd);
             ASSERT_EQ(::rename(shortName.c_str(), path.c_str()), 0) << path;
         }},
        {"empty directory", [](const std::string& path) { ASSERT_EQ(::mkdir(path.c_str(), 0755), 0) << path; }},
    };
    for (const auto& [kind, plant] : kinds) {
        SCOPED_TRACE(kind);
        for (const Target& t : targets) {
            // unlink works on every round because the previous run turned each planted entry back
            // into a regular file; a directory still standing here would make it fail.
            ASSERT_EQ(::unlink(t.path.c_str()), 0) << t.path;
            plant(t.path);
        }
        ChildResult r = verify(world, game);
        // Checked before the exit status so that a hang is named as such. Opening a FIFO for
        // reading blocks until a writer comes, and none does here.
        ASSERT_FALSE(r.timedOut) << "the run hung:\n" << r.out;
        ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;
        for (const Target& t : targets) {
            struct stat st = {};
            // lstat again, so a symbolic link to a good file would not pass for a regular one.
            ASSERT_EQ(::lstat(t.path.c_str(), &st), 0) << t.what;
            EXPECT_TRUE(S_ISREG(st.st_mode)) << t.what << ": " << t.path;
            EXPECT_EQ(sha1Hex(readTextFile(t.path)), t.sha1) << t.what;
        }
    }
}

// One run at the real footprint: 749 asset names over 468 objects, 13 library entries, served over
// plain http, over HTTPS offering HTTP/2, and over HTTPS with HTTP/1.1 only. Over HTTP/2 the whole
// install is one connection, with requests sent ahead of the workers and of their stages; over
// HTTP/1.1 it stays within the bound of connections per host. Either way nothing is asked for twice.
TEST_F(VerifyE2E, RealShapeWorldInstallsAndVerifies) {
    struct Case {
        const char* name;
        bool tls;
        bool http2;
    };
    for (const Case& c : {Case{"plain http", false, false}, Case{"HTTPS, HTTP/2", true, true},
                          Case{"HTTPS, HTTP/1.1 only", true, false}}) {
        SCOPED_TRACE(c.name);
        TempDir certDir;
        std::optional<testhttp::TestCertificate> cert;
        // Left empty for plain http. With TLS it takes the certificate and the choice of offering
        // HTTP/2, the only difference between the last two cases.
        std::optional<WorldTLS> tls;
        if (c.tls) {
            cert = testhttp::makeSelfSignedCertificate(certDir.path());
            tls = WorldTLS{cert->certPath, cert->keyPem, c.http2};
        }
        LocalWorld world("full", "", "", {}, false, tls);
        // The two flags add up as integers to 0, 2 and 1 for the three cases, so each installs
        // into a directory of its own and starts empty.
        const std::string game = home / fmt::format("game-{}", c.tls + c.http2);
        // Like verify(), with the test certificate's trust settings added; without them the
        // launcher would have no reason to accept a self-signed server.
        auto run = [&] {
            ChildOptions o;
            o.argv = {launcherPath(), "-dir", game, "-url", world.baseURL(), "-verify"};
            o.env = world.launcherEnv();
            o.env["HOME"] = home.path();
            if (cert)
                for (const auto& [name, value] : testhttp::trustOnly(*cert))
                    o.env[name] = value;
            o.stdinPath = "/dev/null";
            o.timeout = std::chrono::milliseconds(240000);
            return runChild(o);
        };
        ChildResult first = run();
        ASSERT_EQ(first.exitStatus, 0) << first.out << first.err;
        EXPECT_EQ(world.expect()["asset_names"], 749);
        EXPECT_EQ(world.expect()["asset_objects"], 468);
        EXPECT_NE(first.out.find(fmt::format("\nисправлено файлов: {}\n", freshCount(world))), std::string::npos)
            << first.out;
        EXPECT_NE(first.out.find("  ассеты: положено заново 1217 файлов\n"), std::string::npos);

        // What the first run asked: each path once; over HTTPS, on which connections and how.
        std::map<std::string, int> asked;
        std::set<std::string> connections, protocols;
        // Reduces a line of the request list to its path. A plain http line is the path already; a
        // TLS line carries connection, protocol and path, and the first two are noted in the sets
        // on the way. The sets must therefore be checked before lines of the second run pass
        // through here.
        auto pathOf = [&](const std::string& line) {
            if (!c.tls)
                return line;
            std::istringstream fields(line);
            std::string connection, protocol, path;
            fields >> connection >> protocol >> path;
            connections.insert(connection);
            protocols.insert(protocol);
            return path;
        };
        const std::vector<std::string> firstRun = world.requests();
        for (const std::string& line : firstRun)
            ++asked[pathOf(line)];
        for (const auto& [path, times] : asked)
            EXPECT_EQ(times, 1) << path;
        // Guards against an empty or shortened list, for which "each path once" would hold
        // trivially: the objects alone give 468 paths, and documents and archives come on top.
        EXPECT_GT(asked.size(), size_t(468));
        if (c.tls && c.http2) {
            EXPECT_EQ(protocols, std::set<std::string>{"HTTP/2.0"});
            EXPECT_EQ(connections.size(), 1u);
        } else if (c.tls) {
            EXPECT_EQ(protocols, std::set<std::string>{"HTTP/1.1"});
            // HTTP/1.1 may open several connections, so only the upper bound is fixed, and it is
            // read from the engine so that the two cannot drift apart.
            EXPECT_LE(connections.size(), size_t(engine::maxConnectionsPerHost));
        }

        auto before = snapshot(game);
        ChildResult second = run();
        ASSERT_EQ(second.exitStatus, 0) << second.out << second.err;
        EXPECT_NE(second.out.find("\nвсе файлы на месте и целы\n"), std::string::npos) << second.out;
        EXPECT_TRUE(snapshot(game) == before);
        // Over a complete install nothing is sent ahead: the documents it cannot know, and no more.
        const std::vector<std::string> all = world.requests();
        std::vector<std::string> secondRun;
        for (size_t i = firstRun.size(); i < all.size(); ++i)
            secondRun.push_back(pathOf(all[i]));
        EXPECT_EQ(secondRun,
                  (std::vector<std::string>{"/dist/manifest.json", "/mojang/mc/game/version_manifest_v2.json"}));
    }
}

// The record handed to the launch, from the pipeline in this process.
TEST_F(VerifyE2E, PreparedGameNamesWhatTheLaunchNeeds) {
    LocalWorld world("small");
    // The pipeline runs inside the test process here, so the retry delay is set directly, and
    // TARNWICK_TIMINGS is passed over in the loop below.
    timings().retryUnit = std::chrono::milliseconds(10);
    for (const auto& [name, value] : world.launcherEnv())
        if (value && name.starts_with("TARNWICK_") && name != "TARNWICK_TIMINGS")
            ::setenv(name.c_str(), value->c_str(), 1);
    Config config;
    config.GameDir = home / "game";
    config.BaseURL = world.baseURL() + "/";

    auto game = prepareGame(config);
    ASSERT_TRUE(game) << game.error().message();
    EXPECT_EQ(game->Version, "1.5.1");
    EXPECT_EQ(game->Java, config.GameDir + "/runtime/linux-x64/bin/java");
    EXPECT_EQ(game->Server, "127.0.0.1:25565");
    EXPECT_EQ(game->Fixed, freshCount(world));
    // The client first, then every allowed jar in document order (the one listed twice twice).
    std::vector<std::string> want = {config.GameDir + "/client/placeholder-client.jar"};
    const nlohmann::json version = versionOf(world);
    for (const auto& lib : version["libraries"]) {
        // A first rule that names a system marks an entry for osx only. A general allow followed
        // by a disallow for osx has no "os" in its first rule and so is kept.
        bool osx = lib.contains("rules") && lib["rules"][0].contains("os");
        if (!osx && lib["downloads"].contains("artifact"))
            want.push_back(config.GameDir + "/libraries/" + lib["downloads"]["artifact"]["path"].get<std::string>());
    }
    EXPECT_EQ(want.size(), 9u);
    EXPECT_EQ(game->Classpath, want);

    // A build without a server address still prepares; the launch simply gets none.
    nlohmann::json manifest = readJSON(world.www("dist/manifest.json"));
    manifest.erase("server");
    writeTextFile(world.www("dist/manifest.json"), manifest.dump());
    // Prepares the same directory again, so besides the empty server address it shows that the
    // earlier install is found complete and nothing is fixed.
    auto again = prepareGame(config);
    ::unsetenv("TARNWICK_VERSION_LIST_URL");
    ::unsetenv("TARNWICK_ASSET_STORE_URL");
    // Asserted only after the variables are unset, since a failure returns at once and would leave
    // them set for later tests in this process.
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(again->Server, "");
    EXPECT_EQ(again->Fixed, 0);
}
