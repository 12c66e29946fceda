// The page's chat history turned into the bounded message list sent to the gateway, and the
// built-in tool sets of the tasks.
#pragma once
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::assistant {

// The built-in task tool sets, parsed once on first use (an unreadable document counts as empty).
const nlohmann::json& load_task_toolsets();

// The task's tool definitions (a copy), or an empty array.
nlohmann::json task_tools(const std::string& task);

// The `function`.`name` of a tool definition or a tool call.
std::optional<std::string> tool_call_name(const nlohmann::json& value);

// One page content part as a wire part, or nothing.
std::optional<nlohmann::json> message_parts(const nlohmann::json& part);

// At most 6 tool calls of an assistant message, to tools in `names` only.
nlohmann::json wire_tool_calls(const nlohmann::json& calls, const std::vector<std::string>& names);

// The wire messages for the page's `messages` and the task's tool definitions.
nlohmann::json wire_messages(const nlohmann::json& messages, const nlohmann::json& tools);

}  // namespace tovik::assistant
