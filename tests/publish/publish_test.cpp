// tarnwick-publish, the built executable, against a generated world served by nginx on 127.0.0.1:
// the distribution it writes installs with the launcher, each refusal, each fault check finds, and the
// mirror tree it lays out.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <regex>

#include "download.hpp"
#include "fault_publisher.hpp"
#include "install_fixtures.hpp"
#include "publish_manifest.hpp"
#include "signature.hpp"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Runs the tool with args after its own path, in the same environment the world gives the
// launcher. Standard input is /dev/null, so a read ends at once instead of waiting for a terminal.
// The result comes back whatever the exit status is, since many tests expect a refusal; each
// caller checks the status itself.
ChildResult runPublish(const LocalWorld& world, std::vector<std::string> args) {
    ChildOptions o;
    o.argv = {publishPath()};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.env = world.launcherEnv();
    o.stdinPath = "/dev/null";
    o.timeout = 120s;
    return runChild(o);
}

// The world's base URL with its distribution folder replaced by another folder below the web root.
std::string servedAt(const LocalWorld& world, const std::string& folder) {
    std::string base = world.baseURL();
    return base.substr(0, base.rfind('/') + 1) + folder;
}

// The "java" and "client" entries of expect() are paths relative to the distribution folder. The
// tests join the same relative paths to the tool's output folder, because the tool lays files out
// under them.
std::string worldJava(const LocalWorld& world) {
    return world.www("dist/" + world.expect()["java"].get<std::string>());
}
std::string worldClient(const LocalWorld& world) {
    return world.www("dist/" + world.expect()["client"].get<std::string>());
}
// Taken from the world's own manifest, so that a manifest published with it can equal the world's
// document in this field too.
std::string worldVersion(const LocalWorld& world) {
    return nlohmann::json::parse(readTextFile(world.www("dist/manifest.json")))["version"];
}

// The arguments of a publish that is expected to succeed. Callers append further options such as
// -mirror or -key at the end, so the list has to stay a complete set of option and value pairs.
std::vector<std::string> manifestArgs(const LocalWorld& world, const std::string& out) {
    return {"manifest", "-java",           worldJava(world), "-client",           worldClient(world),
            "-server",  "127.0.0.1:25565", "-version",       worldVersion(world), "-out",
            out};
}

// The table rows of check's report (the header and the summary line left out).
std::vector<std::string> problemRows(const std::string& out) {
    std::vector<std::string> rows;
    std::istringstream in(out);
    // A row is told from other output by the " | " between its columns. The header has the
    // separator too, so it is dropped by its first column. In the rows the tests expect, the
    // columns are the file, its address, what was expected and what was found.
    for (std::string line; std::getline(in, line);)
        if (line.find(" | ") != std::string::npos && !line.starts_with("файл | "))
            rows.push_back(line);
    return rows;
}

// The process's file-creation mask for one test: the publishing tool inherits it.
class ScopedUmask {
public:
    // umask sets the new mask and returns the old one, so one call does both. The mask belongs to
    // the whole process: declare the object before anything that creates files, so that the world
    // and the child processes work under it and it is restored last.
    explicit ScopedUmask(mode_t mask) : saved_(::umask(mask)) {}
    ~ScopedUmask() { ::umask(saved_); }
    // A copy would restore the saved mask a second time, possibly over a mask set in between.
    ScopedUmask(const ScopedUmask&) = delete;
    ScopedUmask& operator=(const ScopedUmask&) = delete;

private:
    mode_t saved_;
};

// Every entry below dir (dir itself included) whose mode is not what a web server's tree needs under
// the umask 022: files 0644, folders 0755. Each as "<relative path> <octal mode>".
std::vector<std::string> unservableBelow(const std::string& dir) {
    std::vector<std::string> wrong;
    auto look = [&](const fs::path& p) {
        const mode_t mode = modeOf(p.string());
        // symlink_status does not follow links, so a link to a folder is held to the mode of a
        // file, not to 0755.
        const mode_t want = fs::is_directory(fs::symlink_status(p)) ? 0755 : 0644;
        if (mode != want)
            wrong.push_back(fmt::format("{} {:o}", fs::relative(p, dir).string(), mode));
    };
    // The recursive iterator does not yield its starting folder, so that one is looked at
    // separately. It appears as "." in the result, for example ". 700", and matters because a
    // closed top folder hides everything below it.
    look(dir);
    for (const auto& e : fs::recursive_directory_iterator(dir))
        look(e.path());
    return wrong;
}

// Paths of the regular files relative to dir. Folders are left out, so an empty one goes unnoticed
// here.
std::vector<std::string> filesBelow(const std::string& dir) {
    std::vector<std::string> files;
    for (const auto& e : fs::recursive_directory_iterator(dir))
        if (e.is_regular_file())
            files.push_back(fs::relative(e.path(), dir).string());
    // Directory iteration has no defined order; sorting lets callers compare whole lists and pick
    // the same files on each run.
    std::sort(files.begin(), files.end());
    return files;
}

} // namespace

// The output folder lies below the web root, so what the tool writes is served at once and the
// launcher can install from it. The test goes from the copied files to the manifest's exact text
// and then to a real install.
TEST(PublishManifest, InstallsWithTheLauncherAndHasTheFormOfTheWorldsDocument) {
    LocalWorld world("small");
    const std::string out = world.www("pub");
    ChildResult r = runPublish(world, manifestArgs(world, out));
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;

    // Laid out under the paths the manifest names, byte for byte.
    EXPECT_EQ(readTextFile(out + "/" + world.expect()["java"].get<std::string>()), readTextFile(worldJava(world)));
    EXPECT_EQ(readTextFile(out + "/" + world.expect()["client"].get<std::string>()), readTextFile(worldClient(world)));

    // The world's document as Python's json module writes it, without the two keys the launcher ignores,
    // with the pin of the publisher's version document that its version list names.
    ChildOptions py;
    // Python keeps the keys in the order of the source document, so the comparison below covers
    // key order and indentation as well as values. write() adds no newline, so the tool's manifest
    // must not end in one either. A missing key makes del raise, which shows as a failed exit
    // status before anything is compared.
    py.argv = {findExecutable("python3"),
               "-c",
               "import json,sys\n"
               "m = json.load(open(sys.argv[1]))\n"
               "del m['base_url'], m['generated_by']\n"
               "m['game'] = {'version': {'url': sys.argv[2], 'sha1': sys.argv[3]}}\n"
               "sys.stdout.write(json.dumps(m, indent=2))\n",
               world.www("dist/manifest.json"),
               world.versionDocURL(),
               sha1Hex(readTextFile(world.versionDocPath()))};
    ChildResult expected = runChild(py);
    ASSERT_EQ(expected.exitStatus, 0) << expected.err;
    EXPECT_EQ(readTextFile(out + "/manifest.json"), expected.out);
    struct stat st = {};
    ASSERT_EQ(::stat((out + "/manifest.json").c_str(), &st), 0);
    // st_mode also holds the file type, which the mask 0777 removes before the permissions are
    // compared.
    EXPECT_EQ(st.st_mode & 0777, 0644u);

    TempDir home;
    ChildOptions o;
    // The game folder does not exist yet and HOME is a fresh folder, so the launcher finds nothing
    // installed and the number it reports must be that of a full install. The newline in the
    // expected text keeps a count of 12 from matching 120.
    o.argv = {launcherPath(), "-dir", home / "game", "-url", servedAt(world, "pub"), "-verify"};
    o.env = world.launcherEnv();
    o.env["HOME"] = home.path();
    o.stdinPath = "/dev/null";
    o.timeout = 120s;
    ChildResult verify = runChild(o);
    ASSERT_EQ(verify.exitStatus, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find(fmt::format("исправлено файлов: {}\n", world.expect()["fresh_fixed"].get<int64_t>())),
              std::string::npos)
        << verify.out;
}

// Each row spoils one input and keeps the others good, so the refusal can only come from that
// input. All rows share one output folder holding a single old manifest, which must be the same
// after each run.
TEST(PublishManifest, RefusesBadInputAndLeavesThePreviousManifest) {
    LocalWorld world("small");
    TempDir scratch;
    const std::string out = scratch / "dist";
    writeTextFile(out + "/manifest.json", "{\"previous\": true}");
    const std::string noJava = scratch / "nojava.tar.gz";
    // A readable archive with a runtime's folder in it, so it is turned down for the absent
    // bin/java and not for its format.
    writeTextFile(noJava, makeTarGz(scratch, {{"jdk/lib/rt.jar", "classes"}, {"jdk/release", "x"}}));
    const std::string linkedJava = scratch / "linked.tar.gz";
    {
        // bin/java as a link to this machine's Java: players do not have it.
        fs::create_directories(scratch / "linktree/jdk/bin");
        // The link's target need not exist on this machine: creating a link does not look at it,
        // and tar without -h stores the link itself. The archive therefore has an entry named
        // jdk/bin/java that is no program.
        fs::create_symlink("/usr/bin/java", scratch / "linktree/jdk/bin/java");
        ASSERT_TRUE(runTool({"tar", "-czf", linkedJava, "-C", scratch / "linktree", "jdk"}));
    }
    // Runtimes without their desktop part (a headless build), or with half of it.
    const std::string headless = scratch / "headless.tar.gz";
    // bin/java is present and executable here and in the next archive, which leaves the desktop
    // libraries as the only reason to refuse.
    writeTextFile(headless,
                  makeTarGz(scratch, {{"jdk/bin/java", "#!/bin/sh\n"}, {"jdk/lib/amd64/libjava.so", "x"}},
                            {{"jdk/bin/java", 0755}}));
    const std::string halfDesktop = scratch / "half.tar.gz";
    // Both libraries are in the archive, but one is in lib/ and the other in lib/amd64/. A search
    // for each name anywhere would accept it; the two have to be found in the same folder.
    writeTextFile(
        halfDesktop,
        makeTarGz(scratch,
                  {{"jdk/bin/java", "#!/bin/sh\n"}, {"jdk/lib/libawt_xawt.so", "x"}, {"jdk/lib/amd64/libjawt.so", "x"}},
                  {{"jdk/bin/java", 0755}}));
    const std::string notArchive = scratch / "runtime.tar.gz";
    writeTextFile(notArchive, "not a tar at all");
    const std::string notZip = scratch / "client.jar";
    // Begins with the letters PK as a zip does, so looking at the first two bytes alone would let
    // it through.
    writeTextFile(notZip, "PK but not really a zip");
    const std::string spaced = scratch / "my client.jar";
    // The contents are the good client; only the space in the file name is wrong, since the name
    // becomes part of an address.
    fs::copy_file(worldClient(world), spaced);

    struct row {
        std::string name;
        std::string java, client, server;
        std::string refusal;
    };
    const std::string goodJava = worldJava(world), goodClient = worldClient(world), server = "127.0.0.1:25565";
    // The address rows cover the edges of host and host:port. Port 65536 is one above the highest
    // possible, 65535, and "play.example:" has the colon without a number.
    const std::vector<row> rows = {
        {"runtime without bin/java", noJava, goodClient, server, "нет bin/java"},
        {"bin/java a link", linkedJava, goodClient, server, "нет bin/java"},
        {"runtime not an archive", notArchive, goodClient, server, "не распаковывается"},
        {"headless runtime", headless, goodClient, server, "нет libawt_xawt.so и libjawt.so"},
        {"desktop part split between lib/ and lib/amd64/", halfDesktop, goodClient, server, "headless"},
        {"client not a zip", goodJava, notZip, server, "не zip-архив"},
        {"client name needs escaping", goodJava, spaced, server, "не годится для адреса"},
        {"address with a scheme", goodJava, goodClient, "http://play.example", "не host и не host:port"},
        {"address with an empty port", goodJava, goodClient, "play.example:", "не host и не host:port"},
        {"address with a port too large", goodJava, goodClient, "play.example:65536", "не host и не host:port"},
        {"address without a host", goodJava, goodClient, ":25565", "не host и не host:port"},
        {"address with a space", goodJava, goodClient, "play example", "не host и не host:port"},
        {"address with a path", goodJava, goodClient, "play.example/x", "не host и не host:port"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        ChildResult r = runPublish(
            world,
            {"manifest", "-java", c.java, "-client", c.client, "-server", c.server, "-version", "b7", "-out", out});
        // Status 1 is a refusal of the input; mistakes on the command line end with 2 instead.
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        // rfind with position 0 can match only at the very start, so nothing may be printed to
        // this stream before the error.
        EXPECT_EQ(r.err.rfind("ОШИБКА: ", 0), 0u) << r.err;
        EXPECT_EQ(readTextFile(out + "/manifest.json"), "{\"previous\": true}");
        EXPECT_EQ(listDir(out), std::vector<std::string>{"manifest.json"}) << "nothing copied before a refusal";
    }
}

// The desktop part is found where Java 8 (lib/amd64/) and later runtimes (lib/) keep it.
TEST(PublishManifest, RuntimeWithItsDesktopPartInEitherLayout) {
    TempDir scratch;
    for (std::string lib : {"lib", "lib/amd64"}) {
        // The same path is written again on the second turn, so each layout is checked alone and
        // never beside the other.
        const std::string archive = scratch / "full.tar.gz";
        writeTextFile(archive,
                      makeTarGz(scratch,
                                {{"jdk/bin/java", "#!/bin/sh\n"},
                                 {"jdk/" + lib + "/libawt_xawt.so", "x"},
                                 {"jdk/" + lib + "/libjawt.so", "x"}},
                                {{"jdk/bin/java", 0755}}));
        // Calls the check inside this process, not through the executable. The text after
        // EXPECT_TRUE is evaluated only when the expectation fails, so error() is not asked of a
        // successful result.
        auto st = checkRuntimeArchive(archive);
        EXPECT_TRUE(st) << lib << ": " << st.error().message();
    }
}

// The pin is only written for a version document that the publisher's list vouches for: a list without
// the document's digest, or with another one, leaves the previous manifest in place.
TEST(PublishManifest, PinsOnlyAVersionDocumentWithTheListedDigest) {
    // The list is edited in this test's own world and is not put back, because no other test sees
    // that world.
    LocalWorld world("small");
    TempDir scratch;
    const std::string out = scratch / "dist";
    writeTextFile(out + "/manifest.json", "{\"previous\": true}");
    const std::string listPath = world.www("mojang/mc/game/version_manifest_v2.json");
    const nlohmann::json list = nlohmann::json::parse(readTextFile(listPath));
    struct row {
        const char* name;
        nlohmann::json sha1;
        std::string refusal;
    };
    // The null in the first row means that the key is removed, not that a null is written. The
    // second digest is well formed but belongs to other text, so the refusal comes from comparing
    // it and the message names it as the expected one.
    const std::vector<row> rows = {
        {"no digest", nullptr, "нет хеша документа"},
        {"another digest", sha1Hex("another document"), "хеш не совпал (ожидался " + sha1Hex("another document")},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(c.name);
        // Each row starts from the list as it was first read. Editing one shared copy would carry
        // the erased digest of the first row into the second.
        nlohmann::json changed = list;
        for (auto& v : changed["versions"])
            if (v["id"] == "1.5.1") {
                if (c.sha1.is_null())
                    v.erase("sha1");
                else
                    v["sha1"] = c.sha1;
            }
        // The world serves this file, so the next run of the tool reads the changed list.
        writeTextFile(listPath, changed.dump(2));
        ChildResult r = runPublish(world, manifestArgs(world, out));
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        EXPECT_NE(r.err.find(c.refusal), std::string::npos) << r.err;
        EXPECT_EQ(readTextFile(out + "/manifest.json"), "{\"previous\": true}");
        EXPECT_EQ(listDir(out), std::vector<std::string>{"manifest.json"}) << "nothing copied before a refusal";
    }
}

// Checks the address rule directly, without a run for each case. Port 1 is accepted and port 0 is
// not; "025565" fails for its leading zero. A hyphen may stand inside a name but not begin it, and
// an IPv6 address needs both brackets, something between them and nothing but a port after them.
TEST(PublishManifest, ServerAddressesTheLauncherCanUse) {
    for (std::string ok : {"play.example.ru", "play-1.example.ru:25565", "127.0.0.1", "127.0.0.1:25565", "[::1]",
                           "[2001:db8::7]:25565", "localhost:1"})
        EXPECT_TRUE(checkServerAddress(ok)) << ok;
    for (std::string bad : {"", "-play.example", "play..example", "play.example:0", "play.example:025565",
                            "play.example:1:2", "[::1", "[::1]x", "[]:25565", "play.example:abc"})
        EXPECT_FALSE(checkServerAddress(bad)) << bad;
}

TEST(PublishCommandLine, MistakesEndWithStatusTwoAndTheUsage) {
    LocalWorld world("small");
    struct row {
        std::vector<std::string> args;
        int status;
        std::string says;
    };
    // A mistake ends with 2 and a request for help with 0. A known command with a required option
    // left out, an option without its value, an unknown option and a stray word each have their
    // own message.
    const std::vector<row> rows = {
        {{}, 2, "Использование:"},
        {{"publish"}, 2, "неизвестная команда: publish"},
        {{"check"}, 2, "не задан -url"},
        {{"check", "-url"}, 2, "flag needs an argument: -url"},
        {{"mirror", "-out", "x", "-bogus", "1"}, 2, "flag provided but not defined: -bogus"},
        {{"mirror", "stray"}, 2, "лишний аргумент: stray"},
        {{"check", "-url", "http://127.0.0.1:1", "-sample", "0"}, 2, "-sample"},
        {{"check", "--help"}, 0, "-sample N"},
        {{"-h"}, 0, "manifest"},
    };
    for (const row& c : rows) {
        SCOPED_TRACE(fmt::format("{}", fmt::join(c.args, " ")));
        ChildResult r = runPublish(world, c.args);
        EXPECT_EQ(r.exitStatus, c.status) << r.err;
        EXPECT_NE(r.err.find(c.says), std::string::npos) << r.err;
        // The usage goes to the error stream even when it was asked for, so a script that reads
        // the output never takes it for a result.
        EXPECT_EQ(r.out, "");
    }
}

TEST(PublishMirror, LaysOutEveryPublisherFileAndRepairsOnlyWhatIsDamaged) {
    // Set before the world and the mirror are made. The modes checked below are those expected
    // under 022, and a stricter mask inherited from the shell could change them.
    ScopedUmask umask022(022);
    LocalWorld world("small");
    TempDir scratch;
    const std::string out = scratch / "mirror";
    ChildResult r = runPublish(world, {"mirror", "-out", out});
    ASSERT_EQ(r.exitStatus, 0) << r.out << r.err;

    // Everything below the world's web root that the publisher serves, at <authority>/<path>.
    std::string base = world.baseURL();
    std::string authority = base.substr(base.find("//") + 2, base.rfind('/') - base.find("//") - 2);
    std::string mirrored = out + "/" + authority;
    auto version = nlohmann::json::parse(readTextFile(world.www("mojang/v1/packages/version/1.5.1.json")));
    std::vector<std::string> want = {"mojang/mc/game/version_manifest_v2.json",
                                     "mojang/v1/packages/version/1.5.1.json"};
    std::string indexURL = version["assetIndex"]["url"];
    // The index has its address inside the version document, so its path is cut from there: the
    // search finds "/mojang/" and the + 1 drops the leading slash, giving a path relative to the
    // web root like the other entries.
    want.push_back(indexURL.substr(indexURL.find("/mojang/") + 1));
    for (const std::string& f : filesBelow(world.www("libraries")))
        want.push_back("libraries/" + f);
    for (const std::string& f : filesBelow(world.www("assets")))
        want.push_back("assets/" + f);
    std::sort(want.begin(), want.end());
    EXPECT_EQ(listDir(out), std::vector<std::string>{authority});
    // The lists must be equal, so a file too many fails as well as one too few.
    EXPECT_EQ(filesBelow(mirrored), want);
    for (const std::string& f : want)
        EXPECT_EQ(readTextFile(mirrored + "/" + f), readTextFile(world.www(f))) << f;
    // On the first run nothing is there yet, so the number of files and the number fetched are the
    // same.
    EXPECT_NE(r.out.find(fmt::format("файлов {}, скачано заново {}", want.size(), want.size())), std::string::npos)
        << r.out;
    EXPECT_EQ(unservableBelow(out), std::vector<std::string>{}) << "the tree is written for a web server to read";

    // A re-run: a damaged object and a missing library come back, sound files are not touched.
    std::string damaged, removed, sound;
    // want is sorted, so the choice is the same each time: the first asset is damaged, the second
    // stays sound and the first library is removed. The world needs at least two assets and one
    // library for this.
    for (const std::string& f : want) {
        if (f.starts_with("assets/") && damaged.empty())
            damaged = f;
        else if (f.starts_with("assets/") && sound.empty())
            sound = f;
        else if (f.starts_with("libraries/") && removed.empty())
            removed = f;
    }
    flipByte(mirrored + "/" + damaged, 0);
    fs::remove(mirrored + "/" + removed);
    // As an older tool left its files: readable by their owner alone.
    for (const std::string& f : {damaged, sound})
        ASSERT_EQ(::chmod((mirrored + "/" + f).c_str(), 0600), 0);
    struct stat before = {}, after = {};
    // Taken after the chmod and just before the second run, so a different inode afterwards can
    // only come from that run.
    ASSERT_EQ(::stat((mirrored + "/" + sound).c_str(), &before), 0);
    ChildResult again = runPublish(world, {"mirror", "-out", out});
    ASSERT_EQ(again.exitStatus, 0) << again.out << again.err;
    // The two documents without a digest are fetched every time; the damaged and the missing file too.
    EXPECT_NE(again.out.find(fmt::format("файлов {}, скачано заново 4", want.size())), std::string::npos) << again.out;
    EXPECT_EQ(readTextFile(mirrored + "/" + damaged), readTextFile(world.www(damaged)));
    EXPECT_EQ(readTextFile(mirrored + "/" + removed), readTextFile(world.www(removed)));
    ASSERT_EQ(::stat((mirrored + "/" + sound).c_str(), &after), 0);
    // The mode of this file has to go from 0600 to 0644 while its inode stays. Changing the mode
    // in place does that; replacing the file with a new copy would not.
    EXPECT_EQ(after.st_ino, before.st_ino) << "a sound file is not written again";
    EXPECT_EQ(filesBelow(mirrored), want) << "no part file left behind";
    EXPECT_EQ(unservableBelow(out), std::vector<std::string>{}) << "a re-run repairs the modes too";
}

// The operator's mirror serves a player whose provider blocks the publisher: the tree the tool makes,
// served beside the distribution, is all a fresh install needs once the publisher's port is closed.
TEST(PublishMirror, TheLauncherInstallsFromTheTreeWithThePublishersPortClosed) {
    // The order matters: the world needs the publisher's address when it is built, and the
    // publisher can serve the world's folder only once that exists. The pointer lets the test
    // close the publisher midway while the world goes on serving.
    auto publisher = std::make_unique<FaultyFileServer>();
    LocalWorld world("small", publisher->base());
    publisher->serveFrom(world.root() + "/www");
    const std::string tree = world.www("operator-mirror");
    ChildResult made = runPublish(world, {"mirror", "-out", tree});
    ASSERT_EQ(made.exitStatus, 0) << made.out << made.err;
    // Shows that the tool really fetched from this server. Without it, closing the port later
    // might take away nothing that was in use.
    ASSERT_GT(publisher->hits(), 0);

    publisher.reset();  // the publisher's port is closed from here on
    const std::string mirrorBase = servedAt(world, "operator-mirror");
    TempDir game, home;
    ChildOptions o;
    o.argv = {launcherPath(), "-dir", game.path(), "-url", world.baseURL(), "-verify"};
    o.env = world.launcherEnv();
    o.env["HOME"] = home.path();
    // The mirror is named through the environment, because the world's own distribution is used
    // here and not one published with -mirror.
    o.env["TARNWICK_MIRRORS"] = mirrorBase;
    // Short waits, so that the attempts on the closed port give way to the mirror quickly.
    o.env["TARNWICK_TIMINGS"] = "retry=10ms,publisherConnect=1s,publisherStall=1s";
    o.stdinPath = "/dev/null";
    o.timeout = 120s;
    ChildResult installed = runChild(o);
    ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
    EXPECT_NE(installed.out.find(fmt::format("исправлено файлов: {}", world.expect()["fresh_fixed"].get<int64_t>())),
              std::string::npos)
        << installed.out;
    // A full count alone would not tell where the files came from; this line shows that the
    // launcher turned to the mirror.
    EXPECT_NE(installed.out.find("беру файлы с зеркала " + mirrorBase), std::string::npos) << installed.out;
}

// The tree as an operator makes it on a server: written by root, served by a web server whose workers
// run as another user and may read only what others may read. A first run, then a re-run over files
// an older tool left readable by root alone, and the launcher installs from the tree.
TEST(PublishMirror, TheTreeIsServedAsItIsByWorkersOfAnotherUser) {
    // Skipped, not failed, for an ordinary user, since the situation cannot be set up without
    // root.
    if (::geteuid() != 0)
        GTEST_SKIP() << "nginx runs its workers as another user only when its master is root";
    ScopedUmask umask022(022);
    auto publisher = std::make_unique<FaultyFileServer>();
    LocalWorld world("small", publisher->base(), "", {}, true);
    publisher->serveFrom(world.root() + "/www");
    const std::string mirrorBase = servedAt(world, "operator-mirror");

    // The workers really are someone else: a file only root may read is refused.
    writeTextFile(world.www("root-only"), "secret", 0600);
    TempDir scratch;
    auto refused = fetchFile(servedAt(world, "root-only"), scratch / "root-only", Digest{}, "");
    ASSERT_FALSE(refused);
    // The answer has to be 403. A 404 would mean a wrong path and would prove nothing about who
    // the workers are.
    EXPECT_TRUE(refused.error().message().ends_with("сервер ответил 403 Forbidden")) << refused.error().message();

    const std::string tree = world.www("operator-mirror");
    ChildResult made = runPublish(world, {"mirror", "-out", tree});
    ASSERT_EQ(made.exitStatus, 0) << made.out << made.err;
    EXPECT_EQ(unservableBelow(tree), std::vector<std::string>{});

    std::vector<std::string> objects;
    // The paths begin with the authority, so "/assets/" with its leading slash matches the
    // mirrored objects.
    for (const std::string& f : filesBelow(tree))
        if (f.find("/assets/") != std::string::npos)
            objects.push_back(f);
    // The two objects are taken by index just below, so the test stops here if there are fewer.
    ASSERT_GE(objects.size(), 2u);
    const std::string sound = objects[0], damaged = objects[1];
    flipByte(tree + "/" + damaged, 0);
    for (const std::string& f : {sound, damaged})
        ASSERT_EQ(::chmod((tree + "/" + f).c_str(), 0600), 0);
    // Proves that mode 0600 really keeps the workers out. Otherwise the install further down could
    // pass without the second run having repaired anything.
    auto refusedOld = fetchFile(mirrorBase + "/" + sound, scratch / "old", Digest{}, "");
    ASSERT_FALSE(refusedOld) << "a file an older tool left is unservable";
    EXPECT_TRUE(refusedOld.error().message().ends_with("403 Forbidden")) << refusedOld.error().message();
    ChildResult repaired = runPublish(world, {"mirror", "-out", tree});
    ASSERT_EQ(repaired.exitStatus, 0) << repaired.out << repaired.err;
    // Both objects must be readable again: the damaged one, and the sound one whose bytes gave no
    // reason to fetch it.
    EXPECT_EQ(unservableBelow(tree), std::vector<std::string>{});

    publisher.reset();  // the publisher's port is closed from here on
    TempDir game, home;
    // This process is root and made both folders, so they are handed over before the launcher runs
    // as the player and has to write into them.
    giveToPlayer(game.path());
    giveToPlayer(home.path());
    ChildOptions o;
    o.argv = asPlayer({launcherPath(), "-dir", game / "g", "-url", world.baseURL(), "-verify"});
    o.env = world.launcherEnv();
    o.env["HOME"] = home.path();
    o.env["TARNWICK_MIRRORS"] = mirrorBase;
    o.env["TARNWICK_TIMINGS"] = "retry=10ms,publisherConnect=1s,publisherStall=1s";
    o.stdinPath = "/dev/null";
    o.timeout = 120s;
    ChildResult installed = runChild(o);
    ASSERT_EQ(installed.exitStatus, 0) << installed.out << installed.err;
    EXPECT_NE(installed.out.find(fmt::format("исправлено файлов: {}", world.expect()["fresh_fixed"].get<int64_t>())),
              std::string::npos)
        << installed.out;
    EXPECT_NE(installed.out.find("беру файлы с зеркала " + mirrorBase), std::string::npos) << installed.out;
    // The player's own copies stay private, whatever the mirror's modes.
    const std::string installedObject = game / "g/assets/objects/" + sound.substr(sound.find("/assets/") + 8);
    EXPECT_EQ(modeOf(installedObject), 0600u) << installedObject;
}

// One distribution per row, published by the tool with a mirror it made, then one fault.
TEST(PublishCheck, FindsEachFaultInItsOwnRowAndPassesASoundDistribution) {
    LocalWorld world("small");
    // The faults below capture these strings by reference, so they have to be declared before the
    // table and outlive it.
    const std::string javaRel = world.expect()["java"], clientRel = world.expect()["client"];
    const std::string javaBytes = readTextFile(worldJava(world));
    struct row {
        std::string name;
        // Gets the two folders on disk, not their addresses, and spoils one thing in them after
        // publishing has succeeded.
        std::function<void(const std::string& dist, const std::string& mirror)> fault;
        std::string rowPattern;  // the one problem row, or empty for a sound distribution
    };
    const std::vector<row> rows = {
        {"sound", [](const std::string&, const std::string&) {}, ""},
        {"client bytes changed on the server",
         [&](const std::string& dist, const std::string&) { flipByte(dist + "/" + clientRel, 100); },
         "^" + clientRel + " \\| .*/" + clientRel + " \\| sha1 [0-9a-f]{40} \\| sha1 [0-9a-f]{40}$"},
        {"wrong size in the manifest",
         [&](const std::string& dist, const std::string&) {
             // ordered_json keeps the keys in the order they were read, where plain json would
             // sort them, so the rewritten manifest differs in the one value only.
             auto m = nlohmann::ordered_json::parse(readTextFile(dist + "/manifest.json"));
             m["java"]["linux-x64"]["size"] = int64_t(javaBytes.size()) + 1;
             writeTextFile(dist + "/manifest.json", m.dump(2));
         },
         fmt::format("^{} \\| .* \\| размер {} \\| размер {}$", javaRel, javaBytes.size() + 1, javaBytes.size())},
        {"runtime archive missing",
         [&](const std::string& dist, const std::string&) { fs::remove(dist + "/" + javaRel); },
         "^" + javaRel + " \\| .*/" + javaRel + " \\| sha256 [0-9a-f]{64} \\| .*404.*$"},
        {"object damaged on the mirror",
         [&](const std::string&, const std::string& mirror) {
             // Stops at the first object found, so just one row is due. Iteration order is not
             // defined, so the pattern accepts any object's name. Its "mirror-4" is this row's
             // index in the table, counted from 0: moving the row or putting another before it
             // means changing the pattern too.
             for (const auto& e : fs::recursive_directory_iterator(mirror))
                 if (e.is_regular_file() && e.path().string().find("/assets/") != std::string::npos) {
                     flipByte(e.path().string(), 0);
                     return;
                 }
         },
         "^127\\.0\\.0\\.1:[0-9]+/assets/[0-9a-f]{2}/[0-9a-f]{40} \\| .*/mirror-4/127\\.0\\.0\\.1:[0-9]+/assets/.* \\| "
         "sha1 [0-9a-f]{40} \\| sha1 [0-9a-f]{40}$"},
        {"headless runtime on the server",
         [&](const std::string& dist, const std::string&) {
             TempDir tmp;
             const std::string bytes = makeTarGz(tmp, {{"jdk/bin/java", "#!/bin/sh\n"}, {"jdk/lib/libjava.so", "x"}},
                                                 {{"jdk/bin/java", 0755}});
             writeTextFile(dist + "/" + javaRel, bytes);
             auto m = nlohmann::ordered_json::parse(readTextFile(dist + "/manifest.json"));
             // Size and both digests are made to fit the new archive. With the old values the row
             // would report a mismatch, and the missing desktop part would not be what is tested.
             m["java"]["linux-x64"]["size"] = int64_t(bytes.size());
             m["java"]["linux-x64"]["sha1"] = sha1Hex(bytes);
             m["java"]["linux-x64"]["sha256"] = sha256Hex(bytes);
             writeTextFile(dist + "/manifest.json", m.dump(2));
         },
         "^" + javaRel + " \\| .*/" + javaRel + " \\| среда Java с bin/java и настольной частью \\| .*headless.*$"},
    };
    for (size_t i = 0; i < rows.size(); ++i) {
        const row& c = rows[i];
        SCOPED_TRACE(c.name);
        // A number of its own for each row keeps a fault from reaching the next one, though all
        // rows share one world.
        const std::string dist = world.www(fmt::format("dist-{}", i)), mirror = world.www(fmt::format("mirror-{}", i));
        ChildResult made = runPublish(world, {"mirror", "-out", mirror});
        ASSERT_EQ(made.exitStatus, 0) << made.err;
        auto args = manifestArgs(world, dist);
        // The manifest has to name the mirror, since check is given only the distribution's
        // address and learns of the mirror from there.
        args.insert(args.end(), {"-mirror", servedAt(world, fmt::format("mirror-{}", i))});
        ChildResult published = runPublish(world, args);
        ASSERT_EQ(published.exitStatus, 0) << published.err;

        c.fault(dist, mirror);
        ChildResult r = runPublish(world, {"check", "-url", servedAt(world, fmt::format("dist-{}", i))});
        std::vector<std::string> found = problemRows(r.out);
        if (c.rowPattern.empty()) {
            EXPECT_EQ(r.exitStatus, 0) << r.out << r.err;
            EXPECT_TRUE(found.empty()) << r.out;
            EXPECT_NE(r.out.find("раздача в порядке"), std::string::npos) << r.out;
            continue;
        }
        EXPECT_EQ(r.exitStatus, 1) << r.out << r.err;
        // Exactly one row: the fault is found, is not reported twice, and brings no complaint
        // about files that are sound.
        ASSERT_EQ(found.size(), 1u) << r.out;
        // regex_match has to cover the whole row, so extra text in any column fails too.
        EXPECT_TRUE(std::regex_match(found[0], std::regex(c.rowPattern))) << found[0];
    }
}

TEST(PublishCheck, SampleChecksThatManyObjectsOfEachMirror) {
    LocalWorld world("small");
    const std::string mirror = world.www("mirror");
    ChildResult made = runPublish(world, {"mirror", "-out", mirror});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    std::smatch files;
    // The match holds positions inside made.out, not copies, so made must stay unchanged until
    // files[1] is read below.
    ASSERT_TRUE(std::regex_search(made.out, files, std::regex("файлов ([0-9]+)")));
    auto args = manifestArgs(world, world.www("pub"));
    args.insert(args.end(), {"-mirror", servedAt(world, "mirror")});
    ASSERT_EQ(runPublish(world, args).exitStatus, 0);

    const int64_t objects = world.expect()["asset_objects"];
    const int64_t mirrorFiles = std::stoll(files[1]);
    ChildResult all = runPublish(world, {"check", "-url", servedAt(world, "pub")});
    EXPECT_EQ(all.exitStatus, 0) << all.out << all.err;
    // The runtime archive and the client jar, then everything on the mirror.
    EXPECT_NE(all.out.find(fmt::format("проверено файлов {}\n", 2 + mirrorFiles)), std::string::npos) << all.out;
    ChildResult some = runPublish(world, {"check", "-url", servedAt(world, "pub"), "-sample", "3"});
    EXPECT_EQ(some.exitStatus, 0) << some.out << some.err;
    // The sample replaces only the number of asset objects; the other files are all still checked.
    // With 40 files on the mirror, 30 of them objects, a full check counts 2 + 40 = 42 and a
    // sample of 3 counts 2 + 40 - 30 + 3 = 15.
    EXPECT_NE(some.out.find(fmt::format("проверено файлов {}\n", 2 + mirrorFiles - objects + 3)), std::string::npos)
        << some.out;
}

TEST(PublishKey, MakesAKeyPairOnceAndNeverPrintsThePrivateHalf) {
    LocalWorld world("small");
    TempDir scratch;
    const std::string dir = scratch / "keys";
    ChildResult made = runPublish(world, {"key", "-out", dir});
    ASSERT_EQ(made.exitStatus, 0) << made.out << made.err;
    // The whole output must be the public key and a newline, so that a script can take it as it
    // is. The first 64 characters are then the key without the newline.
    ASSERT_TRUE(std::regex_match(made.out, std::regex("[0-9a-f]{64}\n"))) << made.out;
    const std::string publicKey = made.out.substr(0, 64);
    EXPECT_EQ(readTextFile(dir + "/distribution.pub"), publicKey + "\n");
    EXPECT_EQ(modeOf(dir + "/distribution.key"), 0600u);
    const std::string privatePEM = readTextFile(dir + "/distribution.key");
    // Works the public half out again from the private file on disk, which shows that the two
    // files belong together and that the written key can be read.
    auto derived = publicKeyOf(privatePEM);
    ASSERT_TRUE(derived) << derived.error().message();
    EXPECT_EQ(*derived, publicKey);
    // Neither stream shows any line of the private key.
    std::istringstream lines(privatePEM);
    // Looks for each line separately, so that even a part of the key in the output is noticed. An
    // empty line would be found in any text, so the key file must not contain one.
    for (std::string line; std::getline(lines, line);) {
        EXPECT_EQ(made.out.find(line), std::string::npos) << line;
        EXPECT_EQ(made.err.find(line), std::string::npos) << line;
    }
    EXPECT_NE(made.err.find("-DTARNWICK_DIST_KEY=" + publicKey), std::string::npos) << made.err;
    // Also shows that no temporary file with the private key is left behind.
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"distribution.key", "distribution.pub"}));

    // A second run never replaces a key in use.
    ChildResult again = runPublish(world, {"key", "-out", dir});
    EXPECT_EQ(again.exitStatus, 1) << again.out << again.err;
    EXPECT_NE(again.err.find("уже есть"), std::string::npos) << again.err;
    EXPECT_EQ(again.out, "");
    // The exit status alone would not show it if the file had been overwritten before the refusal.
    EXPECT_EQ(readTextFile(dir + "/distribution.key"), privatePEM);
    EXPECT_EQ(listDir(dir), (std::vector<std::string>{"distribution.key", "distribution.pub"}));
}

TEST(PublishKey, SignedManifestIsCheckedByCheckAndTakenByTheKeyedLauncher) {
    LocalWorld world("small");
    TempDir scratch;
    ChildResult made = runPublish(world, {"key", "-out", scratch / "keys"});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    const std::string key = made.out.substr(0, 64), keyFile = scratch / "keys/distribution.key";
    const std::string out = world.www("pub");

    auto args = manifestArgs(world, out);
    args.insert(args.end(), {"-key", keyFile});
    // Read before the tool starts, so the serial, a time in whole seconds, cannot be smaller. The
    // upper limit of 60 seconds leaves room for a slow run and still catches a serial in another
    // unit, such as milliseconds.
    const int64_t before =
        std::chrono::duration_cast<std::chrono::seconds>(std::chrono::system_clock::now().time_since_epoch()).count();
    ChildResult published = runPublish(world, args);
    ASSERT_EQ(published.exitStatus, 0) << published.out << published.err;
    const std::string bytes = readTextFile(out + "/manifest.json");
    const std::string signature = readTextFile(out + "/manifest.json.sig");
    // The signature covers the manifest's bytes exactly as they are on disk, so the text is
    // checked as read and never parsed and written again.
    EXPECT_TRUE(checkSignature(key, bytes, signature)) << signature;
    EXPECT_EQ(modeOf(out + "/manifest.json.sig"), 0644u);
    const int64_t serial = nlohmann::json::parse(bytes)["serial"];
    EXPECT_GE(serial, before);
    EXPECT_LE(serial, before + 60);

    // Published again at once: the serial still grows.
    ASSERT_EQ(runPublish(world, args).exitStatus, 0);
    const std::string bytes2 = readTextFile(out + "/manifest.json");
    // Both runs can fall within one second, where the clock alone would give the same number
    // twice. The new serial therefore has to be above the one already published.
    EXPECT_GT(nlohmann::json::parse(bytes2)["serial"].get<int64_t>(), serial);
    EXPECT_TRUE(checkSignature(key, bytes2, readTextFile(out + "/manifest.json.sig")));

    struct row {
        std::string name;
        std::vector<std::string> extra;
        int status;
        std::string says;
    };
    // Without a key the signature is reported but not judged, so the status stays 0. A valid key
    // of another pair makes it a fault with status 1, and a key that cannot be read as one is a
    // command line mistake with status 2.
    const std::vector<row> rows = {
        {"its own key", {"-key", key}, 0, "подпись манифеста: верна, ключ " + key},
        {"another key", {"-key", testPublicKey()}, 1, std::string(kNotSignedByThisServer)},
        {"no key", {}, 0, "подпись манифеста: есть, но не проверена"},
        {"a malformed key", {"-key", "abc"}, 2, "-key: "},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        std::vector<std::string> check = {"check", "-url", servedAt(world, "pub")};
        check.insert(check.end(), r.extra.begin(), r.extra.end());
        ChildResult c = runPublish(world, check);
        EXPECT_EQ(c.exitStatus, r.status) << c.out << c.err;
        // The two streams are joined because the report and the command line mistakes do not go to
        // the same one.
        EXPECT_NE((c.out + c.err).find(r.says), std::string::npos) << c.out << c.err;
        if (r.status == 1) {
            std::vector<std::string> found = problemRows(c.out);
            ASSERT_EQ(found.size(), 1u) << c.out;
            EXPECT_TRUE(found[0].starts_with("manifest.json.sig | ")) << found[0];
        }
    }

    // Without -key beside a signature, the manifest is refused rather than left unsigned.
    ChildResult unsignedRun = runPublish(world, manifestArgs(world, out));
    EXPECT_EQ(unsignedRun.exitStatus, 1) << unsignedRun.out << unsignedRun.err;
    EXPECT_NE(unsignedRun.err.find("-key не задан"), std::string::npos) << unsignedRun.err;
    // Compared with the second manifest, the last one published to this folder, so a refused run
    // has changed nothing.
    EXPECT_EQ(readTextFile(out + "/manifest.json"), bytes2);

    // An unsigned distribution, checked with a key, is a fault; checked without one, it is said so.
    const std::string plain = world.www("plain");
    ASSERT_EQ(runPublish(world, manifestArgs(world, plain)).exitStatus, 0);
    EXPECT_FALSE(fileExists(plain + "/manifest.json.sig"));
    // The serial comes only with a signature; an unsigned manifest keeps the form that the first
    // test compares.
    EXPECT_FALSE(nlohmann::json::parse(readTextFile(plain + "/manifest.json")).contains("serial"));
    // The same folder is checked twice and gives the same sentence about the signature. Only the
    // status differs: giving -key says that a signature is expected, so its absence counts as a
    // fault.
    ChildResult keyed = runPublish(world, {"check", "-url", servedAt(world, "plain"), "-key", key});
    EXPECT_EQ(keyed.exitStatus, 1) << keyed.out << keyed.err;
    EXPECT_NE(keyed.out.find("подпись манифеста: нет"), std::string::npos) << keyed.out;
    ChildResult open = runPublish(world, {"check", "-url", servedAt(world, "plain")});
    EXPECT_EQ(open.exitStatus, 0) << open.out << open.err;
    EXPECT_NE(open.out.find("подпись манифеста: нет"), std::string::npos) << open.out;

    // Signed by the tool with the tests' key, the distribution installs with the launcher built with it.
    const std::string tested = world.www("tested");
    auto testedArgs = manifestArgs(world, tested);
    testedArgs.insert(testedArgs.end(), {"-key", testKeyPath()});
    ASSERT_EQ(runPublish(world, testedArgs).exitStatus, 0);
    TempDir home;
    ChildOptions o;
    // This launcher is built with the tests' public key, so it accepts only what was signed with
    // the matching private one.
    o.argv = {keyedLauncherPath(), "-dir", home / "game", "-url", servedAt(world, "tested"), "-verify"};
    o.env = world.launcherEnv();
    o.env["HOME"] = home.path();
    o.stdinPath = "/dev/null";
    o.timeout = 120s;
    ChildResult verify = runChild(o);
    ASSERT_EQ(verify.exitStatus, 0) << verify.out << verify.err;
    EXPECT_NE(verify.out.find("исправлено файлов: "), std::string::npos) << verify.out;
    // The same launcher refuses the distribution signed with the other key.
    o.argv = {keyedLauncherPath(), "-dir", home / "other", "-url", servedAt(world, "pub"), "-verify"};
    // The options are reused with another address and a new game folder, so nothing from the
    // install above can stand in for the refused files. That distribution is properly signed, only
    // with the key made at the start of this test.
    ChildResult refused = runChild(o);
    EXPECT_EQ(refused.exitStatus, 1) << refused.out << refused.err;
    EXPECT_NE(refused.err.find(kNotSignedByThisServer), std::string::npos) << refused.err;
}
