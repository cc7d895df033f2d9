// The libraries stage fetching archives side by side; also built with ThreadSanitizer.

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <string>
#include <vector>

#include "fileutil.hpp"
#include "gameversion.hpp"
#include "http_fixture.hpp"
#include "install_fixtures.hpp"
#include "testutil.hpp"
#include "timings.hpp"

namespace {

using namespace std::chrono_literals;

// Four plain archives; the first one's server answers only once the last one has been asked for
// (or after five seconds), so a stage that fetched one archive at a time would wait out the five
// seconds and the test would see the last one asked for after the first was answered.
class SlowFirstLibrary : public ::testing::Test {
protected:
    void SetUp() override {
        timings().retryUnit = 1ms;
        timings().headerTimeout = 20s;
        for (const char* name : {"a", "b", "c", "d"})
            bodies.push_back(fmt::format("{} classes", name));
        server.raw().Get("/lib/a.jar", [this](const httplib::Request&, httplib::Response& res) {
            for (int i = 0; i < 500 && !lastAsked.load(); ++i)
                server.sleepFor(10ms);
            sawLastFirst = lastAsked.load();
            if (failFirst) {
                res.status = 404;
                return;
            }
            res.set_content(bodies[0], "application/java-archive");
        });
        for (size_t i = 1; i < bodies.size(); ++i) {
            std::string path = fmt::format("/lib/{}.jar", char('a' + i));
            server.raw().Get(path, [this, i](const httplib::Request&, httplib::Response& res) {
                if (i + 1 == bodies.size())
                    lastAsked = true;
                res.set_content(bodies[i], "application/java-archive");
            });
        }
        server.start();
        info.ID = "1.5.1";
        for (size_t i = 0; i < bodies.size(); ++i) {
            std::string name = fmt::format("{}.jar", char('a' + i));
            library lib;
            lib.Downloads.Artifact =
                artifact{.Path = "x/" + name, .SHA1 = sha1Hex(bodies[i]), .URL = server.url("/lib/" + name)};
            info.Libraries.push_back(lib);
        }
    }

    testhttp::ScopedTimings savedTimings;
    std::vector<std::string> bodies;
    std::atomic<bool> lastAsked{false};
    std::atomic<bool> sawLastFirst{false};
    std::atomic<bool> failFirst{false};
    testhttp::TestServer server;
    versionInfo info;
    TempDir home;
};

} // namespace

TEST_F(SlowFirstLibrary, LaterArchivesArriveMeanwhileAndLinesKeepDocumentOrder) {
    CapturedOutput out;
    librariesResult r = ensureLibraries(home / "game", info);
    ASSERT_FALSE(r.error) << r.error->message();
    EXPECT_TRUE(sawLastFirst) << "the archives were fetched one after the other";
    EXPECT_EQ(r.Fixed, 4);
    EXPECT_EQ(r.Classpath.size(), 4u);
    std::string text = out.text();
    size_t at = 0;
    for (const char* line :
         {"  перекачал a.jar\n", "  перекачал b.jar\n", "  перекачал c.jar\n", "  перекачал d.jar\n"}) {
        size_t found = text.find(line, at);
        ASSERT_NE(found, std::string::npos) << line << " in order in:\n" << text;
        at = found;
    }
}

TEST_F(SlowFirstLibrary, AFailureOfTheFirstIsTheErrorAndLaterFixesAreCountedButNotLogged) {
    failFirst = true;
    CapturedOutput out;
    librariesResult r = ensureLibraries(home / "game", info);
    ASSERT_TRUE(r.error);
    EXPECT_NE(r.error->message().find("a.jar"), std::string::npos) << r.error->message();
    EXPECT_TRUE(r.Classpath.empty());
    // b, c and d were already in place when a's failure came in: they stay and count, as any file
    // fixed before a failure does, but the stage reports nothing past the failure.
    EXPECT_EQ(r.Fixed, 3);
    EXPECT_TRUE(fileExists(home / "game/libraries/x/d.jar"));
    EXPECT_EQ(out.text().find("перекачал"), std::string::npos) << out.text();
}
