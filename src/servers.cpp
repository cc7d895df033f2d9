#include "servers.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "fileutil.hpp"
#include "paths.hpp"
#include "text.hpp"

Result<nbtCompound> parseServersDat(std::string_view bytes, const std::string& name) {
    nbtReader r(bytes, name);
    auto rootTag = r.u8();
    if (!rootTag)
        return fail(rootTag.error());
    if (*rootTag != nbtTagCompound)
        return failf("неожиданный корневой тег {}", unsigned(*rootTag));
    if (auto rootName = r.str(); !rootName)
        return fail(rootName.error());
    auto root = r.payload(nbtTagCompound);
    if (!root)
        return fail(root.error());
    return std::move(*root->get<nbtCompound>());
}

Result<std::string> encodeServersDat(const nbtCompound& root) {
    std::string bytes;
    nbtWriter w(bytes);
    w.u8(nbtTagCompound);
    if (auto st = w.str(""); !st)
        return fail(st.error());
    if (auto st = w.payload(nbtValue(root)); !st)
        return fail(st.error());
    return bytes;
}

Result<nbtCompound> readServersDat(const std::string& path) {
    // The whole file at once: the game's list is a few hundred bytes, and a buffer makes a forged list
    // count harmless (elements are only made from bytes that are there). Bounded, so that a huge file
    // or a link to an endless device is a damaged list rather than the end of the launcher.
    auto data = readFileAtMost(path, kServersDatLimit);
    if (!data)
        return fail(data.error());
    return parseServersDat(*data, path);
}

Status writeServersDat(const std::string& path, const nbtCompound& root) {
    // Encode first: a value the format cannot hold is refused before any file is touched.
    auto bytes = encodeServersDat(root);
    if (!bytes)
        return fail(bytes.error());

    std::string tmp = path + ".tmp";
    auto fd = openFile(tmp, O_RDWR | O_CREAT | O_TRUNC, 0666);
    if (!fd)
        return fail(fd.error());
    // A failed write takes its temporary file with it: no empty leftover beside the list.
    auto discard = [&](Error e) {
        fd->reset();
        ::unlink(tmp.c_str());
        return fail(std::move(e));
    };
    if (auto st = writeAll(fd->get(), *bytes, tmp); !st)
        return discard(st.error());
    if (auto st = fd->close(tmp); !st)
        return discard(st.error());
    if (::rename(tmp.c_str(), path.c_str()) != 0)
        return discard(Error::system(errno, "rename", tmp + " " + path));
    return {};
}

namespace {

bool inRange(char32_t c, char32_t lo, char32_t hi) { return c >= lo && c <= hi; }

// The representative of c's simple case-fold orbit: two runes fold-equal exactly when their
// representatives are the same. Mostly the small letter; the odd orbits are listed one by one.
char32_t foldRep(char32_t c) {
    switch (c) {
    case 0x212A: return U'k';      // KELVIN SIGN
    case 0x017F: return U's';      // LONG S
    case 0x212B: return 0x00E5;    // ANGSTROM SIGN
    case 0x00B5: return 0x03BC;    // MICRO SIGN
    case 0x039C: return 0x03BC;
    case 0x1E9E: return 0x00DF;    // CAPITAL SHARP S
    case 0x0178: return 0x00FF;
    case 0x03C2: return 0x03C3;    // final sigma
    case 0x03A3: return 0x03C3;
    case 0x03D0: return 0x03B2;
    case 0x03F5: return 0x03B5;
    case 0x03D1: case 0x03F4: case 0x0398: return 0x03B8;
    case 0x0345: case 0x1FBE: case 0x0399: return 0x03B9;
    case 0x03F0: case 0x039A: return 0x03BA;
    case 0x03D6: case 0x03A0: return 0x03C0;
    case 0x03F1: case 0x03A1: return 0x03C1;
    case 0x03D5: case 0x03A6: return 0x03C6;
    case 0x2126: case 0x03A9: return 0x03C9;  // OHM SIGN
    case 0x0392: return 0x03B2;
    case 0x0395: return 0x03B5;
    case 0x03F9: return 0x03F2;
    case 0x037F: return 0x03F3;
    case 0x03CF: return 0x03D7;
    case 0x0386: return 0x03AC;
    case 0x038C: return 0x03CC;
    case 0x0376: return 0x0377;
    case 0x03F7: return 0x03F8;
    case 0x03FA: return 0x03FB;
    case 0x04C0: return 0x04CF;
    case 0x1C80: return 0x0432;
    case 0x1C81: return 0x0434;
    case 0x1C82: return 0x043E;
    case 0x1C83: return 0x0441;
    case 0x1C84: case 0x1C85: return 0x0442;
    case 0x1C86: return 0x044A;
    case 0x1C87: return 0x0463;
    case 0x1C88: case 0xA64A: return 0xA64B;
    default: break;
    }
    if (inRange(c, U'A', U'Z'))
        return c + 32;
    if (inRange(c, 0x00C0, 0x00DE) && c != 0x00D7)
        return c + 32;
    // Latin Extended-A: alternating capital/small pairs, minus the dotted/dotless i and the
    // letters without a partner (ĸ, ŉ).
    if (inRange(c, 0x0100, 0x012F) || inRange(c, 0x0132, 0x0137) || inRange(c, 0x014A, 0x0177))
        return c | 1;
    if (inRange(c, 0x0139, 0x0148) || inRange(c, 0x0179, 0x017E))
        return (c & 1) ? c + 1 : c;
    // Greek.
    if (inRange(c, 0x0370, 0x0373) || inRange(c, 0x03D8, 0x03EF))
        return c | 1;
    if (inRange(c, 0x037B, 0x037D))
        return c;
    if (inRange(c, 0x03FD, 0x03FF))
        return c - 0x03FD + 0x037B;
    if (inRange(c, 0x0388, 0x038A))
        return c + 37;
    if (inRange(c, 0x038E, 0x038F))
        return c + 63;
    if (inRange(c, 0x0391, 0x03AB) && c != 0x03A2)
        return c + 32;
    // Cyrillic and Cyrillic Supplement.
    if (inRange(c, 0x0400, 0x040F))
        return c + 80;
    if (inRange(c, 0x0410, 0x042F))
        return c + 32;
    if (inRange(c, 0x0460, 0x0481) || inRange(c, 0x048A, 0x04BF) || inRange(c, 0x04D0, 0x052F))
        return c | 1;
    if (inRange(c, 0x04C1, 0x04CE))
        return (c & 1) ? c + 1 : c;
    return c;
}

} // namespace

bool equalFold(std::string_view a, std::string_view b) {
    size_t i = 0, j = 0;
    while (i < a.size() && j < b.size()) {
        Rune ra = decodeRune(a, i);
        Rune rb = decodeRune(b, j);
        i += size_t(ra.len);
        j += size_t(rb.len);
        if (ra.cp != rb.cp && foldRep(ra.cp) != foldRep(rb.cp))
            return false;
    }
    return i == a.size() && j == b.size();
}

Result<std::string> ensureServerEntry(const std::string& gameDir, const std::string& name, const std::string& host) {
    if (host.empty())
        return std::string();

    std::string path = joinPath(gameDir, "servers.dat");
    nbtCompound root;
    if (auto read = readServersDat(path)) {
        root = std::move(*read);
    } else if (read.error().sysErrno() != ENOENT) {  // only the open can say ENOENT: a missing list
        return fail(read.error());
    }

    nbtList servers;
    if (const nbtValue* v = root.find("servers"))
        if (auto l = v->get<nbtList>())
            servers = *l;

    nbtCompound* match = nullptr;
    for (auto& v : servers.vals) {
        auto c = v.get<nbtCompound>();
        if (!c)
            continue;
        const nbtValue* ip = c->find("ip");
        if (ip && ip->get<std::string>() && *ip->get<std::string>() == host) {
            match = c;
            break;
        }
    }

    if (!match) {
        nbtCompound server;
        server.set("name", nbtValue(name));
        server.set("ip", nbtValue(host));
        servers.vals.push_back(nbtValue(std::move(server)));
        servers.elem = nbtTagCompound;
        root.set("servers", nbtValue(std::move(servers)));
        if (auto st = mkdirAll(cleanPath(gameDir), 0755); !st)
            return fail(st.error());
        if (auto st = writeServersDat(path, root); !st)
            return fail(st.error());
        return std::string("added");
    }

    std::string current;
    if (const nbtValue* n = match->find("name"); n && n->get<std::string>())
        current = *n->get<std::string>();
    if (current == name || !equalFold(current, name))
        return std::string();
    match->set("name", nbtValue(name));
    root.set("servers", nbtValue(std::move(servers)));
    if (auto st = writeServersDat(path, root); !st)
        return fail(st.error());
    return std::string("renamed");
}
