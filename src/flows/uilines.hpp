#pragma once
// The window program's lines as the launcher reads them: cutting its output into lines, and what one
// line asks for.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

// Cuts a byte stream into lines. A line ends at LF; a CR right before the LF is dropped and white space
// at both ends is trimmed. A line together with its LF must fit in maxLine bytes: after one that does
// not, no further line is given, whatever follows (the caller goes on reading and dropping the rest).
// The bytes may arrive in pieces of any size; the lines are the same.
class uiLineReader {
public:
    static constexpr size_t windowMaxLine = 65536;
    using onLine = std::function<void(const std::string&)>;

    explicit uiLineReader(size_t maxLine = windowMaxLine) : maxLine_(maxLine) {}

    // The next bytes of the stream; every line they complete goes to take, in order.
    void feed(std::string_view bytes, const onLine& take);
    // The end of the stream: a last line without LF still counts.
    void finish(const onLine& take);

private:
    void give(std::string_view line, const onLine& take);

    size_t maxLine_;
    std::string pending_;
    bool acting_ = true;  // false once a line did not fit
};

// What one trimmed line from the window asks for. The line is split at every "|"; the first field is
// the kind, compared exactly.
struct uiCommand {
    enum class Kind { Ignored, Set, Play, Verify, Ready };
    Kind kind = Kind::Ignored;
    // Set: the name to store; empty keeps the stored one. A view into the line.
    std::string_view name;
    // Set: the memory asked for, when the third field is a decimal integer (optional sign, no spaces)
    // above 0; none leaves the memory as it is.
    std::optional<int64_t> memoryMB;
};

// A "SET" with fewer than three fields is ignored like an unknown kind.
uiCommand parseUICommand(std::string_view line);
