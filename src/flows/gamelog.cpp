/*
 * Searches game output for known failure phrases and turns the first one recognised into a message
 * for the player. gameLogTail supplies the end of a log file as text, while diagnoseGameLog and
 * soundFailed work on text alone and touch no file. The order of the checks in diagnoseGameLog
 * matters, because one log can contain several of the phrases and the first match returns. A log
 * that cannot be read becomes empty text, which matches nothing.
 */
#include "gamelog.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>

#include "fileutil.hpp"
#include "prestart.hpp"

namespace {

constexpr size_t tailBytes = 64 * 1024;
// The leading colon is part of the phrase, so a match position is also the end of the library's
// name.
constexpr std::string_view cannotOpen = ": cannot open shared object file";

bool has(std::string_view text, std::string_view what) { return text.find(what) != std::string_view::npos; }

// The library in "…/liblwjgl64.so: libXxf86vm.so.1: cannot open shared object file": the word
// between the last ": " (or "/") before the loader's words and the words.
std::optional<std::string> unopenedLibrary(std::string_view text, size_t at) {
    std::string_view before = text.substr(0, at);
    // A slash counts as a separator too, so a full path is cut down to its file name. The result
    // is empty when a separator stands right before the phrase.
    size_t start = before.find_last_of(" /\t\n");
    std::string_view name = start == std::string_view::npos ? before : before.substr(start + 1);
    if (name.empty())
        return std::nullopt;
    return std::string(name);
}

// The object whose load failed ("…/libawt_xawt.so: libXi.so.6: cannot open…"): the path before the name.
std::string_view failedObject(std::string_view text, size_t nameStart) {
    std::string_view before = text.substr(0, nameStart);
    // In "/x/libawt_xawt.so: libXi.so.6: cannot open…" the text before libXi.so.6 ends with ": "
    // and yields libawt_xawt.so. If the name followed a slash or a plain space instead, no needing
    // object is reported.
    if (!before.ends_with(": "))
        return {};
    before.remove_suffix(2);
    size_t start = before.find_last_of("/ \t\n");
    return start == std::string_view::npos ? before : before.substr(start + 1);
}

} // namespace

std::optional<std::string> diagnoseGameLog(std::string_view text, distroFamily family) {
    // A runtime without its desktop part: nothing the player can install fixes it.
    if (has(text, "Can't load library: ") && has(text, "libawt_xawt.so"))
        return "в Java нет настольной части (libawt_xawt.so) — это дело администратора сервера: нужна полная Java, не "
               "headless";
    // This has to come before the loop below: the first phrase contains the loader's words, and
    // the loop would report libjawt.so as an ordinary missing library.
    if (has(text, "libjawt.so: cannot open shared object file") || has(text, "no jawt in java.library.path"))
        return "в Java нет настольной части (libjawt.so) — это дело администратора сервера: нужна полная Java, не "
               "headless";

    // This wording lacks the loader's phrase, so the loop would not find it; the soname is
    // therefore given as a constant.
    if (has(text, "Error loading libGL.so.1"))
        return missingLibrariesMessage({"libGL.so.1"}, {"OpenGL"}, family);

    // Any other library the loader did not find, with the object that needed it.
    for (size_t at = text.find(cannotOpen); at != std::string_view::npos; at = text.find(cannotOpen, at + 1)) {
        // The first occurrence with a usable name ends the search, so one library is reported even
        // if the log lists more. An empty name only moves on to the next occurrence.
        auto name = unopenedLibrary(text, at);
        if (!name)
            continue;
        // The name ends exactly at the match, so subtracting its length gives the place where it
        // starts.
        std::string_view needer = failedObject(text, at - name->size());
        if (needer.empty())
            needer = "игра";
        return missingLibrariesMessage({*name}, {std::string(needer)}, family);
    }

    // Any one of these is enough. They are tried after the missing libraries, so a log with both
    // kinds of message names the library rather than the driver.
    static constexpr std::array<std::string_view, 6> glxFailures = {
        "Could not init GLX", "Could not choose GLX13 config",
        "GLX13 is required",  "libGL error: failed to load driver",
        "request_code: 150",  "GLXBadFBConfig"};
    for (auto sign : glxFailures)
        if (has(text, sign))
            return "трёхмерный драйвер не работает или у X-сервера нет GLX — почините драйвер видеокарты "
                   "(на удалённом рабочем столе и в VNC его обычно нет)";

    static constexpr std::array<std::string_view, 3> noDisplay = {
        "Could not open X display connection", "Can't connect to X11 window server", "No X11 DISPLAY variable was set"};
    for (auto sign : noDisplay)
        if (has(text, sign))
            return "игре негде открыть окно: нет дисплея X — установите XWayland или войдите в сеанс X11";

    if (has(text, "Could not reserve enough space for") || has(text, "Could not create the Java Virtual Machine") ||
        has(text, "Initial heap size set to a larger value than the maximum heap size"))
        return "система не дала игре столько памяти — уменьшите память игры (в окне лаунчера или ключом -mem)";
    return std::nullopt;
}

// Kept apart from the diagnosis: it gives only a yes or no, and these phrases by themselves
// produce no message in diagnoseGameLog.
bool soundFailed(std::string_view text) {
    return has(text, "Could not locate OpenAL library") || has(text, "Unable to initialize OpenAL");
}

std::string gameLogTail(const std::string& logPath) {
    auto fd = openFile(logPath, O_RDONLY);
    if (!fd)
        return {};
    struct stat st {};
    if (::fstat(fd->get(), &st) != 0)
        return {};
    const auto size = static_cast<size_t>(st.st_size);
    // A log of 100000 bytes is read from offset 34464, which leaves the last 65536. The cut
    // ignores line ends, so the first line may be incomplete.
    const size_t from = size > tailBytes ? size - tailBytes : 0;
    std::string buf(size - from, '\0');
    ssize_t n = ::pread(fd->get(), buf.data(), buf.size(), off_t(from));
    if (n < 0)
        return {};
    // The read may return fewer bytes than asked for; trimming drops the zero bytes the buffer was
    // filled with.
    buf.resize(size_t(n));
    return buf;
}
