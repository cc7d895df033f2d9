#include "uijar.hpp"

#include <sys/stat.h>
#include <unistd.h>

#include "fileutil.hpp"
#include "paths.hpp"

// Linked in from the generated launcher_ui_jar.s (java/CMakeLists.txt): the archive's bytes, with its
// end marking the exact length.
extern "C" const char tarnwick_ui_jar_start[];
extern "C" const char tarnwick_ui_jar_end[];

std::string_view embeddedUIJar() {
    return std::string_view(tarnwick_ui_jar_start, static_cast<size_t>(tarnwick_ui_jar_end - tarnwick_ui_jar_start));
}

Result<std::string> ensureUIJar(const std::string& gameDir) {
    std::string path = joinPath(gameDir, "launcher-ui.jar");
    std::string_view jar = embeddedUIJar();

    // The usual case costs one stat: a file of the right length is taken as ours, so a launcher whose
    // archive is already on disk writes nothing. stat follows links on purpose (a linked archive counts).
    struct stat st;
    if (::stat(path.c_str(), &st) == 0 && static_cast<uintmax_t>(st.st_size) == jar.size())
        return path;

    TRY(mkdirAll(gameDir, 0755));
    // In place rather than through a temporary file: a write cut short leaves another length, and the
    // next start writes it again. A file this write created is removed again when the write fails, so
    // a full disk leaves nothing behind.
    struct stat before;
    const bool existed = ::lstat(path.c_str(), &before) == 0;
    if (auto written = writeFileInPlace(path, jar, 0644); !written) {
        if (!existed)
            ::unlink(path.c_str());
        return fail(written.error());
    }
    return path;
}
