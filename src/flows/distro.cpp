/*
 * Reads the ID, ID_LIKE and PRETTY_NAME values out of os-release text, maps the ID words to a
 * package family, and builds one shell command that installs the given sonames on that family. The
 * parsed record feeds familyOf, and the family it returns selects both the package words and the
 * installer in installCommand. Both tables are constants and nothing is kept between calls. An
 * empty string is the only way installCommand reports that it has no command to offer.
 */
#include "distro.hpp"

#include <algorithm>
#include <array>
#include <set>

#include "fileutil.hpp"
#include "text.hpp"

namespace {

// Package names per soname for the families whose installers take package names only. Debian's
// column is what Debian 12 and Ubuntu ship these files in (the same names since Debian 9 / Ubuntu 18.04);
// Arch's is the package of its repository that holds the file.
struct packageRow {
    std::string_view soname;
    // A cell may hold several package names separated by spaces; installCommand splits it into
    // words, so one soname can bring in more than one package.
    std::string_view debian;
    std::string_view arch;
};
// The size must follow the number of rows: a larger one would leave blank rows that match an empty
// soname.
constexpr std::array<packageRow, 16> packageTable{{
    {"libX11.so.6", "libx11-6", "libx11"},
    {"libX11-xcb.so.1", "libx11-xcb1", "libx11"},
    {"libXext.so.6", "libxext6", "libxext"},
    {"libXcursor.so.1", "libxcursor1", "libxcursor"},
    {"libXrandr.so.2", "libxrandr2", "libxrandr"},
    {"libXxf86vm.so.1", "libxxf86vm1", "libxxf86vm"},
    {"libXi.so.6", "libxi6", "libxi"},
    {"libXtst.so.6", "libxtst6", "libxtst"},
    {"libXrender.so.1", "libxrender1", "libxrender"},
    {"libXfixes.so.3", "libxfixes3", "libxfixes"},
    {"libXau.so.6", "libxau6", "libxau"},
    {"libXdmcp.so.6", "libxdmcp6", "libxdmcp"},
    {"libxcb.so.1", "libxcb1", "libxcb"},
    // The OpenGL entry point comes from glvnd; the drawing itself from Mesa's drivers, which the
    // entry point does not pull in by itself.
    {"libGL.so.1", "libgl1 libglx-mesa0 libgl1-mesa-dri", "libglvnd mesa"},
    {"libGLX.so.0", "libglx0", "libglvnd"},
    {"libGLdispatch.so.0", "libglvnd0", "libglvnd"},
}};

std::string unquote(std::string_view v) {
    v = trimSpace(v);
    // The length test keeps a lone quote character from passing as both the opening and the
    // closing one.
    if (v.size() >= 2 && (v.front() == '"' || v.front() == '\'') && v.back() == v.front()) {
        std::string out;
        for (size_t i = 1; i + 1 < v.size(); ++i) {
            // A backslash gives way to the character after it, so "a\"b" in quotes becomes a"b.
            // One standing right before the closing quote has nothing left to escape and is kept.
            if (v[i] == '\\' && i + 2 < v.size())
                ++i;
            out += v[i];
        }
        return out;
    }
    return std::string(v);
}

// The match is exact and the words are lower case, so callers pass words that parseOsRelease has
// already lowered.
distroFamily familyOfWord(std::string_view w) {
    static constexpr std::pair<std::string_view, distroFamily> words[] = {
        {"debian", distroFamily::debian},
        {"ubuntu", distroFamily::debian},
        {"linuxmint", distroFamily::debian},
        {"astra", distroFamily::debian},
        {"rhel", distroFamily::rhel},
        {"fedora", distroFamily::rhel},
        {"centos", distroFamily::rhel},
        {"redos", distroFamily::rhel},
        {"rocky", distroFamily::rhel},
        {"almalinux", distroFamily::rhel},
        {"altlinux", distroFamily::alt},
        {"rosa", distroFamily::rosa},
        {"arch", distroFamily::arch},
        {"opensuse", distroFamily::opensuse},
        {"suse", distroFamily::opensuse},
        {"opensuse-leap", distroFamily::opensuse},
        {"opensuse-tumbleweed", distroFamily::opensuse},
    };
    for (auto [word, family] : words)
        if (w == word)
            return family;
    return distroFamily::unknown;
}

// Keeps the first occurrence of each word and the order of arrival. On Arch, libX11.so.6 and
// libX11-xcb.so.1 both give libx11, which is then named once.
std::string joinUnique(const std::vector<std::string>& words) {
    std::string out;
    std::set<std::string> seen;
    for (const auto& w : words) {
        if (!seen.insert(w).second)
            continue;
        if (!out.empty())
            out += ' ';
        out += w;
    }
    return out;
}

} // namespace

osRelease parseOsRelease(std::string_view text) {
    osRelease os;
    for (auto line : splitAll(text, '\n')) {
        line = trimSpace(line);
        if (line.empty() || line.front() == '#')
            continue;
        const size_t eq = line.find('=');
        if (eq == std::string_view::npos)
            continue;
        // The split is at the first '=', so a value may contain more of them.
        const auto key = line.substr(0, eq);
        const std::string value = unquote(line.substr(eq + 1));
        if (key == "ID")
            os.id = lowerASCII(value);
        else if (key == "ID_LIKE") {
            // A repeated ID_LIKE replaces the earlier list, just as a repeated ID or PRETTY_NAME
            // overwrites its value.
            os.idLike.clear();
            for (auto w : splitFields(value))
                os.idLike.push_back(lowerASCII(w));
        } else if (key == "PRETTY_NAME")
            os.prettyName = value;
    }
    return os;
}

osRelease readOsRelease(const std::string& etcPath, const std::string& usrPath) {
    // The first file that can be read decides alone; the two are never merged, even if the first
    // lacks an ID.
    for (const auto* path : {&etcPath, &usrPath})
        if (auto text = readFileAtMost(*path, 64 * 1024))
            return parseOsRelease(*text);
    return {};
}

distroFamily familyOf(const osRelease& os) {
    // The system's own ID outranks its relatives. An ID missing from the word list with
    // ID_LIKE="ubuntu debian" still ends up in the debian family, through the first relative that
    // is known.
    if (auto f = familyOfWord(os.id); f != distroFamily::unknown)
        return f;
    for (const auto& w : os.idLike)
        if (auto f = familyOfWord(w); f != distroFamily::unknown)
            return f;
    return distroFamily::unknown;
}

std::string installCommand(distroFamily family, const std::vector<std::string>& libraries) {
    // Without this, an empty list would give an installer command with no packages after it.
    if (libraries.empty())
        return {};
    std::vector<std::string> words;
    for (const auto& lib : libraries) {
        const auto row = std::find_if(packageTable.begin(), packageTable.end(),
                                      [&](const packageRow& r) { return r.soname == lib; });
        switch (family) {
        case distroFamily::debian:
        case distroFamily::arch:
            // One unknown soname drops the whole command, since a partial one would look complete
            // and still leave a library missing.
            if (row == packageTable.end())
                return {};
            for (auto w : splitFields(family == distroFamily::debian ? row->debian : row->arch))
                words.emplace_back(w);
            break;
        // No table row is needed here, so sonames outside the table work too. The single quotes
        // keep the shell from interpreting the parentheses.
        case distroFamily::rhel:
        case distroFamily::opensuse:
            // RPM packages announce every library they hold as "soname()(64bit)", and both installers
            // take that in place of a package name.
            words.push_back(fmt::format("'{}()(64bit)'", lib));
            break;
        default: return {};
        }
    }
    // For libGL.so.1 and libGLX.so.0 on debian this gives "libgl1 libglx-mesa0 libgl1-mesa-dri
    // libglx0".
    const std::string packages = joinUnique(words);
    switch (family) {
    case distroFamily::debian: return "sudo apt install " + packages;
    case distroFamily::arch: return "sudo pacman -S " + packages;
    case distroFamily::rhel: return "sudo dnf install " + packages;
    case distroFamily::opensuse: return "sudo zypper install " + packages;
    default: return {};
    }
}
