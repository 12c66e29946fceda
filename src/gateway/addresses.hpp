// The maker's cloud addresses: settings, from the environment with built-in defaults.
#pragma once
#include <string>
#include <string_view>

namespace tovik::gateway {

// The gateway's JSON API origin (TOVIK_GATEWAY_URL), without a trailing slash.
std::string gateway_base();
// The model address: the gateway origin followed by "/v1".
std::string model_base();
// The maker's site: sign-in pages, key exchange, update manifest (TOVIK_SITE_URL).
std::string site_base();
// The base of the update manifest (TOVIK_UPDATE_URL), else the site.
std::string update_base();
// The phone relay's socket origin (TOVIK_RELAY_URL), else the gateway's with https made wss.
std::string relay_base();
// The companion web app's page (TOVIK_COMPANION_URL); pairing links are it, "#" and the pairing.
std::string companion_base();

// Whether a secret (the gateway key, a sign-in code) may travel to this address: https, or plain
// http only to this machine's loopback address.
bool secret_allowed(std::string_view url);

}  // namespace tovik::gateway
