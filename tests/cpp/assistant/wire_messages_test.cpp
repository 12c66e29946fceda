// The history sent to the gateway and the built-in tool sets.
#include "assistant/wire_messages.hpp"

#include <gtest/gtest.h>

#include <set>

using namespace tovik::assistant;
using nlohmann::json;

namespace {
// Serves both as input and as the expected output, since a plain user message passes through
// unchanged.
json user(const std::string& text) {
    return {{"role", "user"}, {"content", text}};
}
// The number in the data makes the pictures distinguishable, so a test can tell which ones were
// kept.
json picture(int i) {
    return {{"type", "image_url"},
            {"image_url", {{"url", "data:image/png;base64,P" + std::to_string(i)}}}};
}
}  // namespace

TEST(TaskToolsets, TheEightSetsWithTheirSizesAndVariants) {
    const json& doc = load_task_toolsets();
    // The sizes add up to 275 entries, which share the 85 distinct names counted below. Adding or
    // removing a tool means changing its set's number here, and the count of names too if no other
    // set has it.
    const std::pair<const char*, std::size_t> sizes[] = {
        {"agentbot", 39}, {"agentbot_core", 17}, {"agentfree", 39},  {"agentfree_core", 17},
        {"chat", 74},     {"coder", 32},         {"strategist", 24}, {"worker", 33}};
    std::set<std::string> names;
    for (const auto& [task, n] : sizes) {
        ASSERT_EQ(task_tools(task).size(), n) << task;
        for (const json& t : task_tools(task)) {
            names.insert(*tool_call_name(t));
            const json& p = t["function"]["parameters"];
            EXPECT_EQ(p["type"], "object");
            EXPECT_EQ(p["additionalProperties"], false);
            // A required parameter that is not declared would make a call impossible to fill in,
            // because additional properties are forbidden.
            for (const json& r : p["required"])
                EXPECT_TRUE(p["properties"].contains(r.get<std::string>())) << task << " " << r;
        }
    }
    EXPECT_EQ(doc.size(), 8u);
    EXPECT_EQ(names.size(), 85u);
    // A task without a set gets an empty list, not an error.
    EXPECT_TRUE(task_tools("summary").empty());
    // manage_position moves to the end for the free agents, before more_tools in the core set.
    EXPECT_EQ(*tool_call_name(task_tools("agentfree").back()), "manage_position");
    // The core set has 17 tools, so index 16 is the last one.
    const json core = task_tools("agentfree_core");
    EXPECT_EQ(*tool_call_name(core[15]), "manage_position");
    EXPECT_EQ(*tool_call_name(core[16]), "more_tools");
    // Looks up one tool of a task by name and returns a copy, or null when the task does not have
    // it.
    auto def = [](const char* task, const char* name) {
        for (const json& t : task_tools(task))
            if (tool_call_name(t) == name) return t;
        return json();
    };
    // The same tool name may carry a different definition for each task, so a tool must be looked
    // up in the task's own set.
    EXPECT_NE(def("chat", "propose_order"), def("agentbot", "propose_order"));
    EXPECT_NE(def("agentbot", "propose_order"), def("agentfree", "propose_order"));
    EXPECT_EQ(def("agentbot", "remember")["function"]["parameters"]["required"],
              json({"note", "topic"}));
    // A tool without parameters still has "properties" as an empty object, not null or a missing
    // key.
    EXPECT_EQ(def("coder", "get_drawings")["function"]["parameters"]["properties"], json::object());
}

TEST(WireMessages, HistoryIsCutToTheLast24AndStartsWithTheUser) {
    json history = json::array();
    // Even numbers are the assistant's and odd ones the user's. The last 24 of the 30 are m6 to
    // m29; m6 is the assistant's and is dropped from the front, which leaves 23 starting at m7.
    for (int i = 0; i < 30; ++i)
        history.push_back(
            {{"role", i % 2 ? "user" : "assistant"}, {"content", "m" + std::to_string(i)}});
    const json out = wire_messages(history, json::array());
    ASSERT_EQ(out.size(), 23u);  // the 24th-last is an assistant message: it goes
    EXPECT_EQ(out[0], user("m7"));
    // A message with a role other than those of the conversation is left out, so a history cannot
    // bring in its own system message.
    EXPECT_TRUE(
        wire_messages(json::array({{{"role", "system"}, {"content", "x"}}}), json()).empty());
    EXPECT_TRUE(wire_messages("not a list", json()).empty());
}

TEST(WireMessages, ToolCallsAndToolResultsOnlyForTheTasksTools) {
    const json tools = task_tools("chat");
    json calls = json::array();
    // Eight valid calls, c0 to c7, are two more than are kept.
    for (int i = 0; i < 8; ++i)
        calls.push_back({{"id", "c" + std::to_string(i)},
                         {"function", {{"name", "get_quote"}, {"arguments", "{}"}}}});
    // This name is not among the chat tools, so the call is filtered out whatever its position.
    calls.push_back({{"id", "cx"}, {"function", {{"name", "not_a_tool"}}}});
    const json history = {user("hi"),
                          {{"role", "assistant"}, {"content", 5}, {"tool_calls", calls}},
                          {{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "ok"}},
                          {{"role", "tool"}, {"tool_call_id", "c7"}, {"content", "dropped"}},
                          {{"role", "tool"}, {"tool_call_id", "c2"}, {"content", 3}}};
    const json out = wire_messages(history, tools);
    // What remains is the user's message, the assistant's and the result for c1. The result for c7
    // goes because its call was cut, and the one for c2 because its content is a number.
    ASSERT_EQ(out.size(), 3u);
    // Content that is not a text becomes null, and the message stays because it still has calls.
    EXPECT_EQ(out[1]["content"], nullptr);
    ASSERT_EQ(out[1]["tool_calls"].size(), 6u);
    EXPECT_EQ(out[1]["tool_calls"][5]["id"], "c5");
    // The input had no "type"; it is filled in on the way out.
    EXPECT_EQ(out[1]["tool_calls"][0]["type"], "function");
    EXPECT_EQ(out[2], json({{"role", "tool"}, {"tool_call_id", "c1"}, {"content", "ok"}}));

    // Without tools the calls go, and so do the tool results that answered them.
    const json bare = wire_messages(history, json::array());
    // Without its calls the assistant's message has neither text nor calls left, so it goes as
    // well and only "hi" remains.
    ASSERT_EQ(bare.size(), 1u);
}

TEST(WireMessages, TextIsCutByCharactersAndOnlyTheFourNewestPicturesTravel) {
    std::string long_text;
    // 9000 characters of two bytes each are 18000 bytes. The 16000 bytes that come out are 8000
    // whole characters, so the limit counts characters and cannot split one.
    for (int i = 0; i < 9000; ++i)
        long_text += "\xC3\xA9";
    const json out = wire_messages(json::array({user(long_text)}), json());
    EXPECT_EQ(out[0]["content"].get<std::string>().size(), 16000u);

    json parts = json::array();
    for (int i = 0; i < 6; ++i)
        parts.push_back(picture(i));
    // This web address and the SVG picture below are both refused. They also use up none of the
    // four places: if they did, only pictures 4 and 5 would be left.
    parts.push_back({{"type", "image_url"}, {"image_url", {{"url", "https://example.com/a.png"}}}});
    parts.push_back(
        {{"type", "image_url"}, {"image_url", {{"url", "data:image/svg+xml;base64,x"}}}});
    const json pics = wire_messages(json::array({{{"role", "user"}, {"content", parts}}}), json());
    const json& content = pics[0]["content"];
    // Two placeholders and four pictures: 0 and 1 turn into text in their old positions, and 2 to
    // 5 are sent as they are.
    ASSERT_EQ(content.size(), 6u);
    EXPECT_EQ(content[0], json({{"type", "text"}, {"text", "[a picture shared earlier]"}}));
    EXPECT_EQ(content[1]["type"], "text");
    EXPECT_EQ(content[2], picture(2));
    EXPECT_EQ(content[5], picture(5));
    // When none of the parts is usable the whole message is dropped, not sent with an empty list.
    EXPECT_TRUE(
        wire_messages(json::array({{{"role", "user"}, {"content", json::array({1, 2})}}}), json())
            .empty());
}
