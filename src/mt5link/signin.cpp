/*
 * Checks a sign-in from a request body and keeps it in the platform's credential store, one entry
 * per login. Saving, reading and deleting each build the key from the service name and "mt5:" plus
 * the login, so a change to one must be made in all three, or stored entries are no longer found.
 */
#include "mt5link/signin.hpp"

#include "core/text.hpp"
#include "platform/credentials.hpp"

namespace tovik::mt5link {

using nlohmann::json;

namespace {

constexpr const char* kService = "tovik-markets";
// The store's own words (a D-Bus name, "no Secret Service") do not tell a user what to do.
constexpr const char* kNoPasswordStore =
    "No password store is running on this desktop (Secret Service): start your desktop's "
    "keyring, or use the MT5 you are signed in to.";

// A missing member and one of another type both read as "", so a login sent as the number 123 is
// refused like an empty one.
std::string text_member(const json& body, const char* key) {
    if (!body.is_object()) return {};
    const auto it = body.find(key);
    return it != body.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

bool is_login_text(const std::string& login) {
    return !login.empty() && login.size() <= 20 &&
           login.find_first_not_of("0123456789") == std::string::npos;
}

SignInSaved save_mt5_signin(const json& body) {
    const std::string login(trim(text_member(body, "login")));
    const std::string server(trim(text_member(body, "server")));
    // The password is not trimmed: spaces at its ends may belong to it.
    const std::string password = text_member(body, "password");
    if (!is_login_text(login)) return {std::nullopt, "Account number should be digits only.", true};
    if (server.empty() || server.size() > 120)
        return {std::nullopt, "Enter your broker's server name, as shown in MT5.", true};
    if (password.empty() || password.size() > 256)
        return {std::nullopt, "Enter your MT5 password.", true};
    // A value here means failure. Login 123 goes under "mt5:123"; `unavailable` chooses between
    // advice for the user and the store's own text.
    if (const auto failure =
            platform::store_secret_reporting(kService, "mt5:" + login, server + "\n" + password)) {
        return {std::nullopt,
                failure->unavailable
                    ? std::string("credential store unavailable: ") + kNoPasswordStore
                    : "could not store the sign-in securely: " + failure->text,
                false};
    }
    return {json{{"ok", true}, {"login", login}, {"server", server}}, {}, false};
}

std::optional<std::string> mt5_signin_secret(const std::string& login) {
    return platform::read_secret(kService, "mt5:" + login);
}

bool read_mt5_signin(const std::string& login) {
    const auto secret = mt5_signin_secret(login);
    return secret && !secret->empty();
}

void delete_mt5_signin(const std::string& login) {
    platform::delete_secret(kService, "mt5:" + login);
}

}  // namespace tovik::mt5link
