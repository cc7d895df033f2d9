#pragma once
// Where a mirror keeps its copy of a publisher's file. A mirror holds the files byte for byte under
// "<mirror base>/<authority>/<path>", the authority being the original URL's host (and port, when the
// URL names one): the layout that `wget -x` makes. The launcher maps a URL this way to fetch it from a
// mirror, and the publishing tool maps it the same way to lay a mirror out on disk.

#include <string>
#include <string_view>

#include "error.hpp"

// "<authority><path>" for an http or https URL, without a leading "/", the host in lower case and the
// path as the URL spells it (escapes kept). Refused: another scheme, a URL with user information, no
// host, a query or fragment, and a path with an empty, "." or ".." element (escaped or not), so that the
// result always names a file strictly below a mirror's base.
Result<std::string> mirrorRelativePath(std::string_view url);

// The URL of url's copy on the mirror at base ("https://m.example/files" and a publisher URL give
// "https://m.example/files/<authority><path>"); a trailing "/" of base is not doubled.
Result<std::string> mirroredURL(std::string_view base, std::string_view url);
