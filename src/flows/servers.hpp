#pragma once
// servers.dat: the game's server list.

#include <cstddef>
#include <string>
#include <string_view>

#include "error.hpp"
#include "nbt.hpp"

// A server list larger than this is refused as damaged (the game's own is a few hundred bytes).
inline constexpr size_t kServersDatLimit = 16 << 20;

// The root compound; a missing file gives the open error with ENOENT kept; a file over the limit
// gives EFBIG.
Result<nbtCompound> readServersDat(const std::string& path);
// The file's bytes to the root compound and back; name only labels end-of-input errors.
Result<nbtCompound> parseServersDat(std::string_view bytes, const std::string& name);
Result<std::string> encodeServersDat(const nbtCompound& root);
// Writes <path>.tmp and renames it over path; on any failure before the rename path keeps its content.
Status writeServersDat(const std::string& path, const nbtCompound& root);
// What ensureServerEntry did to the list.
enum class ServerEntryChange { unchanged, added, renamed };
Result<ServerEntryChange> ensureServerEntry(const std::string& gameDir, const std::string& name,
                                            const std::string& host);
