// Reads a streamed model answer: event-stream "data:" lines, answer pieces, tool calls merged by
// index, the model, usage and finish reason. Lines are cut only at line feeds, so any chunking of
// the same bytes reads the same.
#pragma once
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

namespace tovik::assistant {

struct ToolCallSlot {
    std::string id, name, arguments;
};

class AiStreamReader {
  public:
    // A line that grows past this without a line feed is dropped whole.
    static constexpr std::size_t kMaxLine = 4u << 20;
    // Tool-call entries with a higher index are dropped.
    static constexpr long long kMaxToolIndex = 64;

    // Takes the next body bytes; every answer piece goes to `on_delta` as soon as its line is
    // complete. False when the stream carried an error object (reading should stop).
    bool feed(std::string_view bytes, const std::function<void(const std::string&)>& on_delta);

    bool done() const { return done_; }
    bool errored() const { return !error_chunk_.is_null(); }
    bool any_answer() const { return !text_.empty() || !tool_calls_.empty(); }
    const nlohmann::json& error_chunk() const { return error_chunk_; }
    const std::string& finish_reason() const { return finish_reason_; }
    const nlohmann::json& model() const { return model_; }
    const nlohmann::json& usage() const { return usage_; }
    const std::string& text() const { return text_; }
    const std::vector<ToolCallSlot>& tool_calls() const { return tool_calls_; }
    // The merged tool calls in the wire form, or null when there were none.
    nlohmann::json tool_calls_json() const;

  private:
    bool line(std::string_view raw, const std::function<void(const std::string&)>& on_delta);
    void merge_tool_calls(const nlohmann::json& entries);

    std::string buf_;
    bool skipping_ = false;  // inside a line that grew past the limit
    bool done_ = false;
    std::string finish_reason_;
    nlohmann::json model_, usage_, error_chunk_;
    std::string text_;
    std::vector<ToolCallSlot> tool_calls_;
};

}  // namespace tovik::assistant
