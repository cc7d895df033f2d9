/*
 * Maps a publisher's URL to the relative path of its copy on a mirror, and joins that to a
 * mirror's base. Path elements are unescaped only to be checked; the result keeps the URL's own
 * spelling.
 */
#include "mirrorpath.hpp"

#include "text.hpp"

namespace {

// One path element as the server sees it once it has undone the escapes; false when an escape is broken.
bool unescapeElement(std::string_view element, std::string& out) {
    out.clear();
    for (size_t i = 0; i < element.size(); ++i) {
        if (element[i] != '%') {
            out += element[i];
            continue;
        }
        // Two digits must follow the percent sign: in a%41 the index is 1 and 3 < 4 passes, while
        // a%4 fails.
        if (i + 2 >= element.size())
            return false;
        int hi = hexDigitValue(element[i + 1]), lo = hexDigitValue(element[i + 2]);
        if (hi < 0 || lo < 0)
            return false;
        out += char(hi * 16 + lo);
        i += 2;
    }
    return true;
}

} // namespace

Result<std::string> mirrorRelativePath(std::string_view url) {
    auto refuse = [&](std::string_view why) { return failf("адрес {} нельзя взять с зеркала: {}", goQuote(url), why); };
    size_t schemeEnd = url.find("://");
    if (schemeEnd == std::string_view::npos)
        return refuse("нет схемы");
    std::string_view scheme = url.substr(0, schemeEnd);
    if (!equalsIgnoreASCIICase(scheme, "http") && !equalsIgnoreASCIICase(scheme, "https"))
        return refuse("схема не http и не https");
    std::string_view rest = url.substr(schemeEnd + 3);
    if (rest.find_first_of("?#") != std::string_view::npos)
        return refuse("в адресе есть параметры");
    size_t slash = rest.find('/');
    // Without a slash, npos makes substr take the whole rest as the authority.
    std::string_view authority = rest.substr(0, slash);
    std::string_view path = slash == std::string_view::npos ? std::string_view{} : rest.substr(slash);
    if (authority.empty())
        return refuse("нет имени сервера");
    if (authority.find('@') != std::string_view::npos)
        return refuse("в адресе есть имя пользователя");
    if (path.size() < 2)
        return refuse("нет пути к файлу");
    std::string element;
    // Splitting comes before unescaping, so a%2Fb is one element that decodes to a/b and is
    // refused below, not taken for two elements.
    for (std::string_view raw : splitAll(path.substr(1), '/')) {
        if (!unescapeElement(raw, element))
            return refuse("неверная %-последовательность в пути");
        // The explicit length 2 makes the NUL byte part of the searched set; a plain literal would
        // stop before it.
        if (element.empty() || element == "." || element == ".." ||
            element.find_first_of(std::string_view("/\0", 2)) != std::string::npos)
            return refuse("путь выходит за пределы каталога зеркала");
    }
    std::string out = lowerASCII(authority);
    out += path;
    return out;
}

Result<std::string> mirroredURL(std::string_view base, std::string_view url) {
    TRY_ASSIGN(auto relative, mirrorRelativePath(url));
    std::string out(base);
    // Removes one slash only; a base ending in several keeps the others.
    if (!out.empty() && out.back() == '/')
        out.pop_back();
    out += '/';
    out += relative;
    return out;
}
