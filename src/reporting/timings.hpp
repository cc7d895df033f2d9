#pragma once
// Every wait the launcher makes, in one place. Release builds use the real values; tests shorten them
// in-process through timings(), and a test that runs the built executable sets TARNWICK_TIMINGS, e.g.
// "retry=10ms,stall=1s,stallTick=100ms,prompt=2s,startWindow=1s". Unknown keys are ignored.

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

struct Timings {
    using ms = std::chrono::milliseconds;
    ms retryUnit{3000};        // wait after failed attempt k is k × retryUnit
    ms stallLimit{60000};      // a transfer with no byte for this long is aborted
    ms stallTick{5000};        // how often the stall detector looks
    ms headerTimeout{30000};   // request sent → response headers
    ms connectTimeout{20000};
    ms jsonDeadline{60000};    // whole exchange of one JSON document
    ms progressThrottle{200};
    ms prompt{90000};          // console prompts
    ms startPoll{100};         // game log poll for the window marker
    ms startWindow{5000};      // a game still running after this counts as started
    ms quitDelay{300};         // window: QUIT sent → launcher exits
    ms readerWait{2000};       // window ended → wait for the reader task
    // A publisher host that has mirrors is given up on sooner: the mirror holds the same bytes.
    ms publisherConnect{4000};  // its connect limit and its limit for the response headers
    ms publisherStall{15000};   // its stall limit, and the whole exchange of one of its documents
    ms noticeShown{60000};     // a desktop notice closes after this
    // Requests sent ahead to a host not heard from yet wait this long for its first answer to tell its
    // protocol, before the rest go or are left to their stage.
    ms hostProtocolWait{5000};
};

Timings& timings();
// Applies "key=value,..." with values like 250ms, 2s, 1m, each from 1ms to 24h. Returns one English
// line per malformed or out-of-range entry; when there is any, nothing at all is applied.
std::vector<std::string> applyTimingOverrides(std::string_view spec);
// Reads TARNWICK_TIMINGS once at start-up; a refused value is reported on stderr and ignored.
void loadTimingOverridesFromEnv();
