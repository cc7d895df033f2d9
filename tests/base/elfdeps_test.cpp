// The ELF reader against objects the real linker makes here, and against damaged copies of them.

#include "elfdeps.hpp"

#include <gtest/gtest.h>

#include "testutil.hpp"

namespace {

// One command found on PATH, its output captured.
ChildResult runArgs(std::vector<std::string> argv) {
    ChildOptions o;
    o.argv = std::move(argv);
    o.argv[0] = findExecutable(o.argv[0]);
    return runChild(o);
}


// Builds a shared object from a one-line source with the given extra linker arguments.
std::string buildObject(const TempDir& dir, const std::string& name, const std::vector<std::string>& extra) {
    std::string src = dir / (name + ".c");
    writeTextFile(src, "int " + std::string("f_") + std::to_string(name.size()) + "(void) { return 1; }\n");
    std::vector<std::string> argv = {"cc", "-shared", "-fPIC", "-o", dir / name, src};
    argv.insert(argv.end(), extra.begin(), extra.end());
    auto r = runArgs(argv);
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    return dir / name;
}

TEST(ElfDeps, NeededRpathRunpathAndSonameAsTheLinkerWroteThem) {
    TempDir dir;
    buildObject(dir, "libdep.so.3", {"-Wl,-soname,libdep.so.3"});
    struct linkCase {
        std::vector<std::string> flags;
        std::vector<std::string> rpath, runpath;
    };
    const linkCase cases[] = {
        {{"-Wl,--enable-new-dtags", "-Wl,-rpath,$ORIGIN/a:/opt/b"}, {}, {"$ORIGIN/a", "/opt/b"}},
        {{"-Wl,--disable-new-dtags", "-Wl,-rpath,$ORIGIN"}, {"$ORIGIN"}, {}},
        {{}, {}, {}},
    };
    for (const auto& c : cases) {
        std::vector<std::string> flags = c.flags;
        flags.insert(flags.end(),
                     {"-Wl,-soname,libuser.so.1", "-Wl,--no-as-needed", "-L" + dir.path(), "-l:libdep.so.3", "-lm"});
        auto path = buildObject(dir, "libuser.so.1", flags);
        auto o = readElfObject(path);
        ASSERT_TRUE(o) << o.error().message();
        EXPECT_TRUE(o->elf64);
        EXPECT_TRUE(o->x86_64);
        EXPECT_EQ(o->soname, "libuser.so.1");
        EXPECT_NE(std::find(o->needed.begin(), o->needed.end(), "libdep.so.3"), o->needed.end());
        EXPECT_NE(std::find(o->needed.begin(), o->needed.end(), "libm.so.6"), o->needed.end());
        EXPECT_EQ(o->rpath, c.rpath);
        EXPECT_EQ(o->runpath, c.runpath);
    }
}

// The system's own X library, compared with what readelf says it needs.
TEST(ElfDeps, SystemLibraryAgreesWithReadelf) {
    const std::string lib = "/usr/lib/x86_64-linux-gnu/libXrandr.so.2";
    if (!fileExists(lib))
        GTEST_SKIP() << lib << " is not installed";
    auto r = runArgs({"readelf", "-d", lib});
    ASSERT_EQ(r.exitStatus, 0) << r.err;
    std::vector<std::string> fromReadelf;
    for (size_t at = r.out.find("(NEEDED)"); at != std::string::npos; at = r.out.find("(NEEDED)", at + 1)) {
        size_t open = r.out.find('[', at), close = r.out.find(']', open);
        fromReadelf.push_back(r.out.substr(open + 1, close - open - 1));
    }
    auto o = readElfObject(lib);
    ASSERT_TRUE(o) << o.error().message();
    EXPECT_EQ(o->needed, fromReadelf);
    EXPECT_FALSE(fromReadelf.empty());
}

// Another class or machine is reported as such and nothing more is read from it.
TEST(ElfDeps, OtherClassOrMachineIsNotX8664) {
    TempDir dir;
    auto path = buildObject(dir, "libx.so", {"-lm"});
    std::string bytes = readTextFile(path);
    struct patch {
        size_t at;
        char value;
        bool elf64;
    };
    for (auto p : {patch{4, 1, false}, patch{18, char(183), true}, patch{5, 2, true}}) {
        std::string copy = bytes;
        copy[p.at] = p.value;
        auto o = parseElfObject(copy, "copy");
        ASSERT_TRUE(o) << o.error().message();
        EXPECT_EQ(o->elf64, p.elf64);
        EXPECT_FALSE(o->x86_64);
        EXPECT_TRUE(o->needed.empty());
    }
}

// Damage anywhere is an error naming the file, never a crash or a read outside it.
TEST(ElfDeps, DamagedObjectsAreErrors) {
    TempDir dir;
    auto path = buildObject(dir, "libx.so", {"-lm"});
    std::string bytes = readTextFile(path);
    EXPECT_FALSE(parseElfObject("", "empty"));
    EXPECT_FALSE(parseElfObject("#!/bin/sh\necho hi\n", "script"));
    auto notElf = parseElfObject("INPUT(-lfoo)", "linker-script.so");
    ASSERT_FALSE(notElf);
    EXPECT_NE(notElf.error().message().find("linker-script.so"), std::string::npos);
    for (size_t cut : {size_t(20), size_t(64), size_t(100), bytes.size() / 2})
        EXPECT_FALSE(parseElfObject(std::string_view(bytes).substr(0, cut), "cut")) << cut;
    // Every byte of the headers replaced in turn: each copy either decodes or fails cleanly.
    for (size_t at = 0; at < std::min<size_t>(bytes.size(), 1024); ++at) {
        std::string copy = bytes;
        copy[at] = char(0xff);
        (void)parseElfObject(copy, "flipped");
    }
    EXPECT_FALSE(readElfObject(dir / "missing.so"));
    EXPECT_FALSE(readElfObject(dir.path()));
}

} // namespace
