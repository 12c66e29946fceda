// The browser sign-in: a one-time listener on the loopback address receives the sign-in code at
// "/cb", the code is exchanged at the maker's site for the gateway key, and the key is stored.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::auth {

// 24 random bytes in URL-safe base64 without padding (32 characters).
std::string make_sign_in_nonce();

// The decoded value of the first parameter called `name` ("+" is a blank, %XX a byte), or "".
std::string sign_in_query_param(std::string_view query, std::string_view name);

// Every byte outside A-Z a-z 0-9 - . _ ~ as %XX (upper-case hexadecimal).
std::string percent_encode(std::string_view text);

struct SignInPage {
    int status;
    const char* reason;
    const char* title;
    const char* message;
};

// The whole HTTP reply of a page: the header block and the body.
std::string sign_in_page_head(const SignInPage& page, std::size_t body_length);
std::string sign_in_page_body(const SignInPage& page);

struct AuthResult {
    bool ok = false;
    std::optional<std::string> error;
    std::optional<std::string> masked_key;
};

// Records the outcome (only while `generation` is still the newest sign-in, so a cancelled older
// sign-in never overwrites a newer one) and sends "auth:result" to every window.
void emit_auth_result(app::App& app, const AuthResult& result, std::uint64_t generation);

// POST "/api/auth/start".
app::Reply handle_start_sign_in(app::App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::auth
