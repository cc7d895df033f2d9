// Error values: wrapped causes stay testable, and TRY passes an error on unchanged.

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

#include "error.hpp"

namespace {

// Checks that an error keeps its errno cause while prefixes are added to its text, and that TRY
// hands a failure up through nested calls. Job supplies the calls: run goes through step directly
// and through count, and the list of steps that ran shows where it stopped.
TEST(ErrorValue, CauseIsTestableThroughWrapping) {
    Error disk = Error::system(ENOSPC, "write", "/x/y");
    Error outer = Error::prefixed("y", Error::prefixed("archive", disk));
    EXPECT_TRUE(outer.is(ENOSPC));
    EXPECT_FALSE(outer.is(ENOENT));
    EXPECT_EQ(outer.message(), "y: archive: write /x/y: No space left on device");
    Error plain(outer.message());
    EXPECT_FALSE(plain.is(ENOSPC)) << "a plain message keeps no cause";
}

// A three-step job: each step records that it ran, and the step named fails fails with a disk error.
struct Job {
    std::string failing;
    std::vector<std::string> ran;

    // The name is recorded before the failure is decided, so a failing step appears in ran too. An
    // empty failing matches no step.
    Status step(const std::string& name) {
        ran.push_back(name);
        if (name == failing)
            return fail(Error::prefixed(name, Error::system(ENOSPC, "write", "/d")));
        return {};
    }
    Result<int> count(const std::string& name) {
        // The failure of a Status leaves here as a Result<int>, so TRY also works across return
        // types.
        TRY(step(name));
        return int(ran.size());
    }
    Status run() {
        TRY(step("first"));
        auto n = count("second");
        // TRY takes a stored result as well; past this line n holds a value and can be
        // dereferenced.
        TRY(n);
        ran.push_back("counted " + std::to_string(*n));
        TRY(step("third"));
        return {};
    }
};

TEST(Try, PassesTheFirstErrorOnAndStops) {
    struct Case {
        std::string failing;
        std::vector<std::string> ran;
    } cases[] = {
        {"", {"first", "second", "counted 2", "third"}},
        {"first", {"first"}},
        {"second", {"first", "second"}},
        {"third", {"first", "second", "counted 2", "third"}},
    };
    for (const Case& c : cases) {
        Job job{c.failing, {}};
        Status st = job.run();
        EXPECT_EQ(job.ran, c.ran) << c.failing;
        if (c.failing.empty()) {
            EXPECT_TRUE(st) << st.error().message();
            continue;
        }
        ASSERT_FALSE(st) << c.failing;
        // The step's name appears once, so neither count nor run added anything on the way up.
        EXPECT_EQ(st.error().message(), c.failing + ": write /d: No space left on device");
        EXPECT_TRUE(st.error().is(ENOSPC)) << "the cause travels with the error";
    }
}

} // namespace
