/*
 * Builds the base addresses other code appends its paths to, and judges which URLs may carry a
 * secret. The environment is read again on each call, so a changed variable takes effect at the
 * next one. Model, update and relay addresses fall back on or extend the gateway and site ones.
 */
#include "gateway/addresses.hpp"

#include <cctype>
#include <cstdlib>

namespace tovik::gateway {

namespace {

std::string setting(const char* name, const char* fallback) {
    const char* v = std::getenv(name);
    // A variable set to empty text counts as unset.
    std::string s = v && *v ? v : fallback;
    while (!s.empty() && s.back() == '/')
        s.pop_back();
    return s;
}

// The prefix must be given in lower case, since only s is lowered.
bool starts_with_nocase(std::string_view s, std::string_view prefix) {
    if (s.size() < prefix.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i) {
        if (std::tolower(static_cast<unsigned char>(s[i])) != prefix[i]) return false;
    }
    return true;
}

}  // namespace

std::string gateway_base() {
    return setting("TOVIK_GATEWAY_URL", "https://gateway.tovik.app");
}
std::string model_base() {
    return gateway_base() + "/v1";
}
std::string site_base() {
    return setting("TOVIK_SITE_URL", "https://tovik.app");
}
std::string update_base() {
    const char* v = std::getenv("TOVIK_UPDATE_URL");
    return v && *v ? setting("TOVIK_UPDATE_URL", "") : site_base();
}
std::string relay_base() {
    const char* v = std::getenv("TOVIK_RELAY_URL");
    if (v && *v) return setting("TOVIK_RELAY_URL", "");
    std::string base = gateway_base();
    if (starts_with_nocase(base, "https://")) base = "wss://" + base.substr(8);
    return base;
}
std::string companion_base() {
    return setting("TOVIK_COMPANION_URL", "https://mobile.tovik.app/m");
}

bool secret_allowed(std::string_view url) {
    if (starts_with_nocase(url, "https://")) return url.size() > 8;
    if (!starts_with_nocase(url, "http://")) return false;
    std::string_view authority = url.substr(7);
    authority = authority.substr(0, authority.find_first_of("/?#"));
    if (authority.find('@') != std::string_view::npos) return false;
    std::string_view host = authority;
    if (host.starts_with("[")) {
        const auto close = host.find(']');
        if (close == std::string_view::npos) return false;
        const auto rest = host.substr(close + 1);
        if (!rest.empty() && rest[0] != ':') return false;
        host = host.substr(0, close + 1);
    } else {
        host = host.substr(0, host.find(':'));
    }
    std::string lower;
    for (char c : host)
        lower += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    // Compares the whole host, so "localhost.example.com" is refused.
    return lower == "127.0.0.1" || lower == "localhost" || lower == "[::1]";
}

}  // namespace tovik::gateway
