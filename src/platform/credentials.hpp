// The OS credential store (the desktop's Secret Service through libsecret). Secrets never go to a
// file.
#pragma once
#include <optional>
#include <string>

namespace tovik::platform {

// The secret stored for service and user, or nothing when the store, the entry or the read fails.
std::optional<std::string> read_secret(const std::string& service, const std::string& user);

// Stores (replacing) the secret; false when the store is unavailable.
bool store_secret(const std::string& service, const std::string& user, const std::string& secret);

// Why a secret could not be stored: the store could not be reached at all, or it refused.
struct StoreFailure {
    bool unavailable = false;
    std::string text;  // the Secret Service's own words, or "no Secret Service is running"
};
// Stores (replacing) the secret; nothing on success.
std::optional<StoreFailure> store_secret_reporting(const std::string& service,
                                                   const std::string& user,
                                                   const std::string& secret);

// Removes the entry; true when it is gone afterwards (also when it never existed).
bool delete_secret(const std::string& service, const std::string& user);

}  // namespace tovik::platform
