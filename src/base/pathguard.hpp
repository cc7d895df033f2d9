#pragma once
// Nothing lands outside the game directory. Every name that comes from outside (an archive entry, a
// path in the version document, an asset's name or hash, a path in the build manifest) becomes a path
// on disk only through one of these guards, each of which refuses, naming the value, what would leave
// its directory or would put a file where a directory belongs. A NUL would cut a name short at the
// system call, away from what was checked, so each guard refuses it too.
//
// These guards judge names lexically. Links already on disk are the unpacking's own concern: it never
// passes through one (archive.hpp).

#include <string>
#include <string_view>

#include "error.hpp"

// An archive entry's destination, strictly below dir, or the refusal below.
Result<std::string> safeJoin(const std::string& dir, const std::string& name);
// The refusal safeJoin gives, for the unpacking's own refusals of an entry.
std::unexpected<Error> suspiciousArchivePath(const std::string& name);

// dir joined with rel (a library's path, a legacy asset's name), refused (naming rel) when rel is
// absolute, climbs out with "..", holds a NUL, or does not name something below dir (empty, or its last
// element empty or ".").
Result<std::string> joinInside(const std::string& dir, const std::string& rel);

// "<h2>/<hash>", where an asset object lives below the store (on disk and at the publisher's address);
// refused for a hash that cannot name a file inside it.
Result<std::string> objectRelPath(const std::string& hash);

// Where a file of the build manifest goes: the last element of its path, in dir; refused when that
// element names no file.
Result<std::string> manifestFileIn(const std::string& dir, std::string_view manifestPath);
