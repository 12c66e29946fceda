// Installed Lens models as files: the model roots, the chosen version of each model and tier, the
// checks a model must pass before it may run, and the two process-wide slots (the hash verdicts
// and the last capability scan).
#pragma once
#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tovik::lens {

// Models that training never accepted: listed, refused, never installed.
bool model_name_barred(std::string_view model);

// The roots in the order they are read: the data folder's "lens", then TOVIK_LENS_DIR.
std::vector<std::filesystem::path> lens_roots();

// The bare tokens -Infinity, Infinity and NaN outside strings replaced by null.
std::string relax_json(std::string_view text);

// The whole file, or nothing.
std::optional<std::string> read_model_file(const std::filesystem::path& dir, std::string_view name);
// The file parsed leniently (as is, then through relax_json), or nothing.
std::optional<nlohmann::json> read_model_json(const std::filesystem::path& dir,
                                              std::string_view name);
// A text parsed leniently; discarded when neither attempt parses.
nlohmann::json parse_lenient(std::string_view text);
bool model_file_exists(const std::filesystem::path& dir, std::string_view name);

// Byte order of `model`, then of `tier`; a missing or non-text value first.
bool compare_model_entries(const nlohmann::json& a, const nlohmann::json& b);

// The next subfolder of the listing that holds a model.json; nothing at its end.
std::optional<std::filesystem::path> next_model_version(std::filesystem::directory_iterator& it);

// {ok, models, scan}: every model and tier found, checked, sorted.
nlohmann::json lens_status();

// The last scan: the slot, else lens-scan.json of the data folder (then kept in the slot); null.
nlohmann::json read_lens_scan();
void store_lens_scan(nlohmann::json scan);
nlohmann::json last_lens_scan();

// How many times a model.onnx was read and hashed in this process.
std::uint64_t lens_hash_count();

// SHA-256 as 64 lower-case hexadecimal digits.
std::string sha256_hex(std::string_view bytes);
// The same of a file read in 8192-byte pieces; nothing when it cannot be read.
std::optional<std::string> file_sha256(const std::filesystem::path& file);

// ASCII letters lowered (digests may come in either case).
std::string ascii_lower(std::string s);

}  // namespace tovik::lens
