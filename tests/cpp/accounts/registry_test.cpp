/*
 * Checks the account registry against a real accounts.json in a temporary folder. The fixture
 * writes a text to the file, loads a registry from it and collects what the registry emits in
 * `events`, and the tests then compare views, events or the saved file with exact JSON. Account
 * states are set by hand instead of by a connect, so no terminal is needed; only the stop test
 * starts child processes. Tests that count events depend on the order of their status changes,
 * because each change sends an event of its own.
 */
#include "accounts/registry.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "core/files.hpp"

using namespace tovik::accounts;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {

struct RegistryTest : ::testing::Test {
    // The process id keeps test runs in different processes apart. Tests within one process share
    // the folder, so it is wiped both before and after each test.
    fs::path dir = fs::temp_directory_path() / ("accounts-" + std::to_string(::getpid()));
    fs::path file = dir / "accounts.json";
    std::vector<json> events;
    RegistryTest() {
        fs::remove_all(dir);
        fs::create_directories(dir);
    }
    ~RegistryTest() override {
        // A connect started by a test must end before the process does.
        EXPECT_TRUE(wait_for_connects(std::chrono::seconds(20)));
        fs::remove_all(dir);
    }
    std::shared_ptr<AccountRegistry> load(const std::string& text) {
        // The temporary stream is destroyed at the end of this statement, which flushes and closes
        // the file before load_registry reads it.
        std::ofstream(file) << text;
        return load_registry(file, "/x/tovik", [this](const std::string& type, const json& data) {
            events.push_back({{"type", type}, {"data", data}});
        });
    }
    // Parsing throws on a half-written or mixed-up file, so calling this is itself a check that
    // the file is one whole document.
    json on_disk() {
        std::ifstream in(file);
        std::stringstream ss;
        ss << in.rdbuf();
        return json::parse(ss.str());
    }
};

}  // namespace

TEST_F(RegistryTest, MissingOrMalformedFilesCountAsEmpty) {
    // Four kinds of bad input: an empty file, text that is no JSON, JSON that is no object, and an
    // object whose members have the wrong types. In each case the active id falls back to "demo".
    for (const char* text :
         {"", "not json", "[1,2]", R"({"active":7,"accounts":{},"autostart":"x"})"}) {
        auto reg = load(text);
        EXPECT_EQ(list_accounts(*reg), json({{"ok", true},
                                             {"active", "demo"},
                                             {"autostart", json::array()},
                                             {"accounts", json::array()}}))
            << text;
    }
    fs::remove(file);
    auto reg = load_registry(file, "", nullptr);
    EXPECT_EQ(reg->active_id.get(), "demo");
    EXPECT_FALSE(fs::exists(file));  // loading writes nothing
}

TEST_F(RegistryTest, ViewsFollowRecordsAndSnapshots) {
    auto reg = load(R"({"active":"mt5-1","autostart":["mt5-1",2,{"a":1},"mt5-9"],"accounts":[
        {"id":"mt5-1","label":"Demo 1","login":1,"server":"S","broker":"B","terminal":"/t","clone_of":"/i","portable":true},
        {"id":"mt5-2","login":2},
        "not an object"]})");
    // Entries that are not strings are dropped. "mt5-9" stays although no account has that id, so
    // the list may name accounts that do not exist.
    EXPECT_EQ(reg->autostart.get(), (std::vector<std::string>{"mt5-1", "mt5-9"}));
    auto one = find_account(*reg, "mt5-1");
    ASSERT_TRUE(one);
    // The view takes "demo" from inside "broker" and turns the positions array into its length, 2.
    // "orders" is no array here and counts as 0.
    one->snapshot.set({{"broker", {{"demo", true}}},
                       {"balance", 10},
                       {"equity", 11},
                       {"positions", {1, 2}},
                       {"orders", "x"}});
    // Setting a status emits the full list, which is where the view below is read from.
    set_account_status(*one, "stopped", "no terminal");
    const json list = events.back()["data"];
    EXPECT_EQ(events.back()["type"], "accounts");
    EXPECT_EQ(list["active"], "mt5-1");
    ASSERT_EQ(list["accounts"].size(), 3u);
    EXPECT_EQ(list["accounts"][0], json({{"id", "mt5-1"},
                                         {"label", "Demo 1"},
                                         {"broker", "B"},
                                         {"login", 1},
                                         {"server", "S"},
                                         {"terminal", "/t"},
                                         {"copy", true},
                                         {"status", "stopped"},
                                         {"error", "no terminal"},
                                         {"demo", true},
                                         {"balance", 10},
                                         {"equity", 11},
                                         {"positions", 2},
                                         {"orders", 0}}));
    // This record has only an id and a login and no snapshot: its texts are null, while the
    // position count is 0.
    const json two = list["accounts"][1];
    EXPECT_EQ(two["copy"], false);
    EXPECT_TRUE(two["label"].is_null() && two["demo"].is_null() && two["error"].is_null());
    EXPECT_EQ(two["positions"], 0);
    EXPECT_TRUE(list["accounts"][2]["id"].is_null());  // a hand-edited entry still gets a view

    // Ids are compared with their case, so "MT5-1" finds nothing.
    EXPECT_FALSE(find_account(*reg, "MT5-1"));
    EXPECT_FALSE(find_account(*reg, "mt5-3"));
}

TEST_F(RegistryTest, EveryStatusChangeSendsTheWholeList) {
    auto reg = load(R"({"active":"mt5-1","accounts":[{"id":"mt5-1"},{"id":"mt5-2"}]})");
    auto one = find_account(*reg, "mt5-1");
    // None of these words makes the active account usable; only "connected" does.
    for (const char* word : {"starting", "locked", "stopped"}) {
        set_account_status(*one, word);
        EXPECT_FALSE(active_connected_account(*reg)) << word;
    }
    set_account_status(*one, "connected");
    EXPECT_EQ(active_connected_account(*reg), one);
    EXPECT_EQ(active_live_account(*reg), one);
    // Three changes in the loop and one after it, and each event lists both accounts, not just the
    // changed one.
    EXPECT_EQ(events.size(), 4u);
    for (const auto& e : events)
        EXPECT_EQ(e["data"]["accounts"].size(), 2u);

    // Only the active, connected runtime itself speaks to the page.
    auto two = find_account(*reg, "mt5-2");
    set_account_status(*two, "connected");
    events.clear();
    // `two` is connected but not active, so its tick is dropped and the only event left is the one
    // from `one`, with the value 2.
    emit_if_active(*two, "tick", 1);
    emit_if_active(*one, "tick", 2);
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0]["data"], 2);
    // No account has the id "demo", so there is no live account, and `one` falls silent although
    // it is still connected.
    reg->active_id.set("demo");
    EXPECT_FALSE(active_live_account(*reg));
    emit_if_active(*one, "tick", 3);
    EXPECT_EQ(events.size(), 1u);
}

TEST_F(RegistryTest, SavesKeepUnknownKeysAndReplaceTheFileWhole) {
    auto reg = load(
        R"({"active":"demo","accounts":[{"id":"mt5-1","zeta":{"b":1,"a":2}}],"autostart":[]})");
    reg->active_id.set("mt5-1");
    reg->autostart.set({"mt5-1"});
    save_accounts(*reg);
    std::ifstream in(file);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    // Objects are written with their keys sorted, so "a" comes before "b" and "accounts" before
    // "active", whatever the order in the loaded text. "zeta" means nothing to the registry and
    // must survive the save.
    EXPECT_EQ(
        text,
        R"({"accounts":[{"id":"mt5-1","zeta":{"a":2,"b":1}}],"active":"mt5-1","autostart":["mt5-1"]})");
    EXPECT_FALSE(fs::exists(dir / "accounts.json.tmp"));

    // Saves from many threads never interleave: the file is always one whole document.
    std::vector<std::thread> threads;
    // Eight threads save 20 times each, 160 saves in all, while changing the autostart list. Which
    // list wins is left open; only the wholeness of the file is checked.
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 20; ++i) {
                reg->autostart.set({std::to_string(t * 100 + i)});
                save_accounts(*reg);
            }
        });
    }
    for (auto& th : threads)
        th.join();
    EXPECT_EQ(on_disk()["accounts"][0]["zeta"]["b"], 1);
    EXPECT_FALSE(fs::exists(dir / "accounts.json.tmp"));

    // A folder that cannot be written leaves the old file and no error.
    reg->accounts_file = dir / "ro" / "accounts.json";
    fs::create_directories(dir / "ro");
    fs::permissions(dir / "ro", fs::perms::owner_read | fs::perms::owner_exec);
    // Root is not bound by the permission bits and could write there, so the check is skipped for
    // it.
    if (::geteuid() != 0) {
        save_accounts(*reg);
        EXPECT_FALSE(fs::exists(dir / "ro" / "accounts.json"));
    }
    // The write permission is given back so that the fixture can clear the folder.
    fs::permissions(dir / "ro", fs::perms::owner_all);
}

TEST_F(RegistryTest, StopAccountEndsBothChildrenAndKeepsTheStatus) {
    auto reg = load(R"({"accounts":[{"id":"mt5-1"}]})");
    auto rt = find_account(*reg, "mt5-1");
    stop_account(*rt);  // never connected: nothing visible
    EXPECT_EQ(account_status(*rt), "closed");

    tovik::SpawnOptions o;
    // Two sleeping processes play the bridge and the desk. Their 30 s outlast the test, so they
    // are gone in time only if stop_account ends them.
    o.argv = {"sleep", "30"};
    o.pipe_stdin = true;
    std::string err;
    auto bridge = tovik::spawn_child(o, &err);
    auto desk = tovik::spawn_child(o, &err);
    ASSERT_TRUE(bridge && desk);
    rt->bridge_child.set(bridge);
    // Moves the descriptor from the child to the account, so it has a single owner. The bridge's
    // input stays with its child, and the test closes it at the end.
    rt->desk_input.set(std::exchange(desk->in, -1));
    rt->desk_child.set(desk);
    EXPECT_TRUE(start_account(*rt));
    EXPECT_FALSE(start_account(*rt));  // already running
    // Set directly and not through set_account_status, which would also emit the list.
    rt->status.set({"connected", {}});
    stop_account(*rt);
    EXPECT_FALSE(rt->running);
    EXPECT_EQ(account_status(*rt), "connected");
    // Signal 0 only asks whether the process exists. A killed child that nobody has waited for
    // still exists as a zombie, so ESRCH proves that it was reaped as well.
    for (pid_t pid : {bridge->pid, desk->pid})
        EXPECT_TRUE(::kill(pid, 0) != 0 && errno == ESRCH) << pid;  // killed and reaped
    EXPECT_EQ(rt->desk_input.get(), -1);
    ::close(bridge->in);
}

TEST_F(RegistryTest, RemovingEntriesAndStringLists) {
    auto reg = load(R"({"accounts":[{"id":"a"},{"id":"b"},{"id":"a"}]})");
    // Both entries with the id "a" go, not only the first, which leaves "b".
    reg->accounts.with([](RuntimeList& l) { remove_account_entries(l, "a"); });
    EXPECT_EQ(reg->accounts.get().size(), 1u);

    EXPECT_FALSE(json_string_list(nullptr));
    const json not_array = "x";
    EXPECT_FALSE(json_string_list(&not_array));
    json many = json::array();
    for (int i = 0; i < 600; ++i)
        many.push_back(i % 2 ? json(std::to_string(i)) : json(i));
    // Of 600 entries the 300 odd ones are strings and all are kept. The limit of 500 therefore
    // applies to the strings kept and not to the entries read, which would have given 250.
    EXPECT_EQ(json_string_list(&many)->size(), 300u);
    json lots = json::array();
    for (int i = 0; i < 600; ++i)
        lots.push_back("x");
    // With 600 strings the list is cut at 500 without an error.
    EXPECT_EQ(json_string_list(&lots)->size(), 500u);
}
