#include "servers.hpp"

#include <fcntl.h>

#include <cerrno>
#include <cstdio>

#include <unistd.h>

#include "atomicfile.hpp"
#include "fileutil.hpp"
#include "paths.hpp"
#include "text.hpp"

Result<nbtCompound> parseServersDat(std::string_view bytes, const std::string& name) {
    nbtReader r(bytes, name);
    TRY_ASSIGN(auto rootTag, r.u8());
    if (rootTag != nbtTagCompound)
        return failf("неожиданный корневой тег {}", unsigned(rootTag));
    TRY(r.str());
    TRY_ASSIGN(auto root, r.payload(nbtTagCompound));
    return std::move(*root.get<nbtCompound>());
}

Result<std::string> encodeServersDat(const nbtCompound& root) {
    std::string bytes;
    nbtWriter w(bytes);
    w.u8(nbtTagCompound);
    TRY(w.str(""));
    TRY(w.payload(nbtValue(root)));
    return bytes;
}

Result<nbtCompound> readServersDat(const std::string& path) {
    // The whole file at once: the game's list is a few hundred bytes, and a buffer makes a forged list
    // count harmless (elements are only made from bytes that are there). Bounded, so that a huge file
    // or a link to an endless device is a damaged list rather than the end of the launcher.
    TRY_ASSIGN(auto data, readFileAtMost(path, kServersDatLimit));
    return parseServersDat(data, path);
}

Status writeServersDat(const std::string& path, const nbtCompound& root) {
    // Encode first: a value the format cannot hold is refused before any file is touched.
    TRY_ASSIGN(auto bytes, encodeServersDat(root));

    // One fixed name, "servers.dat.tmp", truncated when a crash left it: it is reused by the next write
    // instead of piling up, and it is the name the server list's file format has always used here.
    TRY_ASSIGN(auto file, AtomicFile::create(path, 0666, TemporaryName::fixed));
    TRY(file.write(bytes));
    return file.commit(false);
}

Result<ServerEntryChange> ensureServerEntry(const std::string& gameDir, const std::string& name,
                                            const std::string& host) {
    if (host.empty())
        return ServerEntryChange::unchanged;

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
        TRY(mkdirAll(cleanPath(gameDir), 0755));
        TRY(writeServersDat(path, root));
        return ServerEntryChange::added;
    }

    std::string current;
    if (const nbtValue* n = match->find("name"); n && n->get<std::string>())
        current = *n->get<std::string>();
    if (current == name || !equalFold(current, name))
        return ServerEntryChange::unchanged;
    match->set("name", nbtValue(name));
    root.set("servers", nbtValue(std::move(servers)));
    TRY(writeServersDat(path, root));
    return ServerEntryChange::renamed;
}
