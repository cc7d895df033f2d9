// The parsers of /proc texts, fed whatever a kernel (or a damaged read) may give.

#include <gtest/gtest.h>

#include <sys/stat.h>

#include <optional>
#include <string>

#include "fileutil.hpp"
#include "procfs.hpp"

// Checks that statusUmask takes the octal mask out of a status text, first on made-up texts and
// then on this process's own. Blanks around the value are accepted, but five digits, a sign, a
// non-octal digit or a second value give nullopt, not a partial result.
TEST(StatusUmask, ReadsTheOctalFieldAndRefusesAnythingElse) {
    struct Case {
        std::string text;
        std::optional<mode_t> want;
    } cases[] = {
        {"Name:\tbash\nUmask:\t0022\nState:\tS (sleeping)\n", 022},
        {"Umask:\t0077\n", 077},
        {"Umask:\t0000", 0},
        {"Umask:   0027  \n", 027},
        {"Name:\tbash\nState:\tS (sleeping)\n", std::nullopt},  // a kernel before 4.7
        {"Umask:\t0089\n", std::nullopt},
        {"Umask:\t\n", std::nullopt},
        {"Umask:\t00022\n", std::nullopt},
        {"Umask:\t-022\n", std::nullopt},
        {"Umask:\t0022 0022\n", std::nullopt},
        {"", std::nullopt},
    };
    for (const Case& c : cases)
        EXPECT_EQ(statusUmask(c.text), c.want) << c.text;
}

TEST(StatusUmask, MatchesTheMaskThisProcessRunsWith) {
    // The mask is process-wide, so the old one is put back before an assertion can leave the test.
    const mode_t saved = ::umask(027);
    auto status = readFile("/proc/self/status");
    ::umask(saved);
    ASSERT_TRUE(status) << status.error().message();
    auto got = statusUmask(*status);
    if (!got)
        GTEST_SKIP() << "this kernel's status has no Umask line";
    EXPECT_EQ(*got, mode_t(027));
}
