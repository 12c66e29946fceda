/*
 * Finds embedded web files by URL path and pairs each with its MIME type, security policy and
 * ETag. The first find_asset call builds an index of all embedded files; later calls only
 * normalise the path and look it up. Nothing is read from disk.
 */
#include "shell/assets.hpp"

#include <cstdio>
#include <functional>
#include <string>
#include <unordered_map>

namespace tovik::shell {

std::string_view mime_type(std::string_view path) {
    static const std::pair<std::string_view, std::string_view> types[] = {
        {".html", "text/html; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".json", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".ico", "image/x-icon"},
        {".woff2", "font/woff2"},
        {".woff", "font/woff"},
        {".txt", "text/plain; charset=utf-8"},
    };
    for (const auto& [ext, mime] : types) {
        // The comparison is case-sensitive, so "A.HTML" falls through to the generic type.
        if (path.size() >= ext.size() && path.substr(path.size() - ext.size()) == ext) return mime;
    }
    return "application/octet-stream";
}

std::string main_page_policy(std::string_view plugin_origin) {
    return "default-src 'self'; frame-src 'self' " + std::string(plugin_origin) +
           "; script-src 'self'; style-src 'self' 'unsafe-inline'; img-src 'self' data: blob:; "
           "font-src 'self' data:; connect-src 'self'";
}

std::string_view content_security_policy() {
    // Static because the returned view needs a string that outlives the call.
    static const std::string policy = main_page_policy("tovikplugin:");
    return policy;
}

std::string_view indicator_worker_policy() {
    return "default-src 'none'; script-src 'unsafe-eval'";
}

// The returned pointer refers to the static index, which is not changed once built, so it stays
// valid while the program runs.
const Asset* find_asset(std::string_view url_path) {
    static const auto index = [] {
        std::unordered_map<std::string_view, Asset> m;
        for (const auto& f : embedded_files()) {
            const bool worker = f.path == "src/indworker/worker.js";
            char tag[20];
            // Two quotes, 16 zero-padded digits and the final NUL take 19 of the 20 bytes.
            std::snprintf(tag, sizeof tag, "\"%016zx\"", std::hash<std::string_view>{}(f.data));
            m.emplace(f.path,
                      Asset{f.data, mime_type(f.path),
                            worker ? indicator_worker_policy() : content_security_policy(), tag});
        }
        return m;
    }();
    // The query goes before the slashes, so "/?v=1" becomes "/", then empty, then "index.html".
    if (const auto q = url_path.find_first_of("?#"); q != std::string_view::npos) {
        url_path = url_path.substr(0, q);
    }
    while (!url_path.empty() && url_path.front() == '/')
        url_path.remove_prefix(1);
    if (url_path.empty()) url_path = "index.html";
    // Refuses two dots in a row anywhere, even within a name such as "a..b".
    if (url_path.find("..") != std::string_view::npos) return nullptr;
    const auto it = index.find(url_path);
    return it == index.end() ? nullptr : &it->second;
}

}  // namespace tovik::shell
