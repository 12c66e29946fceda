// The loopback transport (`--serve`): the embedded pages and the page's development transport on
// 127.0.0.1, locked by a token, for headless machines, automation and end-to-end tests.
#pragma once
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "state/app.hpp"
#include "state/call.hpp"

namespace tovik::shell {

struct ServeOptions {
    std::uint16_t port = 0;   // 0: any free port
    std::string token;        // empty: 32 random bytes in hex
    bool page_shell = false;  // test switch: served pages get the window's shell interface
    // Told the bound port and the token once serving, so a restart can keep both.
    std::function<void(std::uint16_t port, const std::string& token)> on_serving;
    // The dispatcher's, given at start-up: the pages' `markets_call`, the largest body read for a
    // call (by method and exact path) and for any call, and the quit handler (SIGINT, SIGTERM).
    app::MarketsCall call;
    std::function<std::size_t(std::string_view method, std::string_view exact_path)> body_limit;
    std::function<std::size_t()> largest_body_limit;
    std::function<void(app::App&)> quit;
};

// Fills app.shell for this front end, prints the address line and serves until SIGINT, SIGTERM or
// exit_app; returns the exit code. Fails (returns 1 with a sentence on stderr) when it cannot bind.
int run_loopback_server(app::App& app, const ServeOptions& opts);

// Constant-time comparison of a presented token with the real one.
bool token_matches(const std::string& presented, const std::string& token);

}  // namespace tovik::shell
