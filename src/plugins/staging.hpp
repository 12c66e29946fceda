// Plug-in pages handed out once: the page stages a finished HTML document, gets back an address on
// the plug-in origin, and the first request for that address takes the page away.
#pragma once
#include <chrono>
#include <functional>
#include <mutex>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "state/call.hpp"

namespace tovik::plugins {

using Clock = std::function<std::chrono::steady_clock::time_point()>;

inline constexpr std::size_t kMostPageBytes = 98304;
inline constexpr std::size_t kMostPages = 64;
inline constexpr std::chrono::seconds kPageLife{120};

struct StageResult {
    std::string token;  // empty on failure
    std::string error;
};

// One answer of the plug-in origin; the headers in the order they are sent.
struct PluginResponse {
    int status = 404;
    std::vector<std::pair<std::string, std::string>> headers;
    std::string body;
};

class StagedPluginPages {
  public:
    explicit StagedPluginPages(Clock clock = &std::chrono::steady_clock::now)
        : clock_(std::move(clock)) {}

    StageResult stage(std::string_view html);
    // `path` is the request's path (with any query or fragment); `frame_ancestors` the origins of
    // the serving front end that may embed the page.
    PluginResponse serve(std::string_view path, std::string_view frame_ancestors);
    std::size_t size();

  private:
    struct Page {
        std::string html;
        std::chrono::steady_clock::time_point staged_at;
    };
    bool expired(const Page& p, std::chrono::steady_clock::time_point now) const;

    Clock clock_;
    std::mutex m_;
    std::unordered_map<std::string, Page> pages_;
};

// The process-wide pages every front end serves from.
StagedPluginPages& staged_plugin_pages();

// The token of a request path: leading slashes stripped, cut at "?" or "#"; empty unless it is
// 32 ASCII hexadecimal digits.
std::string_view plugin_token(std::string_view path);

// The answer to an unknown, served or expired page.
PluginResponse gone_response();

// POST /api/plugin/stage {html}: {ok, url} on the serving front end's plug-in origin.
app::Reply handle_stage_plugin(app::App& app, const std::string& path, const nlohmann::json& body);

}  // namespace tovik::plugins
