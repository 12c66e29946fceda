// What the maker's update manifest offers: version order, the release date's text and the entry
// for this platform.
#pragma once
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tovik::app::update {

constexpr const char* kPlatform = "linux-x86_64";
constexpr std::uint64_t kMaxManifestBytes = 1u << 20;
constexpr std::uint64_t kMaxPackageBytes = 512ull << 20;

struct Version {
    std::uint64_t major = 0, minor = 0, patch = 0;
    auto operator<=>(const Version&) const = default;
};

// Three dot-separated numbers ("0.3.0"); nothing for any other text.
std::optional<Version> parse_version(std::string_view text);

// True when `candidate` reads and is newer than `current` (which must read too).
bool version_newer(std::string_view candidate, std::string_view current);

// An RFC 3339 date-time ("2026-12-01T19:05:07.250+02:00") as "2026-12-01 19:05:07.25 +02:00:00";
// nothing when it does not read.
std::optional<std::string> release_date_text(std::string_view rfc3339);

struct Release {
    std::string version;
    std::optional<std::string> notes;
    std::optional<std::string> date;  // release_date_text of pub_date
    std::string url;
    std::string signature;  // the signature file, base64
    std::uint64_t size = 0;
    std::string sha256;  // lower-case hex
};

// A manifest read against the running version: a newer release for this platform, none, or the
// sentence that says why the manifest cannot be used.
struct ManifestRead {
    std::optional<Release> release;
    std::string error;  // empty unless the manifest is unusable
};
ManifestRead read_manifest(std::string_view text, std::string_view current);

}  // namespace tovik::app::update
