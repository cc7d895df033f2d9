/*
 * Picks single values out of process file system texts by line prefix and field position, giving a
 * fallback in place of an error when the text does not fit.
 */
#include "procfs.hpp"

#include "text.hpp"

int64_t meminfoTotalMB(std::string_view text) {
    for (std::string_view line : splitAll(text, '\n')) {
        if (!line.starts_with("MemTotal:"))
            continue;
        // The label is field 0 and the number field 1: "MemTotal: 16384000 kB" gives 16384000 /
        // 1024 = 16000.
        auto fields = splitFields(line);
        if (fields.size() < 2)
            return 0;
        int64_t kib = 0;
        if (!parseSignedDecimal(fields[1], kib))
            return 0;
        return kib / 1024;
    }
    return 0;
}

int statParentPid(std::string_view text) {
    // The name between the parentheses may itself hold spaces and ")", so only the last ")" is safe.
    auto close = text.rfind(')');
    if (close == std::string_view::npos)
        return 0;
    // Behind the name come the state and then the parent: "7 (a) b) S 42" leaves "S 42", so field
    // 1 is 42.
    auto fields = splitFields(text.substr(close + 1));
    if (fields.size() < 2)
        return 0;
    int ppid = 0;
    if (!parseSignedDecimal(fields[1], ppid))
        return 0;
    return ppid;
}

std::string_view commName(std::string_view text) { return trimSpace(text); }

int childrenCount(std::string_view text) { return int(splitFields(text).size()); }

std::optional<mode_t> statusUmask(std::string_view text) {
    for (std::string_view line : splitAll(text, '\n')) {
        if (!line.starts_with("Umask:"))
            continue;
        auto fields = splitFields(line);
        // Four octal digits at most keep the mask within 07777. "0022" gives 2 * 8 + 2 = 18.
        if (fields.size() != 2 || fields[1].empty() || fields[1].size() > 4)
            return std::nullopt;
        mode_t mask = 0;
        for (char c : fields[1]) {
            if (c < '0' || c > '7')
                return std::nullopt;
            mask = mode_t(mask * 8 + mode_t(c - '0'));
        }
        return mask;
    }
    return std::nullopt;
}
