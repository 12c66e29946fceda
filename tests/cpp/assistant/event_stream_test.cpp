// The event-stream reader: the same bytes read the same whatever their chunking.
#include "assistant/event_stream.hpp"

#include <gtest/gtest.h>

using nlohmann::json;
using tovik::assistant::AiStreamReader;

namespace {

// Comment, event and blank lines, CR LF endings, a UTF-8 character and tool-call pieces.
const std::string kStream =
    ": keep-alive\r\n"
    "event: message\n"
    "data: "
    "{\"model\":\"m-1\",\"choices\":[{\"delta\":{\"content\":\"Gr\xC3\xBC\xC3\x9F\"}}]}\r\n\r\n"
    "data:{\"model\":\"m-2\",\"choices\":[{\"delta\":{\"content\":\" dich\"}}]}\n\n"
    "data: not json\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,\"id\":\"t2\","
    "\"function\":{\"name\":\"get_\",\"arguments\":\"{\\\"a\\\"\"}}]}}]}\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":2,"
    "\"function\":{\"name\":\"quote\",\"arguments\":\":1}\"}}]}}]}\n"
    "data: {\"choices\":[{\"delta\":{\"tool_calls\":[{\"index\":65,\"id\":\"far\"}]}}]}\n"
    "data: {\"choices\":[{\"delta\":{},\"finish_reason\":\"tool_calls\"}],\"usage\":null}\n"
    "data: {\"choices\":[],\"usage\":{\"total_tokens\":9}}\n"
    "data:[DONE]\n";

// Everything the reader exposes after a stream, gathered so that two readings can be compared
// field by field.
struct Read {
    std::string text, deltas, finish;
    json model, usage, tools;
    bool done;
};

// Feeds the chunks in order to a fresh reader. The "|" after each delta records where one ended,
// so the same text delivered in different pieces would show up as a difference. The views must
// point into text that outlives the call.
Read read_in(const std::vector<std::string_view>& chunks) {
    AiStreamReader r;
    std::string deltas;
    for (auto c : chunks)
        EXPECT_TRUE(r.feed(c, [&](const std::string& d) { deltas += d + "|"; }));
    return {r.text(), deltas, r.finish_reason(), r.model(), r.usage(), r.tool_calls_json(),
            r.done()};
}

}  // namespace

TEST(EventStream, EveryChunkingReadsTheSame) {
    const Read whole = read_in({kStream});
    EXPECT_EQ(whole.text, "Gr\xC3\xBC\xC3\x9F dich");
    EXPECT_EQ(whole.deltas, "Gr\xC3\xBC\xC3\x9F| dich|");
    // The first model named in the stream is kept; the later "m-2" does not replace it.
    EXPECT_EQ(whole.model, "m-1");
    // The earlier "usage" of null does no harm, and the figures are taken from a later chunk whose
    // list of choices is empty.
    EXPECT_EQ(whole.usage, json({{"total_tokens", 9}}));
    EXPECT_EQ(whole.finish, "tool_calls");
    EXPECT_TRUE(whole.done);
    // The only usable call has index 2, so places 0 and 1 are filled with empty calls named after
    // their position. The name is joined from "get_" and "quote", and the arguments from two
    // pieces as well. Index 65 is ignored; accepting it would have padded the list up to that
    // place.
    EXPECT_EQ(whole.tools, json::parse(R"([
        {"id":"call_0","type":"function","function":{"name":"","arguments":""}},
        {"id":"call_1","type":"function","function":{"name":"","arguments":""}},
        {"id":"t2","type":"function","function":{"name":"get_quote","arguments":"{\"a\":1}"}}])"));

    const std::string_view s = kStream;
    // Going through all positions puts the cut between CR and LF, inside a two-byte character and
    // within JSON escapes. The first and last positions also feed an empty chunk.
    for (std::size_t cut = 0; cut <= s.size(); ++cut) {
        const Read two = read_in({s.substr(0, cut), s.substr(cut)});
        ASSERT_EQ(two.deltas, whole.deltas) << "split at " << cut;
        ASSERT_EQ(two.tools, whole.tools) << "split at " << cut;
        ASSERT_EQ(two.usage, whole.usage) << "split at " << cut;
        ASSERT_TRUE(two.done) << "split at " << cut;
    }
    // One byte at a time puts a border at all these places in a single reading, so the reader has
    // to carry its partial line across many calls.
    std::vector<std::string_view> bytes;
    for (std::size_t i = 0; i < s.size(); ++i)
        bytes.push_back(s.substr(i, 1));
    const Read one_by_one = read_in(bytes);
    EXPECT_EQ(one_by_one.deltas, whole.deltas);
    EXPECT_EQ(one_by_one.tools, whole.tools);
}

TEST(EventStream, AnErrorObjectEndsTheStream) {
    // The error may be an object with a message or a plain text; both must stop the reading.
    for (const char* chunk :
         {R"(data: {"error":{"message":"over"}})", R"(data: {"error":"over"})"}) {
        AiStreamReader r;
        std::string deltas;
        const auto on = [&](const std::string& d) { deltas += d; };
        EXPECT_TRUE(r.feed("data: {\"choices\":[{\"delta\":{\"content\":\"a\"}}]}\n", on));
        // The chunk has a valid line with "b" after the error. feed returns false and that line is
        // not delivered, so deltas stays at "a".
        EXPECT_FALSE(r.feed(
            std::string(chunk) + "\ndata: {\"choices\":[{\"delta\":{\"content\":\"b\"}}]}\n", on));
        EXPECT_TRUE(r.errored());
        EXPECT_EQ(deltas, "a");
    }
    AiStreamReader r;  // an error that is neither an object nor a text is not an error chunk
    // No text arrives on this line, so the callback is not needed and null can be passed.
    EXPECT_TRUE(r.feed("data: {\"error\":null}\n", nullptr));
    EXPECT_FALSE(r.errored());
}

TEST(EventStream, ALineThatNeverEndsIsDroppedAndReadingGoesOn) {
    AiStreamReader r;
    std::string deltas;
    const auto on = [&](const std::string& d) { deltas += d; };
    // One mebibyte, fed five times below without a line break, so a single line grows beyond 5
    // MiB.
    const std::string block(1 << 20, 'x');
    // Opens a data line that would be valid if it were kept, so nothing but its length can cause
    // the drop.
    r.feed("data: {\"choices\":[{\"delta\":{\"content\":\"", on);
    for (int i = 0; i < 5; ++i)
        r.feed(block, on);  // past the limit: the line is dropped
    // The first part still belongs to the dropped line and goes with it. Its line break ends the
    // dropping, and the line after it is read normally.
    r.feed("\"}}]}\ndata: {\"choices\":[{\"delta\":{\"content\":\"after\"}}]}\n", on);
    EXPECT_EQ(deltas, "after");
}
