/*
 * Finds the models on disk, decides for each whether it may run, and reports them with the last
 * scan. A status call walks root, model folder, tier folder and version folders, takes one version
 * for each tier, reads its JSON files and puts it through a chain of checks that ends with a
 * SHA-256 comparison. Hash verdicts and the last scan outlive a call, each behind its own mutex,
 * so an unchanged model is not read again. A JSON file that cannot be used becomes null in the
 * report, and the entry is still listed.
 */
#include "lens/models.hpp"

#include <openssl/evp.h>

#include <algorithm>
#include <atomic>
#include <cstdlib>
#include <fstream>
#include <map>
#include <memory>
#include <mutex>

#include "core/files.hpp"
#include "core/text.hpp"
#include "state/data_dir.hpp"

namespace tovik::lens {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Size and write time are those seen before the file was read; the verdict is reused for as long
// as both stay the same.
struct Verdict {
    fs::file_time_type time;
    std::uintmax_t size = 0;
    bool ok = false;
};

// Guards only the map. Hashing runs outside it, so a large model does not hold up lookups of
// others.
std::mutex sha_cache_lock;
std::map<std::string, Verdict> sha_cache;  // by model.onnx path; never shrinks
std::atomic<std::uint64_t> hashes{0};

std::mutex scan_lock;
json scan_slot;  // null while empty

// Names that are not valid UTF-8 get the replacement character.
std::string text_of(const fs::path& p) {
    return valid_utf8(p.string());
}

bool sha_matches(const fs::path& dir, const json& meta) {
    // Stays empty when model.json gives no text digest; a computed digest has 64 digits, so such a
    // model does not match.
    std::string expected;
    if (meta.is_object() && meta.contains("sha256") && meta["sha256"].is_string())
        expected = ascii_lower(meta["sha256"].get<std::string>());
    const fs::path file = dir / "model.onnx";
    std::error_code ec;
    const auto size = fs::file_size(file, ec);
    if (ec) return false;
    // Both stamps are taken before the read: a file that changes while it is hashed is filed under
    // its old stamp and hashed again on the next call.
    const auto time = fs::last_write_time(file, ec);
    if (ec) return false;
    const std::string key = file.string();
    {
        std::lock_guard g(sha_cache_lock);
        const auto it = sha_cache.find(key);
        if (it != sha_cache.end() && it->second.size == size && it->second.time == time)
            return it->second.ok;
    }
    const auto bytes = read_model_file(dir, "model.onnx");
    hashes.fetch_add(1);
    const bool ok = bytes && sha256_hex(*bytes) == expected;
    std::lock_guard g(sha_cache_lock);
    sha_cache[key] = {time, size, ok};
    return ok;
}

// The first failed check's sentence, or nothing.
std::optional<std::string> refusal(const std::string& model, const fs::path& dir, const json& meta,
                                   const json& card) {
    // The cheap checks come first; the hash, which may read the whole model, runs only when name,
    // card and files have passed.
    if (model_name_barred(model)) return "not accepted by training (lens/STATUS.md)";
    // Only the boolean true counts: a card with 1 or "true" is refused.
    if (!card.is_object() || !card.contains("accepted") || card["accepted"] != json(true))
        return "its report card is not accepted";
    if (meta.is_null()) return "model.json is missing or unreadable";
    if (!model_file_exists(dir, "model.onnx")) return "model.onnx is missing";
    if (!sha_matches(dir, meta)) return "model.onnx does not match the sha256 in model.json";
    return std::nullopt;
}

// Passes on plain files as well as folders. A listing that cannot be opened counts as empty, which
// is how stray files among the model folders drop out.
template <class F>
void each_folder(const fs::path& dir, F&& f) {
    std::error_code ec;
    fs::directory_iterator it(dir, ec), end;
    if (ec) return;
    for (; it != end; it.increment(ec)) {
        if (ec) return;
        f(it->path());
    }
}

}  // namespace

bool model_name_barred(std::string_view model) {
    return model == "dejavu" || model == "event" || model == "finder";
}

// Existence is not checked here; an absent root simply lists nothing in each_folder.
std::vector<fs::path> lens_roots() {
    std::vector<fs::path> roots;
    const auto data = app::data_dir();
    if (data.path) roots.push_back(*data.path / "lens");
    if (const char* env = std::getenv("TOVIK_LENS_DIR"); env != nullptr && is_utf8(env))
        roots.emplace_back(env);
    return roots;
}

// Copies byte by byte while tracking whether it is inside a string: {"a": -Infinity, "b": "NaN"}
// becomes {"a": null, "b": "NaN"}. The minus belongs to the token, since "-null" would not parse.
std::string relax_json(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    bool in_string = false;
    for (std::size_t i = 0; i < text.size();) {
        const char c = text[i];
        if (in_string) {
            out += c;
            // An escaped character is copied together with its backslash, so that \" does not end
            // the string.
            if (c == '\\' && i + 1 < text.size()) {
                out += text[i + 1];
                i += 2;
                continue;
            }
            if (c == '"') in_string = false;
            ++i;
            continue;
        }
        if (c == '"') {
            in_string = true;
            out += c;
            ++i;
            continue;
        }
        bool replaced = false;
        for (std::string_view token : {"-Infinity", "Infinity", "NaN"}) {
            if (text.substr(i).starts_with(token)) {
                out += "null";
                i += token.size();
                replaced = true;
                break;
            }
        }
        if (!replaced) out += text[i++];
    }
    return out;
}

std::optional<std::string> read_model_file(const fs::path& dir, std::string_view name) {
    return read_file(dir / fs::path(std::string(name)));
}

// The strict attempt comes first, so valid text is never rewritten. Parse errors give a discarded
// value instead of an exception, and callers must test for it.
json parse_lenient(std::string_view text) {
    json v = json::parse(text, nullptr, false);
    if (!v.is_discarded()) return v;
    return json::parse(relax_json(text), nullptr, false);
}

std::optional<json> read_model_json(const fs::path& dir, std::string_view name) {
    const auto bytes = read_model_file(dir, name);
    if (!bytes || !is_utf8(*bytes)) return std::nullopt;
    json v = parse_lenient(*bytes);
    if (v.is_discarded()) return std::nullopt;
    return v;
}

bool model_file_exists(const fs::path& dir, std::string_view name) {
    std::error_code ec;
    return fs::exists(dir / fs::path(std::string(name)), ec) && !ec;
}

// A strict ordering, as std::stable_sort requires: equal entries give false both ways. Two missing
// values tie and leave the choice to the next key.
bool compare_model_entries(const json& a, const json& b) {
    for (const char* key : {"model", "tier"}) {
        const json* x = a.contains(key) && a[key].is_string() ? &a[key] : nullptr;
        const json* y = b.contains(key) && b[key].is_string() ? &b[key] : nullptr;
        if (!x && !y) continue;
        if (!x) return true;
        if (!y) return false;
        const auto& s = x->get_ref<const std::string&>();
        const auto& t = y->get_ref<const std::string&>();
        if (s != t) return s < t;  // std::string compares bytes, shorter prefix first
    }
    return false;
}

std::optional<fs::path> next_model_version(fs::directory_iterator& it) {
    std::error_code ec;
    const fs::directory_iterator end;
    while (it != end) {
        const fs::path p = it->path();
        // Advanced before any return, so the next call starts at the following entry; the path is
        // copied first because the increment replaces the current entry.
        it.increment(ec);
        if (ec) it = end;
        if (fs::is_directory(p, ec) && fs::exists(p / "model.json", ec)) return p;
    }
    return std::nullopt;
}

json lens_status() {
    std::map<std::string, json> entries;
    for (const fs::path& root : lens_roots()) {
        each_folder(root, [&](const fs::path& model_dir) {
            each_folder(model_dir, [&](const fs::path& tier_dir) {
                std::error_code ec;
                fs::directory_iterator it(tier_dir, ec);
                if (ec) return;
                // Names keep their native bytes, since text_of could change them and the path
                // built from the last one must still exist.
                std::vector<std::string> versions;
                while (auto v = next_model_version(it))
                    versions.push_back(v->filename().string());
                if (versions.empty()) return;
                // Byte order decides: the greatest folder name is the version reported.
                std::sort(versions.begin(), versions.end());
                const fs::path dir = tier_dir / versions.back();
                const std::string model = text_of(model_dir.filename());
                const std::string tier = text_of(tier_dir.filename());
                const json meta = read_model_json(dir, "model.json").value_or(nullptr);
                const json card = read_model_json(dir, "card.json").value_or(nullptr);
                const json features = read_model_json(dir, "features.json").value_or(nullptr);
                const auto refused = refusal(model, dir, meta, card);
                // Roots are read in order and a later one overwrites the same model and tier, so
                // TOVIK_LENS_DIR takes precedence over the data folder.
                entries[model + "/" + tier] = {
                    {"model", model},
                    {"tier", tier},
                    {"version", text_of(versions.back())},
                    {"dir", text_of(dir)},
                    {"ok", !refused},
                    {"refused", refused ? json(*refused) : json(nullptr)},
                    {"meta", meta},
                    {"features", features},
                    {"card", card},
                };
            });
        });
    }
    json models = json::array();
    for (auto& [key, entry] : entries)
        models.push_back(std::move(entry));
    // The map sorted by the joined key, which differs: "a-b/low" precedes "a/low" because '-' is
    // below '/', while comparing the model names alone puts "a" first.
    std::stable_sort(models.begin(), models.end(), compare_model_entries);
    return {{"ok", true}, {"models", std::move(models)}, {"scan", last_lens_scan()}};
}

json last_lens_scan() {
    std::lock_guard g(scan_lock);
    return scan_slot;
}

void store_lens_scan(json scan) {
    std::lock_guard g(scan_lock);
    scan_slot = std::move(scan);
}

json read_lens_scan() {
    {
        // Released before the file is read and before store_lens_scan, which locks the same
        // non-recursive mutex and would deadlock.
        std::lock_guard g(scan_lock);
        if (!scan_slot.is_null()) return scan_slot;
    }
    const auto data = app::data_dir();
    if (!data.path) return nullptr;
    const auto text = read_file(*data.path / "lens-scan.json");
    if (!text) return nullptr;
    json v = parse_lenient(*text);
    // Nothing is stored in this case, so the next call tries the file again.
    if (v.is_discarded() || v.is_null()) return nullptr;
    store_lens_scan(v);
    return v;
}

std::uint64_t lens_hash_count() {
    return hashes.load();
}

namespace {

// Two digits a byte, high half first: 163 gives 163 >> 4 = 10 and 163 & 15 = 3, written "a3".
std::string hex(const unsigned char* digest, unsigned int len) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string out;
    for (unsigned int i = 0; i < len; ++i) {
        out += kHex[digest[i] >> 4];
        out += kHex[digest[i] & 15];
    }
    return out;
}

}  // namespace

std::string sha256_hex(std::string_view bytes) {
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_Digest(bytes.data(), bytes.size(), digest, &len, EVP_sha256(), nullptr);
    return hex(digest, len);
}

std::optional<std::string> file_sha256(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    if (!in) return std::nullopt;
    std::unique_ptr<EVP_MD_CTX, decltype(&EVP_MD_CTX_free)> ctx(EVP_MD_CTX_new(), EVP_MD_CTX_free);
    EVP_DigestInit_ex(ctx.get(), EVP_sha256(), nullptr);
    char buf[8192];
    // The last, short read sets the stream's fail state but still delivers bytes, so the count
    // decides: 20000 bytes arrive as 8192, 8192 and 3616.
    while (in.read(buf, sizeof buf), in.gcount() > 0)
        EVP_DigestUpdate(ctx.get(), buf, static_cast<std::size_t>(in.gcount()));
    // Reaching the end also sets the fail state; only bad() tells a real read error apart.
    if (in.bad()) return std::nullopt;
    unsigned char digest[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    EVP_DigestFinal_ex(ctx.get(), digest, &len);
    return hex(digest, len);
}

std::string ascii_lower(std::string s) {
    for (char& c : s)
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    return s;
}

}  // namespace tovik::lens
