/*
 * Keeps the gateway key in the credential store and in the app's key slot, shows it only in masked
 * form, and remembers when it was obtained. The stored copy and the slot are changed in a fixed
 * order, so that a credential store failure leaves the signed-in state as it was. The sign-in time
 * lives in a small file tied to the key by its SHA-256 fingerprint. Failures to read or write that
 * file are not reported; they merely leave no time on record.
 */
#include "auth/gateway_key.hpp"

#include <fcntl.h>
#include <openssl/evp.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <vector>

#include "core/files.hpp"
#include "platform/credentials.hpp"
#include "state/data_dir.hpp"

namespace tovik::auth {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

constexpr const char* kService = "tovik-markets";
constexpr const char* kEntry = "gateway-key";
constexpr const char* kBullet = "\xE2\x80\xA2";
constexpr const char* kSignInFile = "signin-time.json";

// Byte offsets of the code points of valid UTF-8 text (with the end as the last element).
std::vector<std::size_t> code_point_offsets(std::string_view s) {
    std::vector<std::size_t> at;
    for (std::size_t i = 0; i < s.size(); ++i) {
        // Bytes of the form 10xxxxxx continue a character and are skipped: a two-byte letter
        // followed by "a" gives the offsets 0, 2 and the end 3.
        if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) at.push_back(i);
    }
    at.push_back(s.size());
    return at;
}

// Lowercase hex of the SHA-256 digest, 64 characters for its 32 bytes; each byte gives its high
// half first.
std::string fingerprint(const std::string& key) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(key.data(), key.size(), digest, &len, EVP_sha256(), nullptr);
    static const char* hex = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += hex[digest[i] >> 4];
        out += hex[digest[i] & 15];
    }
    return out;
}

std::optional<fs::path> sign_in_file() {
    const auto dir = app::data_dir();
    if (!dir.path) return std::nullopt;
    return *dir.path / kSignInFile;
}

}  // namespace

std::string mask_key(std::string_view key) {
    const auto at = code_point_offsets(key);
    // One less than the offsets, because the last of them is the end of the text.
    const std::size_t chars = at.size() - 1;
    if (chars <= 10) {
        std::string six;
        for (int i = 0; i < 6; ++i)
            six += kBullet;
        return six;
    }
    // More than 10 characters are certain here, so both offsets exist and the two shown ends
    // cannot overlap. The key "abcdefghijkl" shows abcd, four bullets, then ijkl.
    std::string out(key.substr(0, at[4]));
    for (int i = 0; i < 4; ++i)
        out += kBullet;
    out += key.substr(at[chars - 4]);
    return out;
}

std::optional<std::string> copy_gateway_key(app::App& app) {
    return app.state.gateway_key.get();
}

std::optional<std::string> store_gateway_key(const std::string& key) {
    if (!platform::store_secret(kService, kEntry, key)) {
        return "could not store the key securely: the Secret Service did not take it";
    }
    return std::nullopt;
}

SignOutResult sign_out(app::App& app) {
    // The stored key goes first. If that fails, the function returns with the slot and the sign-in
    // time untouched, so the app does not claim to be signed out while the key is still stored.
    if (!platform::delete_secret(kService, kEntry)) {
        return {false, "could not remove the stored key: the Secret Service did not answer"};
    }
    app.state.gateway_key.set(std::nullopt);
    forget_sign_in_time();
    return {true, {}};
}

std::optional<std::int64_t> local_sign_in_time(const std::string& key) {
    const auto file = sign_in_file();
    if (!file) return std::nullopt;
    const auto text = read_file(*file);
    if (!text) return std::nullopt;
    const json doc = json::parse(*text, nullptr, false);
    // A time recorded for a different key is not returned; a missing fingerprint reads as null and
    // fails the comparison as well.
    if (!doc.is_object() || doc.value("key_sha256", json()) != fingerprint(key)) {
        return std::nullopt;
    }
    const json at = doc.value("at", json());
    if (!at.is_number_integer()) return std::nullopt;
    return at.get<std::int64_t>();
}

void record_sign_in_time(const std::string& key, std::int64_t at_ms) {
    const auto file = sign_in_file();
    if (!file) return;
    std::error_code ec;
    fs::create_directories(file->parent_path(), ec);
    const std::string text = json{{"key_sha256", fingerprint(key)}, {"at", at_ms}}.dump();
    // The text goes to a neighbouring file that is then renamed over the real one, so a reader
    // finds either the old record or the complete new one. Mode 0600 limits a newly created file
    // to its owner.
    const fs::path tmp = file->string() + ".tmp";
    const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
    if (fd < 0) return;
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    if (written) fs::rename(tmp, *file, ec);
    // A short write or a failed rename leaves the previous record in place and removes the
    // temporary file.
    if (!written || ec) fs::remove(tmp, ec);
}

void forget_sign_in_time() {
    const auto file = sign_in_file();
    std::error_code ec;
    if (file) fs::remove(*file, ec);
}

app::Reply handle_auth_status(app::App& app, const std::string&, const json&) {
    const auto key = copy_gateway_key(app);
    json reply = {{"signed_in", key.has_value()},
                  {"masked", key ? json(mask_key(*key)) : json(nullptr)},
                  {"from", key ? "vault" : "none"}};
    // The outcome slot is filled by the browser sign-in: pending while it waits, then its result.
    // The page can learn the result by asking here as well as from the event.
    reply["signin"] = app.state.sign_in_outcome.get();
    reply["vault"] = true;
    return app::Reply::of(std::move(reply));
}

app::Reply handle_sign_out(app::App& app, const std::string&, const json&) {
    const SignOutResult r = sign_out(app);
    if (!r.ok) return app::Reply::reject(r.error);
    return app::Reply::of({{"ok", true}, {"signed_in", false}});
}

}  // namespace tovik::auth
