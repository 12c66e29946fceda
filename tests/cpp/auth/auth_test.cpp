// The sign-in's pure parts: the nonce, query parameters, percent-encoding, the pages, and the
// masked key.
#include <gtest/gtest.h>

#include <unistd.h>

#include <filesystem>
#include <set>

#include "../app/test_env.hpp"
#include "core/files.hpp"
#include "state/data_dir.hpp"

#include "auth/gateway_key.hpp"
#include "auth/sign_in.hpp"

using namespace tovik::auth;

TEST(SignIn, NonceIs32UrlSafeCharactersAndNewEachTime) {
    std::set<std::string> seen;
    for (int i = 0; i < 50; ++i) {
        const std::string n = make_sign_in_nonce();
        ASSERT_EQ(n.size(), 32u);
        // The cast matters, because isalnum has undefined behaviour for a negative char.
        for (const char c : n)
            ASSERT_TRUE(std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '_') << n;
        seen.insert(n);
    }
    // The set drops duplicates, so a size of 50 means that no nonce was repeated.
    EXPECT_EQ(seen.size(), 50u);
}

TEST(SignIn, QueryParametersAreMatchedRawAndDecoded) {
    // The value ends at "&" and begins after the first "=", so "code=v=w" gives "v=w". The first
    // of two equal names wins, and a missing parameter looks the same as an empty one. Broken
    // escapes such as "%zz" stay as they are, while a byte that is not valid UTF-8 becomes the
    // replacement character.
    struct Case {
        const char* query;
        const char* name;
        const char* value;
    } cases[] = {
        {"code=a+b%2Fc&state=s", "code", "a b/c"},
        {"state=ab%2Dcd", "state", "ab-cd"},
        {"st%61te=x&state=y", "state", "y"},  // names are not decoded
        {"code=1&code=2", "code", "1"},
        {"code", "code", ""},
        {"x=1", "code", ""},
        {"", "code", ""},
        {"code=%zz%4", "code", "%zz%4"},
        {"code=%e2%82%ac", "code", "\xE2\x82\xAC"},
        {"code=%ff", "code", "\xEF\xBF\xBD"},
        {"a=1&&code=v=w", "code", "v=w"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(sign_in_query_param(c.query, c.name), c.value) << c.query;
    // A space is written as %20 and never as "+", and a real "+" becomes %2B, so decoding gives
    // the same text back. Characters beyond ASCII are encoded byte by byte.
    EXPECT_EQ(percent_encode("a b/c"), "a%20b%2Fc");
    EXPECT_EQ(percent_encode("Az09-._~+\xE2\x82\xAC"), "Az09-._~%2B%E2%82%AC");
}

TEST(SignIn, PagesCarryTheirStatusLengthAndNoStore) {
    const SignInPage page = {410, "Gone", "Sign-in expired", "Gone already."};
    const std::string body = sign_in_page_body(page);
    // The body has to be built first, because the head states its length in bytes.
    const std::string head = sign_in_page_head(page, body.size());
    // rfind with position 0 tests only the start of the text, so the status line must come first.
    EXPECT_EQ(head.rfind("HTTP/1.1 410 Gone\r\n", 0), 0u);
    EXPECT_NE(head.find("Content-Length: " + std::to_string(body.size()) + "\r\n"),
              std::string::npos);
    // The empty line at the end closes the head, so the body can be sent directly after it.
    EXPECT_NE(head.find("Cache-Control: no-store\r\nConnection: close\r\n\r\n"), std::string::npos);
    EXPECT_NE(body.find("<title>Sign-in expired</title>"), std::string::npos);
    EXPECT_NE(body.find("<h1>Sign-in expired</h1>\n<p>Gone already.</p>"), std::string::npos);
}

TEST(GatewayKey, MaskedByCharacters) {
    const std::string six = "\u2022\u2022\u2022\u2022\u2022\u2022";
    // Up to ten characters nothing is shown. From eleven on, the first and last four appear around
    // four dots, so "0123456789A" hides "456". The number of dots does not follow the key's
    // length.
    EXPECT_EQ(mask_key(""), six);
    EXPECT_EQ(mask_key("0123456789"), six);
    EXPECT_EQ(mask_key("0123456789A"), "0123\u2022\u2022\u2022\u2022789A");
    // Twelve characters, some of them two bytes long: none is cut in half.
    EXPECT_EQ(mask_key("\u00e9\u00e9abcdefgh\u00fc\u00fc"),
              "\u00e9\u00e9ab\u2022\u2022\u2022\u2022gh\u00fc\u00fc");
}

TEST(GatewayKey, TheSignInTimeKeepsAFingerprintNeverTheKey) {
    const auto dir =
        std::filesystem::temp_directory_path() / ("auth-test-" + std::to_string(getpid()));
    // Clears what an earlier run with the same process id may have left, since the first lookup
    // must find nothing.
    std::filesystem::remove_all(dir);
    ScopedEnv data("TOVIK_MARKETS_DATA", dir.c_str());
    EXPECT_FALSE(local_sign_in_time("key-one-secret"));
    record_sign_in_time("key-one-secret", 1234);
    EXPECT_EQ(local_sign_in_time("key-one-secret"), 1234);
    EXPECT_FALSE(local_sign_in_time("key-two-secret"));  // a different key has no time yet
    // The contents of all files in the folder are joined, so the key would be found whichever file
    // it had been written to.
    std::string text;
    for (const auto& e : std::filesystem::directory_iterator(dir))
        text += *tovik::read_file(e.path());
    EXPECT_EQ(text.find("key-one-secret"), std::string::npos);
    // Forgetting takes no key, and afterwards even the key that was recorded has no time.
    forget_sign_in_time();
    EXPECT_FALSE(local_sign_in_time("key-one-secret"));
    // The checks above are all EXPECT, so a failed one does not skip this cleanup.
    std::filesystem::remove_all(dir);
}
