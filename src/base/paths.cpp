/*
 * Works on path text alone: cleanPath keeps a stack of elements, and joinPath and dirName pass
 * their results through it. baseName only cuts, so "a/.." gives "..". The file system is not
 * consulted, so ".." after a link drops the link's name instead of following it.
 */
#include "paths.hpp"

#include <vector>

std::string cleanPath(std::string_view p) {
    if (p.empty())
        return ".";
    bool rooted = p.front() == '/';
    std::vector<std::string_view> parts;
    size_t i = 0;
    while (i < p.size()) {
        size_t j = p.find('/', i);
        if (j == std::string_view::npos)
            j = p.size();
        std::string_view elem = p.substr(i, j - i);
        i = j + 1;
        if (elem.empty() || elem == ".")
            continue;
        // A ".." removes the element before it. With none left, a relative path keeps it, so
        // "a/../../b" gives "../b", while a rooted one drops it, so "/../b" gives "/b".
        if (elem == "..") {
            if (!parts.empty() && parts.back() != "..")
                parts.pop_back();
            else if (!rooted)
                parts.push_back(elem);
            continue;
        }
        parts.push_back(elem);
    }
    std::string out = rooted ? "/" : "";
    for (size_t k = 0; k < parts.size(); ++k) {
        if (k)
            out += '/';
        out += parts[k];
    }
    if (out.empty())
        return ".";
    return out;
}

std::string joinPath(std::string_view a, std::string_view b) {
    if (a.empty() && b.empty())
        return "";
    if (a.empty())
        return cleanPath(b);
    if (b.empty())
        return cleanPath(a);
    // An absolute b does not replace a: "/g" and "/x" give "/g/x", as cleanPath folds the doubled
    // slash.
    std::string joined(a);
    joined += '/';
    joined += b;
    return cleanPath(joined);
}

std::string baseName(std::string_view p) {
    if (p.empty())
        return ".";
    while (p.size() > 1 && p.back() == '/')
        p.remove_suffix(1);
    if (p == "/")
        return "/";
    size_t slash = p.rfind('/');
    return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string dirName(std::string_view p) {
    size_t slash = p.rfind('/');
    if (slash == std::string_view::npos)
        return ".";
    // The slash stays in the cut so that the parent of "/a" is "/" and not ".".
    return cleanPath(p.substr(0, slash + 1));
}
