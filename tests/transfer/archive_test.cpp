// Archive extraction against real archives built here: zips written with minizip (so that "version
// made by" and the external attributes are ours to choose), tars written with libarchive and
// gzip-compressed with zlib (one member or several).

#include <archive.h>
#include <archive_entry.h>
#include <dirent.h>
#include <minizip/zip.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>
#include <zlib.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <random>

#include "archive.hpp"
#include "fileutil.hpp"
#include "testutil.hpp"

// Archive contents are written as short brace lists that leave the trailing fields empty.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

namespace {

// ---- building archives ----

constexpr unsigned creatorDos = 0, creatorAmiga = 1, creatorUnix = 3, creatorMacintosh = 7, creatorNtfs = 10,
                   creatorInfoZipNtfs = 11, creatorVfat = 14, creatorDarwin = 19;

// One zip entry. Left at its defaults it is a deflated regular file of mode 0644 from a Unix
// system; method 0 stores the content as it is, which lets a test find and change bytes of it
// inside the archive.
struct ZipItem {
    std::string name;
    std::string content;
    unsigned creator = creatorUnix;
    uint32_t attrs = uint32_t(S_IFREG | 0644) << 16;
    int method = Z_DEFLATED;
};

// Unix systems keep the file mode in the upper 16 bits of the external attributes and leave the
// lower ones to DOS flags: 0100644 becomes 0x81A40000.
uint32_t unixAttrs(mode_t mode) { return uint32_t(mode) << 16; }

// Returns void because the ASSERT macros need it. A failed ASSERT leaves this helper only: the
// calling test is marked failed but runs on.
void writeZip(const std::string& path, const std::vector<ZipItem>& items) {
    zipFile z = zipOpen64(path.c_str(), APPEND_STATUS_CREATE);
    ASSERT_NE(z, nullptr) << path;
    for (auto& it : items) {
        zip_fileinfo info{};
        info.external_fa = it.attrs;
        // "Version made by" holds the system in its high byte and the zip version in the low one:
        // creatorUnix gives 3 << 8 | 20, or 0x0314, where 20 means version 2.0. The window size is
        // negative because zip entries hold raw deflate data without a zlib header.
        int rc = zipOpenNewFileInZip4_64(z, it.name.c_str(), &info, nullptr, 0, nullptr, 0, nullptr, it.method,
                                         it.method ? Z_DEFAULT_COMPRESSION : 0, 0, -MAX_WBITS, DEF_MEM_LEVEL,
                                         Z_DEFAULT_STRATEGY, nullptr, 0, uLong(it.creator << 8 | 20), 0, 0);
        ASSERT_EQ(rc, ZIP_OK) << it.name;
        if (!it.content.empty()) {
            ASSERT_EQ(zipWriteInFileInZip(z, it.content.data(), unsigned(it.content.size())), ZIP_OK);
        }
        ASSERT_EQ(zipCloseFileInZip(z), ZIP_OK);
    }
    // Closing writes the central directory, without which the file is not a readable zip.
    ASSERT_EQ(zipClose(z, nullptr), ZIP_OK);
}

// One tar entry. content is written for kind 'f' only, and link is used for 'l' and 'h' only; the
// other kinds ignore both.
struct TarItem {
    std::string name;
    char kind = 'f';  // f file, d directory, l symbolic link, h hard link, p fifo, c character device
    std::string content;
    std::string link;
    mode_t perm = 0644;
};

// An uncompressed tar stream.
std::string tarBytes(const std::vector<TarItem>& items) {
    std::string out;
    struct archive* a = archive_write_new();
    // Restricted pax writes plain ustar headers and adds an extended header only where an entry
    // needs one, so short names cost a single 512-byte header. TarOldStyleNulType and
    // TarReadsSeveralGzipMembersAsOneStream count on those offsets.
    archive_write_set_format_pax_restricted(a);
    // Leaves the last block unpadded, so the stream ends right after its end marker.
    archive_write_set_bytes_in_last_block(a, 1);
    archive_write_open(
        a, &out, nullptr,
        [](struct archive*, void* ctx, const void* buf, size_t n) -> la_ssize_t {
            // The lambda captures nothing, as a C callback requires, so the output string comes in
            // through ctx. Returning n reports the whole buffer as taken.
            static_cast<std::string*>(ctx)->append(static_cast<const char*>(buf), n);
            return la_ssize_t(n);
        },
        nullptr);
    for (auto& it : items) {
        struct archive_entry* e = archive_entry_new();
        archive_entry_set_pathname(e, it.name.c_str());
        archive_entry_set_perm(e, it.perm);
        switch (it.kind) {
        case 'f':
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_size(e, la_int64_t(it.content.size()));
            break;
        case 'd': archive_entry_set_filetype(e, AE_IFDIR); break;
        case 'l':
            archive_entry_set_filetype(e, AE_IFLNK);
            archive_entry_set_symlink(e, it.link.c_str());
            break;
        case 'h':
            // In a tar a hard link is an entry with a link name and no data of its own, so no size
            // is set here.
            archive_entry_set_filetype(e, AE_IFREG);
            archive_entry_set_hardlink(e, it.link.c_str());
            break;
        case 'p': archive_entry_set_filetype(e, AE_IFIFO); break;
        case 'c':
            archive_entry_set_filetype(e, AE_IFCHR);
            archive_entry_set_rdev(e, makedev(1, 3));
            break;
        }
        // EXPECT rather than ASSERT, since ASSERT cannot be used in a function that returns a
        // value.
        EXPECT_EQ(archive_write_header(a, e), ARCHIVE_OK) << it.name << ": " << archive_error_string(a);
        if (it.kind == 'f' && !it.content.empty()) {
            EXPECT_EQ(archive_write_data(a, it.content.data(), it.content.size()), la_ssize_t(it.content.size()));
        }
        archive_entry_free(e);
    }
    // Closing sends the end-of-archive marker through the callback, so out is complete only after
    // this call.
    archive_write_close(a);
    archive_write_free(a);
    return out;
}

// One gzip member.
std::string gzipMember(std::string_view data) {
    z_stream zs{};
    // Adding 16 to the window bits makes zlib write a gzip header and trailer in place of its own.
    EXPECT_EQ(deflateInit2(&zs, Z_BEST_SPEED, Z_DEFLATED, MAX_WBITS + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    // deflateBound gives room for the worst case, so a single call with Z_FINISH is enough and has
    // to end in Z_STREAM_END.
    std::string out(deflateBound(&zs, uLong(data.size())) + 64, '\0');
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    zs.avail_in = uInt(data.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = uInt(out.size());
    EXPECT_EQ(deflate(&zs, Z_FINISH), Z_STREAM_END);
    // Cuts off the unused room; zero bytes left there would follow the gzip member into the file.
    out.resize(zs.total_out);
    deflateEnd(&zs);
    return out;
}

void writeTarGz(const std::string& path, const std::vector<TarItem>& items) {
    writeTextFile(path, gzipMember(tarBytes(items)));
}

// The same seed gives the same bytes, so a test can call this again to get the expected content
// instead of keeping a copy. Such data hardly compresses, which keeps the archives about as large
// as what they hold; the damage, truncation and full-disk tests rely on that.
std::string randomBytes(size_t n, unsigned seed) {
    std::mt19937 gen(seed);
    std::string s(n, '\0');
    for (auto& c : s)
        c = char(gen());
    return s;
}

// Looks at a link itself, not at its target. A missing file fails the test and gives 0, which is
// also the mode of a file without permissions.
mode_t permOf(const std::string& path) {
    struct stat st = {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

bool isSymlink(const std::string& path) {
    struct stat st = {};
    return ::lstat(path.c_str(), &st) == 0 && S_ISLNK(st.st_mode);
}

// readlink does not end its result with NUL, so the returned length sets the size. Anything that
// is not a link gives an empty string.
std::string readLink(const std::string& path) {
    char buf[4096];
    ssize_t n = ::readlink(path.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
}

// Every test runs under the usual file-creation mask so that the expected modes are fixed.
class ArchiveTest : public ::testing::Test {
protected:
    // The mask belongs to the whole process, so the old one is kept and put back for later tests.
    // Under 022 a requested 0777 becomes 0755.
    void SetUp() override { oldMask_ = ::umask(022); }
    void TearDown() override { ::umask(oldMask_); }

    TempDir tmp;
    // Only a name: nothing creates the directory here, so extraction has to. It must stay declared
    // after tmp, because members are initialised in order of declaration and this one reads tmp.
    std::string dest = tmp / "dest";

private:
    mode_t oldMask_ = 0;
};

// ---- lexical rules ----

TEST(StripComponents, DropsDotSlashOnceThenLeadingElements) {
    // One leading "./" goes first and does not count towards n; each further element goes together
    // with its "/". So "././x/y" loses "./" and then "." as its one element, leaving "x/y", and
    // "//x" loses the empty element before its first slash, leaving "/x". A name with too few
    // elements gives an empty string, and a negative n removes none.
    struct Case {
        std::string name;
        int n;
        std::string want;
    } cases[] = {
        {"jdk/bin/java", 1, "bin/java"},
        {"./jdk/bin/java", 1, "bin/java"},
        {"jdk/", 1, ""},
        {"jdk", 1, ""},
        {"./", 1, ""},
        {"./jdk/", 1, ""},
        {"././x/y", 1, "x/y"},
        {"./x", 0, "x"},
        {"a/b/c", 2, "c"},
        {"a/b", 5, ""},
        {"//x", 1, "/x"},
        {".", 1, ""},
        {"a/b", -1, "a/b"},
        {"./", 0, ""},
    };
    for (auto& c : cases)
        EXPECT_EQ(stripComponents(c.name, c.n), c.want) << c.name << " strip " << c.n;
}

// ---- zip ----

TEST_F(ArchiveTest, ZipModesFollowTheSystemThatMadeTheEntry) {
    // For DOS-like systems only the read-only bit 0x01 counts: 0x20 gives 0644 and 0x21 gives
    // 0444. For Unix and Darwin the upper half is the mode, less the setuid bit, so 04755 ends as
    // 0755. Amiga and Macintosh entries carry 0755 in the same place, yet it is not taken from
    // them and the file gets mode 0.
    struct Case {
        std::string name;
        unsigned creator;
        uint32_t attrs;
        mode_t want;  // after umask 022
    } cases[] = {
        {"unix-exec", creatorUnix, unixAttrs(S_IFREG | 0755), 0755},
        {"unix-private", creatorUnix, unixAttrs(S_IFREG | 0600), 0600},
        {"unix-setuid", creatorUnix, unixAttrs(S_IFREG | 04755), 0755},
        {"unix-link-as-file", creatorUnix, unixAttrs(S_IFLNK | 0777), 0755},
        {"darwin", creatorDarwin, unixAttrs(S_IFREG | 0700), 0700},
        {"dos", creatorDos, 0x20, 0644},
        {"dos-readonly", creatorDos, 0x21, 0444},
        {"ntfs", creatorNtfs, 0x20, 0644},
        {"ntfs-readonly", creatorNtfs, 0x01, 0444},
        {"infozip-ntfs", creatorInfoZipNtfs, 0x00, 0644},
        {"vfat-readonly", creatorVfat, 0x01, 0444},
        {"amiga", creatorAmiga, unixAttrs(S_IFREG | 0755), 0},
        {"macintosh", creatorMacintosh, unixAttrs(S_IFREG | 0755), 0},
    };
    std::vector<ZipItem> items;
    for (auto& c : cases)
        items.push_back({c.name, "content of " + c.name, c.creator, c.attrs});
    writeZip(tmp / "modes.zip", items);

    ASSERT_TRUE(unzip(tmp / "modes.zip", dest, 0));
    for (auto& c : cases) {
        std::string path = dest + "/" + c.name;
        EXPECT_EQ(permOf(path), c.want) << c.name;
        // A file of mode 0 can be read back by root only, so its content is not checked for anyone
        // else.
        if (c.want != 0 || ::geteuid() == 0) {
            EXPECT_EQ(readTextFile(path), "content of " + c.name) << c.name;
        }
    }
}

TEST_F(ArchiveTest, ZipDirectoriesByNameOrByAttributes) {
    // A directory is known by a trailing slash, by the DOS bit 0x10 or by S_IFDIR in a Unix mode.
    // "deep" and "deep/er" have no entries of their own and must be made on the way to the file.
    writeZip(tmp / "dirs.zip",
             {
                 {"slash/", "", creatorDos, 0},
                 {"dosdir", "", creatorDos, 0x10},
                 {"unixdir", "", creatorUnix, unixAttrs(S_IFDIR | 0700)},
                 {"amiga-slash/", "", creatorAmiga, 0},
        // A DOS directory bit means nothing from a system that does not store DOS attributes.
                 {"amiga-bit", "x", creatorAmiga, 0x10},
                 {"deep/er/file", "f", creatorUnix, unixAttrs(S_IFREG | 0644)},
             });
    ASSERT_TRUE(unzip(tmp / "dirs.zip", dest, 0));
    for (auto name : {"slash", "dosdir", "unixdir", "amiga-slash", "deep", "deep/er"}) {
        // "unixdir" is the telling case: it is stored as 0700 and still comes out as 0755.
        EXPECT_TRUE(isDirectory(dest + "/" + name)) << name;
        EXPECT_EQ(permOf(dest + "/" + name), 0755u) << name << ": directories are always 0755";
    }
    EXPECT_FALSE(isDirectory(dest + "/amiga-bit"));
    EXPECT_EQ(readTextFile(dest + "/amiga-bit"), "x");
}

TEST_F(ArchiveTest, ZipOverwritesAnExistingFileAndKeepsItsMode) {
    // The old content is longer, so a write that did not cut the file down would leave its tail
    // behind. The modes differ as well, which shows whose is kept.
    writeTextFile(dest + "/bin/tool", "an older and longer content", 0600);
    writeZip(tmp / "t.zip", {{"bin/tool", "new", creatorUnix, unixAttrs(S_IFREG | 0755)}});
    ASSERT_TRUE(unzip(tmp / "t.zip", dest, 0));
    EXPECT_EQ(readTextFile(dest + "/bin/tool"), "new");
    EXPECT_EQ(permOf(dest + "/bin/tool"), 0600u);
}

TEST_F(ArchiveTest, ZipStripsTheTopDirectoryAndPlacesAbsoluteNamesInside) {
    std::string big = randomBytes(300000, 1);
    // Mixes names with and without "./", a stored entry among deflated ones, and two entries,
    // "jdk/" and "jdk", of which stripping leaves nothing, so they are passed over without an
    // error.
    writeZip(tmp / "jdk.zip",
             {
                 {"jdk/", ""},
                 {"jdk/bin/java", "#!java", creatorUnix, unixAttrs(S_IFREG | 0755)},
                 {"./jdk/lib/rt.jar", big, creatorUnix, unixAttrs(S_IFREG | 0644), 0},
                 {"jdk", "top-level file, nothing left after stripping"},
                 {"/jdk/abs/file", "abs"},
             });
    ASSERT_TRUE(unzip(tmp / "jdk.zip", dest, 1));
    EXPECT_EQ(readTextFile(dest + "/bin/java"), "#!java");
    EXPECT_EQ(permOf(dest + "/bin/java"), 0755u);
    EXPECT_EQ(readTextFile(dest + "/lib/rt.jar"), big);
    // "/jdk/abs/file" split at "/" is "", "jdk", "abs", "file": stripping one leaves "jdk/abs/file".
    EXPECT_EQ(readTextFile(dest + "/jdk/abs/file"), "abs");

    // A second destination and no stripping: the leading "/" alone must not lead to the root of
    // the file system.
    std::string dest0 = tmp / "dest0";
    writeZip(tmp / "abs.zip", {{"/abs/file", "under the destination"}});
    ASSERT_TRUE(unzip(tmp / "abs.zip", dest0, 0));
    EXPECT_EQ(readTextFile(dest0 + "/abs/file"), "under the destination");
}

TEST_F(ArchiveTest, ZipEntryLeavingTheDestinationStopsExtraction) {
    // The bad entry stands between two good ones, so the test can tell stopping at it from
    // refusing the archive beforehand or skipping just that entry.
    writeZip(tmp / "evil.zip", {{"first", "1"}, {"../evil", "bad"}, {"after", "2"}});
    auto st = unzip(tmp / "evil.zip", dest, 0);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message(), "подозрительный путь в архиве: ../evil");
    EXPECT_EQ(readTextFile(dest + "/first"), "1") << "entries before it stay";
    // From dest, "../evil" would land here, directly in tmp.
    EXPECT_FALSE(fileExists(tmp / "evil"));
    EXPECT_FALSE(fileExists(dest + "/after")) << "extraction stops at the refused entry";
}

TEST_F(ArchiveTest, ZipNeverWritesThroughALinkInsideTheDestination) {
    std::string outside = tmp / "outside";
    ASSERT_TRUE(mkdirAll(outside));
    writeTextFile(outside + "/victim", "original");
    ASSERT_TRUE(mkdirAll(dest));
    ASSERT_EQ(::symlink(outside.c_str(), (dest + "/link").c_str()), 0);
    ASSERT_EQ(::symlink((outside + "/victim").c_str(), (dest + "/filelink").c_str()), 0);

    // Covers a file straight through the linked directory, one that needs a new directory beyond
    // it, a directory entry, a link standing where the file itself should go, and a file that
    // already exists outside.
    for (std::string name : {"link/x", "link/sub/x", "link/sub/", "filelink", "link/victim"}) {
        writeZip(tmp / "a.zip", {{name, "planted"}});
        auto st = unzip(tmp / "a.zip", dest, 0);
        ASSERT_FALSE(st) << name;
        EXPECT_EQ(st.error().message(), "подозрительный путь в архиве: " + name);
        if (name.back() == '/')
            continue;  // unzipFresh passes directories over
        auto fresh = unzipFresh(tmp / "a.zip", dest);
        ASSERT_TRUE(fresh.error) << name;
        EXPECT_EQ(fresh.error->message(), "подозрительный путь в архиве: " + name);
    }
    EXPECT_EQ(readTextFile(outside + "/victim"), "original");
    // The exact list also shows a stray "x" or "sub", which the victim's content alone would not.
    EXPECT_EQ(listDir(outside), std::vector<std::string>{"victim"});
}

// Another process swaps a parent for a link to outside after the directories are ready and before
// the file is opened: the file still lands in the directory that was entered, never outside.
TEST_F(ArchiveTest, ParentSwappedForALinkMidwayIsNotFollowed) {
    const std::string outside = tmp / "outside";
    struct Case {
        std::string kind;  // zip, fresh (unzipFresh) or tar
        std::string entry;
        std::string swapped;  // the parent replaced by the link
    } cases[] = {
        {"zip", "sub/file", "sub"},   {"zip", "a/b/file", "a"},   {"zip", "a/b/file", "a/b"},
        {"fresh", "sub/file", "sub"}, {"fresh", "a/b/file", "a"}, {"tar", "sub/file", "sub"},
        {"tar", "a/b/file", "a"},     {"tar", "a/b/file", "a/b"},
    };
    // Each round extracts one entry and swaps one of its parent directories from within the
    // extractor's own hook, which places the swap at the same moment each time without a second
    // process.
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.entry + ", swapping " + c.swapped);
        // The rounds reuse the same names, so leftovers such as "sub.moved" or the planted link
        // have to go first.
        ASSERT_TRUE(removeAll(dest));
        ASSERT_TRUE(removeAll(outside));
        ASSERT_TRUE(mkdirAll(outside));
        bool swapped = false;
        UnpackHooks swapParent;
        // Acts once, and only for the entry under test. The flag also proves afterwards that the
        // hook ran at all.
        swapParent.beforeFileOpen = [&](const std::string& target) {
            if (target != dest + "/" + c.entry || swapped)
                return;
            swapped = true;
            // The rename keeps the directory already entered alive under another name, and the
            // link then takes over its old path.
            const std::string parent = dest + "/" + c.swapped;
            ASSERT_EQ(::rename(parent.c_str(), (parent + ".moved").c_str()), 0);
            ASSERT_EQ(::symlink(outside.c_str(), parent.c_str()), 0);
        };
        Status st;
        if (c.kind == "tar") {
            writeTarGz(tmp / "swap.tar.gz", {{c.entry, 'f', "content"}});
            st = untarGz(tmp / "swap.tar.gz", dest, 0, swapParent);
        } else {
            writeZip(tmp / "swap.zip", {{c.entry, "content"}});
            if (c.kind == "zip") {
                st = unzip(tmp / "swap.zip", dest, 0, swapParent);
            } else {
                auto fresh = unzipFresh(tmp / "swap.zip", dest, swapParent);
                // unzipFresh returns a struct with an optional error; turning it into a Status
                // lets the three extractors share the checks below.
                if (fresh.error)
                    st = fail(*fresh.error);
            }
        }
        // Without this the round could pass with no swap having taken place.
        ASSERT_TRUE(swapped);
        EXPECT_TRUE(st) << st.error().message();
        EXPECT_EQ(listDir(outside), std::vector<std::string>{}) << "written through the swapped link";
        // Where the entered directory is now: for "a/b/file" with "a" swapped this is
        // dest/a.moved/b/file, and with "a/b" swapped it is dest/a/b.moved/file.
        const std::string entered = dest + "/" + c.swapped + ".moved" + c.entry.substr(c.swapped.size());
        EXPECT_EQ(readTextFile(entered), "content");
    }
}

TEST_F(ArchiveTest, ZipFailuresAreReported) {
    auto missing = unzip(tmp / "missing.zip", dest, 0);
    ASSERT_FALSE(missing);
    // The system's error code must survive inside the error, not just a text about it.
    EXPECT_TRUE(missing.error().is(ENOENT)) << missing.error().message();

    writeTextFile(tmp / "junk.zip", "this is not a zip archive at all");
    auto junk = unzip(tmp / "junk.zip", dest, 0);
    ASSERT_FALSE(junk);
    EXPECT_NE(junk.error().message().find("junk.zip"), std::string::npos) << junk.error().message();

    // A stored entry with one byte changed: the content reads, the checksum does not match.
    std::string content(5000, 'a');
    writeZip(tmp / "crc.zip", {{"file", content, creatorUnix, unixAttrs(S_IFREG | 0644), 0}});
    std::string bytes = readTextFile(tmp / "crc.zip");
    // Method 0 leaves the 5000 letters as they are in the archive, so they can be searched for.
    // Changing one of them keeps all sizes and headers valid, and the checksum is what gives it
    // away.
    auto at = bytes.find(content);
    ASSERT_NE(at, std::string::npos);
    bytes[at + 100] = 'b';
    writeTextFile(tmp / "crc.zip", bytes);
    auto crc = unzip(tmp / "crc.zip", dest, 0);
    ASSERT_FALSE(crc);
    EXPECT_NE(crc.error().message().find("checksum"), std::string::npos) << crc.error().message();

    // A file where a directory is needed.
    writeTextFile(dest + "/blocker", "file");
    writeZip(tmp / "under.zip", {{"blocker/inner", "x"}});
    auto under = unzip(tmp / "under.zip", dest, 0);
    ASSERT_FALSE(under);
    EXPECT_TRUE(under.error().is(ENOTDIR)) << under.error().message();
}

TEST_F(ArchiveTest, FullDiskKeepsItsSystemError) {
    // The archives are written to tmp, outside this mount, so the limit hits extraction alone. As
    // a local object the disk is unmounted when the test body ends, before tmp removes the tree.
    ScopedTmpfs disk(dest, "size=64k");
    if (!disk.skipped().empty())
        GTEST_SKIP() << disk.skipped() << "; the full-disk case is not exercised here";
    // 256 KiB against a disk of 64 KiB: the data starts to be written and then runs out of room.
    std::string big = randomBytes(256 * 1024, 2);
    writeZip(tmp / "big.zip", {{"big", big}});
    auto z = unzip(tmp / "big.zip", dest, 0);
    ASSERT_FALSE(z);
    EXPECT_TRUE(z.error().is(ENOSPC)) << z.error().message();
    EXPECT_EQ(listDir(dest), std::vector<std::string>{}) << "nothing of the cut-short file stays";

    // A failed EXPECT above does not end the test, so a leftover is cleared here and the tar case
    // starts with an empty disk.
    ASSERT_TRUE(removeAll(dest + "/big"));
    writeTarGz(tmp / "big.tar.gz", {{"big", 'f', big}});
    auto t = untarGz(tmp / "big.tar.gz", dest, 0);
    ASSERT_FALSE(t);
    EXPECT_TRUE(t.error().is(ENOSPC)) << t.error().message();
    EXPECT_EQ(listDir(dest), std::vector<std::string>{});

    auto fresh = unzipFresh(tmp / "big.zip", dest);
    ASSERT_TRUE(fresh.error);
    EXPECT_TRUE(fresh.error->is(ENOSPC)) << fresh.error->message();
    EXPECT_EQ(listDir(dest), std::vector<std::string>{});
}

// ---- unzipFresh ----

TEST_F(ArchiveTest, UnzipFreshWritesOnlyMissingOrResizedFiles) {
    writeZip(tmp / "natives.zip",
             {
                 {"META-INF/", ""},
                 {"META-INF/MANIFEST.MF", "Manifest-Version: 1.0\n", creatorDos, 0},
                 {"META-INF/LWJGL.SF", "signature"},
                 {"liblwjgl.so", randomBytes(20000, 3), creatorUnix, unixAttrs(S_IFREG | 0755)},
                 {"libopenal.so", randomBytes(9000, 4)},
             });
    auto first = unzipFresh(tmp / "natives.zip", dest);
    ASSERT_FALSE(first.error) << first.error->message();
    // Four of the five entries: the directory entry "META-INF/" is not counted.
    EXPECT_EQ(first.written, 4);
    EXPECT_EQ(readTextFile(dest + "/META-INF/MANIFEST.MF"), "Manifest-Version: 1.0\n");
    EXPECT_EQ(permOf(dest + "/liblwjgl.so"), 0755u);

    auto again = unzipFresh(tmp / "natives.zip", dest);
    ASSERT_FALSE(again.error);
    EXPECT_EQ(again.written, 0);

    ASSERT_EQ(::unlink((dest + "/libopenal.so").c_str()), 0);
    // Nine letters, as many as "signature" has. An equal size is enough for unzipFresh to leave
    // the file alone, so only the deleted library is written again and the count is 1.
    std::string sameSize(std::string("signature").size(), 'Z');
    writeTextFile(dest + "/META-INF/LWJGL.SF", sameSize);
    auto afterDelete = unzipFresh(tmp / "natives.zip", dest);
    ASSERT_FALSE(afterDelete.error);
    EXPECT_EQ(afterDelete.written, 1);
    EXPECT_EQ(readTextFile(dest + "/libopenal.so"), randomBytes(9000, 4));
    EXPECT_EQ(readTextFile(dest + "/META-INF/LWJGL.SF"), sameSize) << "content is not compared";

    // Five bytes in place of 20000: the size differs, so this file is replaced.
    writeTextFile(dest + "/liblwjgl.so", "short");
    auto resized = unzipFresh(tmp / "natives.zip", dest);
    ASSERT_FALSE(resized.error);
    EXPECT_EQ(resized.written, 1);
    EXPECT_EQ(readTextFile(dest + "/liblwjgl.so"), randomBytes(20000, 3));
}

TEST_F(ArchiveTest, UnzipFreshErrorsCarryTheCountSoFar) {
    // "dir/.." is back at the destination and the second ".." leaves it, so the third entry is
    // refused after two files are written. "d" comes after it and shows that extraction stops
    // there.
    writeZip(tmp / "bad.zip", {{"a", "1"}, {"./b", "2"}, {"dir/../../c", "3"}, {"d", "4"}});
    auto r = unzipFresh(tmp / "bad.zip", dest);
    ASSERT_TRUE(r.error);
    EXPECT_EQ(r.error->message(), "подозрительный путь в архиве: dir/../../c") << "the name as stored";
    EXPECT_EQ(r.written, 2);
    EXPECT_EQ(readTextFile(dest + "/b"), "2") << "names are not stripped, but still cleaned";
    EXPECT_FALSE(fileExists(dest + "/d"));

    auto missing = unzipFresh(tmp / "missing.zip", dest);
    ASSERT_TRUE(missing.error);
    EXPECT_TRUE(missing.error->is(ENOENT));
    EXPECT_EQ(missing.written, 0);
}

// ---- tar.gz ----

TEST_F(ArchiveTest, TarStripsTheTopDirectoryAndCopiesContentExactly) {
    std::string big = randomBytes(700000, 5);
    // 137 characters in all, more than the 100 bytes of a tar header's name field, so the name has
    // to be put together from more than that field.
    std::string longName = "jdk/lib/" + std::string(120, 'n') + "/deep.txt";  // needs a pax header
    // "./" and "./jdk/" have nothing left once one element is stripped. "lib" has no entry of its
    // own and must be made for its files, while "modules" is read-only and still has to receive
    // all of its content.
    writeTarGz(tmp / "jdk.tar.gz",
               {
                   {"./", 'd'},
                   {"./jdk/", 'd', "", "", 0700},
                   {"./jdk/bin/java", 'f', "#!java", "", 0755},
                   {"./jdk/lib/modules", 'f', big, "", 0444},
                   {"./jdk/lib/empty", 'f', ""},
                   {longName, 'f', "long"},
               });
    ASSERT_TRUE(untarGz(tmp / "jdk.tar.gz", dest, 1));
    EXPECT_EQ(readTextFile(dest + "/bin/java"), "#!java");
    EXPECT_EQ(permOf(dest + "/bin/java"), 0755u);
    EXPECT_EQ(readTextFile(dest + "/lib/modules"), big);
    EXPECT_EQ(permOf(dest + "/lib/modules"), 0444u);
    EXPECT_TRUE(fileExists(dest + "/lib/empty"));
    EXPECT_EQ(readTextFile(dest + "/lib/" + std::string(120, 'n') + "/deep.txt"), "long");
    EXPECT_EQ(permOf(dest + "/lib"), 0755u);
    EXPECT_FALSE(fileExists(dest + "/jdk")) << "the top directory itself is passed over";
}

TEST_F(ArchiveTest, TarEntryKinds) {
    // The order matters. "replaced" comes first as a file and then as a link to bin/java, which
    // does not exist yet, so making a link must not depend on its target. "hard" comes after its
    // target, so its absence later is not due to a missing file.
    writeTarGz(tmp / "kinds.tar.gz",
               {
                   {"replaced", 'f', "regular first"},
                   {"replaced", 'l', "", "bin/java"},
                   {"bin/java", 'f', "java"},
                   {"hard", 'h', "", "bin/java"},
                   {"pipe", 'p'},
                   {"null", 'c'},
                   {"absolute-link", 'l', "", "/usr/lib/jvm"},
                   {"up-link", 'l', "", "../../somewhere"},
                   {"emptydir/", 'd'},
               });
    ASSERT_TRUE(untarGz(tmp / "kinds.tar.gz", dest, 0));
    EXPECT_TRUE(isSymlink(dest + "/replaced")) << "a symbolic link replaces the regular file";
    EXPECT_EQ(readLink(dest + "/replaced"), "bin/java");
    // Reads through the link, which works now that bin/java has been unpacked.
    EXPECT_EQ(readTextFile(dest + "/replaced"), "java");
    EXPECT_FALSE(fileExists(dest + "/hard")) << "hard links are passed over";
    EXPECT_FALSE(fileExists(dest + "/pipe"));
    EXPECT_FALSE(fileExists(dest + "/null"));
    // The links themselves are made as stored, wherever they point.
    EXPECT_EQ(readLink(dest + "/absolute-link"), "/usr/lib/jvm");
    EXPECT_EQ(readLink(dest + "/up-link"), "../../somewhere");
    EXPECT_TRUE(isDirectory(dest + "/emptydir"));
}

TEST_F(ArchiveTest, TarOverwritesAnExistingFileAndKeepsItsMode) {
    // The old file is longer and has another mode than the entry, so both a leftover tail and a
    // changed mode would show.
    writeTextFile(dest + "/conf", "old content, longer", 0600);
    writeTarGz(tmp / "c.tar.gz", {{"conf", 'f', "new", "", 0755}});
    ASSERT_TRUE(untarGz(tmp / "c.tar.gz", dest, 0));
    EXPECT_EQ(readTextFile(dest + "/conf"), "new");
    EXPECT_EQ(permOf(dest + "/conf"), 0600u);
}

// A link to somewhere outside is kept as a link, but nothing may be written through it afterwards.
TEST_F(ArchiveTest, TarNeverWritesThroughALinkItMade) {
    std::string outside = tmp / "outside";
    // Each archive first makes "link" with linkText and then holds one entry that would reach
    // outside by way of it.
    struct Case {
        std::string linkText;
        TarItem next;
    } cases[] = {
        {outside, {"link/x", 'f', "planted"}},
        {outside, {"link/sub/x", 'f', "planted"}},
        {outside, {"link/sub/", 'd'}},
        {outside, {"link/evil-link", 'l', "", "/etc/passwd"}},
        {outside, {"link/victim", 'l', "", "replaced"}},  // a link entry first removes what is there
        {"../outside", {"link/x", 'f', "planted"}},
        {outside + "/victim", {"link", 'f', "overwritten through the link"}},
    };
    for (auto& c : cases) {
        // Each round needs an untouched victim and no link from the round before. Since dest and
        // outside are neighbours in tmp, "../outside" leads to the same place as the absolute
        // path.
        ASSERT_TRUE(removeAll(dest));
        ASSERT_TRUE(removeAll(outside));
        writeTextFile(outside + "/victim", "original");
        writeTarGz(tmp / "escape.tar.gz", {{"link", 'l', "", c.linkText}, c.next});

        auto st = untarGz(tmp / "escape.tar.gz", dest, 0);
        ASSERT_FALSE(st) << c.linkText << " then " << c.next.name;
        EXPECT_EQ(st.error().message(), "подозрительный путь в архиве: " + c.next.name);
        // In the last case the next entry is itself called "link", so this also shows that the
        // link was not replaced by a file.
        EXPECT_TRUE(isSymlink(dest + "/link")) << "the link itself is made";
        EXPECT_EQ(readTextFile(outside + "/victim"), "original");
        // The victim must still be listed: for the entry "link/victim", removing the old file
        // would already be a change outside, even if no new link followed.
        EXPECT_EQ(listDir(outside), std::vector<std::string>{"victim"}) << "written outside for " << c.next.name;
    }
}

TEST_F(ArchiveTest, TarReadsSeveralGzipMembersAsOneStream) {
    std::string tar = tarBytes({
        {"a", 'f', randomBytes(3000, 6)},
        {"dir/b", 'f', "bee"},
        {"dir/c", 'f', randomBytes(10000, 7)},
    });
    // Split inside the second entry's data so that neither member holds whole records.
    size_t cut = 4096 + 10;
    // The first entry takes a 512-byte header and 3072 bytes of data, 3000 rounded up to whole
    // records. The second header is therefore at 3584 and its data record at 4096, so the cut at
    // 4106 falls inside that record. The next member ends at 9106, within the data of the third
    // entry.
    writeTextFile(tmp / "multi.tar.gz",
                  gzipMember(tar.substr(0, cut)) + gzipMember(tar.substr(cut, 5000)) +
                      gzipMember(tar.substr(cut + 5000)));
    ASSERT_TRUE(untarGz(tmp / "multi.tar.gz", dest, 0));
    EXPECT_EQ(readTextFile(dest + "/a"), randomBytes(3000, 6));
    EXPECT_EQ(readTextFile(dest + "/dir/b"), "bee");
    EXPECT_EQ(readTextFile(dest + "/dir/c"), randomBytes(10000, 7));
}

// Old tars mark files with a NUL type byte and tell directories by their trailing "/".
TEST_F(ArchiveTest, TarOldStyleNulType) {
    std::string tar = tarBytes({{"olddir/", 'd'}, {"oldfile", 'f', "v7 content"}});
    // Turns the header at the given offset into the old style. The type is the byte at 156. The
    // checksum is the sum of all 512 bytes with its own eight bytes at 148 counted as spaces, so
    // it has to be worked out again after the change or the header would be refused.
    auto setNulType = [&](size_t header) {
        tar[header + 156] = '\0';
        std::memset(&tar[header + 148], ' ', 8);
        unsigned sum = 0;
        for (size_t i = 0; i < 512; ++i)
            sum += uint8_t(tar[header + i]);
        char field[8];
        // Six octal digits are enough, since 512 bytes of 255 add up to 130560, or 377000 in
        // octal. Digits and NUL fill seven bytes; the eighth keeps the space set above.
        std::snprintf(field, sizeof field, "%06o", sum);
        std::memcpy(&tar[header + 148], field, 7);
    };
    // Confirms the offsets used below: a directory has no data, so the second header follows
    // directly at 512.
    ASSERT_EQ(tar.compare(0, 7, "olddir/"), 0);
    ASSERT_EQ(tar.compare(512, 7, "oldfile"), 0);
    setNulType(0);
    setNulType(512);
    writeTextFile(tmp / "v7.tar.gz", gzipMember(tar));
    ASSERT_TRUE(untarGz(tmp / "v7.tar.gz", dest, 0));
    EXPECT_TRUE(isDirectory(dest + "/olddir"));
    EXPECT_EQ(readTextFile(dest + "/oldfile"), "v7 content");
}

TEST_F(ArchiveTest, TarFailuresAreReported) {
    auto missing = untarGz(tmp / "missing.tar.gz", dest, 0);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ENOENT)) << missing.error().message();

    std::string tar = tarBytes({{"a", 'f', randomBytes(50000, 8)}, {"b", 'f', "b"}});
    writeTextFile(tmp / "plain.tar", tar);
    auto plain = untarGz(tmp / "plain.tar", dest, 0);
    ASSERT_FALSE(plain) << "an uncompressed tar is not a tar.gz";
    EXPECT_NE(plain.error().message().find("plain.tar"), std::string::npos) << plain.error().message();

    std::string gz = gzipMember(tar);
    // The 50000 random bytes of "a" make up nearly all of the stream, so half of it ends inside
    // that entry and "b" is not reached.
    writeTextFile(tmp / "cut.tar.gz", gz.substr(0, gz.size() / 2));
    auto cut = untarGz(tmp / "cut.tar.gz", dest, 0);
    ASSERT_FALSE(cut) << "a truncated archive must not pass as complete";
    EXPECT_FALSE(fileExists(dest + "/b"));

    writeTarGz(tmp / "evil.tar.gz", {{"ok", 'f', "1"}, {"../evil", 'f', "2"}});
    auto evil = untarGz(tmp / "evil.tar.gz", dest, 0);
    ASSERT_FALSE(evil);
    EXPECT_EQ(evil.error().message(), "подозрительный путь в архиве: ../evil");
    EXPECT_FALSE(fileExists(tmp / "evil"));
    EXPECT_EQ(readTextFile(dest + "/ok"), "1");

    // An entry under an existing directory that the link entry cannot remove.
    writeTarGz(tmp / "linkfail.tar.gz", {{"full/x", 'f', "x"}, {"full", 'l', "", "elsewhere"}});
    // "full" holds a file by now, so it cannot be removed like a plain file, and making the link
    // then fails with EEXIST. The message has to name both the link's text and its full path.
    auto linkfail = untarGz(tmp / "linkfail.tar.gz", dest, 0);
    ASSERT_FALSE(linkfail);
    EXPECT_TRUE(linkfail.error().is(EEXIST)) << linkfail.error().message();
    EXPECT_NE(linkfail.error().message().find("symlink elsewhere " + dest + "/full"), std::string::npos)
        << linkfail.error().message();
}

// ---- replacing files whole ----

// Unpacks name from kind's archive: "zip" (unzip), "fresh" (unzipFresh) or "tar" (untarGz).
Status unpackOne(const std::string& kind, const std::string& archive, const std::string& dest) {
    // Gives the three extractors one signature and one kind of result, with no stripping and no
    // hooks. A kind other than "tar" and "zip" goes to unzipFresh, whose count of written files is
    // dropped.
    if (kind == "tar")
        return untarGz(archive, dest, 0);
    if (kind == "zip")
        return unzip(archive, dest, 0);
    auto fresh = unzipFresh(archive, dest);
    if (fresh.error)
        return fail(*fresh.error);
    return {};
}

// The entry's data turns out damaged after part of it is written: the file already there stays as
// it was, and no partly written copy is left beside it.
TEST_F(ArchiveTest, DamagedEntryLeavesTheExistingFileIntact) {
    const std::string big = randomBytes(300000, 8);
    // Stored and deflated entries are both tried, since damage can surface in different ways: as a
    // wrong checksum at the end or as an error while inflating.
    struct Case {
        std::string what, kind;
        int method;  // for zips
    } cases[] = {
        {"stored entry with a changed byte", "zip", 0},   {"deflated entry with a changed byte", "zip", Z_DEFLATED},
        {"stored entry with a changed byte", "fresh", 0}, {"deflated entry with a changed byte", "fresh", Z_DEFLATED},
        {"gzip stream cut inside the entry", "tar", 0},
    };
    const std::string target = dest + "/lib/libopenal.so";
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + ": " + c.what);
        ASSERT_TRUE(removeAll(dest));
        // Its size differs from the entry's 300000 bytes, so unzipFresh cannot pass the entry over
        // as already there and has to read the damaged data.
        writeTextFile(target, "the library that works", 0755);
        std::string archive;
        if (c.kind == "tar") {
            archive = tmp / "damaged.tar.gz";
            std::string gz = gzipMember(tarBytes({{"lib/libopenal.so", 'f', big}}));
            writeTextFile(archive, gz.substr(0, gz.size() / 2));
        } else {
            archive = tmp / "damaged.zip";
            writeZip(archive, {{"lib/libopenal.so", big, creatorUnix, unixAttrs(S_IFREG | 0644), c.method}});
            // The entry's data ends where the central directory begins: a byte changed shortly before
            // is read only after most of the entry has been written.
            std::string bytes = readTextFile(archive);
            // Searches from the end, because random content could happen to hold the same four
            // bytes earlier on.
            auto central = bytes.rfind(std::string("PK\x01\x02", 4));
            ASSERT_NE(central, std::string::npos);
            ASSERT_GT(central, 2000u);
            // Inverting all the bits makes sure the byte really changes, whatever it was.
            bytes[central - 2000] = char(~bytes[central - 2000]);
            writeTextFile(archive, bytes);
        }
        auto st = unpackOne(c.kind, archive, dest);
        ASSERT_FALSE(st);
        EXPECT_EQ(readTextFile(target), "the library that works");
        EXPECT_EQ(permOf(target), 0755u);
        // Just the one name: a temporary copy left beside the library would show up here.
        EXPECT_EQ(listDir(dest + "/lib"), std::vector<std::string>{"libopenal.so"});
    }
}

TEST_F(ArchiveTest, ReplacedFileKeepsItsModeAndANewOneTakesTheEntrys) {
    // A file already there keeps its own mode whatever the entry says. A new one takes the entry's
    // mode less the umask: 0750 stays 0750, as 022 takes nothing from it, while 0777 becomes 0755.
    struct Case {
        std::string kind, name;
        mode_t existing;  // 0: no file there before
        mode_t entry, want;
    } cases[] = {
        {"zip", "kept-private", 0600, 0755, 0600},   {"zip", "kept-exec", 0755, 0644, 0755},
        {"zip", "new-exec", 0, 0750, 0750},          {"zip", "new-masked", 0, 0777, 0755},
        {"fresh", "kept-private", 0600, 0755, 0600}, {"fresh", "kept-exec", 0755, 0644, 0755},
        {"fresh", "new-exec", 0, 0750, 0750},        {"fresh", "new-masked", 0, 0777, 0755},
        {"tar", "kept-private", 0600, 0755, 0600},   {"tar", "kept-exec", 0755, 0644, 0755},
        {"tar", "new-exec", 0, 0750, 0750},          {"tar", "new-masked", 0, 0777, 0755},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.kind + " " + c.name);
        ASSERT_TRUE(removeAll(dest));
        const std::string target = dest + "/sub/" + c.name;
        // With existing at 0 no file is made, and dest was cleared above, so the entry really is
        // new. The old text must differ in length from "new content", or unzipFresh would leave it
        // in place.
        if (c.existing)
            writeTextFile(target, "an older content of another size", c.existing);
        std::string archive;
        if (c.kind == "tar") {
            archive = tmp / "modes.tar.gz";
            writeTarGz(archive, {{"sub/" + c.name, 'f', "new content", "", c.entry}});
        } else {
            archive = tmp / "modes.zip";
            writeZip(archive, {{"sub/" + c.name, "new content", creatorUnix, unixAttrs(S_IFREG | c.entry)}});
        }
        auto st = unpackOne(c.kind, archive, dest);
        ASSERT_TRUE(st) << st.error().message();
        EXPECT_EQ(readTextFile(target), "new content");
        EXPECT_EQ(permOf(target), c.want);
        EXPECT_EQ(listDir(dest + "/sub"), std::vector<std::string>{c.name});
    }
}

// A name as long as a directory takes still unpacks, though the copy written first carries a suffix.
TEST_F(ArchiveTest, LongestNameUnpacks) {
    // NAME_MAX is the longest name a directory entry may have, so the full name with a suffix
    // added would be refused; the copy written first has to go by a shorter one.
    const std::string name(NAME_MAX, 'n');
    writeZip(tmp / "long.zip", {{"d/" + name, "zip"}});
    writeTarGz(tmp / "long.tar.gz", {{"d/" + name, 'f', "tar"}});
    for (std::string kind : {"zip", "fresh", "tar"}) {
        // Needed between rounds: unzip leaves a file of the same three bytes that unzipFresh would
        // then pass over, and its round would prove nothing.
        ASSERT_TRUE(removeAll(dest));
        auto st = unpackOne(kind, tmp / (kind == "tar" ? "long.tar.gz" : "long.zip"), dest);
        ASSERT_TRUE(st) << kind << ": " << st.error().message();
        EXPECT_EQ(listDir(dest + "/d"), std::vector<std::string>{name}) << kind;
        EXPECT_EQ(readTextFile(dest + "/d/" + name), kind == "tar" ? "tar" : "zip") << kind;
    }
}

} // namespace
