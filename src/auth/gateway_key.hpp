// The gateway key: its display form, the sign-in status the page asks for, and signing out.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "state/call.hpp"

namespace tovik::auth {

// Six bullets for a key of 10 characters or fewer, else its first 4 and last 4 characters around
// four bullets (counted in characters, not bytes).
std::string mask_key(std::string_view key);

// A copy of the key slot, taken under its lock.
std::optional<std::string> copy_gateway_key(app::App& app);

// Stores the key in the credential store; the error sentence when that fails.
std::optional<std::string> store_gateway_key(const std::string& key);

struct SignOutResult {
    bool ok = false;
    std::string error;
};

// Deletes the stored key, empties the key slot and forgets the local sign-in time.
SignOutResult sign_out(app::App& app);

// The local sign-in time: kept in the data folder as a fingerprint of the key and a time, never
// the key itself. Nothing when none is recorded for this key.
std::optional<std::int64_t> local_sign_in_time(const std::string& key);
void record_sign_in_time(const std::string& key, std::int64_t at_ms);
void forget_sign_in_time();

app::Reply handle_auth_status(app::App& app, const std::string& path, const nlohmann::json& body);
app::Reply handle_sign_out(app::App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::auth
