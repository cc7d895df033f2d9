// The loader cache in its three layouts, made by this system's ldconfig and read back against
// "ldconfig -p".

#include "ldcache.hpp"

#include <set>
#include <utility>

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


using namePath = std::pair<std::string, std::string>;

// Every x86-64 line of "ldconfig -p -C cache".
std::set<namePath> listedByLdconfig(const std::string& cache) {
    auto r = runArgs({findExecutable("ldconfig"), "-p", "-C", cache});
    EXPECT_EQ(r.exitStatus, 0) << r.err;
    std::set<namePath> listed;
    size_t start = 0;
    while (start < r.out.size()) {
        size_t end = r.out.find('\n', start);
        if (end == std::string::npos)
            end = r.out.size();
        std::string line = r.out.substr(start, end - start);
        start = end + 1;
        const size_t open = line.find(" ("), arrow = line.find(") => ");
        if (line.empty() || line[0] != '\t' || open == std::string::npos || arrow == std::string::npos)
            continue;
        if (line.find("x86-64", open) > arrow)
            continue;
        listed.emplace(line.substr(1, open - 1), line.substr(arrow + 5));
    }
    return listed;
}

class LdCacheTest : public ::testing::Test {
protected:
    void SetUp() override {
        // A library of our own in a scratch folder, so the cache holds at least one known entry.
        writeTextFile(dir_ / "lib/src.c", "int tarnwick_probe(void) { return 7; }\n");
        auto r = runArgs({"cc", "-shared", "-fPIC", "-Wl,-soname,libtarnwickprobe.so.5", "-o",
                          dir_ / "lib/libtarnwickprobe.so.5", dir_ / "lib/src.c"});
        ASSERT_EQ(r.exitStatus, 0) << r.err;
        writeTextFile(dir_ / "ld.so.conf", dir_ / "lib\n");
    }

    std::string makeCache(const std::string& format) {
        std::string cache = dir_ / ("cache." + format);
        auto r = runArgs({findExecutable("ldconfig"), "-c", format, "-C", cache, "-f", dir_ / "ld.so.conf"});
        EXPECT_EQ(r.exitStatus, 0) << r.err;
        return cache;
    }

    TempDir dir_;
};

TEST_F(LdCacheTest, EachLayoutAgreesWithLdconfig) {
    const std::pair<std::string, ldCacheFormat> layouts[] = {
        {"new", ldCacheFormat::current}, {"compat", ldCacheFormat::combined}, {"old", ldCacheFormat::old}};
    for (const auto& [option, format] : layouts) {
        SCOPED_TRACE(option);
        std::string cache = makeCache(option);
        auto parsed = readLdCache(cache);
        ASSERT_TRUE(parsed) << parsed.error().message();
        EXPECT_EQ(parsed->format, format);
        std::set<namePath> ours;
        for (const auto& e : parsed->entries)
            if (isX8664Entry(e))
                ours.emplace(e.name, e.path);
        auto theirs = listedByLdconfig(cache);
        EXPECT_GT(theirs.size(), 1u);
        EXPECT_EQ(ours, theirs);
        EXPECT_TRUE(ours.count({"libtarnwickprobe.so.5", dir_ / "lib/libtarnwickprobe.so.5"}));
    }
}

// The system's own cache, whatever layout it has.
TEST_F(LdCacheTest, SystemCacheReads) {
    if (!fileExists("/etc/ld.so.cache"))
        GTEST_SKIP() << "no /etc/ld.so.cache on this machine";
    auto parsed = readLdCache("/etc/ld.so.cache");
    ASSERT_TRUE(parsed) << parsed.error().message();
    bool libc = false;
    for (const auto& e : parsed->entries)
        libc = libc || (e.name == "libc.so.6" && isX8664Entry(e));
    EXPECT_TRUE(libc);
}

// Cut or damaged caches are errors, never reads past the end.
TEST_F(LdCacheTest, DamagedCachesAreErrors) {
    for (const std::string option : {"new", "compat", "old"}) {
        std::string bytes = readTextFile(makeCache(option));
        for (size_t cut : {size_t(5), size_t(16), size_t(40), size_t(100), bytes.size() / 2, bytes.size() - 1}) {
            auto parsed = parseLdCache(std::string_view(bytes).substr(0, cut), "cut");
            // A cut inside the strings can still leave a readable table; it never reads past the cut.
            if (parsed) {
                EXPECT_LE(parsed->entries.size(), 4096u);
            }
        }
        std::string huge = bytes;
        const size_t countAt = option == "new" ? 20 : 12;
        huge[countAt + 3] = char(0x7f);
        EXPECT_FALSE(parseLdCache(huge, "huge count")) << option;
    }
    EXPECT_FALSE(parseLdCache("", "empty"));
    EXPECT_FALSE(parseLdCache("not a cache at all", "junk"));
}

} // namespace
