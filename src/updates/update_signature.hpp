// Signed packages: the maker's public key and the detached signature files of the packages, in
// the two-line key and four-line signature formats of Ed25519 signing tools, checked with OpenSSL.
#pragma once
#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::app::update {

struct PublicKey {
    std::array<unsigned char, 8> id{};
    std::array<unsigned char, 32> key{};
};

// The key file (its comment line and key line) written as one base64 text; nothing when it does
// not read.
std::optional<PublicKey> parse_public_key(std::string_view base64_file);

// The key of TOVIK_UPDATE_KEY, else the built-in one.
std::string update_key_setting();

// True when the signature file (as one base64 text) is by `key` over `data`: algorithm "Ed" over
// the bytes or "ED" over their BLAKE2b-512, and the global signature over the signature and the
// trusted comment holds too. `blake2b512` is the data's digest when the caller already has it.
bool signature_holds(const PublicKey& key, std::string_view base64_signature_file,
                     std::string_view data, const std::string* blake2b512 = nullptr);

}  // namespace tovik::app::update
