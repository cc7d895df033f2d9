// The loader-like search against the real loader: a program linked here runs or fails to start, and
// the search must say the same of it.

#include "libsearch.hpp"

#include <gtest/gtest.h>

#include "fileutil.hpp"
#include "testutil.hpp"

namespace {

// One command found on PATH, its output captured.
ChildResult runArgs(std::vector<std::string> argv) {
    ChildOptions o;
    o.argv = std::move(argv);
    o.argv[0] = findExecutable(o.argv[0]);
    return runChild(o);
}


// An empty cache in the current layout: the system's own would list whatever this machine has.
void writeEmptyCache(const std::string& path) {
    std::string bytes = "glibc-ld.so.cache1.1";
    bytes.resize(48, '\0');
    writeTextFile(path, bytes);
}

class LibSearchTest : public ::testing::Test {
protected:
    void SetUp() override {
        // libtwa.so.1 needs libgone.so.1, which is linked and then taken away.
        compile(dir_ / "gone/libgone.so.1", "int gone(void) { return 2; }", {"-shared", "-Wl,-soname,libgone.so.1"});
        compile(dir_ / "dep/libtwa.so.1", "int gone(void); int twa(void) { return gone(); }",
                {"-shared", "-Wl,-soname,libtwa.so.1", "-L" + (dir_ / "gone"), "-l:libgone.so.1"});
        writeEmptyCache(dir_ / "empty.cache");
    }

    void compile(const std::string& out, const std::string& code, std::vector<std::string> flags) {
        std::string src = out + ".c";
        writeTextFile(src, code + "\n");
        std::vector<std::string> argv = {"cc", "-fPIC", "-o", out, src};
        argv.insert(argv.end(), flags.begin(), flags.end());
        auto r = runArgs(argv);
        ASSERT_EQ(r.exitStatus, 0) << r.err;
    }

    // A program in dir_/bin that needs libtwa.so.1, with the given search path options.
    std::string program(const std::string& name, std::vector<std::string> pathFlags) {
        std::string exe = dir_ / ("bin/" + name);
        pathFlags.insert(pathFlags.end(), {"-L" + (dir_ / "dep"), "-l:libtwa.so.1", "-Wl,--allow-shlib-undefined"});
        compile(exe, "int twa(void); int main(void) { return twa() == 2 ? 0 : 1; }", pathFlags);
        return exe;
    }

    loaderSettings isolated() {
        loaderSettings s;
        s.cachePath = dir_ / "empty.cache";
        s.defaultDirs = {};
        return s;
    }

    static libraryLookup lookup(const loaderSettings& s, const std::string& exe, const std::string& name) {
        auto object = readElfObject(exe);
        EXPECT_TRUE(object);
        return loaderView(s).find(name, *object, exe.substr(0, exe.rfind('/')));
    }

    TempDir dir_;
};

// Each way the loader finds a library, and the same settings with the library out of reach.
TEST_F(LibSearchTest, PlacesAgreeWithTheRealLoader) {
    const std::string origin = "-Wl,-rpath,$ORIGIN/../dep:$ORIGIN/../gone";
    struct searchCase {
        std::string name;
        std::vector<std::string> flags;
        std::string ldLibraryPath;
        bool runs;
        std::string missing, neededBy;
    };
    const searchCase cases[] = {
        // A RUNPATH serves only the object's own needs: libtwa's libgone is not looked for there.
        {"runpath", {"-Wl,--enable-new-dtags", origin}, "", false, "libgone.so.1", "libtwa.so.1"},
        // An RPATH serves everything loaded below the object as well.
        {"rpath", {"-Wl,--disable-new-dtags", origin}, "", true, "", ""},
        {"ld_library_path", {}, dir_ / "dep" + ":" + (dir_ / "gone"), true, "", ""},
        {"nowhere", {}, "", false, "libtwa.so.1", "nowhere"},
        {"half", {}, dir_ / "dep", false, "libgone.so.1", "libtwa.so.1"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        std::string exe = program(c.name, c.flags);
        ChildOptions run;
        run.argv = {exe};
        run.env["LD_LIBRARY_PATH"] = c.ldLibraryPath.empty() ? std::nullopt : std::optional(c.ldLibraryPath);
        auto real = runChild(run);
        EXPECT_EQ(real.exitStatus == 0, c.runs) << real.err;

        loaderSettings s;  // the system's own cache and folders, as the real loader has them
        if (c.name == "ld_library_path")
            s.ldLibraryPath = {dir_ / "dep", dir_ / "gone"};
        if (c.name == "half")
            s.ldLibraryPath = {dir_ / "dep"};
        loaderView view(s);
        dependencyWalk walk(view);
        auto report = walk.walk(exe);
        EXPECT_TRUE(report.unsure.empty());
        EXPECT_EQ(report.missing.empty(), c.runs);
        if (!c.runs) {
            ASSERT_EQ(report.missing.size(), 1u);
            EXPECT_EQ(report.missing[0].name, c.missing);
            EXPECT_EQ(report.missing[0].neededBy, c.neededBy);
        }
    }
}

// A cache entry whose file is gone falls through to the folders after it, as in the loader.
TEST_F(LibSearchTest, CacheEntryWithoutFileFallsThrough) {
    std::string exe = program("cached", {});
    writeTextFile(dir_ / "ld.so.conf", dir_ / "dep\n");
    auto made = runArgs({findExecutable("ldconfig"), "-C", dir_ / "dep.cache", "-f", dir_ / "ld.so.conf"});
    ASSERT_EQ(made.exitStatus, 0) << made.err;
    loaderSettings s = isolated();
    s.cachePath = dir_ / "dep.cache";
    auto hit = lookup(s, exe, "libtwa.so.1");
    EXPECT_EQ(hit.place, libraryPlace::found);
    EXPECT_EQ(hit.path, dir_ / "dep/libtwa.so.1");

    writeTextFile(dir_ / "later/libtwa.so.1", readTextFile(dir_ / "dep/libtwa.so.1"));
    ASSERT_EQ(::unlink((dir_ / "dep/libtwa.so.1").c_str()), 0);
    EXPECT_EQ(lookup(s, exe, "libtwa.so.1").place, libraryPlace::missing);
    s.defaultDirs = {dir_ / "later"};
    hit = lookup(s, exe, "libtwa.so.1");
    EXPECT_EQ(hit.place, libraryPlace::found);
    EXPECT_EQ(hit.path, dir_ / "later/libtwa.so.1");
}

// A file of another class is passed over, and the next folder is searched.
TEST_F(LibSearchTest, WrongClassIsPassedOver) {
    std::string exe = program("classes", {});
    std::string bytes = readTextFile(dir_ / "dep/libtwa.so.1");
    bytes[4] = 1;  // ELFCLASS32
    writeTextFile(dir_ / "narrow/libtwa.so.1", bytes);
    loaderSettings s = isolated();
    s.ldLibraryPath = {dir_ / "narrow"};
    EXPECT_EQ(lookup(s, exe, "libtwa.so.1").place, libraryPlace::missing);
    s.ldLibraryPath.push_back(dir_ / "dep");
    auto hit = lookup(s, exe, "libtwa.so.1");
    EXPECT_EQ(hit.place, libraryPlace::found);
    EXPECT_EQ(hit.path, dir_ / "dep/libtwa.so.1");
}

// What cannot be decided here never counts as missing.
TEST_F(LibSearchTest, UndecidableIsUnsureNeverMissing) {
    std::string withToken = program("token", {"-Wl,--enable-new-dtags", "-Wl,-rpath,/opt/$LIB/x"});
    EXPECT_EQ(lookup(isolated(), withToken, "libtwa.so.1").place, libraryPlace::unsure);

    std::string plain = program("plain", {});
    loaderSettings noCache = isolated();
    noCache.cachePath = dir_ / "no-such.cache";
    auto hit = lookup(noCache, plain, "libtwa.so.1");
    EXPECT_EQ(hit.place, libraryPlace::unsure);
    EXPECT_NE(hit.why.find("no-such.cache"), std::string::npos);

    writeTextFile(dir_ / "hw/glibc-hwcaps/x86-64-v3/libtwa.so.1", readTextFile(dir_ / "dep/libtwa.so.1"));
    loaderSettings hw = isolated();
    hw.defaultDirs = {dir_ / "hw"};
    EXPECT_EQ(lookup(hw, plain, "libtwa.so.1").place, libraryPlace::unsure);

    writeTextFile(dir_ / "junk/libtwa.so.1", "INPUT(-ltwa)\n");
    loaderSettings junk = isolated();
    junk.defaultDirs = {dir_ / "junk"};
    EXPECT_EQ(lookup(junk, plain, "libtwa.so.1").place, libraryPlace::unsure);
}

// Folders the program has loaded from itself count, and a name with a slash is a path.
TEST_F(LibSearchTest, OwnFoldersAndPaths) {
    std::string exe = program("own", {});
    loaderSettings s = isolated();
    s.ownDirs = {dir_ / "dep"};
    EXPECT_EQ(lookup(s, exe, "libtwa.so.1").place, libraryPlace::found);
    EXPECT_EQ(lookup(isolated(), exe, dir_ / "dep/libtwa.so.1").place, libraryPlace::found);
    EXPECT_EQ(lookup(isolated(), exe, dir_ / "dep/libnone.so").place, libraryPlace::missing);
    EXPECT_EQ(lookup(isolated(), exe, "dep/libtwa.so.1").place, libraryPlace::unsure);

    // walkName looks a name up as dlopen would and walks on from the file found.
    loaderSettings withDep = isolated();
    withDep.ldLibraryPath = {dir_ / "dep"};
    loaderView view(withDep);
    dependencyWalk walk(view);
    auto report = walk.walkName("libtwa.so.1", "a test");
    ASSERT_EQ(report.missing.size(), 1u);
    EXPECT_EQ(report.missing[0].name, "libgone.so.1");
    auto none = walk.walkName("libnothing.so.9", "a test");
    ASSERT_EQ(none.missing.size(), 1u);
    EXPECT_EQ(none.missing[0].neededBy, "a test");
}

} // namespace
