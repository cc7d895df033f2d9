/*
 * Decodes the header, segment table and dynamic section of an ELF object through a reader
 * callback, so one decoder serves both a file on disk and bytes in memory. Control runs from the
 * header to the program headers, to the dynamic entries and then to the string table, each step
 * taking its offsets from an earlier one. Both callbacks refuse a range outside the object, so the
 * decoder may ask for whatever the headers claim and has only to bound the sizes.
 */
#include "elfdeps.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <functional>
#include <optional>

#include "fileutil.hpp"
#include "text.hpp"

namespace {

constexpr unsigned char elfClass64 = 2;
constexpr unsigned char elfDataLittle = 1;
constexpr uint16_t machineX8664 = 62;
constexpr uint32_t segmentLoad = 1;
constexpr uint32_t segmentDynamic = 2;
constexpr int64_t tagNull = 0;
constexpr int64_t tagNeeded = 1;
constexpr int64_t tagStrtab = 5;
constexpr int64_t tagStrsz = 10;
constexpr int64_t tagSoname = 14;
constexpr int64_t tagRpath = 15;
constexpr int64_t tagRunpath = 29;
// Generous bounds for a hostile or damaged file: real objects stay far below them.
constexpr uint64_t maxSegments = 4096;
// One MiB holds 65536 dynamic entries of 16 bytes.
constexpr uint64_t maxDynamicBytes = 1 << 20;
constexpr uint64_t maxStringTable = 16 << 20;

// Reads len bytes at off, or fails when the file holds fewer.
using rangeReader = std::function<Result<std::string>(uint64_t off, uint64_t len)>;

// Copied with memcpy because a field may lie unaligned in the buffer. Nothing here checks the
// range: the caller must ensure that at + sizeof(T) does not pass the end of bytes.
template <class T>
T elfField(std::string_view bytes, size_t at) {
    T v;
    std::memcpy(&v, bytes.data() + at, sizeof v);
    return v;  // the host is x86-64, little-endian like the only objects decoded here
}

std::vector<std::string> splitSearchPath(std::string_view list) {
    std::vector<std::string> dirs;
    for (auto piece : splitAll(list, ':'))
        dirs.emplace_back(piece);  // an empty piece is the working directory to the loader: kept
    return dirs;
}

// Damage is an error, but an object of another class or machine, a static one and one without any
// of the wanted tags come back as a success with the remaining fields empty. Callers tell the
// first case by x86_64.
Result<elfObject> decode(const rangeReader& read, std::string_view name) {
    auto bad = [&](std::string_view why) { return failf("{}: {}", name, why); };
    // 64 bytes is the size of the ELF64 header, so the fixed offsets used below need no further
    // check. A shorter file fails here with the reader's error, before its magic is looked at.
    TRY_ASSIGN(std::string header, read(0, 64));
    // The literal is in two pieces because a hex escape takes every hex digit after it: written
    // together, the E would become part of the escape.
    if (header.compare(0, 4,
                       "\x7f"
                       "ELF") != 0)
        return bad("не ELF-файл");
    elfObject o;
    o.elf64 = static_cast<unsigned char>(header[4]) == elfClass64;
    const bool little = static_cast<unsigned char>(header[5]) == elfDataLittle;
    // The order matters: the machine field is decoded only once the byte order is known to be the
    // host's.
    o.x86_64 = o.elf64 && little && elfField<uint16_t>(header, 18) == machineX8664;
    if (!o.x86_64)
        return o;

    const auto phoff = elfField<uint64_t>(header, 32);
    const auto phentsize = elfField<uint16_t>(header, 54);
    const auto phnum = elfField<uint16_t>(header, 56);
    // An ELF64 program header takes 56 bytes, which covers the fields read in the loop. Larger
    // entries are accepted, since the loop steps by phentsize.
    if (phnum > maxSegments || phentsize < 56)
        return bad("повреждены заголовки сегментов");
    TRY_ASSIGN(std::string segments, read(phoff, uint64_t(phentsize) * phnum));

    struct loadSegment {
        uint64_t vaddr, offset, filesz;
    };
    std::vector<loadSegment> loads;
    uint64_t dynOff = 0, dynSize = 0;
    bool haveDynamic = false;
    // All load segments are gathered before any address is translated, as the dynamic segment may
    // be listed ahead of the one that maps its strings. Of several dynamic segments the last
    // counts.
    for (size_t i = 0; i < phnum; ++i) {
        const size_t at = i * phentsize;
        const auto type = elfField<uint32_t>(segments, at);
        const auto offset = elfField<uint64_t>(segments, at + 8);
        const auto vaddr = elfField<uint64_t>(segments, at + 16);
        const auto filesz = elfField<uint64_t>(segments, at + 32);
        if (type == segmentLoad)
            loads.push_back({vaddr, offset, filesz});
        else if (type == segmentDynamic) {
            haveDynamic = true;
            dynOff = offset;
            dynSize = filesz;
        }
    }
    if (!haveDynamic)
        return o;  // a static object needs nothing
    if (dynSize > maxDynamicBytes)
        return bad("повреждён динамический раздел");
    // A partial entry at the end is dropped: 40 bytes are read as 32, two whole entries.
    TRY_ASSIGN(std::string dynamic, read(dynOff, dynSize - dynSize % 16));

    uint64_t strtab = 0, strsz = 0;
    bool haveStrtab = false;
    // These hold offsets into the string table, not text: the table's own tag may come after the
    // entries that refer to it, so names are resolved after the loop.
    std::vector<uint64_t> needed, rpath, runpath, soname;
    for (size_t at = 0; at + 16 <= dynamic.size(); at += 16) {
        const auto tag = elfField<int64_t>(dynamic, at);
        const auto val = elfField<uint64_t>(dynamic, at + 8);
        if (tag == tagNull)
            break;
        switch (tag) {
        case tagNeeded: needed.push_back(val); break;
        case tagStrtab:
            strtab = val;
            haveStrtab = true;
            break;
        case tagStrsz: strsz = val; break;
        case tagSoname: soname.push_back(val); break;
        case tagRpath: rpath.push_back(val); break;
        case tagRunpath: runpath.push_back(val); break;
        default: break;
        }
    }
    // Tested before the string table is, so an object with no names to look up is accepted even
    // without a table.
    if (needed.empty() && rpath.empty() && runpath.empty() && soname.empty())
        return o;
    if (!haveStrtab || strsz == 0 || strsz > maxStringTable)
        return bad("повреждена таблица строк");
    // The string table is named by its address once loaded; the segment that maps it gives the offset.
    std::optional<uint64_t> strOff;
    for (const auto& s : loads) {
        // The whole table must lie in the part of the segment backed by the file. With vaddr
        // 0x1000, offset 0x200, filesz 0x500, strtab 0x1100 and strsz 0x80, the distance is 0x100,
        // 0x400 bytes remain, and the table is at file offset 0x300. Comparing by subtraction, in
        // this order, keeps damaged values from wrapping around.
        if (strtab >= s.vaddr && strtab - s.vaddr < s.filesz && strsz <= s.filesz - (strtab - s.vaddr)) {
            strOff = s.offset + (strtab - s.vaddr);
            break;
        }
    }
    if (!strOff)
        return bad("таблица строк вне загружаемых сегментов");
    // Only the few names are read, not the whole table: a large library's table runs to megabytes.
    auto text = [&](uint64_t idx) -> Result<std::string> {
        // This also keeps strsz - idx above zero in the loop below.
        if (idx >= strsz)
            return bad("ссылка за таблицу строк");
        // Each round reads again from the start of the name with a larger length. For a 300-byte
        // name with 700 bytes of table left, the first read takes 256 and finds no end, the second
        // takes all 700.
        for (uint64_t chunk = 256;; chunk *= 4) {
            const uint64_t len = std::min(chunk, strsz - idx);
            TRY_ASSIGN(std::string piece, read(*strOff + idx, len));
            const size_t end = piece.find('\0');
            if (end != std::string::npos) {
                piece.resize(end);
                return piece;
            }
            // The rest of the table has been read without finding a terminator, so a further round
            // would read the same bytes.
            if (len == strsz - idx)
                return bad("строка без конца");
        }
    };
    for (auto idx : needed) {
        TRY_ASSIGN(auto s, text(idx));
        o.needed.push_back(std::move(s));
    }
    for (auto idx : rpath) {
        TRY_ASSIGN(auto s, text(idx));
        for (auto& d : splitSearchPath(s))
            o.rpath.push_back(std::move(d));
    }
    for (auto idx : runpath) {
        TRY_ASSIGN(auto s, text(idx));
        for (auto& d : splitSearchPath(s))
            o.runpath.push_back(std::move(d));
    }
    if (!soname.empty()) {
        TRY_ASSIGN(o.soname, text(soname.front()));
    }
    return o;
}

} // namespace

Result<elfObject> parseElfObject(std::string_view bytes, std::string_view name) {
    return decode(
        [&](uint64_t off, uint64_t len) -> Result<std::string> {
            // Two comparisons instead of off + len, which could wrap: an offset of 2^64 - 8 with a
            // length of 16 would add up to 8 and seem to fit.
            if (off > bytes.size() || len > bytes.size() - off)
                return failf("{}: файл короче, чем говорят его заголовки", name);
            return std::string(bytes.substr(off, len));
        },
        name);
}

Result<elfObject> readElfObject(const std::string& path) {
    TRY_ASSIGN(UniqueFd fd, openFile(path, O_RDONLY));
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0)
        return failErrno("stat", path);
    // The range check below relies on st_size, which gives the length of the contents for a
    // regular file but not for a pipe or device.
    if (!S_ISREG(st.st_mode))
        return failf("{}: не обычный файл", path);
    const auto size = static_cast<uint64_t>(st.st_size);
    return decode(
        [&](uint64_t off, uint64_t len) -> Result<std::string> {
            if (off > size || len > size - off)
                return failf("{}: файл короче, чем говорят его заголовки", path);
            std::string buf(len, '\0');
            size_t done = 0;
            // pread may return fewer bytes than asked, so it is repeated from where it stopped.
            // Zero before len is reached means the file shrank after fstat.
            while (done < len) {
                ssize_t n = ::pread(fd.get(), buf.data() + done, len - done, off_t(off + done));
                if (n < 0 && errno == EINTR)
                    continue;
                if (n < 0)
                    return failErrno("read", path);
                if (n == 0)
                    return failf("{}: файл короче, чем говорят его заголовки", path);
                done += size_t(n);
            }
            return buf;
        },
        path);
}
