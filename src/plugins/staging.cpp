/*
 * Holds HTML pages in memory under random tokens and gives each out at most once.
 * handle_stage_plugin stores a page and returns its address; serve takes the token from the
 * request path, removes the page and answers with restrictive headers, or with 404. A mutex guards
 * the map, since staging and serving share it. No timer runs: old pages go when the next one is
 * staged or when they are asked for.
 */
#include "plugins/staging.hpp"

#include <openssl/rand.h>

namespace tovik::plugins {

namespace {

// Ends inside the frame-ancestors directive on purpose; serve appends the allowed origins.
constexpr std::string_view kPagePolicy =
    "default-src 'none'; script-src 'unsafe-inline'; style-src 'unsafe-inline'; img-src data:; "
    "font-src data:; frame-ancestors ";

// Used when no front end named its own plug-in origin.
constexpr std::string_view kDefaultBase = "http://tovikplugin.localhost/";

bool is_hex(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
}

// Sixteen random bytes become 32 lowercase digits, the length plugin_token demands: byte 0xaf
// gives "af". An empty result means the random source failed.
std::string new_token() {
    unsigned char bytes[16];
    if (RAND_bytes(bytes, sizeof bytes) != 1) return {};
    static constexpr char hex[] = "0123456789abcdef";
    std::string out;
    out.reserve(32);
    for (unsigned char b : bytes) {
        out += hex[b >> 4];
        out += hex[b & 15];
    }
    return out;
}

}  // namespace

bool StagedPluginPages::expired(const Page& p, std::chrono::steady_clock::time_point now) const {
    // The cast drops fractions: at 119.9 seconds a page still counts as 119 and lives, at 120 it
    // is expired.
    return std::chrono::duration_cast<std::chrono::seconds>(now - p.staged_at) >= kPageLife;
}

StageResult StagedPluginPages::stage(std::string_view html) {
    if (html.empty() || html.size() > kMostPageBytes) return {{}, "a plugin page is 1 to 96 KB"};
    std::string token = new_token();
    if (token.empty()) return {{}, "could not make a plugin address"};
    // Copied before the lock is taken, so a large page does not hold up other requests.
    std::string copy(html);
    std::lock_guard g(m_);
    const auto now = clock_();
    // Runs before the count so that expired pages do not use up places. When 64 live pages remain,
    // the new one is refused and no older one is dropped.
    std::erase_if(pages_, [&](const auto& kv) { return expired(kv.second, now); });
    if (pages_.size() >= kMostPages) return {{}, "too many plugin frames at once"};
    pages_.insert_or_assign(token, Page{std::move(copy), now});
    return {std::move(token), {}};
}

PluginResponse StagedPluginPages::serve(std::string_view path, std::string_view frame_ancestors) {
    const std::string_view token = plugin_token(path);
    if (token.empty()) return gone_response();
    Page page;
    bool found = false;
    bool fresh = false;
    {
        // Finding and erasing under one lock lets only one of two simultaneous requests have the
        // page. An expired page is erased too. The response is built after the lock is released.
        std::lock_guard g(m_);
        const auto it = pages_.find(std::string(token));
        if (it != pages_.end()) {
            found = true;
            fresh = !expired(it->second, clock_());
            page = std::move(it->second);
            pages_.erase(it);
        }
    }
    if (!found || !fresh) return gone_response();
    PluginResponse r;
    r.status = 200;
    r.headers = {
        {"Content-Type", "text/html; charset=utf-8"},
        {"Content-Security-Policy", std::string(kPagePolicy) + std::string(frame_ancestors)},
        {"Cache-Control", "no-store"},
        {"Referrer-Policy", "no-referrer"},
        {"X-Content-Type-Options", "nosniff"},
    };
    r.body = std::move(page.html);
    return r;
}

// Includes expired pages that have not been removed yet.
std::size_t StagedPluginPages::size() {
    std::lock_guard g(m_);
    return pages_.size();
}

StagedPluginPages& staged_plugin_pages() {
    static StagedPluginPages pages;
    return pages;
}

std::string_view plugin_token(std::string_view path) {
    while (!path.empty() && path.front() == '/')
        path.remove_prefix(1);
    path = path.substr(0, path.find_first_of("?#"));
    if (path.size() != 32) return {};
    for (char c : path)
        if (!is_hex(c)) return {};
    // The result is a view into the caller's path and lives no longer than that text.
    return path;
}

PluginResponse gone_response() {
    return {404, {{"Content-Type", "text/plain"}}, "gone"};
}

app::Reply handle_stage_plugin(app::App& app, const std::string&, const nlohmann::json& body) {
    // Stays empty when the body holds no string "html", and stage then refuses it.
    std::string_view html;
    if (body.is_object()) {
        const auto it = body.find("html");
        if (it != body.end() && it->is_string()) html = it->get_ref<const std::string&>();
    }
    StageResult r = staged_plugin_pages().stage(html);
    if (r.token.empty()) return app::Reply::of({{"ok", false}, {"error", r.error}});
    // The token is appended directly, so the base must bring its own final slash.
    const std::string base =
        app.shell.plugin_base.empty() ? std::string(kDefaultBase) : app.shell.plugin_base;
    return app::Reply::of({{"ok", true}, {"url", base + r.token}});
}

}  // namespace tovik::plugins
