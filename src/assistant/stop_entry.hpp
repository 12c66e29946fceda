// The entry of a running answer in RunningAiRequests: fires that answer's stop signal.
#pragma once
#include <memory>

#include "gateway/http_client.hpp"

namespace tovik::assistant {

struct StopEntry {
    std::shared_ptr<gateway::StopSignal> signal;
    void operator()() const { signal->fire(); }
};

}  // namespace tovik::assistant
