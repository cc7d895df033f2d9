/*
 * Makes Ed25519 keys, signs bytes and checks detached signatures; callers see only hex or PEM
 * text, while the OpenSSL objects stay inside. Signing and deriving a public key both start at
 * readPrivateKey, which admits no other key type, and checking goes through fromHex, which settles
 * lengths before OpenSSL sees a byte. The trusted key is the one piece of shared state, a plain
 * string without a lock, so setDistributionKey has to run before other threads read it.
 * verifyManifestSignature passes that key to checkSignature, or succeeds outright when it is
 * empty.
 */
#include "signature.hpp"

#include <openssl/bio.h>
#include <openssl/crypto.h>
#include <openssl/err.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include <memory>
#include <optional>

#include "text.hpp"

namespace {

constexpr size_t kKeyBytes = 32;
constexpr size_t kSignatureBytes = 64;

struct pkeyFree {
    void operator()(EVP_PKEY* k) const { EVP_PKEY_free(k); }
};
struct mdFree {
    void operator()(EVP_MD_CTX* c) const { EVP_MD_CTX_free(c); }
};
struct bioFree {
    void operator()(BIO* b) const { BIO_free(b); }
};
struct ctxFree {
    void operator()(EVP_PKEY_CTX* c) const { EVP_PKEY_CTX_free(c); }
};
using pkeyPtr = std::unique_ptr<EVP_PKEY, pkeyFree>;
using mdPtr = std::unique_ptr<EVP_MD_CTX, mdFree>;
using bioPtr = std::unique_ptr<BIO, bioFree>;

// OpenSSL's own reason, for the operator's tool; its queue is emptied so that it cannot surface later.
std::string sslReason() {
    // ERR_get_error takes the oldest entry of this thread's queue, so when several are queued the
    // first failure is reported and the later ones are dropped.
    unsigned long code = ERR_get_error();
    ERR_clear_error();
    if (code == 0)
        return "неизвестная ошибка OpenSSL";
    char text[256];
    ERR_error_string_n(code, text, sizeof text);
    return text;
}

std::string toHex(const unsigned char* bytes, size_t n) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string out;
    out.reserve(n * 2);
    for (size_t i = 0; i < n; ++i) {
        out.push_back(digits[bytes[i] >> 4]);
        out.push_back(digits[bytes[i] & 15]);
    }
    return out;
}

// Exactly n bytes written as 2n hex digits, or nothing.
std::optional<std::string> fromHex(std::string_view hex, size_t n) {
    // Settling the length first lets the loop index 2 * i + 1 without a bounds check: n = 32
    // admits exactly 64 characters.
    if (hex.size() != n * 2)
        return std::nullopt;
    std::string out(n, '\0');
    for (size_t i = 0; i < n; ++i) {
        int hi = hexDigitValue(hex[2 * i]), lo = hexDigitValue(hex[2 * i + 1]);
        if (hi < 0 || lo < 0)
            return std::nullopt;
        // For "a7", hi is 10 and lo is 7, so the byte is 10 << 4 | 7 = 167, the reverse of what
        // toHex does.
        out[i] = char(hi << 4 | lo);
    }
    return out;
}

Result<pkeyPtr> readPrivateKey(std::string_view privatePEM) {
    // The bound also keeps the cast to int below exact. A length that turned negative there would
    // make OpenSSL search for a terminating NUL, which a string_view need not have.
    if (privatePEM.size() > 64 * 1024)
        return fail("закрытый ключ: файл слишком велик для ключа");
    bioPtr bio(BIO_new_mem_buf(privatePEM.data(), int(privatePEM.size())));
    if (!bio)
        return failf("закрытый ключ: {}", sslReason());
    // With neither a callback nor a passphrase passed in, OpenSSL's default callback asks on the
    // terminal when the PEM is encrypted.
    pkeyPtr key(PEM_read_bio_PrivateKey(bio.get(), nullptr, nullptr, nullptr));
    if (!key)
        return failf("закрытый ключ не прочитан (нужен PEM, который пишет tarnwick-publish key): {}", sslReason());
    // An RSA or EC key parses without complaint above; it is stopped here because the fixed key
    // and signature sizes hold for Ed25519 only.
    if (EVP_PKEY_get_id(key.get()) != EVP_PKEY_ED25519)
        return fail("закрытый ключ не Ed25519 — сделайте ключ командой tarnwick-publish key");
    return key;
}

Result<std::string> rawPublicKey(EVP_PKEY* key) {
    unsigned char raw[kKeyBytes];
    // n goes in as the buffer's capacity and comes back as the length written.
    size_t n = sizeof raw;
    if (EVP_PKEY_get_raw_public_key(key, raw, &n) != 1 || n != kKeyBytes)
        return failf("открытый ключ не получен: {}", sslReason());
    return toHex(raw, n);
}

std::string& trustedKey() {
    static std::string key;
    return key;
}

} // namespace

Result<distributionKeyPair> makeDistributionKey() {
    std::unique_ptr<EVP_PKEY_CTX, ctxFree> ctx(EVP_PKEY_CTX_new_id(EVP_PKEY_ED25519, nullptr));
    // On success keygen hands ownership over through this raw pointer, which moves into a pkeyPtr
    // before the next early return.
    EVP_PKEY* made = nullptr;
    if (!ctx || EVP_PKEY_keygen_init(ctx.get()) != 1 || EVP_PKEY_keygen(ctx.get(), &made) != 1)
        return failf("ключ не создан: {}", sslReason());
    pkeyPtr key(made);
    bioPtr bio(BIO_new(BIO_s_mem()));
    // The null cipher writes the private key unencrypted, so whoever stores the PEM has to protect
    // it.
    if (!bio || PEM_write_bio_PrivateKey(bio.get(), key.get(), nullptr, nullptr, 0, nullptr, nullptr) != 1)
        return failf("ключ не записан: {}", sslReason());
    char* data = nullptr;
    // data points into the BIO's own buffer and is valid only while bio lives, so both the copy
    // and the wipe must happen before this function returns.
    long size = BIO_get_mem_data(bio.get(), &data);
    distributionKeyPair pair;
    pair.privatePEM.assign(data, size_t(size));
    // The memory BIO is freed, not wiped, by OpenSSL: the copy above is the only one left afterwards.
    OPENSSL_cleanse(data, size_t(size));
    // This step can return early, which is why the BIO's buffer is wiped before it.
    TRY_ASSIGN(pair.publicKey, rawPublicKey(key.get()));
    return pair;
}

Result<std::string> publicKeyOf(std::string_view privatePEM) {
    TRY_ASSIGN(auto key, readPrivateKey(privatePEM));
    return rawPublicKey(key.get());
}

Result<std::string> signBytes(std::string_view privatePEM, std::string_view bytes) {
    TRY_ASSIGN(auto key, readPrivateKey(privatePEM));
    mdPtr md(EVP_MD_CTX_new());
    unsigned char signature[kSignatureBytes];
    size_t n = sizeof signature;
    // Ed25519 signs the message itself (no separate digest): the digest argument stays null.
    if (!md || EVP_DigestSignInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1 ||
        EVP_DigestSign(md.get(), signature, &n, reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size()) !=
            1 ||
        n != kSignatureBytes)
        return failf("подпись не получилась: {}", sslReason());
    // 64 bytes become 128 digits and a line feed, 129 characters; checkSignature trims the line
    // feed again.
    return toHex(signature, n) + "\n";
}

Status checkPublicKey(std::string_view key) {
    if (!fromHex(key, kKeyBytes))
        return failf("ключ раздачи {} — не 64 шестнадцатеричные цифры открытого ключа Ed25519", goQuote(key));
    return {};
}

Status checkSignature(std::string_view publicKey, std::string_view bytes, std::string_view signature) {
    // The key is taken without trimming, unlike the signature, so a stray line feed after it is
    // refused.
    auto rawKey = fromHex(publicKey, kKeyBytes);
    if (!rawKey)
        return failf("{}: ключ для проверки подписи негоден", kNotSignedByThisServer);
    auto rawSignature = fromHex(trimSpace(signature), kSignatureBytes);
    if (!rawSignature)
        return failf("{}: файл подписи манифеста испорчен — в нём не подпись Ed25519", kNotSignedByThisServer);
    pkeyPtr key(EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr,
                                            reinterpret_cast<const unsigned char*>(rawKey->data()), rawKey->size()));
    mdPtr md(EVP_MD_CTX_new());
    if (!key || !md || EVP_DigestVerifyInit(md.get(), nullptr, nullptr, nullptr, key.get()) != 1) {
        // This path reports a fixed text and does not pass through sslReason, so it has to empty
        // the queue itself.
        ERR_clear_error();
        return failf("{}: подпись не проверить — {}", kNotSignedByThisServer, "OpenSSL не принял ключ");
    }
    int verdict =
        EVP_DigestVerify(md.get(), reinterpret_cast<const unsigned char*>(rawSignature->data()), rawSignature->size(),
                         reinterpret_cast<const unsigned char*>(bytes.data()), bytes.size());
    ERR_clear_error();
    // Only 1 means a match: a mismatch gives 0 and other errors may give a negative number, which
    // a plain truth test would take for success.
    if (verdict != 1)
        return failf("{}: подпись не подходит к манифесту — его изменили после подписи или подписали другим ключом",
                     kNotSignedByThisServer);
    return {};
}

void setDistributionKey(std::string_view key) { trustedKey() = std::string(key); }

const std::string& distributionKey() { return trustedKey(); }

// raw has to be the bytes as received. JSON parsed and written out again may differ in spacing or
// key order, and the signature would no longer match.
Status verifyManifestSignature(std::string_view raw, std::string_view signature) {
    const std::string& key = distributionKey();
    if (key.empty())
        return {};
    return checkSignature(key, raw, signature);
}
