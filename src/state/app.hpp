// The host's managed state: AppState, Markets and the process-wide slots, reached by every handler
// through the one App object.
#pragma once
#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include <boost/asio/thread_pool.hpp>
#include <nlohmann/json.hpp>

#include "core/locked.hpp"
#include "state/pools.hpp"
#include "state/shell.hpp"

namespace tovik::host {
struct Engine;
}

namespace tovik::app {

// The one HTTP client of the process (the gateway client builds its requests on it).
struct HttpClient {
    std::string user_agent = "tovik-markets/0.3.0";
};

// Request id of a running assistant answer to its one-shot stop signal.
using RunningAiRequests = std::map<std::string, std::function<void()>>;

struct AppState {
    std::shared_ptr<HttpClient> client;
    Locked<std::optional<std::string>> gateway_key;
    Locked<std::function<void()>> sign_in_task;  // fires the running sign-in's cancel signal
    Locked<nlohmann::json> sign_in_outcome;
    Locked<RunningAiRequests> ai_requests;
};

struct Markets {
    std::mutex lock;  // over `engine`
    std::shared_ptr<host::Engine> engine;
};

struct App {
    AppState state;
    Markets markets;
    shell::Shell shell;
    boost::asio::thread_pool tasks{4};
    ElasticPool blocking;
};

constexpr const char* kVersion = "0.3.0";
constexpr const char* kAppId = "com.tovik.markets";

// The stored gateway key from the credential store, trimmed; nothing when the store, the entry or
// the read fails, or when the key is blank. Nothing is reported.
std::optional<std::string> load_gateway_key();

// Set by quit before anything else; never reset.
std::atomic<bool>& quitting();

// Ends the event loop with the code.
void exit_app(App& app, int code);

}  // namespace tovik::app
