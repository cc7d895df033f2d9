/*
 * Holds the program's one set of time limits and changes it from a text such as
 * "retry=50ms,stall=2s". The environment loader passes its text to applyTimingOverrides, which
 * splits it, parses each duration and writes into the object returned by timings(). Code that
 * reads the object afterwards sees the new values.
 */
#include "timings.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "text.hpp"

// Created at the first call and shared by reference, so a change made through it reaches all
// users.
Timings& timings() {
    static Timings t;
    return t;
}

namespace {

// Accepts a non-negative whole number directly followed by its unit: 2s gives 2000 ms, while 250
// and 1.5s are refused. On failure out is left untouched.
bool parseDuration(std::string_view v, Timings::ms& out) {
    long long n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || n < 0)
        return false;
    std::string_view unit(p, v.data() + v.size() - p);
    if (unit == "ms")
        out = Timings::ms(n);
    else if (unit == "s")
        out = Timings::ms(n * 1000);
    else if (unit == "m")
        out = Timings::ms(n * 60000);
    else
        return false;
    return true;
}

} // namespace

bool applyTimingOverrides(std::string_view spec) {
    Timings& t = timings();
    struct Key {
        std::string_view name;
        // A pointer to a member, so one table row can name the field to set.
        Timings::ms Timings::*field;
    };
    static constexpr Key keys[] = {
        {"retry", &Timings::retryUnit},         {"stall", &Timings::stallLimit},
        {"stallTick", &Timings::stallTick},     {"header", &Timings::headerTimeout},
        {"connect", &Timings::connectTimeout},  {"json", &Timings::jsonDeadline},
        {"throttle", &Timings::progressThrottle}, {"prompt", &Timings::prompt},
        {"startPoll", &Timings::startPoll},     {"startWindow", &Timings::startWindow},
        {"quit", &Timings::quitDelay},          {"reader", &Timings::readerWait},
    };
    // A malformed item only clears this flag. The items around it still take effect, and of two
    // for the same name the later one wins.
    bool ok = true;
    for (std::string_view item : splitAll(spec, ',')) {
        item = trimSpace(item);
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            ok = false;
            continue;
        }
        std::string_view name = item.substr(0, eq);
        Timings::ms value{};
        if (!parseDuration(item.substr(eq + 1), value)) {
            ok = false;
            continue;
        }
        for (const Key& k : keys)
            if (k.name == name)
                t.*(k.field) = value;
    }
    return ok;
}

void loadTimingOverridesFromEnv() {
    // Without the variable the current values stay as they are.
    if (const char* spec = std::getenv("TARNWICK_TIMINGS"))
        applyTimingOverrides(spec);
}
