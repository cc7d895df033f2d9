// Digests of real files, known values and failures of the digest itself.

#include <gtest/gtest.h>

#include <fcntl.h>
#include <unistd.h>

#include <memory>
#include <thread>

#include <openssl/evp.h>

#include "digest.hpp"
#include "fileutil.hpp"
#include "http_fixture.hpp"
#include "testutil.hpp"

using namespace testhttp;

TEST(FileDigest, KnownValuesAndErrors) {
    TempDir tmp;
    writeTextFile(tmp / "abc", "abc");
    struct Case {
        DigestAlgorithm algorithm;
        std::string hex;
    };
    for (const Case& c : std::vector<Case>{
             {DigestAlgorithm::sha1, "a9993e364706816aba3e25717850c26c9cd0d89d"},
             {DigestAlgorithm::sha256, "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad"},
         }) {
        auto got = fileDigest(tmp / "abc", c.algorithm);
        ASSERT_TRUE(got) << got.error().message();
        EXPECT_EQ(*got, c.hex) << c.hex;
    }
    // Larger than one read.
    const std::string big = patternBytes((3 << 20) + 17);
    writeTextFile(tmp / "big", big);
    EXPECT_EQ(fileDigest(tmp / "big", DigestAlgorithm::sha1).value(), sha1Hex(big));

    auto missing = fileDigest(tmp / "missing", DigestAlgorithm::sha1);
    ASSERT_FALSE(missing);
    EXPECT_TRUE(missing.error().is(ENOENT));
    auto dir = fileDigest(tmp.path(), DigestAlgorithm::sha1);
    ASSERT_FALSE(dir);
    EXPECT_TRUE(dir.error().is(EISDIR));
}

// The digest's own failures are errors, not a digest of whatever the context held. A signing context
// over an Ed25519 key is a real OpenSSL context whose update fails (that signature has no streaming
// form); a context that was never started cannot finish.
TEST(FileDigest, FailuresOfTheDigestItselfAreErrors) {
    TempDir tmp;
    writeTextFile(tmp / "data", "some content");
    writeTextFile(tmp / "empty", "");
    std::vector<char> buffer(4096);
    using CtxPtr = std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)>;
    using KeyPtr = std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)>;
    auto open = [&](const std::string& name) {
        auto fd = openFile(tmp / name, O_RDONLY);
        EXPECT_TRUE(fd);
        return std::move(*fd);
    };

    // A working context gives what fileDigest gives.
    CtxPtr sha1(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestInit_ex2(sha1.get(), EVP_sha1(), nullptr), 1);
    auto good = digestFd(open("data").get(), sha1.get(), buffer, tmp / "data");
    ASSERT_TRUE(good) << good.error().message();
    EXPECT_EQ(*good, sha1Hex("some content"));

    KeyPtr key(EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519"), &EVP_PKEY_free);
    ASSERT_TRUE(key);
    CtxPtr signing(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    ASSERT_EQ(EVP_DigestSignInit(signing.get(), nullptr, nullptr, nullptr, key.get()), 1);
    auto update = digestFd(open("data").get(), signing.get(), buffer, tmp / "data");
    ASSERT_FALSE(update);
    EXPECT_EQ(update.error().message(), "EVP_DigestUpdate: не удалось посчитать хеш " + (tmp / "data"));

    CtxPtr unstarted(EVP_MD_CTX_new(), &EVP_MD_CTX_free);
    auto final = digestFd(open("empty").get(), unstarted.get(), buffer, tmp / "empty");
    ASSERT_FALSE(final);
    EXPECT_EQ(final.error().message(), "EVP_DigestFinal_ex: не удалось посчитать хеш " + (tmp / "empty"));

    // A read error keeps its errno.
    auto dirFd = openFile(tmp.path(), O_RDONLY | O_DIRECTORY);
    ASSERT_TRUE(dirFd);
    ASSERT_EQ(EVP_DigestInit_ex2(sha1.get(), EVP_sha1(), nullptr), 1);
    auto readFailed = digestFd(dirFd->get(), sha1.get(), buffer, tmp.path());
    ASSERT_FALSE(readFailed);
    EXPECT_TRUE(readFailed.error().is(EISDIR));
}

// Each thread keeps its own context and buffer: many threads digesting different files at once, each
// file several reads long, all get their own file's digest.
TEST(FileDigest, ThreadsDigestingAtOnceKeepTheirOwnState) {
    TempDir tmp;
    std::vector<std::string> contents;
    for (int i = 0; i < 6; ++i) {
        contents.push_back(patternBytes(size_t(300000 + 4099 * i)) + std::string(size_t(i + 1), char('a' + i)));
        writeTextFile(tmp / fmt::format("f{}", i), contents.back());
    }
    std::atomic<int> wrong{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 6; ++t)
        threads.emplace_back([&, t] {
            for (int round = 0; round < 20; ++round) {
                int i = (t + round) % 6;
                const DigestAlgorithm algorithm = round % 2 ? DigestAlgorithm::sha1 : DigestAlgorithm::sha256;
                auto got = fileDigest(tmp / fmt::format("f{}", i), algorithm);
                if (!got || *got != (round % 2 ? sha1Hex(contents[size_t(i)]) : sha256Hex(contents[size_t(i)])))
                    wrong.fetch_add(1);
            }
        });
    for (auto& t : threads)
        t.join();
    EXPECT_EQ(wrong.load(), 0);
}

TEST(DigestEquals, IgnoresLetterCaseOnly) {
    EXPECT_TRUE(digestEquals("abcdef01", "ABCDEF01"));
    EXPECT_TRUE(digestEquals("", ""));
    EXPECT_FALSE(digestEquals("abcdef01", "abcdef02"));
    EXPECT_FALSE(digestEquals("abcdef01", "abcdef0"));
}
