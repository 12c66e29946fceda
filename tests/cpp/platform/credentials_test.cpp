/*
 * Checks the stored gateway key with and without a reachable secret service. Without one, reads
 * give nothing and stores report failure; with one, entries are written, read back, trimmed by the
 * key loader and deleted.
 */
#include "platform/credentials.hpp"

#include <gtest/gtest.h>

#include "../app/test_env.hpp"
#include "state/app.hpp"

using namespace tovik;

TEST(CredentialStore, AMissingStoreStartsSignedOutSilently) {
    // A session bus can also be found through its socket in the runtime directory, so overriding
    // the bus address alone might still reach a real one.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr), rt("XDG_RUNTIME_DIR", "/nonexistent");
    EXPECT_FALSE(platform::read_secret("tovik-markets", "gateway-key"));
    EXPECT_FALSE(app::load_gateway_key());
    EXPECT_FALSE(platform::store_secret("tovik-markets", "gateway-key", "k"));
}

// Runs only inside with_keyring.sh (a private Secret Service); see CMakeLists.txt.
TEST(CredentialStore, DISABLED_KeyringRoundTripAndTrimmedKey) {
    // Stops before the first write when the script has not set its variable, so forcing disabled
    // tests on does not touch the user's own keyring.
    ASSERT_TRUE(std::getenv("TOVIK_KEYRING_READY"));
    EXPECT_FALSE(app::load_gateway_key());  // no entry yet
    struct Case {
        const char* stored;
        std::optional<std::string> key;
    } cases[] = {
        {"  gk_live_123 \n", "gk_live_123"},
        {" \t\n", std::nullopt},
        {"plain", "plain"},
    };
    // Each round overwrites the same entry. The last leaves "plain" behind, which the check after
    // the loop relies on.
    for (const auto& c : cases) {
        ASSERT_TRUE(platform::store_secret("tovik-markets", "gateway-key", c.stored));
        EXPECT_EQ(app::load_gateway_key(), c.key) << c.stored;
    }
    // Other entries of the service are kept apart.
    ASSERT_TRUE(platform::store_secret("tovik-markets", "mt5:1234", "pw"));
    EXPECT_EQ(platform::read_secret("tovik-markets", "mt5:1234"), "pw");
    EXPECT_EQ(platform::read_secret("tovik-markets", "gateway-key"), "plain");
    EXPECT_TRUE(platform::delete_secret("tovik-markets", "gateway-key"));
    EXPECT_FALSE(app::load_gateway_key());
    EXPECT_TRUE(platform::delete_secret("tovik-markets", "gateway-key"));  // gone already
}
