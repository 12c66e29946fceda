// The connect in process, against the real bridge (the simulated terminal) and the fake engine as
// the account desk.
#include "accounts/connect.hpp"

#include <gtest/gtest.h>
#include <openssl/sha.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <sstream>
#include <thread>

#include "../app/test_env.hpp"
#include "accounts/link.hpp"
#include "serve_client.hpp"

using namespace tovik;
using namespace tovik::accounts;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// A file that can't be opened reads as an empty string, not as an error, so callers that look for
// absent text must first show that there is some text.
std::string read_text(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
}

// Two lowercase digits for each of the 32 digest bytes, so 64 characters; buf has a third place
// for the terminating null that snprintf writes.
std::string sha256_hex(const std::string& text) {
    unsigned char d[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), d);
    std::string out;
    char buf[3];
    for (unsigned char b : d) {
        std::snprintf(buf, sizeof buf, "%02x", b);
        out += buf;
    }
    return out;
}

// This process's children that are still running.
std::vector<pid_t> live_children() {
    std::vector<pid_t> out;
    for (const auto& [pid, exe] : serve::children_of(::getpid()))
        out.push_back(pid);
    return out;
}

// A bridge folder whose mt5d is the given Python program.
fs::path planted_bridge(const fs::path& root, const std::string& program) {
    // The returned root is the parent of mt5d, the form that TOVIK_MT5D_DIR takes. The unnamed
    // stream closes at the end of its statement, so the program is on disk before a connect can
    // run it.
    fs::create_directories(root / "mt5d");
    std::ofstream(root / "mt5d" / "__main__.py") << program;
    return root;
}

// Members are built in declaration order: data must come before the settings whose paths are made
// from it. The process id in its name keeps test processes that run side by side apart, but tests
// within one process share the folder, so SetUp and TearDown both clear it.
struct ConnectTest : ::testing::Test {
    fs::path data = fs::temp_directory_path() / ("connect-" + std::to_string(::getpid()));
    ScopedEnv fake{"MT5D_FAKE", "1"};
    // Waits of a tenth; a plain interpreter, so start-up fits in them on a busy machine.
    ScopedEnv fast{"TOVIK_TEST_WAIT_MS_PER_S", "100"};
    ScopedEnv python{"PYTHON", fs::exists("/usr/bin/python3") ? "/usr/bin/python3" : nullptr};
    ScopedEnv no_dir{"TOVIK_MT5D_DIR", nullptr};
    ScopedEnv no_bus{"DBUS_SESSION_BUS_ADDRESS", nullptr};
    ScopedEnv no_rt{"XDG_RUNTIME_DIR", "/nonexistent"};
    ScopedEnv desk_log{"TOVIK_TEST_FAKE_DESK_LOG", (data / "desk.log").c_str()};
    ScopedEnv desk_keys{"TOVIK_TEST_FAKE_DESK_KEY_SHA_FILE", (data / "desk-keys").c_str()};
    ScopedEnv fingerprints{"MT5D_FAKE_FINGERPRINTS", (data / "bridge-keys").c_str()};
    std::shared_ptr<AccountRegistry> registry = std::make_shared<AccountRegistry>();
    std::vector<json> events;
    std::mutex m;

    // Writing to a pipe or socket whose other end has gone raises SIGPIPE, which would kill the
    // whole test process. Ignored, the write fails with an error instead, and these tests end
    // bridges and desks on purpose.
    static void SetUpTestSuite() { ::signal(SIGPIPE, SIG_IGN); }
    void SetUp() override {
        fs::remove_all(data);
        fs::create_directories(data / "terminal");
        registry->accounts_file = data / "accounts.json";
        registry->engine_exe = std::string(TOVIK_BUILD_DIR) + "/fake-engine";
        // The test thread reads events while a connect is still reporting, so both sides take the
        // same mutex.
        registry->emit = [this](const std::string& type, const json& d) {
            std::lock_guard g(m);
            events.push_back({{"type", type}, {"data", d}});
        };
    }
    void TearDown() override {
        // Accounts stop before the folder goes, because their logs and key files are under data.
        for (const auto& rt : registry->accounts.get())
            stop_account(*rt);
        fs::remove_all(data);
    }

    std::shared_ptr<AccountRuntime> add(json extra = json::object()) {
        // A complete test-terminal record; keys in extra replace these or add to them, so {"fake",
        // false} turns it into a real install. A table row that gives {} holds a null json, and
        // update throws on anything but an object, hence the check.
        json rec = {{"id", "mt5-5551234"},         {"login", 5551234},
                    {"server", "FakeBroker-Demo"}, {"terminal", (data / "terminal").string()},
                    {"broker", "Fake Broker"},     {"fake", true}};
        if (extra.is_object()) rec.update(extra);
        auto rt = new_account_runtime(rec, registry);
        registry->accounts.with([&](RuntimeList& l) { l.push_back(rt); });
        return rt;
    }
    // Waits for the connect to settle on a status other than "closed" and "starting".
    AccountStatus settled(AccountRuntime& rt,
                          std::chrono::seconds limit = std::chrono::seconds(20)) {
        const auto end = std::chrono::steady_clock::now() + limit;
        while (std::chrono::steady_clock::now() < end) {
            const auto st = rt.status.get();
            if (st.word != "closed" && st.word != "starting") return st;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        // At the limit the last status is returned as it is, so the caller's comparison fails and
        // prints the word the connect was stuck on.
        return rt.status.get();
    }
    // The history of status words in the order they were sent. It looks at the first account
    // alone, so a test must keep a single account in the registry; ticks and other event types are
    // passed over.
    std::vector<std::string> statuses() {
        std::lock_guard g(m);
        std::vector<std::string> out;
        for (const auto& e : events)
            if (e["type"] == "accounts")
                out.push_back(e["data"]["accounts"][0]["status"].get<std::string>());
        return out;
    }
};

}  // namespace

TEST_F(ConnectTest, EachFailureEndsInItsStatusAndLeavesNoChild) {
    // Longer than the 240 characters the expected message keeps. Its row prints it to stderr after
    // another line, with blanks around it and an empty line below, so the message must come from
    // the last line with text, trimmed and then cut.
    const std::string long_line(500, 'x');
    struct Row {
        const char* what;
        // Set on top of the fixture's settings for this row. With TOVIK_TEST_WAIT_MS_PER_S at 20,
        // a 60 s wait takes 1.2 s, while the message still names the unscaled 60 s.
        std::vector<std::pair<const char*, const char*>> env;
        json record;
        std::string program;  // a planted bridge instead of the real one
        const char* word;
        std::string message;
    } rows[] = {
        {"real install in test mode",
         {},
         {{"fake", false}},
         "",
         "stopped",
         "MT5D_FAKE=1 is set: real installs stay off in test mode"},
        {"test account without test mode",
         {{"MT5D_FAKE", "true"}},
         {},
         "",
         "stopped",
         "test-terminal account: runs only with MT5D_FAKE=1"},
        {"copy from nowhere",
         {},
         {{"clone_of", (data / "none").string()}, {"terminal", (data / "copy").string()}},
         "",
         "stopped",
         "could not copy the MT5 install: No such file or directory"},
        {"fatal line",
         {{"MT5D_FAKE_START", "fatal"}},
         {},
         "",
         "stopped",
         "the terminal refused the sign-in"},
        {"fatal line without error",
         {},
         {},
         "print('{\"type\":\"fatal\"}')\n",
         "stopped",
         "mt5d failed"},
        {"traceback",
         {{"MT5D_FAKE_START", "crash"}},
         {},
         "",
         "stopped",
         "the MT5 bridge stopped: RuntimeError: the terminal crashed while starting"},
        {"long last line",
         {},
         {},
         "import sys\nsys.stderr.write('first\\n  " + long_line + "  \\n\\n')\n",
         "stopped",
         "the MT5 bridge stopped: " + long_line.substr(0, 240)},
        {"silent, log empty",
         {{"TOVIK_TEST_WAIT_MS_PER_S", "20"}},
         {},
         "import time\ntime.sleep(60)\n",
         "stopped",
         "MT5 did not start within 60 s"},
        {"portable copy waits 180 s",
         {{"TOVIK_TEST_WAIT_MS_PER_S", "20"}},
         {{"portable", true}},
         "import time\ntime.sleep(60)\n",
         "stopped",
         "MT5 did not start within 180 s"},
        {"silent with a log line",
         {{"MT5D_FAKE_START", "silent"}, {"TOVIK_TEST_WAIT_MS_PER_S", "200"}},
         {},
         "",
         "stopped",
         "the MT5 bridge stopped: mt5d: starting the simulated terminal for login 5551234"},
        {"output ended first",
         {},
         {},
         "import os\nos.close(1)\nimport time\ntime.sleep(0.2)\n",
         "stopped",
         "the MT5 bridge stopped before MT5 started"},
        {"ready without port",
         {{"MT5D_FAKE_START", "noport"}},
         {},
         "",
         "stopped",
         "mt5d: Connection refused"},
        {"another account",
         {{"MT5D_FAKE_SIGNED_IN", "4242"}},
         {},
         "",
         "locked",
         "the terminal is signed in to 4242, not 5551234"},
        {"no hello answer",
         {{"MT5D_FAKE_START", "mute"}},
         {},
         "",
         "locked",
         "the terminal is signed in to no account, not 5551234"},
    };
    for (const auto& row : rows) {
        SCOPED_TRACE(row.what);
        // Lives until the end of the loop body, so the row's settings hold for the whole connect
        // and do not reach the next row.
        std::vector<std::unique_ptr<ScopedEnv>> env;
        for (const auto& [k, v] : row.env)
            env.push_back(std::make_unique<ScopedEnv>(k, v));
        if (!row.program.empty()) {
            const auto dir = planted_bridge(data / "planted", row.program);
            env.push_back(std::make_unique<ScopedEnv>("TOVIK_MT5D_DIR", dir.c_str()));
        }
        // The former row's account goes, so that accounts[0] in the events is the one added below.
        registry->accounts.set({});
        {
            // Old events would let the last check of this row pass on the status of the row
            // before.
            std::lock_guard g(m);
            events.clear();
        }
        auto rt = add(row.record);
        // Taken before the start, so the measured time can't come out shorter than the wait
        // itself.
        const auto started = std::chrono::steady_clock::now();
        ASSERT_TRUE(start_connect(*rt));
        const auto st = settled(*rt);
        EXPECT_EQ(st.word, row.word);
        EXPECT_EQ(st.message, row.message);
        EXPECT_FALSE(rt->running.load());
        if (std::string(row.what) == "portable copy waits 180 s") {
            // 180 s at 20 ms each is 3600 ms; the ordinary 60 s limit would end after about 1200
            // ms and fail here.
            EXPECT_GE(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3600));
        }
        // Checked once, with no waiting: by the time a failure status can be seen, the bridge and
        // the desk must already have ended.
        EXPECT_TRUE(live_children().empty());
        // The page hears the status just after it is set.
        EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return statuses().back() == row.word; }))
            << statuses().back() << " for " << row.what;
        fs::remove_all(data / "planted");
    }
}

TEST_F(ConnectTest, ConnectsAndGivesTheDeskTheBridgesKey) {
    // Set before the connect, which passes them on to the desk as its third command, checked
    // below.
    registry->desk_limits.set({{"cmd", "limits"}, {"real", false}});
    auto rt = add();
    EXPECT_TRUE(start_connect(*rt));
    EXPECT_FALSE(start_connect(*rt));  // one connect at a time
    const auto st = settled(*rt);
    ASSERT_EQ(st.word, "connected") << st.message.value_or("");
    // The page hears the status just after it is set.
    for (int i = 0; i < 500 && statuses().size() < 2; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(statuses(), (std::vector<std::string>{"starting", "connected"}));

    std::vector<json> lines;
    // Quotes can fall between the other commands at any point; without them the positions below
    // are fixed: symbols, broker, limits, then syncs.
    std::istringstream in(read_text(data / "desk.log"));
    for (std::string l; std::getline(in, l);)
        if (!json::parse(l).contains("symbol")) lines.push_back(json::parse(l));  // not quotes
    // Then the connect's own sync, before "connected", and the loop's syncs after it.
    ASSERT_GE(lines.size(), 4u);
    EXPECT_EQ(lines[3]["cmd"], "sync");
    for (std::size_t i = 3; i < lines.size(); ++i)
        EXPECT_EQ(lines[i]["cmd"], "sync");
    EXPECT_EQ(lines[0]["cmd"], "symbols");
    EXPECT_EQ(lines[1], json({{"cmd", "broker"}, {"label", "Fake Broker"}, {"id", "d5"}}));
    EXPECT_EQ(lines[2]["cmd"], "limits");
    // Bridge and desk requests draw on one counter: the three bridge requests take 1 to 3, so the
    // desk's first command is d4, and broker and limits follow as d5 and d6.
    EXPECT_EQ(lines[0]["id"], "d4");  // after hello, symbols and subscribe
    EXPECT_EQ(lines[2]["id"], "d6");

    const std::string bridge_keys = read_text(data / "bridge-keys");
    const std::string desk_key = read_text(data / "desk-keys");
    // A missing file reads as empty, and the search below would then match a bare "gate_key=", so
    // the size must hold first.
    ASSERT_EQ(desk_key.size(), 65u);
    EXPECT_NE(bridge_keys.find("gate_key=" + desk_key), std::string::npos);
    // The bridge's file has the hash of the token, so the account's token is hashed before the
    // comparison.
    EXPECT_NE(bridge_keys.find("token=" + sha256_hex(rt->bridge_token.get())), std::string::npos);

    const json specs = rt->symbols.get();
    ASSERT_EQ(specs.size(), 8u);
    EXPECT_EQ(specs[0]["name"], "XAUUSDm");
    EXPECT_EQ(specs[7]["name"], "EURUSD.micro");
    EXPECT_EQ(specs[7]["watch"], false);
    // Seven of the eight symbols are watched and EURUSD.micro is not, which is why seven quotes
    // are expected below.
    for (int i = 0; i < 7; ++i)
        EXPECT_EQ(specs[i]["watch"], true) << specs[i];

    // Ticks flow; the log holds no secret.
    for (int i = 0; i < 100 && rt->quotes.get().size() < 7; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    EXPECT_EQ(rt->quotes.get().size(), 7u);
    const std::string log = read_text(data / "logs" / "mt5d-5551234.log");
    // This also proves that the log was found and has text; on an empty string the token check
    // after it would pass for nothing.
    EXPECT_NE(log.find("the host connected"), std::string::npos);
    EXPECT_EQ(log.find(rt->bridge_token.get()), std::string::npos);

    // Both process ids are noted while the account is up, to be looked up after the stop.
    const pid_t bridge = rt->bridge_child.get()->pid;
    const pid_t desk = rt->desk_child.get()->pid;
    stop_account(*rt);
    EXPECT_EQ(rt->status.get().word, "connected")
        << rt->status.get().message.value_or("");  // a stop leaves the status
    // Signal 0 sends nothing and just tests whether the process exists. A child that has ended but
    // was not waited for still counts as existing, so a failure here means it was also reaped.
    EXPECT_NE(::kill(bridge, 0), 0);
    EXPECT_NE(::kill(desk, 0), 0);
    EXPECT_TRUE(live_children().empty());
}

TEST_F(ConnectTest, ALinkThatEndsOnItsOwnStopsTheAccountWithTheLogsLastLine) {
    // The path is set before the connect, but the file is written after "connected", so the link
    // drops on a running account and not during start-up.
    const fs::path script = data / "script.json";
    ScopedEnv s("MT5D_FAKE_SCRIPT", script.c_str());
    auto rt = add();
    start_connect(*rt);
    ASSERT_EQ(settled(*rt).word, "connected");
    std::ofstream(script) << R"({"link":"drop"})";
    // Up to 4 s for the account to notice the drop by itself; nothing here calls stop_account.
    for (int i = 0; i < 200 && rt->status.get().word == "connected"; ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const auto st = rt->status.get();
    EXPECT_EQ(st.word, "stopped");
    EXPECT_EQ(st.message, "the MT5 bridge stopped: mt5d: the link dropped");
    EXPECT_FALSE(rt->running.load());
    // Unlike a failed connect, a dropped link may show its status shortly before the children are
    // gone, so they get up to 2 s.
    for (int i = 0; i < 100 && !live_children().empty(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_TRUE(live_children().empty());
}

TEST_F(ConnectTest, AStopDuringTheConnectLeavesNothingRunning) {
    auto rt = add();
    for (int i = 0; i < 12; ++i) {
        start_connect(*rt);
        // The pauses run 0, 25, 50, 75, 100 and 125 ms, twice over, so the stops land at different
        // stages of the connect, the first one at once.
        std::this_thread::sleep_for(std::chrono::milliseconds(25 * (i % 6)));
        stop_account(*rt);
    }
    // Late steps of a stopped connect must not leave children behind.
    ASSERT_TRUE(wait_for_connects(std::chrono::seconds(30)));
    EXPECT_TRUE(live_children().empty());
    EXPECT_FALSE(rt->running.load());
    // The same account must still connect after twelve broken-off attempts, so a stop may leave no
    // state behind that blocks a new start.
    start_connect(*rt);
    EXPECT_EQ(settled(*rt).word, "connected");
}

TEST(CopyInstall, LeavesOutDataFoldersAtAnyDepth) {
    const fs::path root = fs::temp_directory_path() / ("copy-" + std::to_string(::getpid()));
    fs::remove_all(root);
    // Names are matched by exact case: "history" is left out even under Bases/x, while "History"
    // is kept, although empty. The two can stand side by side only on a case-sensitive file
    // system.
    for (const char* d : {"history", "ticks", "logs", "tester", "History", "MQL5/logs",
                          "MQL5/Files", "Bases/x/history"})
        fs::create_directories(root / "src" / d);
    std::ofstream(root / "src" / "terminal64.exe") << "exe";
    std::ofstream(root / "src" / "MQL5" / "Files" / "a.txt") << "a";
    std::ofstream(root / "src" / "history" / "h.dat") << "h";
    // No value means success; a failure would return its message.
    EXPECT_EQ(copy_mt5_install(root / "src", root / "dst"), std::nullopt);
    EXPECT_EQ(read_text(root / "dst" / "terminal64.exe"), "exe");
    EXPECT_EQ(read_text(root / "dst" / "MQL5" / "Files" / "a.txt"), "a");
    EXPECT_TRUE(fs::is_directory(root / "dst" / "History"));
    for (const char* gone : {"history", "ticks", "logs", "tester", "MQL5/logs", "Bases/x/history"})
        EXPECT_FALSE(fs::exists(root / "dst" / gone)) << gone;
    fs::remove_all(root);
}

TEST(BridgeFolder, OnlyTheSettingOrBesideTheProgram) {
    const fs::path root = fs::temp_directory_path() / ("bridge-dir-" + std::to_string(::getpid()));
    fs::remove_all(root);
    fs::create_directories(root / "mt5d");
    {
        ScopedEnv dir("TOVIK_MT5D_DIR", root.c_str());
        // The mt5d folder exists but has no __main__.py yet, so the setting is passed over for the
        // folder beside the program.
        EXPECT_EQ(find_bridge_folder(), fs::path(TOVIK_BUILD_DIR) / "mt5d");  // no package there
        // An empty file is enough: its presence makes the folder count, not its content.
        std::ofstream(root / "mt5d" / "__main__.py") << "";
        EXPECT_EQ(find_bridge_folder(), root);
    }
    ScopedEnv none("TOVIK_MT5D_DIR", nullptr);
    EXPECT_EQ(find_bridge_folder(), fs::path(TOVIK_BUILD_DIR) / "mt5d");
    // The argument counts bytes, each written as two hex digits: 24 give 48.
    EXPECT_EQ(random_hex(24).size(), 48u);
    EXPECT_NE(random_hex(32), random_hex(32));
    fs::remove_all(root);
}
