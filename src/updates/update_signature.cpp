/*
 * Decides whether a signature file belongs to a public key and to the given data. Both kinds of
 * file are unwrapped twice, first the base64 around the whole file and then the base64 of the
 * lines inside, and exact sizes are demanded before bytes are taken at fixed offsets.
 * parse_public_key makes the key that signature_holds needs, and ed25519_holds does the curve
 * check for both signatures in a file. Input that does not read and OpenSSL calls that fail end
 * the same way, as no key or as false.
 */
#include "updates/update_signature.hpp"

#include <openssl/evp.h>

#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "extract/extract.hpp"

namespace tovik::app::update {

using extract::decode_base64;

namespace {

// A public key only: the maker keeps the private half off this repository and every machine.
constexpr const char* kBuiltInKey =
    "dW50cnVzdGVkIGNvbW1lbnQ6IG1pbmlzaWduIHB1YmxpYyBrZXkgQzUxOUUxRTc0NEVBNjUxOQpSV1FaWmVwRTUrRVp4Zl"
    "JHdkQ0bFpMUTcrUUhJSCtVWkxXVW1ZRHRlOFVVMVdtNkFzNzcvUWd6WQo=";

// The file's lines without their line ends ("\n" or "\r\n"); a last line needs no end.
std::vector<std::string_view> lines_of(std::string_view text) {
    // The views point into `text`, so the decoded file must outlive them. "a\n" gives one line,
    // while "a\n\n" gives two, the second empty.
    std::vector<std::string_view> out;
    while (!text.empty()) {
        const auto nl = text.find('\n');
        std::string_view line = text.substr(0, nl);
        if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
        out.push_back(line);
        if (nl == std::string_view::npos) break;
        text.remove_prefix(nl + 1);
    }
    return out;
}

// Reads exactly 32 bytes at `pub` and 64 at `sig` without knowing their real lengths; the callers
// check sizes first.
bool ed25519_holds(const unsigned char* pub, const unsigned char* sig, std::string_view message) {
    std::unique_ptr<EVP_PKEY, decltype(&EVP_PKEY_free)> pkey(
        EVP_PKEY_new_raw_public_key(EVP_PKEY_ED25519, nullptr, pub, 32), EVP_PKEY_free);
    if (!pkey) return false;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    // No digest is named because Ed25519 does its own hashing, which is also why the message goes
    // in whole through the one-shot call below.
    if (!ctx || EVP_DigestVerifyInit(ctx.get(), nullptr, nullptr, nullptr, pkey.get()) != 1) {
        return false;
    }
    // OpenSSL answers 0 for a mismatch and may answer a negative number for an error, so only 1
    // counts as a match.
    return EVP_DigestVerify(ctx.get(), sig, 64,
                            reinterpret_cast<const unsigned char*>(message.data()),
                            message.size()) == 1;
}

std::optional<std::string> blake2b512(std::string_view data) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (EVP_Digest(data.data(), data.size(), digest, &len, EVP_blake2b512(), nullptr) != 1) {
        return std::nullopt;
    }
    return std::string(reinterpret_cast<const char*>(digest), len);
}

}  // namespace

std::optional<PublicKey> parse_public_key(std::string_view base64_file) {
    const auto file = decode_base64(base64_file);
    if (!file) return std::nullopt;
    const auto lines = lines_of(*file);
    if (lines.size() != 2 || !lines[0].starts_with("untrusted comment: ")) return std::nullopt;
    const auto raw = decode_base64(lines[1]);
    // 42 bytes are 2 for the algorithm, 8 for the key id and 32 for the key, which gives the
    // offsets 2 and 10 below.
    if (!raw || raw->size() != 42 || raw->compare(0, 2, "Ed") != 0) return std::nullopt;
    PublicKey key;
    std::memcpy(key.id.data(), raw->data() + 2, 8);
    std::memcpy(key.key.data(), raw->data() + 10, 32);
    return key;
}

std::string update_key_setting() {
    const char* v = std::getenv("TOVIK_UPDATE_KEY");
    // A variable that is set but empty counts as unset.
    return v && *v ? v : kBuiltInKey;
}

bool signature_holds(const PublicKey& key, std::string_view base64_signature_file,
                     std::string_view data, const std::string* blake2b512_digest) {
    const auto file = decode_base64(base64_signature_file);
    if (!file) return false;
    const auto lines = lines_of(*file);
    constexpr std::string_view kTrusted = "trusted comment: ";
    if (lines.size() != 4 || !lines[0].starts_with("untrusted comment: ") ||
        !lines[2].starts_with(kTrusted)) {
        return false;
    }
    const auto sig = decode_base64(lines[1]);
    const auto global = decode_base64(lines[3]);
    // The signature line holds 2 + 8 + 64 = 74 bytes; the last line is a bare 64-byte signature
    // with no algorithm or id.
    if (!sig || sig->size() != 74 || !global || global->size() != 64) return false;
    // A signature made with another key is turned away by its id before any curve arithmetic.
    if (std::memcmp(sig->data() + 2, key.id.data(), 8) != 0) return false;
    const auto* sig_bytes = reinterpret_cast<const unsigned char*>(sig->data() + 10);
    bool holds = false;
    if (sig->compare(0, 2, "ED") == 0) {
        // A digest from the caller is used as it is, so it must be the raw bytes, not hex, and
        // belong to the same `data`. The "Ed" branch ignores it and checks the data itself.
        const auto digest =
            blake2b512_digest ? std::optional<std::string>(*blake2b512_digest) : blake2b512(data);
        holds = digest && ed25519_holds(key.key.data(), sig_bytes, *digest);
    } else if (sig->compare(0, 2, "Ed") == 0) {
        holds = ed25519_holds(key.key.data(), sig_bytes, data);
    }
    if (!holds) return false;
    // The second signature covers the first one's 64 bytes followed by the comment text without
    // its prefix or line end. Changing the comment, or pairing it with another signature,
    // therefore fails.
    const std::string signed_comment =
        sig->substr(10, 64) + std::string(lines[2].substr(kTrusted.size()));
    return ed25519_holds(key.key.data(), reinterpret_cast<const unsigned char*>(global->data()),
                         signed_comment);
}

}  // namespace tovik::app::update
