#include "timings.hpp"

#include <charconv>
#include <cstdlib>
#include <string>

#include "output.hpp"
#include "text.hpp"

Timings& timings() {
    static Timings t;
    return t;
}

namespace {

// A day is far beyond any wait the launcher makes, and keeps every deadline sum (now + wait, also in
// nanoseconds) far from overflowing. Zero is refused too: a zero tick turns a watcher into a busy loop.
constexpr long long longestWaitMs = 24LL * 60 * 60 * 1000;

bool parseDuration(std::string_view v, Timings::ms& out) {
    long long n = 0;
    auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
    if (ec != std::errc() || p == v.data() || n <= 0)
        return false;
    std::string_view unit(p, v.data() + v.size() - p);
    long long perUnit = 0;
    if (unit == "ms")
        perUnit = 1;
    else if (unit == "s")
        perUnit = 1000;
    else if (unit == "m")
        perUnit = 60000;
    else
        return false;
    // Compared before multiplying, so that a huge count cannot overflow on the way.
    if (n > longestWaitMs / perUnit)
        return false;
    out = Timings::ms(n * perUnit);
    return true;
}

} // namespace

std::vector<std::string> applyTimingOverrides(std::string_view spec) {
    struct Key {
        std::string_view name;
        Timings::ms Timings::*field;
    };
    static constexpr Key keys[] = {
        {"retry", &Timings::retryUnit},
        {"stall", &Timings::stallLimit},
        {"stallTick", &Timings::stallTick},
        {"header", &Timings::headerTimeout},
        {"connect", &Timings::connectTimeout},
        {"json", &Timings::jsonDeadline},
        {"throttle", &Timings::progressThrottle},
        {"prompt", &Timings::prompt},
        {"startPoll", &Timings::startPoll},
        {"startWindow", &Timings::startWindow},
        {"quit", &Timings::quitDelay},
        {"reader", &Timings::readerWait},
        {"publisherConnect", &Timings::publisherConnect},
        {"publisherStall", &Timings::publisherStall},
        {"notice", &Timings::noticeShown},
        {"hostProtocol", &Timings::hostProtocolWait},
    };
    // Worked on a copy: one bad entry leaves every value as it was.
    Timings updated = timings();
    std::vector<std::string> problems;
    for (std::string_view item : splitAll(spec, ',')) {
        item = trimSpace(item);
        if (item.empty())
            continue;
        size_t eq = item.find('=');
        if (eq == std::string_view::npos) {
            problems.push_back(fmt::format("\"{}\" is not of the form name=duration", item));
            continue;
        }
        std::string_view name = item.substr(0, eq);
        Timings::ms value{};
        if (!parseDuration(item.substr(eq + 1), value)) {
            problems.push_back(fmt::format("\"{}\": the duration must be a whole number of ms, s or m "
                                           "from 1ms to 24h (1440m)",
                                           item));
            continue;
        }
        const Key* key = nullptr;
        for (const Key& k : keys)
            if (k.name == name)
                key = &k;
        if (!key) {
            // A misspelt name would otherwise leave its wait at the default without a word.
            std::string known;
            for (const Key& k : keys)
                known += fmt::format("{}{}", known.empty() ? "" : ", ", k.name);
            problems.push_back(fmt::format("\"{}\": unknown name \"{}\" (known: {})", item, name, known));
            continue;
        }
        updated.*(key->field) = value;
    }
    if (problems.empty())
        timings() = updated;
    return problems;
}

void loadTimingOverridesFromEnv() {
    const char* spec = std::getenv("TARNWICK_TIMINGS");
    if (!spec)
        return;
    auto problems = applyTimingOverrides(spec);
    if (problems.empty())
        return;
    std::string text;
    for (const auto& p : problems)
        text += fmt::format("TARNWICK_TIMINGS: {}\n", p);
    text += "TARNWICK_TIMINGS is ignored; the built-in timings stay in force\n";
    writeStderr(text);
}
