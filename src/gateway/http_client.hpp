// Requests to the maker's cloud on libcurl: one transfer at a time per call, every transfer of the
// process sharing one connection and TLS-session cache. Redirects are never followed.
#pragma once
#include <atomic>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "state/app.hpp"

namespace tovik::gateway {

// A one-shot stop signal: fire() from any thread ends the transfer that waits on it at once.
class StopSignal {
  public:
    // True for the call that fired it first.
    bool fire();
    bool fired() const { return fired_.load(); }

    // The waiting transfer registers its wake-up here (nullptr when it stops waiting).
    void attach(void* multi);

  private:
    std::mutex m_;
    std::atomic<bool> fired_{false};
    void* multi_ = nullptr;
};

struct HttpRequest {
    std::string method = "GET";
    std::string url;
    std::vector<std::string> headers;  // "Name: value"
    std::optional<std::string> body;   // sent as is; the caller sets Content-Type
    long timeout_ms = 0;               // the whole exchange; 0: none
    // Ends a transfer slower than low_speed_bytes a second for low_speed_seconds; 0: never.
    long low_speed_bytes = 0;
    long low_speed_seconds = 0;
    // The receive buffer, so a large body comes in fewer, larger chunks; 0: the transport's own.
    long receive_buffer = 0;
};

struct HttpResponse {
    bool arrived = false;         // the status and headers came back
    bool connect_failed = false;  // no connection could be made (name, connect, TLS)
    bool read_failed = false;     // the body broke off or timed out after the headers
    std::string error;            // the transport's description of a failure
    long status = 0;
    std::string content_type;  // empty when absent or not plain visible ASCII
    std::string body;
};

// Sends and reads the whole reply.
HttpResponse http_send(const app::HttpClient& client, const HttpRequest& req);

enum class TransferEnd { complete, failed, stopped, timed_out, handler_ended };

struct TransferHooks {
    std::function<void(long status, const std::string& content_type)> on_headers;
    // The body's announced length (nothing without one), right after on_headers.
    std::function<void(std::optional<std::uint64_t> length)> on_length;
    std::function<bool(std::string_view chunk)> on_body;  // false ends the transfer
    std::function<bool()> expired;  // polled while waiting; true ends the transfer as timed_out
};

struct TransferResult {
    TransferEnd end = TransferEnd::failed;
    bool headers = false;  // the headers had arrived
    bool connect_failed = false;
    std::string error;
};

// Runs one transfer on the calling thread, handing the body over chunk by chunk as it arrives.
TransferResult http_transfer(const app::HttpClient& client, const HttpRequest& req,
                             const TransferHooks& hooks, StopSignal* stop);

}  // namespace tovik::gateway
