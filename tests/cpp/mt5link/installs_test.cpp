// Installs, broker labels, the terminals' text files and the running-terminal scan on a temp Wine
// prefix and real processes.
#include "mt5link/installs.hpp"

#include <gtest/gtest.h>

#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <thread>

#include "../app/test_env.hpp"
#include "core/process.hpp"
#include "mt5link/signin.hpp"

using namespace tovik;
using namespace tovik::mt5link;
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Little-endian UTF-16 with its FF FE mark, made by putting a zero byte after each character. That
// is right for ASCII only.
std::string utf16(std::string_view ascii) {
    std::string out = "\xFF\xFE";
    for (char c : ascii) {
        out += c;
        out += '\0';
    }
    return out;
}

void write(const fs::path& p, const std::string& bytes) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << bytes;
}

// Gives each test a Wine prefix and a data folder in the temp directory, with the environment
// pointed at them. The folder name holds only the process id, so tests in one process use the same
// path in turn and SetUp clears it. The paths have to stay above the environment settings, which
// read them.
struct Prefix : ::testing::Test {
    fs::path root = fs::temp_directory_path() / ("mt5link-" + std::to_string(::getpid()));
    fs::path prefix = root / "wine";
    fs::path pf = prefix / "drive_c" / "Program Files";
    ScopedEnv wine{"WINEPREFIX", prefix.c_str()};
    // A value from the host must not reach the tests: as the installs test shows, set program
    // roots replace those of the prefix, and MT5D_FAKE adds a terminal to the list.
    ScopedEnv a{"ProgramFiles", nullptr}, b{"ProgramFiles(x86)", nullptr},
        c{"ProgramW6432", nullptr}, d{"APPDATA", nullptr}, fake{"MT5D_FAKE", nullptr};
    // The roaming test writes under drive_c/users/trader, so the user name has to be this one.
    ScopedEnv user{"USER", "trader"};
    ScopedEnv data{"TOVIK_MARKETS_DATA", (root / "data").c_str()};
    std::vector<Child> running;

    void SetUp() override {
        // Removes what a killed run with the same process id may have left. The c: link is
        // relative to dosdevices, so ../drive_c leads to the prefix's own drive; it may be made
        // before drive_c exists.
        fs::remove_all(root);
        fs::create_directories(prefix / "dosdevices");
        fs::create_symlink("../drive_c", prefix / "dosdevices" / "c:");
    }
    void TearDown() override {
        // Each started program would sleep on for up to 30 seconds and could show up in a later
        // test's scan, so all are ended before the folder is removed.
        for (auto& ch : running) {
            ::kill(ch.pid, SIGKILL);
            stop_child(ch, std::chrono::milliseconds(0));
        }
        fs::remove_all(root);
    }
    // A copy of sleep named terminal64.exe in the folder, started `n` times.
    fs::path run_terminal(const fs::path& folder, int n = 1) {
        fs::create_directories(folder);
        // The scan goes by the program's path, so a real executable is needed at that place, and
        // the copy must come before the first start. All n processes run the same file, which is
        // how a folder with two terminals is made.
        fs::copy_file("/bin/sleep", folder / "terminal64.exe",
                      fs::copy_options::overwrite_existing);
        for (int i = 0; i < n; ++i) {
            SpawnOptions o;
            o.argv = {(folder / "terminal64.exe").string(), "30"};
            std::string err;
            running.push_back(*spawn_child(o, &err));
        }
        return folder;
    }
    json scan() {
        // The process needs a moment to have exec'd.
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        // Only this test's own processes: other suites may run terminals at the same time.
        json mine = json::array();
        // The folder prefix is compared as text, so terminals elsewhere on the machine, started by
        // a user or by another suite, are left out.
        for (const auto& e : scan_mt5_terminals(root / "data" / "accounts.json"))
            if (e["path"].get<std::string>().starts_with(root.string())) mine.push_back(e);
        return mine;
    }
};

}  // namespace

TEST(BrokerLabel, BlanksTheProductWordsAndPunctuation) {
    // Words are matched in any letter case, brackets, hyphens and underscores count as spaces, and
    // spaces left over are closed up. A repeated MT5 goes only once. A name with nothing left
    // after blanking, or blank from the start, falls back to "MetaTrader 5".
    const std::pair<const char*, const char*> cases[] = {
        {"MetaTrader 5", "MetaTrader 5"},
        {"Acme Markets MetaTrader 5", "Acme Markets"},
        {"Acme-MT5 Terminal (2)", "Acme 2"},
        {"Acme (EU) mt5", "Acme EU"},
        {"Acme MT5 MT5", "Acme MT5"},
        {"Fake Broker MT5", "Fake Broker"},
        {"  ", "MetaTrader 5"},
        {"Broker_metatrader5_x", "Broker x"},
    };
    for (const auto& [name, label] : cases)
        EXPECT_EQ(broker_from_install_name(name), label) << name;
}

TEST(CommonIni, OnlyTheCommonSectionsLoginAndServer) {
    // A login of 0 or one with a letter in it reads as none. Section and key names ignore case,
    // but a section written with inner spaces is not recognised. Keys before the first section or
    // in another one are ignored, a later Login replaces an earlier one, and the server name is
    // trimmed.
    const std::tuple<std::string, std::string, std::string> cases[] = {
        {"[Common]\r\nLogin=123\r\nServer= Acme-Demo \r\n", "123", "Acme-Demo"},
        {"[common]\nLogin=0\nServer=S\n", "", "S"},
        {"[common]\nlogin=55\n", "", ""},
        {"Login=77\n[other]\nLogin=88\n[common]\nServer=X\n", "", "X"},
        {"[common]\nLogin=1\nLogin=2\n", "2", ""},
        {"[common]\nLogin=12a\n", "", ""},
        {"[ common ]\nLogin=5\n", "", ""},
        {utf16("[Common]\r\nLogin=4242\r\nServer=Wide-Live\r\n"), "4242", "Wide-Live"},
    };
    for (const auto& [text, login, server] : cases) {
        const auto ini = read_common_ini(text);
        EXPECT_EQ(ini.login, login) << text;
        EXPECT_EQ(ini.server, server) << text;
    }
    EXPECT_EQ(decode_terminal_text("a\xff"), "a\xEF\xBF\xBD");
    // The two bytes after the mark are D800, half of a surrogate pair with no partner, so they
    // become the replacement character, as the stray FF byte does above. The length of 4 is given
    // because the text holds a zero byte.
    EXPECT_EQ(decode_terminal_text(std::string("\xFF\xFE\x00\xD8", 4)), "\xEF\xBF\xBD");
}

TEST_F(Prefix, InstallsUnderTheRootsOnceEachWithTheSimulatedTerminalInTestMode) {
    write(pf / "Acme MT5" / "terminal64.exe", "");
    fs::create_directories(pf / "No Exe");
    // Neither this folder nor the one above counts as an install: one has no terminal64.exe, and
    // here that name is a directory. That leaves the two real files for the count of 2.
    fs::create_directories(pf / "Dir Exe" / "terminal64.exe");
    write(prefix / "drive_c" / "Program Files (x86)" / "Old MetaTrader 5" / "terminal64.exe", "");
    json found = find_mt5_installs();
    ASSERT_EQ(found["terminals"].size(), 2u) << found;
    EXPECT_EQ(found["supported"], true);

    // Set roots replace the prefix's; one folder named twice is listed once.
    ScopedEnv r1("ProgramFiles", "C:\\Program Files"), r2("ProgramW6432", pf.c_str());
    found = mt5_terminals();
    ASSERT_EQ(found["terminals"].size(), 1u) << found;
    EXPECT_EQ(
        found["terminals"][0],
        json({{"name", "Acme MT5"}, {"path", (pf / "Acme MT5").string()}, {"broker", "Acme"}}));

    // Test mode adds its terminal after the installs that were found, and makes the file on disk
    // too, as the last check of this test shows.
    ScopedEnv on("MT5D_FAKE", "1");
    const json list = list_mt5_installs();
    ASSERT_EQ(list.size(), 2u);
    const fs::path sim = root / "data" / "test-terminal" / "Fake Broker MT5";
    EXPECT_EQ(
        list[1],
        json({{"name", "Fake Broker MT5"}, {"path", sim.string()}, {"broker", "Fake Broker"}}));
    EXPECT_TRUE(fs::is_regular_file(sim / "terminal64.exe"));
}

TEST_F(Prefix, RunningTerminalsOncePerFolderWithTheirAccount) {
    // Two processes in one folder must give one entry. The account comes from the config folder
    // beside the program.
    const fs::path portable = run_terminal(pf / "Acme MT5", 2);
    write(portable / "config" / "common.ini", "[Common]\nLogin=111\nServer=Acme-Demo\n");
    // Found through origin.txt in the roaming folder: UTF-16 with a trailing backslash.
    const fs::path roaming = run_terminal(pf / "Beta MetaTrader 5");
    // Here the program's folder has no config. The link runs the other way: origin.txt names the
    // install folder, and the account is in the config next to origin.txt. The mark, the trailing
    // backslash and the line end must all be dealt with before the paths can match.
    write(prefix / "drive_c/users/trader/AppData/Roaming/MetaQuotes/Terminal/ABC/origin.txt",
          utf16("C:\\Program Files\\Beta MetaTrader 5\\\r\n"));
    write(prefix / "drive_c/users/trader/AppData/Roaming/MetaQuotes/Terminal/ABC/config/common.ini",
          "[common]\nLogin=222\nServer=Beta-Live\n");
    // No account file belongs to this one; it is still listed, with empty login and server.
    const fs::path unknown = run_terminal(root / "elsewhere" / "Gamma");
    // These two terminals run as well but must not be listed: one lies under the data folder's
    // terminals, the other below a folder named My_PQ_Room. Five folders are started and three are
    // expected.
    run_terminal(root / "data" / "terminals" / "mt5-5");
    run_terminal(root / "My_PQ_Room" / "desk");

    // Other suites may run terminals of their own at the same time: only this test's folder counts.
    json found = json::array();
    for (const auto& e : scan())
        if (e["path"].get<std::string>().rfind(root.string(), 0) == 0) found.push_back(e);
    // Entries are looked up by path, so the test does not depend on the order in which processes
    // are found.
    std::map<std::string, json> by_path;
    for (const auto& e : found)
        by_path[e["path"]] = e;
    ASSERT_EQ(found.size(), 3u) << found;
    EXPECT_EQ(by_path[portable.string()], json({{"name", "Acme MT5"},
                                                {"path", portable.string()},
                                                {"login", "111"},
                                                {"server", "Acme-Demo"},
                                                {"broker", "Acme"}}));
    EXPECT_EQ(by_path[roaming.string()]["login"], "222");
    EXPECT_EQ(by_path[roaming.string()]["broker"], "Beta");
    EXPECT_EQ(by_path[unknown.string()]["login"], "");
    EXPECT_EQ(by_path[unknown.string()]["server"], "");
}

TEST_F(Prefix, AWineCommandLineIsMappedThroughTheDrives) {
    write(pf / "Wine MT5" / "config" / "common.ini", "[common]\nLogin=9\n");
    // Only the drive is resolved on disk; the rest is joined on with the slashes turned, since
    // this terminal64.exe is never created. The expected value resolves the drive as well, because
    // c: is a symbolic link.
    EXPECT_EQ(linux_path_of("C:\\Program Files\\Wine MT5\\terminal64.exe"),
              (fs::canonical(prefix / "drive_c") / "Program Files" / "Wine MT5" / "terminal64.exe")
                  .string());
    EXPECT_EQ(linux_path_of("/already/linux"), "/already/linux");
    // A process whose first argument is the Windows path, as Wine starts it.
    SpawnOptions o;
    // exec -a changes only the name shown on the command line; the program that runs is sleep. So
    // the terminal can be recognised here by its first argument alone, not by its executable.
    o.argv = {"/bin/bash", "-c", "exec -a 'C:\\Program Files\\Wine MT5\\terminal64.exe' sleep 30"};
    std::string err;
    running.push_back(*spawn_child(o, &err));
    // Until bash has run its exec the process still shows bash's own command line.
    json found = scan();
    // A scan waits 100 ms itself, so 100 rounds of 150 ms give up after about 15 seconds, well
    // before the sleeping process ends.
    for (int i = 0; i < 100 && found.size() != 1; ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        found = scan();
    }
    ASSERT_EQ(found.size(), 1u) << found;
    EXPECT_EQ(found[0]["login"], "9");
}

TEST(SignIn, ChecksComeBeforeTheStore) {
    // With no bus address and a runtime folder that does not exist, no session bus can be found.
    // The test therefore never touches the keyring of the person running it.
    ScopedEnv bus("DBUS_SESSION_BUS_ADDRESS", nullptr), rt("XDG_RUNTIME_DIR", "/nonexistent");
    const std::string server121(121, 's');
    // Each case passes the checks before the one it names: account, then server, then password.
    // Spaces around a login are allowed but the letter is not, and a server of blanks counts as
    // empty. The last case has the longest values still accepted, 120 and 256 characters, so it
    // gets past the checks and fails only at the store.
    const std::pair<json, std::string> cases[] = {
        {{{"login", " 12a "}, {"server", "S"}, {"password", "p"}},
         "Account number should be digits only."},
        {{{"login", std::string(21, '1')}, {"server", "S"}, {"password", "p"}},
         "Account number should be digits only."},
        {{{"login", "12"}, {"server", server121}, {"password", "p"}},
         "Enter your broker's server name, as shown in MT5."},
        {{{"login", "12"}, {"server", "  "}, {"password", "p"}},
         "Enter your broker's server name, as shown in MT5."},
        {{{"login", "12"}, {"server", "S"}, {"password", ""}}, "Enter your MT5 password."},
        {{{"login", "12"}, {"server", "S"}, {"password", std::string(257, 'p')}},
         "Enter your MT5 password."},
        {{{"login", "12"}, {"server", std::string(120, 's')}, {"password", std::string(256, 'p')}},
         "credential store unavailable: No password store is running on this desktop (Secret "
         "Service): start your desktop's keyring, or use the MT5 you are signed in to."},
    };
    for (const auto& [body, error] : cases) {
        const auto saved = save_mt5_signin(body);
        EXPECT_FALSE(saved.reply) << body;
        EXPECT_EQ(saved.error, error) << body;
    }
    EXPECT_FALSE(read_mt5_signin("12"));
}

// A session bus of its own that activates nothing: a desktop whose keyring is not running.
struct BareSessionBus {
    fs::path dir = fs::temp_directory_path() / ("bare-bus-" + std::to_string(::getpid()));
    std::string address;
    // Stays -1 when the daemon does not start, which the destructor relies on.
    pid_t pid = -1;
    BareSessionBus() {
        fs::create_directories(dir);
        // The stream is a temporary, so the file is written and closed at the end of this
        // statement, before the daemon reads it. The configuration names no service folders, so
        // the bus has nothing it could start when asked for a password store.
        std::ofstream(dir / "bus.conf")
            << "<!DOCTYPE busconfig PUBLIC \"-//freedesktop//DTD D-Bus Bus Configuration "
               "1.0//EN\" \"http://www.freedesktop.org/standards/dbus/1.0/busconfig.dtd\">"
               "<busconfig><type>session</type><listen>unix:dir="
            << dir.string()
            << "</listen><policy context=\"default\"><allow send_destination=\"*\" "
               "eavesdrop=\"true\"/><allow eavesdrop=\"true\"/><allow own=\"*\"/></policy>"
               "</busconfig>";
        const std::string cmd =
            "dbus-daemon --fork --print-address=1 --print-pid=1 --config-file=" +
            (dir / "bus.conf").string();
        // The daemon prints its address and then its process id, one per line, so the order of the
        // two reads matters. popen can succeed even when the program is missing, because it starts
        // a shell; the address then stays empty, and the test uses that to skip.
        if (FILE* out = ::popen(cmd.c_str(), "r")) {
            char line[512];
            if (std::fgets(line, sizeof line, out)) address = line;
            if (std::fgets(line, sizeof line, out)) pid = std::atoi(line);
            ::pclose(out);
        }
        // fgets keeps the line end, which would make the address invalid.
        while (!address.empty() && address.back() == '\n')
            address.pop_back();
    }
    ~BareSessionBus() {
        // The guard matters: kill with -1 would signal every process the user may signal, and with
        // 0 the test's own group, which is also what atoi would give for unreadable text.
        if (pid > 0) ::kill(pid, SIGTERM);
        std::error_code ec;  // the daemon removes its socket as it goes
        fs::remove_all(dir, ec);
    }
};

TEST(SignIn, ABusWithoutASecretServiceSaysWhatToDo) {
    // Unlike the test above, a bus does answer here and only the password store is absent. The
    // user must get the same advice in both situations. The bus is declared before the environment
    // setting, so it outlives it.
    BareSessionBus bus;
    if (bus.address.empty()) GTEST_SKIP() << "no dbus-daemon";
    ScopedEnv addr("DBUS_SESSION_BUS_ADDRESS", bus.address.c_str());
    const auto saved = save_mt5_signin({{"login", "12"}, {"server", "S"}, {"password", "p"}});
    EXPECT_FALSE(saved.reply);
    EXPECT_EQ(saved.error,
              "credential store unavailable: No password store is running on this desktop (Secret "
              "Service): start your desktop's keyring, or use the MT5 you are signed in to.");
}

// Runs only inside with_keyring.sh (a private Secret Service).
TEST(SignIn, DISABLED_KeyringRoundTrip) {
    // Stops before anything is stored unless the script has announced its private keyring, so
    // switching on disabled tests by hand does not write to a real one.
    ASSERT_TRUE(std::getenv("TOVIK_KEYRING_READY"));
    EXPECT_FALSE(read_mt5_signin("777"));
    const auto saved =
        save_mt5_signin({{"login", " 777 "}, {"server", " Acme-Live "}, {"password", " pw\n2 "}});
    ASSERT_TRUE(saved.reply) << saved.error;
    EXPECT_EQ(*saved.reply, json({{"ok", true}, {"login", "777"}, {"server", "Acme-Live"}}));
    // The secret is the server, a line break, then the password, so the first line break is the
    // divider and later ones belong to the password.
    EXPECT_EQ(mt5_signin_secret("777"), "Acme-Live\n pw\n2 ");
    EXPECT_TRUE(read_mt5_signin("777"));
    // Saving the same login again replaces the old entry, server and password together, instead of
    // adding a second one.
    ASSERT_TRUE(save_mt5_signin({{"login", "777"}, {"server", "B"}, {"password", "new"}}).reply);
    EXPECT_EQ(mt5_signin_secret("777"), "B\nnew");
}
