// The fixed phone envelope, opened and sealed again with OpenSSL's AES-256-GCM: the page's
// WebCrypto module and the fake phone are checked against the same vector.
#include <gtest/gtest.h>
#include <openssl/evp.h>

#include <fstream>
#include <nlohmann/json.hpp>
#include <sstream>

namespace {

// Turns the fixture's unpadded base64url into raw bytes. The decoder wants plain base64 in groups
// of four, so the two URL-safe characters are mapped back and '=' is added until the length
// divides by four.
std::string unbase64url(std::string s) {
    for (char& c : s) {
        if (c == '-') c = '+';
        if (c == '_') c = '/';
    }
    std::size_t pad = 0;
    while (s.size() % 4) {
        s += '=';
        ++pad;
    }
    // EVP_DecodeBlock counts the padding as decoded zero bytes, so its result is a multiple of
    // three and the pad count must come off again. A 32-byte key is 43 characters: one '=' makes
    // 44, the decoder reports 33, and 33 - 1 = 32.
    std::string out(s.size() / 4 * 3, '\0');
    const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                                  reinterpret_cast<const unsigned char*>(s.data()),
                                  static_cast<int>(s.size()));
    EXPECT_GE(n, 0);
    out.resize(static_cast<std::size_t>(n) - pad);
    return out;
}

const unsigned char* bytes(const std::string& s) {
    return reinterpret_cast<const unsigned char*>(s.data());
}

}  // namespace

TEST(PhoneEnvelope, FixedVectorMatchesOpenSsl) {
    std::ifstream in(std::string(TOVIK_SOURCE_DIR) + "/tests/fixtures/phone-envelope.json");
    std::stringstream ss;
    ss << in.rdbuf();
    const auto v = nlohmann::json::parse(ss.str());
    const std::string key = unbase64url(v["key"]);
    const std::string iv = unbase64url(v["iv"]);
    const std::string sealed = unbase64url(v["c"]);
    const std::string payload = v["payload"];
    ASSERT_EQ(key.size(), 32u);
    ASSERT_EQ(iv.size(), 12u);
    // GCM ciphertext is as long as its plaintext, so the sealed field is the ciphertext followed
    // by the 16-byte tag.
    ASSERT_EQ(sealed.size(), payload.size() + 16);

    EVP_CIPHER_CTX* ctx = EVP_CIPHER_CTX_new();
    ASSERT_EQ(EVP_EncryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, bytes(key), bytes(iv)), 1);
    std::string out(payload.size() + 16, '\0');
    int len = 0, fin = 0;
    auto* o = reinterpret_cast<unsigned char*>(out.data());
    ASSERT_EQ(EVP_EncryptUpdate(ctx, o, &len, bytes(payload), static_cast<int>(payload.size())), 1);
    ASSERT_EQ(EVP_EncryptFinal_ex(ctx, o + len, &fin), 1);
    // The tag exists only once EVP_EncryptFinal_ex has run. It goes right behind the ciphertext,
    // which gives `out` the fixture's own layout.
    ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_GET_TAG, 16, o + payload.size()), 1);
    EXPECT_EQ(out, sealed);

    // Opening checks the tag: one byte changed anywhere fails.
    for (const std::size_t at : {std::size_t{0}, payload.size() + 3}) {
        // Offset 0 alters the ciphertext and payload.size() + 3 alters the fourth byte of the tag,
        // so both parts are covered.
        std::string bad = sealed;
        bad[at] = static_cast<char>(bad[at] ^ 1);
        ASSERT_EQ(EVP_DecryptInit_ex(ctx, EVP_aes_256_gcm(), nullptr, bytes(key), bytes(iv)), 1);
        std::string plain(payload.size(), '\0');
        auto* p = reinterpret_cast<unsigned char*>(plain.data());
        // GCM hands out plaintext before anything is verified, so this step succeeds on altered
        // data too. Only EVP_DecryptFinal_ex compares the tag, which must be set before that call.
        ASSERT_EQ(EVP_DecryptUpdate(ctx, p, &len, bytes(bad), static_cast<int>(payload.size())), 1);
        std::string tag = bad.substr(payload.size());
        ASSERT_EQ(EVP_CIPHER_CTX_ctrl(ctx, EVP_CTRL_GCM_SET_TAG, 16, tag.data()), 1);
        EXPECT_NE(EVP_DecryptFinal_ex(ctx, p + len, &fin), 1) << at;
    }
    EVP_CIPHER_CTX_free(ctx);
}
