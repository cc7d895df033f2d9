#include <gtest/gtest.h>

// Cases name only the fields they are about; the rest stay at their defaults on purpose.
#pragma GCC diagnostic ignored "-Wmissing-field-initializers"

#include "fileutil.hpp"
#include "install_fixtures.hpp"
#include "manifest.hpp"
#include "signature.hpp"

namespace {

Result<Manifest> decode(const std::string& text) {
    Manifest m;
    auto st = Manifest::fromJSON(nlohmann::json::parse(text), m);
    if (!st)
        return fail(st.error());
    return m;
}

} // namespace

TEST(ManifestDecode, ReadsListedKeysAndIgnoresTheRest) {
    auto m = decode(R"({
        "schema": 7, "version": "build-7", "base_url": "https://elsewhere/", "extra": [1, {"x": null}],
        "java": {"linux-x64": {"path": "java/jre.tar.gz", "sha1": "aa", "sha256": "BB", "size": 123, "note": "x"},
                 "windows-x64": {"path": "java/jre.zip"}},
        "client": {"path": "client/build-7.jar", "sha1": "CC", "size": 5500000},
        "server": {"host": "mc.example:25565", "motd": "hi"},
        "launcher": {"path": "launcher/tarnwick-launcher", "sha256": "DD", "size": 6400000}
    })");
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Schema, 7);
    EXPECT_EQ(m->Version, "build-7");
    ASSERT_NE(javaEntry(*m), nullptr);
    EXPECT_EQ(javaEntry(*m)->SHA256, "BB");
    EXPECT_EQ(javaEntry(*m)->Size, 123);
    EXPECT_EQ(m->Java.size(), 2u);
    ASSERT_TRUE(m->Client);
    EXPECT_EQ(m->Client->Size, 5500000);
    EXPECT_EQ(m->Client->SHA256, "");
    EXPECT_EQ(m->Server.Host, "mc.example:25565");
    ASSERT_TRUE(m->Launcher);
    EXPECT_EQ(m->Launcher->Path, "launcher/tarnwick-launcher");
    EXPECT_EQ(m->Launcher->SHA256, "DD");
    EXPECT_EQ(m->Launcher->Size, 6400000);
}

TEST(ManifestDecode, MissingAndNullKeysLeaveFieldsEmpty) {
    struct Case {
        const char* doc;
        bool client;
    } cases[] = {
        {R"({"client": null})", false},
        {R"({})", false},
        {R"({"client": {}})", true},
        {R"({"java": null, "server": null, "client": null, "schema": null})", false},
    };
    for (const auto& c : cases) {
        auto m = decode(c.doc);
        ASSERT_TRUE(m) << c.doc << ": " << m.error().message();
        EXPECT_EQ(m->Client.has_value(), c.client) << c.doc;
        EXPECT_EQ(javaEntry(*m), nullptr) << c.doc;
        EXPECT_EQ(m->Server.Host, "") << c.doc;
        EXPECT_FALSE(m->Launcher) << c.doc;
    }
}

TEST(ManifestDecode, AnyIntegerSchemaButNoOtherType) {
    for (const char* ok : {R"({"schema": 0})", R"({"schema": -5})", R"({"schema": 9223372036854775807})"})
        EXPECT_TRUE(decode(ok)) << ok;
    const char* bad[] = {
        R"({"schema": "1"})",
        R"({"schema": 1.5})",
        R"({"version": 2})",
        R"({"base_url": false})",
        R"({"java": []})",
        R"({"java": {"linux-x64": "jre.tar.gz"}})",
        R"({"java": {"linux-x64": {"size": "12"}}})",
        R"({"client": "client/x.jar"})",
        R"({"client": {"sha1": 5}})",
        R"({"server": "host"})",
        R"({"server": {"host": 25565}})",
        R"({"launcher": "launcher/tarnwick-launcher"})",
        R"({"launcher": {"sha256": 1}})",
        R"([1, 2])",
    };
    for (const char* doc : bad)
        EXPECT_FALSE(decode(doc)) << doc;
}

TEST(ManifestDecode, NegativeSizesMakeTheDocumentInvalid) {
    for (const char* ok : {R"({"java": {"linux-x64": {"size": 0}}})", R"({"client": {"size": 9223372036854775807}})"})
        EXPECT_TRUE(decode(ok)) << ok;
    for (const char* doc : {R"({"java": {"linux-x64": {"size": -1}}})", R"({"client": {"size": -9223372036854775808}})",
                            R"({"java": {"other": {"size": -5}}})", R"({"launcher": {"size": -1}})"})
        EXPECT_FALSE(decode(doc)) << doc;

    FileServer server;
    server.put("/dist/manifest.json", R"({"client": {"path": "client/x.jar", "size": -104857600}})");
    Config config;
    config.BaseURL = server.url("/dist");
    auto m = fetchManifest(config);
    ASSERT_FALSE(m);
    EXPECT_TRUE(m.error().message().starts_with("манифест недоступен: ")) << m.error().message();
    EXPECT_NE(m.error().message().find("-104857600"), std::string::npos) << m.error().message();
}

TEST(ManifestNames, LocalNameIsTheLastPathElement) {
    struct Case {
        const char* path;
        const char* name;
    } cases[] = {{"client/build-7.jar", "build-7.jar"}, {"build-7.jar", "build-7.jar"}, {"a/b/c.tar.gz", "c.tar.gz"}};
    for (const auto& c : cases)
        EXPECT_EQ(entryFileName(manifestEntry{.Path = c.path}), c.name);
}

TEST(ManifestFetch, TrailingSlashesAreAllTrimmedAndTheDocumentsBaseIsIgnored) {
    FileServer server;
    server.put("/dist/manifest.json", R"({"version": "b1", "base_url": "https://elsewhere.invalid/x/",
        "client": {"path": "client/build-7.jar", "sha1": "ab", "size": 3}})");
    for (const char* slashes : {"", "/", "///"}) {
        Config config;
        config.BaseURL = server.url("/dist") + slashes;
        auto m = fetchManifest(config);
        ASSERT_TRUE(m) << slashes << ": " << m.error().message();
        EXPECT_EQ(m->BaseURL, server.url("/dist"));
        EXPECT_EQ(entryURL(*m, *m->Client), server.url("/dist/client/build-7.jar"));
    }
    EXPECT_EQ(server.hits("/dist/manifest.json"), 3);
    EXPECT_EQ(server.totalHits(), 3);
}

TEST(ManifestFetch, FailuresAreUnavailableWithTheCauseKept) {
    FileServer server;
    server.put("/bad-type/manifest.json", R"({"schema": "one"})");
    server.put("/not-json/manifest.json", "<html>");
    server.put("/error/manifest.json", "oops", 503);
    for (const char* dir : {"/bad-type", "/not-json", "/error", "/missing"}) {
        Config config;
        config.BaseURL = server.url(dir);
        auto m = fetchManifest(config);
        ASSERT_FALSE(m) << dir;
        const Error& e = m.error();
        EXPECT_TRUE(e.message().starts_with("манифест недоступен: ")) << e.message();
        ASSERT_NE(e.cause(), nullptr) << dir;
        EXPECT_EQ(e.message(), "манифест недоступен: " + e.cause()->message());
    }
}

TEST(ManifestFetch, WithoutAKeyOnlyTheManifestIsAskedForAndRawIsItsDocument) {
    setDistributionKey("");
    FileServer server;
    const std::string doc = R"({"version": "b1",  "client": {"path": "client/b.jar"}})";
    server.put("/dist/manifest.json", doc + "\n\ntrailing bytes after the document");
    server.put("/dist/manifest.json.sig", std::string(128, '0'));
    Config config;
    config.BaseURL = server.url("/dist");
    auto m = fetchManifest(config);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Raw, doc);
    EXPECT_EQ(m->Signature, "");
    EXPECT_EQ(server.requested(), std::vector<std::string>{"/dist/manifest.json"});
}

// A launcher that trusts a key of the test's own; every case signs with it or with another.
class SignedManifest : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = makeDistributionKey();
        ASSERT_TRUE(made) << made.error().message();
        key_ = *made;
        setDistributionKey(key_.publicKey);
        config_.BaseURL = server_.url("/dist");
        config_.GameDir = dir_.path();
    }
    void TearDown() override { setDistributionKey(""); }

    static std::string document(int64_t serial, const std::string& version = "b1") {
        return fmt::format(R"({{"version": "{}", "serial": {}, "client": {{"path": "client/b.jar"}}}})", version,
                           serial);
    }
    std::string sign(const std::string& bytes, const std::string& privatePEM = "") {
        auto s = signBytes(privatePEM.empty() ? key_.privatePEM : privatePEM, bytes);
        EXPECT_TRUE(s) << s.error().message();
        return s ? *s : "";
    }
    void serve(const std::string& bytes, const std::optional<std::string>& signature) {
        server_.put("/dist/manifest.json", bytes);
        if (signature)
            server_.put("/dist/manifest.json.sig", *signature);
        else
            server_.remove("/dist/manifest.json.sig");
    }

    FileServer server_;
    TempDir dir_;
    Config config_;
    distributionKeyPair key_;
};

TEST_F(SignedManifest, OnlyASoundSignatureLetsTheManifestThrough) {
    auto stranger = makeDistributionKey();
    ASSERT_TRUE(stranger);
    const std::string doc = document(10);
    const std::string otherDoc = document(10, "b2");
    std::string changed = doc;
    changed.replace(changed.find("b1"), 2, "b9");
    struct row {
        const char* name;
        std::string bytes;
        std::optional<std::string> signature;
        bool accepted;
    };
    const std::vector<row> rows = {
        {"no signature", doc, std::nullopt, false},
        {"signed by another key", doc, sign(doc, stranger->privatePEM), false},
        {"bytes changed after signing", changed, sign(doc), false},
        {"the signature of another manifest", doc, sign(otherDoc), false},
        {"bytes appended after the document", doc + "\n{}", sign(doc), false},
        {"garbage for a signature", doc, "<html>", false},
        {"sound", doc, sign(doc), true},
        {"sound, with bytes after the document that the signature covers", doc + "\n\n", sign(doc + "\n\n"), true},
    };
    for (const row& r : rows) {
        SCOPED_TRACE(r.name);
        serve(r.bytes, r.signature);
        auto m = fetchManifest(config_);
        ASSERT_EQ(bool(m), r.accepted) << (m ? "" : m.error().message());
        if (!m) {
            EXPECT_TRUE(m.error().message().starts_with(kNotSignedByThisServer)) << m.error().message();
            continue;
        }
        EXPECT_EQ(m->Raw, r.bytes);
        EXPECT_EQ(m->Signature, *r.signature);
        EXPECT_EQ(m->Version, "b1");
        EXPECT_EQ(m->Serial, 10);
        EXPECT_TRUE(verifyManifestSignature(m->Raw, m->Signature));
    }
}

TEST_F(SignedManifest, TheSignatureIsAskedForRightAfterTheManifest) {
    serve(document(1), sign(document(1)));
    ASSERT_TRUE(fetchManifest(config_));
    EXPECT_EQ(server_.requested(), (std::vector<std::string>{"/dist/manifest.json", "/dist/manifest.json.sig"}));
}

TEST_F(SignedManifest, AnOlderSerialIsRefusedAndTheNewestIsRemembered) {
    const std::string serialFile = dir_ / kSerialFile;
    struct step {
        int64_t serial;
        bool accepted;
        int64_t remembered;  // afterwards
    };
    // Equal is taken again (a second start on the same manifest); only a lower one is a replay.
    const step steps[] = {{100, true, 100}, {100, true, 100}, {99, false, 100},
                          {0, false, 100},  {250, true, 250}, {101, false, 250}};
    for (const step& s : steps) {
        SCOPED_TRACE(s.serial);
        serve(document(s.serial), sign(document(s.serial)));
        auto m = fetchManifest(config_);
        EXPECT_EQ(bool(m), s.accepted);
        if (!m) {
            EXPECT_NE(m.error().message().find(fmt::format("номер {}, а принят {}", s.serial, s.remembered)),
                      std::string::npos)
                << m.error().message();
        }
        EXPECT_EQ(acceptedSerial(dir_.path()), s.remembered);
        EXPECT_EQ(readTextFile(serialFile), fmt::format("{}\n", s.remembered));
    }
    // A damaged file is no lock-out: the next sound manifest is taken and written over it.
    writeTextFile(serialFile, "garbage");
    serve(document(7), sign(document(7)));
    ASSERT_TRUE(fetchManifest(config_));
    EXPECT_EQ(readTextFile(serialFile), "7\n");
    EXPECT_EQ(partFilesIn(dir_.path()), std::vector<std::string>{});
}

TEST_F(SignedManifest, WithoutAKeyNothingIsRemembered) {
    setDistributionKey("");
    serve(document(5), std::nullopt);
    ASSERT_TRUE(fetchManifest(config_));
    EXPECT_FALSE(fileExists(dir_ / kSerialFile));
}

TEST(ManifestDecode, TheVersionPinNeedsAnAddressAndADigest) {
    struct Case {
        const char* doc;
        bool pinned;
    } cases[] = {
        {R"({"game": {"version": {"url": "https://p/v.json", "sha1": "AB"}}})", true},
        {R"({"game": {"version": {"url": "https://p/v.json"}}})", false},
        {R"({"game": {"version": {"sha1": "ab"}}})", false},
        {R"({"game": {"version": null}})", false},
        {R"({"game": {}})", false},
        {R"({})", false},
    };
    for (const auto& c : cases) {
        auto m = decode(c.doc);
        ASSERT_TRUE(m) << c.doc << ": " << m.error().message();
        EXPECT_EQ(m->versionPin() != nullptr, c.pinned) << c.doc;
    }
    auto m = decode(cases[0].doc);
    EXPECT_EQ(m->versionPin()->URL, "https://p/v.json");
    EXPECT_EQ(m->versionPin()->SHA1, "AB");
    EXPECT_FALSE(decode(R"({"game": {"version": {"url": 5}}})"));
    EXPECT_FALSE(decode(R"({"game": "1.5.1"})"));
}

// The document's bytes as served are kept with the decoded manifest (without a key the transfer ends with
// the document, as any document's does); whether a failure means the server could not be reached or
// answer decides whether a player may start the installed build.
TEST(ManifestFetch, KeepsTheBytesAndTellsAnUnreachableServerFromAnAnswer) {
    FileServer server;
    const std::string raw = "{\"version\": \"b1\",\n  \"client\": {\"path\": \"c.jar\"}}";
    server.put("/ok/manifest.json", raw + "\n\n");
    server.put("/error/manifest.json", "oops", 503);
    server.put("/bad/manifest.json", "<html>");
    Config config;
    config.BaseURL = server.url("/ok");
    DocumentFailure failure;
    auto m = fetchManifest(config, &failure);
    ASSERT_TRUE(m) << m.error().message();
    EXPECT_EQ(m->Raw, raw);
    EXPECT_EQ(m->Signature, "");

    struct Case {
        std::string base;
        bool unreachable;
    } cases[] = {
        {server.url("/error"), true},
        {"http://127.0.0.1:" + std::to_string(closedLoopbackPort()), true},
        {server.url("/missing"), false},
        {server.url("/bad"), false},
    };
    for (const auto& c : cases) {
        config.BaseURL = c.base;
        DocumentFailure f;
        auto failed = fetchManifest(config, &f);
        ASSERT_FALSE(failed) << c.base;
        EXPECT_EQ(f.unreachable, c.unreachable) << c.base << ": " << failed.error().message();
    }
}
