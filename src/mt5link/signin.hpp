// The stored MetaTrader 5 sign-ins: one entry of the desktop's keyring per login, holding the
// server and the password. Nothing of it is ever written to a file.
#pragma once
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

namespace tovik::mt5link {

struct SignInSaved {
    std::optional<nlohmann::json> reply;  // {"ok": true, "login", "server"}
    std::string error;                    // when there is no reply
    bool bad_input = false;               // the error is about the body, not the store
};

// Checks login, server and password and stores "server\npassword" under "mt5:" + login.
SignInSaved save_mt5_signin(const nlohmann::json& body);

// True when the login has a stored sign-in whose secret is not empty.
bool read_mt5_signin(const std::string& login);

// The stored secret itself ("server\npassword"), for the connect only.
std::optional<std::string> mt5_signin_secret(const std::string& login);

// Deletes the stored sign-in of the login; a missing entry or a failing store is ignored.
void delete_mt5_signin(const std::string& login);
// 1 to 20 ASCII digits.
bool is_login_text(const std::string& login);

}  // namespace tovik::mt5link
