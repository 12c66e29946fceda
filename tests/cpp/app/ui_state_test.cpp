/*
 * Saves and loads the page's state document through the same calls the app serves, and compares
 * both the replies and the bytes on disk. A DataFolder points the data variable at a temporary
 * folder of its own, so a test can plant a damaged file, block the temporary name or read back
 * what was stored. The cases cover the size limit, refused shapes, failed writes and a missing
 * folder. The last one runs several writers against a reader.
 */
#include "app/ui_state.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <thread>

#include "core/files.hpp"
#include "state/data_dir.hpp"
#include "test_env.hpp"

using namespace tovik::app;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// Owns the test's folder: emptied before the test and removed after it. The process id in the name
// keeps test processes that run at the same time apart. dir must stay declared before env, because
// members are initialised in order and env reads dir.c_str().
struct DataFolder {
    fs::path dir = fs::temp_directory_path() / ("ui-state-" + std::to_string(getpid()));
    ScopedEnv env{"TOVIK_MARKETS_DATA", dir.c_str()};
    DataFolder() { fs::remove_all(dir); }
    ~DataFolder() { fs::remove_all(dir); }
    fs::path file() const { return dir / "ui-state.json"; }
    // The marker lets a failed comparison tell an absent file from an empty one.
    std::string text() const { return tovik::read_file(file()).value_or("<missing>"); }
    // The constructor only removes the folder, so it has to be made here before a file can be
    // planted.
    void write(const std::string& text) const {
        fs::create_directories(dir);
        std::ofstream(file(), std::ios::binary) << text;
    }
};

json save(App& app, const json& body) {
    return save_ui_state(app, "/api/ui-state", body).value;
}
json load(App& app) {
    return load_ui_state(app, "/api/ui-state", nullptr).value;
}

// A document whose compact JSON text is exactly `bytes` long.
json sized(std::size_t bytes) {
    json doc = {{"saved_at", 1}, {"data", {{"k", ""}}}};
    // The document with an empty "k" measures the fixed part, 30 bytes, and the rest is filled
    // with "x", which JSON does not escape. For 100 bytes that is 70 letters. bytes must not be
    // smaller than the fixed part, or the unsigned subtraction wraps around.
    doc["data"]["k"] = std::string(bytes - doc.dump().size(), 'x');
    return doc;
}

}  // namespace

TEST(UiState, SavesCompactTextInAFolderItMakesAndLoadsItBackWithOk) {
    App app;
    DataFolder f;
    const json doc = {
        {"saved_at", 1700000000123}, {"data", {{"tovik.markets.page", "\"risk\""}}}, {"ok", false}};
    EXPECT_EQ(save(app, doc), json({{"ok", true}}));
    // The file holds the document as sent, "ok" false included; the true value seen below is put
    // in by the load.
    EXPECT_EQ(f.text(), doc.dump());
    EXPECT_FALSE(fs::exists(f.dir / "ui-state.json.tmp"));
    json back = doc;
    back["ok"] = true;  // a stored `ok` false still comes back true
    EXPECT_EQ(load(app), back);
}

TEST(UiState, TwelveMebibytesIsTheLimitAndARefusalKeepsTheOldCopy) {
    App app;
    DataFolder f;
    // Proves the helper's arithmetic first, so that the two checks at the limit really differ by
    // one byte.
    ASSERT_EQ(sized(kUiStateMaxBytes).dump().size(), kUiStateMaxBytes);
    EXPECT_EQ(save(app, sized(kUiStateMaxBytes)), json({{"ok", true}}));
    EXPECT_EQ(fs::file_size(f.file()), kUiStateMaxBytes);
    // A small document replaces the large one, so the refusal below can be seen to leave this
    // exact text in place.
    const json small = {{"saved_at", 1}, {"data", json::object()}};
    ASSERT_EQ(save(app, small), json({{"ok", true}}));
    EXPECT_EQ(save(app, sized(kUiStateMaxBytes + 1)),
              json({{"ok", false}, {"error", "too large"}}));
    EXPECT_EQ(f.text(), small.dump());
}

TEST(UiState, AFailedWriteLeavesTheOldFileAndSaysSoWithoutAnError) {
    App app;
    DataFolder f;
    f.write(R"({"saved_at":5})");
    fs::create_directory(f.dir / "ui-state.json.tmp");  // the temporary file cannot be opened
    // The whole reply is compared: a failed write carries no "error" key, unlike the refusal for
    // size.
    EXPECT_EQ(save(app, {{"saved_at", 6}, {"data", json::object()}}), json({{"ok", false}}));
    EXPECT_EQ(f.text(), R"({"saved_at":5})");
    // The obstacle goes away first, so the next refusal can only come from the text itself.
    fs::remove(f.dir / "ui-state.json.tmp");
    // Text that is not UTF-8 cannot be written as JSON: refused, nothing replaced.
    EXPECT_EQ(save(app, {{"saved_at", 6}, {"data", {{"tovik.markets.x", "\xff\xfe"}}}}),
              json({{"ok", false}}));
    EXPECT_EQ(f.text(), R"({"saved_at":5})");
}

TEST(UiState, AnUnreadableCopyLoadsAsOkFalseAlone) {
    App app;
    DataFolder f;
    EXPECT_EQ(load(app), json({{"ok", false}}));  // no file
    // Empty and cut-off text fail to parse, while the other four are valid JSON but not objects;
    // all give the same bare reply.
    for (const char* text : {"", "{\"saved_at\":", "[1,2]", "\"text\"", "null", "7"}) {
        f.write(text);
        EXPECT_EQ(load(app), json({{"ok", false}})) << text;
    }
    f.write(R"({"saved_at":1,"data":{}})");
    EXPECT_EQ(load(app), json({{"saved_at", 1}, {"data", json::object()}, {"ok", true}}));
}

TEST(UiState, OnlyTheDocumentsShapeIsSavedAndADamagedCopyIsKeptAside) {
    App app;
    DataFolder f;
    f.write(R"({"saved_at":1,"da)");  // cut short
    // In order: a list, a text, null, a missing saved_at, a saved_at that is a text, and a data
    // value that is a number instead of a text.
    const json wrong[] = {json::array({1, 2, 3}),
                          "text",
                          nullptr,
                          {{"data", json::object()}},
                          {{"saved_at", "1"}, {"data", json::object()}},
                          {{"saved_at", 1}, {"data", {{"tovik.markets.x", 5}}}}};
    for (const json& body : wrong) {
        const json r = save(app, body);
        EXPECT_EQ(r["ok"], false) << body;
        EXPECT_TRUE(r["error"].is_string()) << body;
        // A refused body must not touch the damaged file either, neither replacing it nor moving
        // it aside.
        EXPECT_EQ(f.text(), R"({"saved_at":1,"da)") << body;
    }
    EXPECT_EQ(load(app), json({{"ok", false}}));
    // The first accepted save is what sets the damaged copy aside, under a new name.
    ASSERT_EQ(save(app, {{"saved_at", 2}, {"data", json::object()}}), json({{"ok", true}}));
    std::string kept;
    // The end of the name is not fixed here, so the copy is found by its prefix.
    for (const auto& e : fs::directory_iterator(f.dir))
        if (e.path().filename().string().starts_with("ui-state.json.damaged-"))
            kept = e.path().string();
    ASSERT_FALSE(kept.empty());
    std::ifstream in(kept, std::ios::binary);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), R"({"saved_at":1,"da)");
}

TEST(UiState, WithoutADataFolderBothAnswerOkFalse) {
    App app;
    ScopedEnv a("TOVIK_MARKETS_DATA", nullptr), b("XDG_DATA_HOME", nullptr), c("HOME", nullptr);
    // This body also lacks "data", yet the reply names the folder: that error takes precedence
    // over the shape.
    EXPECT_EQ(save(app, {{"saved_at", 1}}), json({{"ok", false}, {"error", "no data folder"}}));
    EXPECT_EQ(load(app), json({{"ok", false}}));
}

// Saves from several threads at once, with a reader alongside: the file on disk is always one
// whole document, never a mix of two.
TEST(UiState, SavesAtTheSameTimeNeverInterleave) {
    App app;
    DataFolder f;
    constexpr int kWriters = 4, kRounds = 12;
    std::vector<json> docs;
    std::set<std::string> texts;
    // Each writer has its own letter and length: writer 0 stores 262144 times "a", writer 1 stores
    // 270063 times "b". A mix of two documents, or a short one with the tail of a longer one,
    // therefore matches none of the expected texts.
    for (int w = 0; w < kWriters; ++w) {
        docs.push_back(
            {{"saved_at", w}, {"data", {{"k", std::string(256 * 1024 + w * 7919, 'a' + w)}}}});
        texts.insert(docs.back().dump());
    }
    // A first document is in place before the reader starts, otherwise its early reads would find
    // no file and count as bad.
    ASSERT_EQ(save(app, docs[0]), json({{"ok", true}}));
    std::atomic<bool> done{false};
    std::atomic<int> bad_reads{0};
    std::thread reader([&] {
        while (!done) {
            if (!texts.count(f.text())) ++bad_reads;
        }
    });
    std::vector<std::thread> writers;
    std::atomic<int> failures{0};
    for (int w = 0; w < kWriters; ++w) {
        writers.emplace_back([&, w] {
            for (int i = 0; i < kRounds; ++i) {
                if (save(app, docs[w]) != json({{"ok", true}})) ++failures;
            }
        });
    }
    for (auto& t : writers)
        t.join();
    // Set only after the writers have been joined, so the reader overlaps the whole run of saves;
    // it is joined before the locals it refers to go away.
    done = true;
    reader.join();
    EXPECT_EQ(failures, 0);
    EXPECT_EQ(bad_reads, 0);
    EXPECT_TRUE(texts.count(f.text()));
    EXPECT_FALSE(fs::exists(f.dir / "ui-state.json.tmp"));
}
