// Linking and connecting an account through the real host's loopback transport, on the simulated
// terminal.
#include <gtest/gtest.h>

#include <regex>

#include "lens/models.hpp"
#include "memory_readers.hpp"
#include "serve_client.hpp"

using namespace serve;

namespace {

// Compared character by character with the host's answers, so a change of its wording has to be
// made here too.
const char* kNoStore =
    "No password store is running on this desktop (Secret Service): start your desktop's "
    "keyring, or use the MT5 you are signed in to.";

// The runtime folder is where a desktop's session bus socket normally lives. Pointing it at a path
// that does not exist keeps the tests away from the user's real keyring.
const std::vector<std::pair<std::string, std::string>> kTestMode = {
    {"MT5D_FAKE", "1"}, {"MT5D_FAKE_TICK_MS", "100"}, {"XDG_RUNTIME_DIR", "/nonexistent"}};

// Gives each test a data folder of its own process and clears it before and after. The simulated
// terminal lives inside that folder, so it goes away with it.
struct ServeAccounts : ::testing::Test {
    fs::path data = fs::temp_directory_path() / ("serve-accounts-" + std::to_string(::getpid()));
    fs::path sim = data / "test-terminal" / "Fake Broker MT5";
    void SetUp() override {
        serve::remove_data_folder(data);
        // A skip in SetUp leaves out the test body, but TearDown still runs.
        if (!fs::exists(std::string(TOVIK_BUILD_DIR) + "/tovik")) GTEST_SKIP() << "no engine built";
    }
    void TearDown() override { serve::remove_data_folder(data); }
};

}  // namespace

TEST_F(ServeAccounts, InstallsSignInsAndAddsThroughTheDoor) {
    ServeHost host(data, kTestMode);
    const json terminals = host.get("/api/mt5/terminals").value();
    ASSERT_EQ(terminals["supported"], true);
    ASSERT_FALSE(terminals["terminals"].empty());
    // The simulated install is looked up at the end of the list, because real installs on the same
    // PC may come before it.
    EXPECT_EQ(
        terminals["terminals"].back(),
        json({{"name", "Fake Broker MT5"}, {"path", sim.string()}, {"broker", "Fake Broker"}}));
    const json scan = host.get("/api/accounts/scan").value();
    EXPECT_EQ(scan["ok"], true);
    EXPECT_EQ(scan["terminals"].back()["path"], sim.string());
    EXPECT_TRUE(scan["running"].is_array());

    // The keyring is not there: the sign-in route rejects with the store's words.
    const Answer signin =
        host.post("/api/mt5/credentials", {{"login", "1"}, {"server", "S"}, {"password", "p"}});
    EXPECT_EQ(signin.status, 500);
    EXPECT_EQ(signin.body, std::string("credential store unavailable: ") + kNoStore);
    // The login is checked before the password store is asked, so this gives a 400 about the input
    // and not the store's 500.
    const Answer bad = host.post("/api/mt5/credentials", {{"login", "x"}});
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body, "Account number should be digits only.");

    const std::string path = sim.string();
    // Exactly as long as a server name may be: 120 characters are accepted further down, and one
    // more is refused.
    const std::string server120(120, 's');
    // The rows are posted in this order to one host, and the last two depend on it: they fail
    // because the row before them stored account 55512 and tied it to the install. Without "copy":
    // false a password is needed, and one made of blanks counts as none. In the row that succeeds,
    // the blanks around the login and the path are trimmed.
    struct Row {
        json body;
        json reply;
    } rows[] = {
        {{{"login", "12a"}, {"server", "S"}, {"terminal", path}},
         {{"ok", false}, {"error", "Account number should be digits only."}}},
        {{{"login", std::string(21, '1')}, {"server", "S"}, {"terminal", path}},
         {{"ok", false}, {"error", "Account number should be digits only."}}},
        {{{"login", "12"}, {"server", server120 + "s"}, {"terminal", path}},
         {{"ok", false}, {"error", "Enter the broker's server name, as MT5 shows it."}}},
        {{{"login", "12"}, {"server", "S"}, {"terminal", "/nowhere"}, {"copy", false}},
         {{"ok", false}, {"error", "Pick one of the MT5 installs found on this PC."}}},
        {{{"login", "12"}, {"server", "S"}, {"terminal", path}, {"password", "   "}},
         {{"ok", false},
          {"error",
           "Tovik's own copy of MT5 is not signed in yet: enter the account password (it goes to "
           "the desktop's keyring)."}}},
        {{{"login", "12"}, {"server", "S"}, {"terminal", path}, {"password", "pw"}},
         {{"ok", false}, {"error", std::string("credential store unavailable: ") + kNoStore}}},
        {{{"login", " 55512 "},
          {"server", server120},
          {"terminal", " " + path + " "},
          {"copy", false},
          {"label", std::string(50, 'L')}},
         {{"ok", true}, {"id", "mt5-55512"}}},
        {{{"login", "55512"}, {"server", "S"}, {"terminal", path}, {"copy", false}},
         {{"ok", false},
          {"error", "Account #55512 is already in Tovik."},
          {"exists", true},
          {"id", "mt5-55512"}}},
        {{{"login", "222"}, {"server", "S"}, {"terminal", path}, {"copy", false}},
         {{"ok", false},
          {"error",
           "Tovik already links this MT5 install to account #55512. Choose \"Sign in with my "
           "account details\" so Tovik makes its own copy of MT5 for #222."},
          {"exists", false},
          {"id", nullptr}}},
    };
    for (const auto& row : rows)
        EXPECT_EQ(host.post("/api/accounts/add", row.body).value(), row.reply) << row.body;

    const json list = host.get("/api/accounts").value();
    ASSERT_EQ(list["accounts"].size(), 1u);  // failed adds stored nothing
    const json saved = json::parse(std::ifstream(data / "accounts.json"));
    ASSERT_EQ(saved["accounts"].size(), 1u);
    // The record is compared as a whole, so any extra member, such as a password, would fail here.
    // The login is stored as a number and the label of 50 letters is cut to 40.
    EXPECT_EQ(saved["accounts"][0], json({{"id", "mt5-55512"},
                                          {"login", 55512},
                                          {"server", server120},
                                          {"terminal", path},
                                          {"broker", "Fake Broker"},
                                          {"label", std::string(40, 'L')},
                                          {"fake", true}}));
    // Adding the account is enough to get it connected: the test makes no connect call and only
    // polls its state, for up to 45 s.
    EXPECT_TRUE(within(std::chrono::seconds(45), [&] {
        return account_of(host, "mt5-55512")["status"] == "connected";
    })) << account_of(host, "mt5-55512");
}

TEST_F(ServeAccounts, TheActiveAutostartAccountServesItsMarketAndTicks) {
    // This test never asks for the list of installs, so it creates the terminal's folder and an
    // empty program file itself, before the host starts.
    fs::create_directories(sim);
    std::ofstream(sim / "terminal64.exe");
    const json rec = {
        {"id", "mt5-4001"},         {"login", 4001}, {"server", "Fake-Demo"}, {"broker", "Fake"},
        {"terminal", sim.string()}, {"fake", true},  {"label", "Sim"}};
    // Written before the host is created, so that the account is already active and on the
    // autostart list when the engine comes up.
    std::ofstream(data / "accounts.json")
        << json({{"active", "mt5-4001"}, {"accounts", {rec}}, {"autostart", {"mt5-4001"}}}).dump();
    ServeHost host(data, kTestMode);
    // Opened before the request that starts the engine. A stream opened later could miss the
    // "starting" event that the status check below expects.
    Stream stream(host);
    ASSERT_EQ(host.get("/api/accounts").status, 200);  // starts the engine and the autostart
    ASSERT_TRUE(within(std::chrono::seconds(45), [&] {
        return account_of(host, "mt5-4001")["status"] == "connected";
    })) << account_of(host, "mt5-4001");

    const json info = host.get("/api/info").value();
    EXPECT_EQ(info["mode"], "mt5");
    std::vector<std::string> names;
    for (const auto& s : info["symbols"])
        names.push_back(s["name"]);
    // The order of the names counts as well as the names.
    EXPECT_EQ(names, (std::vector<std::string>{"XAUUSDm", "EURUSDm", "GBPUSDm", "USDJPYm",
                                               "US30.cash", "BTCUSDm", "COPPER", "EURUSD.micro"}));
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] { return !stream.frames("tick").empty(); }));
    const json tick = stream.frames("tick").front();
    EXPECT_TRUE(tick["bid"].is_number() && tick["symbol"].is_string()) << tick;
    EXPECT_TRUE(within(std::chrono::seconds(5),
                       [&] { return !host.get("/api/info").value()["quotes"].empty(); }));
    // One "accounts" event per status: starting, then connected.
    std::vector<std::string> seen;
    for (const auto& f : stream.frames("accounts"))
        seen.push_back(f["accounts"][0]["status"]);
    // Comparing the whole sequence also catches a status that is sent twice.
    EXPECT_EQ(seen, (std::vector<std::string>{"starting", "connected"}));

    // A host killed with -9 leaves no bridge.
    const pid_t pid = host.child.pid;
    // Looks for the bridge among all processes of the machine. Arguments in cmdline are separated
    // by zero bytes, so the file is read whole into a string and searched. Entries of /proc that
    // are no process have no such file, give an empty text and are passed over. The login in the
    // environment tells this test's bridge from others that may be running.
    std::vector<pid_t> bridges;
    for (const auto& e : fs::directory_iterator("/proc")) {
        std::ifstream cmd(e.path() / "cmdline");
        std::string text((std::istreambuf_iterator<char>(cmd)), {});
        if (text.find("mt5d") != std::string::npos && text.find("-m") != std::string::npos) {
            std::ifstream env(e.path() / "environ");
            std::string envs((std::istreambuf_iterator<char>(env)), {});
            if (envs.find("MT5D_LOGIN=4001") != std::string::npos)
                bridges.push_back(std::stoi(e.path().filename()));
        }
    }
    ASSERT_EQ(bridges.size(), 1u);
    ::kill(pid, SIGKILL);
    // SIGKILL leaves the host no chance to clean up, so the bridge has to end without its help.
    host.wait_exit();
    EXPECT_TRUE(within(std::chrono::seconds(5), [&] {
        std::ifstream stat("/proc/" + std::to_string(bridges[0]) + "/stat");
        std::string line;
        std::getline(stat, line);
        // The second field of stat is the program's name in brackets, which may itself hold blanks
        // and brackets, so the search starts from the last one. In "77 (a) b) Z 1" the last
        // bracket is at index 8 and the state letter at 10. A zombie counts as ended, since it
        // only waits for its new parent to collect it.
        return line.empty() || line.substr(line.rfind(')') + 2, 1) == "Z";  // gone or dead
    }));
}

// Starts a full host with one connected account, then looks through the environments of the desks
// and the bridge for secrets: by variable name, by the known serve token, and by hash for the keys
// the test cannot know.
TEST_F(ServeAccounts, NoChildHoldsASecretInItsEnvironmentAndNoneCanBeRead) {
    fs::create_directories(sim);
    std::ofstream(sim / "terminal64.exe");
    const json rec = {{"id", "mt5-4002"},        {"login", 4002}, {"server", "Fake-Demo"},
                      {"broker", "Fake"},        {"fake", true},  {"label", "Sim"},
                      {"terminal", sim.string()}};
    std::ofstream(data / "accounts.json")
        << json({{"active", "mt5-4002"}, {"accounts", {rec}}, {"autostart", {"mt5-4002"}}}).dump();
    auto env = kTestMode;
    // Names a file that receives hashes of the secrets, so the test can recognise a key without
    // ever seeing it.
    env.emplace_back("MT5D_FAKE_FINGERPRINTS", (data / "fingerprints").string());
    // A fixed token that the test knows, so it can be searched for as plain text under any
    // variable name.
    const std::string serve_token = "serve-token-7d41e09b";
    ServeHost host(data, env, serve_token, other_group_launcher());
    ASSERT_EQ(host.get("/api/accounts").status, 200);
    ASSERT_TRUE(within(std::chrono::seconds(45), [&] {
        return account_of(host, "mt5-4002")["status"] == "connected";
    })) << account_of(host, "mt5-4002");

    // The bridge's fingerprints of the gate key (the account desk's key too) and its token.
    std::set<std::string> secret_hashes;
    std::ifstream prints(data / "fingerprints");
    for (std::string line; std::getline(prints, line);)
        secret_hashes.insert(line.substr(line.find('=') + 1));
    // With no hashes to compare, the key search at the end would pass without checking anything,
    // so at least two different ones are required first.
    ASSERT_GE(secret_hashes.size(), 2u);

    std::vector<pid_t> engines, bridges;
    // Whatever does not run the tovik program is counted as a bridge, so an unexpected extra child
    // breaks the count of one below.
    for (const auto& [pid, exe] : children_of(host.child.pid))
        (exe.filename() == "tovik" ? engines : bridges).push_back(pid);
    ASSERT_EQ(engines.size(), 2u);  // the paper desk and the account desk
    ASSERT_EQ(bridges.size(), 1u);
    const std::regex hex("[0-9a-f]{48,}");
    std::vector<pid_t> all = engines;
    all.insert(all.end(), {bridges[0], host.child.pid});
    for (const pid_t pid : all) {
        // Compared with an optional that holds true, so a state that could not be found out fails
        // just as a "no" does.
        EXPECT_EQ(shown_non_dumpable(pid), std::optional<bool>(true)) << pid;
        if (pid == host.child.pid) continue;  // its environment is what the test started it with
        const std::string environ = environ_of(pid);
        for (const char* name : {"TOVIK_DESK_KEY=", "MT5D_TOKEN=", "MT5D_GATE_KEY=",
                                 "MT5D_PASSWORD=", "TOVIK_SERVE_TOKEN="})
            EXPECT_EQ(environ.find(name), std::string::npos) << pid << " " << name;
        EXPECT_EQ(environ.find(serve_token), std::string::npos) << pid;
        for (auto it = std::sregex_iterator(environ.begin(), environ.end(), hex);
             it != std::sregex_iterator(); ++it) {
            // A key could sit inside a longer run of hex digits, so each window of 48 and of 64
            // characters is hashed and looked up. A run of 64 gives 17 windows of the first size
            // and one of the second. Runs below 48 cannot hold either size, which is why the
            // pattern starts there.
            for (const std::size_t size : {48u, 64u})
                for (std::size_t at = 0; at + size <= static_cast<std::size_t>(it->length()); ++at)
                    EXPECT_FALSE(
                        secret_hashes.contains(tovik::lens::sha256_hex(it->str().substr(at, size))))
                        << pid << " holds a key";
        }
    }
    host.kill_and_remove_data();
}
