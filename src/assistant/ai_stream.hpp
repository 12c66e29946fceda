// One assistant answer as one streamed call of the gateway: pieces go to the page as
// "markets:ai" while they arrive; the call ends in one status and JSON result.
#pragma once
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "gateway/http_client.hpp"
#include "state/app.hpp"

namespace tovik::assistant {

struct StreamCall {
    nlohmann::json body;  // the task body
    std::string key;
    std::optional<int> first_byte_s;  // 5..120; none: a day
    std::shared_ptr<gateway::StopSignal> stop;
    std::optional<std::string> req;  // pieces are sent to the page only with it
};

struct CallResult {
    int status = 0;  // 0 stopped, 1 no connection or dropped before any answer, else HTTP-like
    nlohmann::json reply;
};

// After "[DONE]" the call waits this long for the gateway to close the stream, then ends.
constexpr int kDoneGraceMs = 2000;

CallResult stream_ai_request(app::App& app, const StreamCall& call);

// Status 524 with the first-byte sentence; `wire` gets `end` "no_first_byte".
CallResult first_byte_timeout_reply(nlohmann::json wire);

// The sentence for a transport failure.
std::string gateway_stream_error_text(bool connect_failed);

}  // namespace tovik::assistant
