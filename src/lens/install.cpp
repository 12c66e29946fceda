/*
 * Downloads model files listed in a gateway manifest into the "lens" folder of the data directory.
 * install_lens_models fetches the manifest, picks the entries of the wanted tiers and passes each
 * file to install_file, which keeps a copy whose SHA-256 already matches or downloads, checks and
 * places a new one. The order matters: model.json goes in only after the other listed files are in
 * place, so a version without it is unfinished. Errors are collected per file, so one failure does
 * not stop the remaining models.
 */
#include "lens/install.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <thread>
#include <vector>

#include "core/json_member.hpp"
#include "gateway/addresses.hpp"
#include "gateway/gateway_client.hpp"
#include "lens/models.hpp"
#include "lens/runtime.hpp"
#include "state/data_dir.hpp"

namespace tovik::lens {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Five minutes in milliseconds, used for the manifest and for the model files alike.
constexpr long kLongTimeoutMs = 300000;
constexpr const char* kInstallable[] = {"card.json", "features.json", "model.onnx"};
constexpr const char* kDescription = "model.json";  // written last: it makes the version count

// A name that may become a folder: not empty, not ".", no "..", separator or control character.
bool safe_name(const std::string& s) {
    // Any ".." is refused, even inside a longer name such as "1..2", which is stricter than needed
    // to stop a step up the tree.
    if (s.empty() || s == "." || s.find("..") != std::string::npos) return false;
    for (unsigned char c : s)
        if (c == '/' || c == '\\' || c < 0x20 || c == 0x7F) return false;
    return true;
}

// Works byte by byte: '/' is 0x2F and becomes "%2F". Path parts must therefore be encoded one at a
// time and joined with plain slashes afterwards, as install_lens_models does.
std::string percent_encode(const std::string& s) {
    static constexpr char kHex[] = "0123456789ABCDEF";
    std::string out;
    for (unsigned char c : s) {
        if (std::isalnum(c) || c == '-' || c == '_' || c == '.' || c == '~') {
            out += static_cast<char>(c);
        } else {
            out += '%';
            out += kHex[c >> 4];
            out += kHex[c & 15];
        }
    }
    return out;
}

// Gives "HTTP 404 Not Found" for a known code and just "HTTP 418" for one without a phrase.
std::string status_text(long status) {
    const std::string phrase = reason_phrase(status);
    return "HTTP " + std::to_string(status) + (phrase.empty() ? "" : " " + phrase);
}

struct Fetched {
    bool ok = false;
    // Stays 0 when no response arrived; install_lens_models uses that to choose the wording of its
    // error.
    long status = 0;
    std::string body;
    std::string error;
};

// `ctx.key` must be set, as it is dereferenced here without a test; install_lens_models returns
// early when it is missing.
Fetched gateway_get_long(const InstallContext& ctx, const std::string& path) {
    gateway::HttpRequest req;
    req.url = gateway::gateway_base() + path;
    if (!gateway::add_bearer(req, *ctx.key)) return {false, 0, {}, gateway::kUnreachable};
    gateway::add_client_header(req);
    req.timeout_ms = kLongTimeoutMs;
    const gateway::HttpResponse res = gateway::http_send(*ctx.client, req);
    if (!res.arrived) return {false, 0, {}, res.error.empty() ? gateway::kUnreachable : res.error};
    if (res.status < 200 || res.status > 299)
        return {false, res.status, {}, status_text(res.status)};
    // A body that broke off keeps its 2xx status but has ok false, so callers must go by `ok` and
    // not by the status alone.
    if (res.read_failed) return {false, res.status, {}, res.error};
    return {true, res.status, res.body, {}};
}

// Writes the bytes to a ".part" file of this download's own, then renames it over the name.
bool place_file(const fs::path& dir, const std::string& name, const std::string& bytes) {
    // The error code is not read: if the folder cannot be made, mkstemp fails next and the
    // function returns false.
    std::error_code ec;
    fs::create_directories(dir, ec);
    // The temporary file sits in the target folder so that the rename stays on one file system,
    // where it replaces the old file in one step. Readers see the old file or the complete new
    // one.
    std::string tmpl = (dir / (name + ".part-XXXXXX")).string();
    const int fd = ::mkstemp(tmpl.data());  // created exclusively
    if (fd < 0) return false;
    bool ok = true;
    for (std::size_t at = 0; ok && at < bytes.size();) {
        // write may take fewer bytes than asked, so the loop goes on from where it stopped.
        const ssize_t n = ::write(fd, bytes.data() + at, bytes.size() - at);
        if (n <= 0)
            ok = false;
        else
            at += static_cast<std::size_t>(n);
    }
    // The call stands before `&& ok` so that fsync and close run even after a failed write;
    // otherwise the descriptor would leak. Syncing before the rename puts the bytes on disk before
    // the final name points to them.
    ok = ::fsync(fd) == 0 && ok;
    ok = ::close(fd) == 0 && ok;
    // mkstemp creates the file readable by its owner alone; 0644 lets other users read it as well.
    ok = ok && ::fchmodat(AT_FDCWD, tmpl.c_str(), 0644, 0) == 0;
    ok = ok && std::rename(tmpl.c_str(), (dir / name).c_str()) == 0;
    if (!ok) ::unlink(tmpl.c_str());
    return ok;
}

// One file: kept, downloaded and placed, or an error line; true when it is in place.
bool install_file(const InstallContext& ctx, const fs::path& dir, const std::string& remote,
                  const std::string& label, const std::string& name, const json& entry, int& kept,
                  bool& written, json& errors) {
    // Lower case on this side lets a manifest with upper-case digits match. An entry without a
    // sha256 string matches no digest, so its file ends as an error and is not placed.
    std::string expected;
    if (entry.is_object() && entry.contains("sha256") && entry["sha256"].is_string())
        expected = ascii_lower(entry["sha256"].get<std::string>());
    std::error_code ec;
    if (fs::exists(dir / name, ec)) {
        if (const auto have = file_sha256(dir / name); have && *have == expected) {
            ++kept;
            return true;
        }
    }
    Fetched got;
    for (int attempt = 1; attempt <= 3; ++attempt) {
        // Waits 800 ms before the second attempt and 1600 ms before the third. An empty `ctx.wait`
        // retries at once.
        if (attempt > 1 && ctx.wait) ctx.wait(std::chrono::milliseconds(800 * (attempt - 1)));
        got = gateway_get_long(
            ctx, "/api/markets/lens/file?path=" + remote + "/" + percent_encode(name));
        // A 403 or 429 answer ends the attempts early, as asking again straight away would not
        // help.
        if (got.ok || got.status == 403 || got.status == 429) break;
    }
    if (!got.ok) {
        errors.push_back(label + ": " + got.error);
        return false;
    }
    // Checked in memory before anything is written, so a bad download leaves an existing file
    // untouched. A mismatch is not retried.
    if (sha256_hex(got.body) != expected) {
        errors.push_back(label + ": sha256 did not match, not kept");
        return false;
    }
    if (!place_file(dir, name, got.body)) {
        errors.push_back(label + ": could not write");
        return false;
    }
    // Set only for a newly placed file, so a version whose files were all kept is not reported as
    // installed.
    written = true;
    return true;
}

}  // namespace

// Codes that are not listed give an empty string, which status_text relies on to leave out the
// phrase.
std::string reason_phrase(long status) {
    switch (status) {
        case 200:
            return "OK";
        case 201:
            return "Created";
        case 202:
            return "Accepted";
        case 204:
            return "No Content";
        case 301:
            return "Moved Permanently";
        case 302:
            return "Found";
        case 304:
            return "Not Modified";
        case 307:
            return "Temporary Redirect";
        case 308:
            return "Permanent Redirect";
        case 400:
            return "Bad Request";
        case 401:
            return "Unauthorized";
        case 402:
            return "Payment Required";
        case 403:
            return "Forbidden";
        case 404:
            return "Not Found";
        case 405:
            return "Method Not Allowed";
        case 408:
            return "Request Timeout";
        case 409:
            return "Conflict";
        case 410:
            return "Gone";
        case 413:
            return "Payload Too Large";
        case 415:
            return "Unsupported Media Type";
        case 422:
            return "Unprocessable Entity";
        case 429:
            return "Too Many Requests";
        case 500:
            return "Internal Server Error";
        case 501:
            return "Not Implemented";
        case 502:
            return "Bad Gateway";
        case 503:
            return "Service Unavailable";
        case 504:
            return "Gateway Timeout";
        default:
            return {};
    }
}

json install_lens_models(const InstallContext& ctx, const json& body) {
    if (!ctx.key) return {{"ok", false}, {"error", "Sign in to download Lens models."}};
    std::vector<std::string> tiers;
    // The default of "low" applies only when "tiers" is not an array. An empty array, or one
    // without strings, selects no tier and so installs nothing.
    const json asked = member_or_null(body, "tiers");
    if (asked.is_array()) {
        for (const json& t : asked)
            if (t.is_string()) tiers.push_back(t.get<std::string>());
    } else {
        tiers = {"low"};
    }
    const auto data = app::data_dir();
    if (!data.path) return {{"ok", false}, {"error", "no data folder"}};
    const fs::path root = *data.path / "lens";

    const Fetched manifest = gateway_get_long(ctx, "/api/markets/lens/manifest");
    if (!manifest.ok) {
        if (manifest.status != 0) return {{"ok", false}, {"error", "manifest: " + manifest.error}};
        return {{"ok", false}, {"error", manifest.error}};
    }
    // With exceptions turned off, text that is not JSON gives a discarded value instead of
    // throwing.
    const json doc = json::parse(manifest.body, nullptr, false);
    int kept = 0;
    json installed = json::array();
    json errors = json::array();
    const json items = member_or_null(doc, "models");
    for (const json& item : items.is_array() ? items : json::array()) {
        const auto text = [&](const char* key) {
            const json v = member_or_null(item, key);
            return v.is_string() ? v.get<std::string>() : std::string();
        };
        const std::string model = text("model"), tier = text("tier"), version = text("version");
        if (std::find(tiers.begin(), tiers.end(), tier) == tiers.end()) continue;
        // These three names come from the manifest and become folders below `root`, so they are
        // checked before a path is built. An entry that fails is skipped without an error line.
        if (model_name_barred(model) || !safe_name(model) || !safe_name(tier) ||
            !safe_name(version))
            continue;
        const fs::path dir = root / model / tier / version;
        const std::string remote =
            percent_encode(model) + "/" + percent_encode(tier) + "/" + percent_encode(version);
        const json files = member_or_null(item, "files");
        if (!files.is_object()) continue;
        bool written = false;
        bool complete = true;
        for (const char* name : kInstallable) {
            if (!files.contains(name)) continue;
            // `&=` does not short-circuit, so the remaining files are still fetched after one
            // fails and a later call finds them in place. A file the manifest does not list does
            // not count against `complete`.
            complete &= install_file(ctx, dir, remote, model + "/" + tier + " " + name, name,
                                     files[name], kept, written, errors);
        }
        // A version counts once its model.json is there, so it comes only after the rest.
        if (files.contains(kDescription) && complete)
            install_file(ctx, dir, remote, model + "/" + tier + " " + kDescription, kDescription,
                         files[kDescription], kept, written, errors);
        // Runs even when another file of the version failed, because files on disk have changed
        // and sessions cached for this model and tier may be out of date.
        if (written) {
            installed.push_back(model + "/" + tier);
            drop_cached_sessions(model + "/" + tier + "/");
        }
    }
    // `ok` is false if any file failed, even though other models may have been installed;
    // `kept_files` counts over all models together.
    return {{"ok", errors.empty()},
            {"installed", std::move(installed)},
            {"kept_files", kept},
            {"errors", std::move(errors)}};
}

}  // namespace tovik::lens
