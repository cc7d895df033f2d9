/*
 * Buffers raw bytes until an LF completes a line, then hands the trimmed line to a callback. An
 * overlong line stops delivery for good, finish included. A separate stateless parser turns one
 * such line into a command.
 */
#include "uilines.hpp"

#include <charconv>
#include <system_error>
#include <vector>

#include "text.hpp"

void uiLineReader::give(std::string_view line, const onLine& take) {
    if (!line.empty() && line.back() == '\r')
        line.remove_suffix(1);
    // The callback gets a temporary copy, so a command parsed from it must not keep its name view
    // after the callback returns.
    take(std::string(trimSpace(line)));
}

void uiLineReader::feed(std::string_view bytes, const onLine& take) {
    if (!acting_)
        return;
    pending_.append(bytes);
    size_t start = 0;
    for (;;) {
        size_t lf = pending_.find('\n', start);
        if (lf == std::string::npos)
            break;
        // The count includes the LF and any CR: with a limit of 4, "abc\n" passes and "abcd\n"
        // stops the reader.
        if (lf - start + 1 > maxLine_) {
            acting_ = false;
            pending_.clear();
            return;
        }
        give(std::string_view(pending_).substr(start, lf - start), take);
        start = lf + 1;
    }
    pending_.erase(0, start);
    // Without its LF already too long: the line can no longer fit.
    if (pending_.size() >= maxLine_) {
        acting_ = false;
        pending_.clear();
    }
}

void uiLineReader::finish(const onLine& take) {
    if (acting_ && !pending_.empty())
        give(pending_, take);
    pending_.clear();
}

uiCommand parseUICommand(std::string_view line) {
    auto fields = splitAll(line, '|');
    uiCommand cmd;
    const std::string_view kind = fields[0];
    if (kind == "SET") {
        if (fields.size() < 3)
            return cmd;
        cmd.kind = uiCommand::Kind::Set;
        cmd.name = fields[1];
        int64_t asked = 0;
        // "SET|Bob|0" still sets the name but leaves the memory unset.
        if (parseSignedDecimal(fields[2], asked) && asked > 0)
            cmd.memoryMB = asked;
    } else if (kind == "PLAY") {
        cmd.kind = uiCommand::Kind::Play;
    } else if (kind == "VERIFY") {
        cmd.kind = uiCommand::Kind::Verify;
    } else if (kind == "READY") {
        cmd.kind = uiCommand::Kind::Ready;
    }
    return cmd;
}
