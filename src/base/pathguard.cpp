/*
 * Turns names from outside into paths by two methods. safeJoin cleans the joined path first and
 * then checks that its directory is still the prefix, while the other guards inspect the raw text
 * before building a result. Each answers with a Result that holds the path or an Error quoting the
 * refused value, and none of them touches the disk.
 */
#include "pathguard.hpp"

#include "paths.hpp"
#include "text.hpp"

namespace {

bool isDotElement(std::string_view element) { return element == "." || element == ".."; }

} // namespace

std::unexpected<Error> suspiciousArchivePath(const std::string& name) {
    return failf("подозрительный путь в архиве: {}", name);
}

Result<std::string> safeJoin(const std::string& dir, const std::string& name) {
    if (name.find('\0') != std::string::npos)
        return suspiciousArchivePath(name);
    std::string target = joinPath(dir, "/" + name);
    std::string root = cleanPath(dir);
    // The size test refuses dir itself and keeps the index below in range. The slash test tells a
    // child from a sibling: with dir "/g/a", the name "../ab/x" cleans to "/g/ab/x", which starts
    // with "/g/a" but has "b" where the "/" must be.
    if (target.size() > root.size() + 1 && target.compare(0, root.size(), root) == 0 && target[root.size()] == '/')
        return target;
    return suspiciousArchivePath(name);
}

Result<std::string> joinInside(const std::string& dir, const std::string& rel) {
    // Besides climbing out, a value must name something below dir: "", "." or a last element that is
    // empty or "." would put a file where the directory belongs, and every later run would stumble over
    // it.
    bool escapes = rel.starts_with('/') || rel.find('\0') != std::string::npos;
    std::string_view last;
    // Any ".." refuses the value, even in "a/../b", which would stay inside. splitAll gives at
    // least one element, so last is set even for an empty rel.
    for (std::string_view element : splitAll(rel, '/')) {
        escapes = escapes || element == "..";
        last = element;
    }
    escapes = escapes || last.empty() || last == ".";
    if (escapes)
        return failf("путь {} ведёт за пределы каталога {} — отказываюсь его записывать", goQuote(rel), dir);
    return joinPath(dir, rel);
}

Result<std::string> objectRelPath(const std::string& hash) {
    if (hash.size() < 2)
        return failf("хеш ассета {} короче двух знаков — такому объекту нет места в хранилище", goQuote(hash));
    std::string h2 = hash.substr(0, 2);
    // The first two characters become a directory of their own, so they are checked too: "..ab"
    // would give "../..ab".
    if (hash.find('/') != std::string::npos || isDotElement(h2) || isDotElement(hash))
        return failf("хеш ассета {} ведёт за пределы хранилища — отказываюсь его записывать", goQuote(hash));
    return h2 + "/" + hash;
}

Result<std::string> manifestFileIn(const std::string& dir, std::string_view manifestPath) {
    const size_t slash = manifestPath.rfind('/');
    // Leading directories are dropped, not checked: "../../x" becomes "x" in dir, while "a/b/"
    // leaves an empty name.
    const std::string name(slash == std::string_view::npos ? manifestPath : manifestPath.substr(slash + 1));
    // "x/..\0y" would open "x/..".
    if (name.empty() || isDotElement(name) || name.find('\0') != std::string::npos)
        return failf("путь {} в манифесте сборки не называет файл — отказываюсь его записывать", goQuote(manifestPath));
    return joinPath(dir, name);
}
