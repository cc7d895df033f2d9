#pragma once
// Lexical path handling: every path is built by joining with "/" and cleaning the result.

#include <string>
#include <string_view>

// Go's path.Clean: collapses "//", resolves "." and ".." lexically, drops a trailing "/".
// An empty path becomes ".".
std::string cleanPath(std::string_view p);

// Joins the non-empty elements with "/" and cleans the result; all empty gives "".
std::string joinPath(std::string_view a, std::string_view b);
template <class... More>
std::string joinPath(std::string_view a, std::string_view b, std::string_view c, More... more) {
    return joinPath(joinPath(a, b), c, more...);
}

// The last element ("" gives ".", a path of only slashes gives "/").
std::string baseName(std::string_view p);
// Everything but the last element, cleaned.
std::string dirName(std::string_view p);
