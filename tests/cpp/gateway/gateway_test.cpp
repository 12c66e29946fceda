// The gateway client's outcome map and the rule for where the key may travel.
#include "gateway/gateway_client.hpp"

#include <gtest/gtest.h>

#include "../app/test_env.hpp"
#include "gateway/addresses.hpp"

using namespace tovik::gateway;
using nlohmann::json;

namespace {
// A default HttpResponse maps to kUnreachable, as the test below shows, so `arrived` must be set
// before the status and body count for anything.
HttpResponse answered(long status, std::string body) {
    HttpResponse r;
    r.arrived = true;
    r.status = status;
    r.body = std::move(body);
    return r;
}
}  // namespace

// Only a 200 whose body parses as JSON succeeds; the 204 row is a failure. On a failure, a
// readable message in the body wins over the sentence for the status, either as `error` itself or
// as `error.message`, and is passed on untrimmed. A blank message, a number or an object without a
// message falls back to the status sentence.
TEST(GatewayOutcome, StatusesAndBodiesToSentences) {
    struct Case {
        long status;
        const char* body;
        const char* error;  // nullptr: a success
    } cases[] = {
        {200, "null", nullptr},
        {200, "[1,2]", nullptr},
        {200, "7", nullptr},
        {200, "", "The gateway returned an unexpected response."},
        {200, "<html>", "The gateway returned an unexpected response."},
        {401, R"({"error":"Key revoked"})", "Key revoked"},
        {401, R"({"error":"  spaced  "})", "  spaced  "},
        {401, "", "Your sign-in is no longer valid. Please sign in again."},
        {403, R"({"error":{"message":"   "}})", "Request failed (HTTP 403)."},
        {403, R"({"error":{"message":"No access."}})", "No access."},
        {404, R"({"error":{"code":1}})", "Request failed (HTTP 404)."},
        {429, "{}", "Rate limit reached. Please retry in a few seconds."},
        {503, "<html>down</html>", "The Tovik gateway is having trouble (HTTP 503). Please retry."},
        {500, R"({"error":7})", "The Tovik gateway is having trouble (HTTP 500). Please retry."},
        {204, "", "Request failed (HTTP 204)."},
        {302, "", "Request failed (HTTP 302)."},
    };
    for (const auto& c : cases) {
        const GatewayResult r = gateway_outcome(answered(c.status, c.body));
        if (c.error == nullptr) {
            // The assertion has to stop the test here, because the next line dereferences the
            // value.
            ASSERT_TRUE(r.ok()) << c.status << " " << c.body;
            // The body "null" must give a value holding JSON null, which differs from having no
            // value.
            EXPECT_EQ(*r.value, json::parse(c.body));
        } else {
            EXPECT_FALSE(r.ok());
            EXPECT_EQ(r.error, c.error) << c.status << " " << c.body;
        }
    }
    HttpResponse none;
    EXPECT_EQ(gateway_outcome(none).error, kUnreachable);
    // The status and body would succeed on their own, so the flag alone causes the failure.
    HttpResponse broken = answered(200, "{\"a\":1}");
    broken.read_failed = true;  // a body that broke off reads as empty
    EXPECT_EQ(gateway_outcome(broken).error, kUnexpected);
}

TEST(GatewayAddresses, TheKeyTravelsOnlyToSecureOrLoopbackAddresses) {
    struct Case {
        const char* url;
        bool allowed;
    } cases[] = {
        {"https://gateway.tovik.app/api/x", true},
        {"HTTPS://gateway.tovik.app", true},
        {"http://127.0.0.1:8080/v1", true},
        {"http://localhost/v1", true},
        {"http://[::1]:9/v1", true},
        {"http://gateway.tovik.app/v1", false},
        {"http://127.0.0.1.evil.example/v1", false},
        {"http://127.0.0.1@evil.example/", false},
        {"http://localhost.evil.example/", false},
        {"ftp://127.0.0.1/", false},
        {"https://", false},
        {"", false},
    };
    for (const auto& c : cases)
        EXPECT_EQ(secret_allowed(c.url), c.allowed) << c.url;

    // A refused key must also leave the headers untouched, since a caller could still send the
    // request.
    HttpRequest req;
    req.url = "http://gateway.example/v1";
    EXPECT_FALSE(add_bearer(req, "k"));
    EXPECT_TRUE(req.headers.empty());
}

TEST(GatewayAddresses, SettingsOverrideTheDefaultsWithoutATrailingSlash) {
    ScopedEnv g("TOVIK_GATEWAY_URL", "http://127.0.0.1:9/"), s("TOVIK_SITE_URL", "");
    EXPECT_EQ(gateway_base(), "http://127.0.0.1:9");
    EXPECT_EQ(model_base(), "http://127.0.0.1:9/v1");
    // Searching backwards from position 0 can match only at the start, so this is a prefix test.
    EXPECT_EQ(site_base().rfind("https://", 0), 0u);
}

TEST(GatewayRequest, AKeyForAPlainRemoteAddressIsNeverSent) {
    // Nothing listens there; the request must not even be tried.
    ScopedEnv g("TOVIK_GATEWAY_URL", "http://gateway.invalid");
    tovik::app::HttpClient client;
    const auto r = gateway_request(client, "GET", "/v1/usage", "secret", nullptr);
    EXPECT_EQ(r.error, kUnreachable);
}
