// Ed25519 signatures over the manifest: what the operator's key signs, the launcher's key accepts,
// and nothing else.

#include <gtest/gtest.h>

#include "install_fixtures.hpp"
#include "signature.hpp"
#include "text.hpp"

namespace {

std::string upper(std::string s) {
    for (char& c : s)
        if (c >= 'a' && c <= 'f')
            c = char(c - 'a' + 'A');
    return s;
}

} // namespace

TEST(SignatureKeys, MadeKeyIsPemAndItsPublicHalfHasTheOneLineForm) {
    auto pair = makeDistributionKey();
    ASSERT_TRUE(pair) << pair.error().message();
    EXPECT_TRUE(pair->privatePEM.starts_with("-----BEGIN PRIVATE KEY-----\n")) << pair->privatePEM;
    EXPECT_TRUE(checkPublicKey(pair->publicKey));
    EXPECT_EQ(pair->publicKey.size(), 64u);
    EXPECT_EQ(pair->publicKey.find_first_not_of("0123456789abcdef"), std::string::npos);
    auto again = publicKeyOf(pair->privatePEM);
    ASSERT_TRUE(again) << again.error().message();
    EXPECT_EQ(*again, pair->publicKey);

    auto other = makeDistributionKey();
    ASSERT_TRUE(other);
    EXPECT_NE(other->publicKey, pair->publicKey);
    EXPECT_NE(other->privatePEM, pair->privatePEM);

    // The tests' committed key, as OpenSSL's own tool made it, reads the same way.
    auto committed = publicKeyOf(readTextFile(testKeyPath()));
    ASSERT_TRUE(committed) << committed.error().message();
    EXPECT_EQ(*committed, testPublicKey());
}

TEST(SignatureKeys, MalformedKeysAreRefused) {
    for (std::string bad : {std::string(""), std::string(63, 'a'), std::string(65, 'a'), std::string(64, 'g'),
                            " " + std::string(63, 'a'), std::string(62, 'a') + "\n"})
        EXPECT_FALSE(checkPublicKey(bad)) << goQuote(bad);
    EXPECT_TRUE(checkPublicKey(std::string(64, 'A')));

    for (const char* pem : {"", "not a key", "-----BEGIN PRIVATE KEY-----\nAAAA\n-----END PRIVATE KEY-----\n"}) {
        EXPECT_FALSE(publicKeyOf(pem)) << pem;
        EXPECT_FALSE(signBytes(pem, "x")) << pem;
    }
}

TEST(SignatureKeys, AnotherKindOfKeyIsRefusedForSigning) {
    TempDir dir;
    const std::string pem = dir / "ec.pem";
    ASSERT_TRUE(
        runTool({"openssl", "genpkey", "-algorithm", "EC", "-pkeyopt", "ec_paramgen_curve:P-256", "-out", pem}));
    auto refused = signBytes(readTextFile(pem), "manifest");
    ASSERT_FALSE(refused);
    EXPECT_NE(refused.error().message().find("не Ed25519"), std::string::npos) << refused.error().message();
}

TEST(SignatureCheck, OnlyTheSignatureOfTheseBytesByThisKeyHolds) {
    auto pair = makeDistributionKey();
    auto stranger = makeDistributionKey();
    ASSERT_TRUE(pair && stranger);
    const std::string bytes = "{\n  \"schema\": 1,\n  \"version\": \"b7\"\n}";
    auto signature = signBytes(pair->privatePEM, bytes);
    ASSERT_TRUE(signature) << signature.error().message();
    EXPECT_EQ(signature->size(), 129u);
    EXPECT_TRUE(signature->ends_with("\n"));
    auto otherSignature = signBytes(pair->privatePEM, bytes + " ");
    auto strangerSignature = signBytes(stranger->privatePEM, bytes);
    ASSERT_TRUE(otherSignature && strangerSignature);

    std::string flipped = bytes;
    flipped[5] ^= 1;
    std::string sigFlipped = *signature;
    sigFlipped[10] = sigFlipped[10] == '0' ? '1' : '0';

    struct row {
        const char* name;
        std::string key, bytes, signature;
        bool holds;
    };
    const std::vector<row> rows = {
        {"sound", pair->publicKey, bytes, *signature, true},
        {"sound, no line feed and spaces around", pair->publicKey, bytes, "  " + signature->substr(0, 128) + " \r\n",
         true},
        {"sound, upper-case hex", upper(pair->publicKey), bytes, upper(*signature), true},
        {"another key", stranger->publicKey, bytes, *signature, false},
        {"signed by another key", pair->publicKey, bytes, *strangerSignature, false},
        {"a byte changed after signing", pair->publicKey, flipped, *signature, false},
        {"a byte added after signing", pair->publicKey, bytes + "\n", *signature, false},
        {"a byte cut after signing", pair->publicKey, bytes.substr(0, bytes.size() - 1), *signature, false},
        {"the signature of another document", pair->publicKey, bytes, *otherSignature, false},
        {"a signature digit changed", pair->publicKey, bytes, sigFlipped, false},
        {"an empty signature file", pair->publicKey, bytes, "", false},
        {"a short signature", pair->publicKey, bytes, signature->substr(0, 126), false},
        {"a long signature", pair->publicKey, bytes, signature->substr(0, 128) + "00", false},
        {"not hex", pair->publicKey, bytes, std::string(128, 'z'), false},
        {"an HTML error page", pair->publicKey, bytes, "<html>404</html>", false},
        {"a malformed key", "abc", bytes, *signature, false},
    };
    for (const row& r : rows) {
        Status st = checkSignature(r.key, r.bytes, r.signature);
        EXPECT_EQ(bool(st), r.holds) << r.name;
        if (!st) {
            EXPECT_TRUE(st.error().message().starts_with(kNotSignedByThisServer))
                << r.name << ": " << st.error().message();
        }
    }
}

TEST(SignatureCheck, TheTrustedKeyDecidesAndNoKeyChecksNothing) {
    auto pair = makeDistributionKey();
    ASSERT_TRUE(pair);
    auto signature = signBytes(pair->privatePEM, "doc");
    ASSERT_TRUE(signature);

    setDistributionKey("");
    EXPECT_TRUE(verifyManifestSignature("doc", ""));
    EXPECT_TRUE(verifyManifestSignature("anything", "garbage"));

    setDistributionKey(pair->publicKey);
    EXPECT_TRUE(verifyManifestSignature("doc", *signature));
    EXPECT_FALSE(verifyManifestSignature("doc", ""));
    EXPECT_FALSE(verifyManifestSignature("doc!", *signature));
    setDistributionKey("");
}
