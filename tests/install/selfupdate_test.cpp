// The launcher replacing its own file: with a distribution key, only from a manifest whose bytes carry
// a valid signature, whatever path the manifest took to get here.

#include <gtest/gtest.h>

#include "install_fixtures.hpp"
#include "selfupdate.hpp"
#include "signature.hpp"

class SelfUpdateKey : public ::testing::Test {
protected:
    void SetUp() override {
        auto made = makeDistributionKey();
        ASSERT_TRUE(made) << made.error().message();
        key_ = *made;
        exe_ = {dir_ / "tarnwick-launcher", sha256Hex(oldBytes_)};
        writeTextFile(exe_.path, oldBytes_, 0755);
        server_.put("/dist/launcher/tarnwick-launcher", newBytes_);
        manifest_.BaseURL = server_.url("/dist");
        manifest_.Launcher = manifestEntry{.Path = "launcher/tarnwick-launcher",
                                           .SHA1 = "",
                                           .SHA256 = sha256Hex(newBytes_),
                                           .Size = int64_t(newBytes_.size())};
        manifest_.Raw = R"({"launcher": "as served"})";
    }
    void TearDown() override { setDistributionKey(""); }

    const std::string oldBytes_ = "old launcher", newBytes_ = "new launcher";
    FileServer server_;
    TempDir dir_;
    distributionKeyPair key_;
    runningExecutable exe_;
    Manifest manifest_;
};

TEST_F(SelfUpdateKey, AManifestWithoutAValidSignatureReplacesNothing) {
    setDistributionKey(key_.publicKey);
    auto stranger = makeDistributionKey();
    ASSERT_TRUE(stranger);
    auto foreign = signBytes(stranger->privatePEM, manifest_.Raw);
    auto other = signBytes(key_.privatePEM, manifest_.Raw + " ");
    ASSERT_TRUE(foreign && other);
    for (const std::string& signature : {std::string(), *foreign, *other}) {
        manifest_.Signature = signature;
        auto replaced = replaceExecutable(manifest_, exe_);
        ASSERT_FALSE(replaced);
        EXPECT_TRUE(replaced.error().message().starts_with(kNotSignedByThisServer)) << replaced.error().message();
        EXPECT_EQ(readTextFile(exe_.path), oldBytes_);
        EXPECT_EQ(server_.totalHits(), 0) << "nothing fetched for a manifest that is not trusted";
    }
}

TEST_F(SelfUpdateKey, ASignedManifestOrNoKeyReplacesTheFile) {
    setDistributionKey(key_.publicKey);
    auto signature = signBytes(key_.privatePEM, manifest_.Raw);
    ASSERT_TRUE(signature);
    manifest_.Signature = *signature;
    auto replaced = replaceExecutable(manifest_, exe_);
    ASSERT_TRUE(replaced) << replaced.error().message();
    EXPECT_TRUE(*replaced);
    EXPECT_EQ(readTextFile(exe_.path), newBytes_);

    // Without a key, as always: the manifest's word is enough.
    setDistributionKey("");
    writeTextFile(exe_.path, oldBytes_, 0755);
    manifest_.Signature.clear();
    auto plain = replaceExecutable(manifest_, exe_);
    ASSERT_TRUE(plain) << plain.error().message();
    EXPECT_TRUE(*plain);
    EXPECT_EQ(readTextFile(exe_.path), newBytes_);
}
