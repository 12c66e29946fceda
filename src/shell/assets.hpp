// The web pages carried inside the program, served by both front ends with the same headers.
#pragma once
#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

namespace tovik::shell {

struct EmbeddedFile {
    std::string_view path;  // relative to ui/markets, e.g. "index.html", "src/api.js"
    std::string_view data;
};

// Generated at build time from ui/markets.
const std::vector<EmbeddedFile>& embedded_files();

struct Asset {
    std::string_view data;
    std::string_view mime;
    std::string_view policy;  // the Content-Security-Policy it is served with
    std::string etag;         // a quoted hash of the bytes: a browser revalidates its copy with it
};

// The file for a URL path ("/" and "" mean "index.html"; a leading "/" and the query are ignored);
// nothing for an unknown path or one with a ".." step.
const Asset* find_asset(std::string_view url_path);

std::string_view mime_type(std::string_view path);

// The content security policy of the pages, letting frames come from `plugin_origin` (the
// serving front end's plug-in origin) besides the pages' own.
std::string main_page_policy(std::string_view plugin_origin);

// The pages' policy in the window, whose plug-in frames come from the bare scheme.
std::string_view content_security_policy();

// The policy of the custom indicator worker: evaluation and nothing else (no fetch, no import, no
// workers), since the code it runs comes from a model that outside text can steer.
std::string_view indicator_worker_policy();

}  // namespace tovik::shell
