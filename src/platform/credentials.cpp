/*
 * Keeps secrets in the desktop's Secret Service, each found by a service and user pair. Every
 * operation first checks for a session bus and gives up at once without one, then makes a blocking
 * libsecret call with the shared schema. GError objects and the looked-up password belong to this
 * code and are freed before returning.
 */
#include "platform/credentials.hpp"

#include <gio/gio.h>
#include <libsecret/secret.h>
#include <sys/stat.h>

#include <cstdlib>
#include <string>

namespace tovik::platform {

namespace {

// The flag makes lookups compare only the service and user attributes, not the schema name. The
// entry with a null name ends the attribute list.
const SecretSchema* schema() {
    static const SecretSchema s = {"com.tovik.markets.Credential",
                                   SECRET_SCHEMA_DONT_MATCH_NAME,
                                   {
                                       {"service", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {"user", SECRET_SCHEMA_ATTRIBUTE_STRING},
                                       {nullptr, SECRET_SCHEMA_ATTRIBUTE_STRING},
                                   },
                                   0,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr,
                                   nullptr};
    return &s;
}

// Without a session bus the library would try to launch one; a missing store is simply "no store".
bool session_bus_present() {
    // A variable that is set but empty counts as unset.
    if (const char* a = std::getenv("DBUS_SESSION_BUS_ADDRESS"); a && *a) return true;
    if (const char* rt = std::getenv("XDG_RUNTIME_DIR"); rt && *rt) {
        // The usual place of a user bus socket. This shows only that the path exists, not that
        // anything answers there.
        struct stat st {};
        return ::stat((std::string(rt) + "/bus").c_str(), &st) == 0;
    }
    return false;
}

}  // namespace

std::optional<std::string> read_secret(const std::string& service, const std::string& user) {
    if (!session_bus_present()) return std::nullopt;
    GError* error = nullptr;
    // The attribute names and values are variadic, so the closing nullptr is required to end them.
    gchar* pw = secret_password_lookup_sync(schema(), nullptr, &error, "service", service.c_str(),
                                            "user", user.c_str(), nullptr);
    if (error) g_error_free(error);
    if (!pw) return std::nullopt;
    // Copied before the library's buffer is wiped and freed.
    std::string out(pw);
    secret_password_free(pw);
    return out;
}

bool store_secret(const std::string& service, const std::string& user, const std::string& secret) {
    // Negated because the reporting form returns a value only on failure.
    return !store_secret_reporting(service, user, secret);
}

std::optional<StoreFailure> store_secret_reporting(const std::string& service,
                                                   const std::string& user,
                                                   const std::string& secret) {
    if (!session_bus_present()) return StoreFailure{true, "no Secret Service is running"};
    GError* error = nullptr;
    const std::string label = "Tovik Markets: " + user;
    const gboolean ok = secret_password_store_sync(
        schema(), SECRET_COLLECTION_DEFAULT, label.c_str(), secret.c_str(), nullptr, &error,
        "service", service.c_str(), "user", user.c_str(), nullptr);
    std::optional<StoreFailure> failure;
    // Either sign counts as failure, so error may be null here; then unavailable stays false and a
    // fixed text is used.
    if (!ok || error) {
        // A bus without the service (or no bus at all) means the store is not there.
        const bool unavailable =
            error && (error->domain == G_DBUS_ERROR || error->domain == G_IO_ERROR);
        // The message belongs to the error, so it must be copied into the failure before
        // g_error_free.
        failure = StoreFailure{unavailable, error ? error->message : "the secret was not stored"};
    }
    if (error) g_error_free(error);
    return failure;
}

bool delete_secret(const std::string& service, const std::string& user) {
    if (!session_bus_present()) return false;
    GError* error = nullptr;
    secret_password_clear_sync(schema(), nullptr, &error, "service", service.c_str(), "user",
                               user.c_str(), nullptr);
    // Judged by the error and not by the call's result, because libsecret also returns false when
    // nothing matched, and an entry that never existed counts as deleted.
    const bool ok = error == nullptr;
    if (error) g_error_free(error);
    return ok;
}

}  // namespace tovik::platform
