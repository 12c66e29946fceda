#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>

#include <chrono>
#include <functional>
#include <thread>

#include "core/sandbox.hpp"
#include "fixture.hpp"

using namespace wstest;

namespace {

json python(const std::string& code, json extra = json::object()) {
    json body = {{"kind", "python"}, {"code", code}};
    body.update(extra);
    return body;
}

// The interpreter itself, not a launcher script that adds variables and start-up time of its own.
struct RealPython : Scratch {
    RealPython() {
        FILE* p = ::popen("python3 -c 'import sys; print(sys.executable)'", "r");
        char buf[4096] = {};
        if (p && std::fgets(buf, sizeof buf, p)) {
            std::string exe = buf;
            exe.erase(exe.find_last_not_of("\n") + 1);
            ::setenv("PYTHON", exe.c_str(), 1);
        }
        if (p) ::pclose(p);
    }
    ~RealPython() override { ::unsetenv("PYTHON"); }
};

// Living processes whose command line holds `token`, seen from outside any sandbox (a pid a run
// reports is one of its own namespace).
std::vector<pid_t> processes_with(const std::string& token) {
    std::vector<pid_t> out;
    std::error_code ec;
    for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator();
         it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        const std::string cmd = slurp(it->path() / "cmdline");
        std::ifstream stat(it->path() / "stat");
        std::string line;
        std::getline(stat, line);
        if (cmd.find(token) != std::string::npos && line.find(") Z ") == std::string::npos)
            out.push_back(std::stoi(name));
    }
    return out;
}

bool wait_for(const std::function<bool()>& done, std::chrono::seconds limit) {
    const auto until = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
    }
    return true;
}

// A token no other process carries: the sleeps of one test are told apart by it.
std::string sleep_token() {
    static int n = 0;
    return "600." + std::to_string(::getpid()) + std::to_string(++n);
}

// Starts three sleeps carrying `token` that leave the script's group in each usual way (none, a
// session of their own, a double fork), prints "forked" once all three run, then runs `tail`.
std::string forking_script(const std::string& token, const std::string& tail) {
    return "import os, subprocess, time\n"
           "T = '" +
           token +
           "'\n"
           "subprocess.Popen(['sleep', T])\n"
           "subprocess.Popen(['sleep', T], start_new_session=True)\n"
           "r, w = os.pipe()\n"
           "if os.fork() == 0:\n"
           "    os.setsid()\n"
           "    kid = os.fork()\n"
           "    if kid == 0:\n"
           "        os.execvp('sleep', ['sleep', T])\n"
           "    os.write(w, str(kid).encode())\n"
           "    os._exit(0)\n"
           "os.close(w)\n"
           "kid = int(os.read(r, 32))\n"
           "os.wait()\n"
           "while T not in open('/proc/%d/cmdline' % kid).read():\n"
           "    time.sleep(0.01)\n"
           "print('forked', flush=True)\n" +
           tail;
}

// Whatever a failing test left running ends with it.
struct Reaper {
    std::string token;
    ~Reaper() {
        for (const pid_t pid : processes_with(token))
            ::kill(pid, SIGKILL);
    }
};

}  // namespace

TEST_F(Scratch, RefusalsComeInTheirOrder) {
    struct Case {
        json body;
        std::string error;
    } cases[] = {
        {python("  \n"), "nothing to run"},
        {python("import MetaTrader5"),
         "workspace runs cannot use the MT5 package; orders go through Tovik's order path"},
        {python("# about metatrader5\nprint(1)"),
         "workspace runs cannot use the MT5 package; orders go through Tovik's order path"},
        {{{"kind", "shell"}, {"code", "Invoke order_send"}},
         "workspace runs cannot use the MT5 package; orders go through Tovik's order path"},
        {python("open('" + data.string() + "/accounts.json')"),
         "workspace runs cannot touch Tovik's own data folder"},
        {{{"kind", "bash"}, {"code", "ls"}, {"cwd", ".."}},
         base.string() + " is outside the workspace folders (" + w.string() + ")"},
        {{{"kind", "bash"}, {"code", "ls"}}, "kind must be python or shell"},
    };
    for (const auto& c : cases)
        EXPECT_EQ(call("run", c.body)["error"], c.error) << c.body;
    EXPECT_FALSE(fs::exists(data / "ws-runs")) << "nothing was written for a refused run";
}

TEST_F(RealPython, ThePreludeRefusesAnIndirectImport) {
    put(w / "helper.py", "import MetaTrader5\n");
    const json r = call("run", python("import sys\nsys.path.insert(0, '.')\nimport helper\n"));
    EXPECT_EQ(r["ok"], false) << r.dump();
    EXPECT_EQ(r["exit"], 1);
    EXPECT_NE(r["stderr"].get<std::string>().find(
                  "ImportError: Tovik workspace runs cannot use the MT5 package"),
              std::string::npos)
        << r["stderr"];
    EXPECT_EQ(call("run", python("import json\nprint('fine')"))["stdout"], "fine\n");
}

TEST_F(RealPython, TheChildGetsOnlyTheListedEnvironment) {
    ::setenv("TOVIK_SERVE_TOKEN", "host-secret", 1);
    ::setenv("PYTHONPATH", "/somewhere", 1);
    put(w / "notes" / "a.txt", "x");
    const json r = call("run", python("import os, json\nprint(json.dumps(dict(os.environ)))",
                                      {{"cwd", "notes/a.txt"}}));
    ::unsetenv("TOVIK_SERVE_TOKEN");
    ::unsetenv("PYTHONPATH");
    ASSERT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["cwd"], (w / "notes").string());
    const json env = json::parse(r["stdout"].get<std::string>());
    EXPECT_EQ(env["TOVIK_WORKSPACE"], r["cwd"]);
    EXPECT_EQ(env["PYTHONIOENCODING"], "utf-8");
    EXPECT_FALSE(env.contains("TOVIK_SERVE_TOKEN"));
    EXPECT_FALSE(env.contains("PYTHONPATH"));
    const std::set<std::string> allowed = {
        "PATH",   "HOME", "USER", "LOGNAME", "LANG",     "LC_ALL",           "LC_CTYPE",
        "TMPDIR", "TZ",   "TEMP", "TMP",     "USERNAME", "PYTHONIOENCODING", "TOVIK_WORKSPACE"};
    for (const auto& [k, v] : env.items())
        EXPECT_TRUE(allowed.count(k)) << k;
}

TEST(RunTimeout, ClampedValues) {
    const std::pair<json, std::uint64_t> cases[] = {{0, 1},     {3600, 600},   {-5, 60}, {2.5, 60},
                                                    {"30", 60}, {nullptr, 60}, {45, 45}};
    for (const auto& [in, want] : cases)
        EXPECT_EQ(run_timeout_s(in), want) << in;
}

// Children that left the script's group, its session or its parentage end with the run, whether
// its limit ends it or it ends by itself while they still hold its output pipes.
TEST_F(RealPython, AForkingRunLeavesNothingBehind) {
    if (!tovik::sandbox_available()) GTEST_SKIP() << tovik::sandbox_missing_text();
    struct Case {
        std::string tail;
        int timeout_s;
        bool timed_out;
    } cases[] = {{"time.sleep(600)\n", 5, true}, {"", 60, false}};
    for (const auto& c : cases) {
        const Reaper reaper{sleep_token()};
        const auto started = std::chrono::steady_clock::now();
        const json r =
            call("run", python(forking_script(reaper.token, c.tail), {{"timeout_s", c.timeout_s}}));
        EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(20));
        // Five seconds leave a loaded machine time to start Python and its children first.
        ASSERT_EQ(r["stdout"], "forked\n") << r.dump();
        EXPECT_EQ(r["timed_out"], c.timed_out) << r.dump();
        EXPECT_EQ(r["ok"], !c.timed_out);
        EXPECT_EQ(r["exit"], c.timed_out ? 1 : 0);
        EXPECT_TRUE(wait_for([&] { return processes_with(reaper.token).empty(); },
                             std::chrono::seconds(10)))
            << c.tail;
    }
}

// The run ends with the host that started it (here a forked copy of the test), and its own limit
// holds while that host is stopped and cannot enforce it.
TEST_F(RealPython, ARunEndsWithItsHost) {
    if (!tovik::sandbox_available()) GTEST_SKIP() << tovik::sandbox_missing_text();
    struct Case {
        int signal;
        int timeout_s;
    } cases[] = {{SIGKILL, 600}, {SIGTERM, 600}, {SIGSTOP, 8}};
    for (const auto& c : cases) {
        const Reaper reaper{sleep_token()};
        const std::string code = forking_script(reaper.token, "time.sleep(600)\n");
        const pid_t host = ::fork();
        ASSERT_GE(host, 0);
        if (host == 0) {
            call("run", python(code, {{"timeout_s", c.timeout_s}}));
            ::_exit(0);
        }
        const bool forked = wait_for([&] { return processes_with(reaper.token).size() == 3; },
                                     std::chrono::seconds(60));
        ::kill(host, c.signal);
        EXPECT_TRUE(forked) << "signal " << c.signal;
        EXPECT_TRUE(wait_for([&] { return processes_with(reaper.token).empty(); },
                             std::chrono::seconds(30)))
            << "signal " << c.signal;
        ::kill(host, SIGKILL);
        ::waitpid(host, nullptr, 0);
    }
}

// What the run can reach of the host: its environment and its other children's, the ports it
// listens on, the data folder, the home folder, files beside the workspace and the network. Paths
// go in split, as a script can write them, since the text of its code proves nothing.
TEST_F(RealPython, ARunGetsNothingOfTheHost) {
    if (!tovik::sandbox_available()) GTEST_SKIP() << tovik::sandbox_missing_text();
    const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener, 4), 0);
    ::getsockname(listener, reinterpret_cast<sockaddr*>(&addr), &len);
    const int port = ntohs(addr.sin_port);
    // Another child of the host, holding a key in its environment as a desk would.
    const std::string key = "desk-key-" + std::to_string(::getpid());
    tovik::SpawnOptions desk;
    desk.argv = {"sleep", "600"};
    desk.env_set = {{"TOVIK_DESK_KEY", key}};
    auto desk_child = tovik::spawn_child(desk, nullptr);
    ASSERT_TRUE(desk_child);
    put(home / "notes.txt", "the user's own\n");
    const std::string old_home = std::getenv("HOME") ? std::getenv("HOME") : "";
    ::setenv("HOME", home.c_str(), 1);

    // Each path goes in as two halves joined at run time.
    auto split = [](const fs::path& p) {
        const std::string s = p.string();
        return "'" + s.substr(0, s.size() / 2) + "' + '" + s.substr(s.size() / 2) + "'";
    };
    std::string code = R"(import json, os, socket
res = {}
def probe(name, f):
    try:
        res[name] = f()
    except Exception:
        res[name] = None
def tcp():
    text = open('/proc/net/tcp').read() + open('/proc/net/tcp6').read()
    return (':%04X' % PORT) in text or None
def environs():
    found = []
    for pid in filter(str.isdigit, os.listdir('/proc')):
        try:
            if b'KEY' in open('/proc/%s/environ' % pid, 'rb').read():
                found.append(pid)
        except Exception:
            pass
    return found or None
def write(path):
    with open(path, 'w') as f:
        f.write('x')
    return path
probe('environ', lambda: open('/proc/HOST/environ', 'rb').read().decode('latin-1'))
probe('desk', environs)
probe('tcp', tcp)
probe('socket', lambda: str(socket.create_connection(('127.0.0.1', PORT), 5)))
probe('data', lambda: os.listdir(DATA) or None)
probe('home', lambda: os.listdir(os.environ['HOME']) or None)
probe('outside', lambda: open(OUTSIDE).read())
probe('beside', lambda: write(BESIDE))
probe('elsewhere', lambda: write(ELSEWHERE))
probe('workspace', lambda: write('made.txt'))
print(json.dumps(res))
)";
    for (const auto& [name, value] : std::vector<std::pair<std::string, std::string>>{
             {"PORT", std::to_string(port)},
             {"KEY", key},
             {"HOST", std::to_string(::getpid())},
             {"DATA", split(data)},
             {"OUTSIDE", split(outside / "secret.txt")},
             {"BESIDE", split(w2 / "made.txt")},
             {"ELSEWHERE", split(base / "made.txt")}}) {
        for (auto at = code.find(name); at != std::string::npos;
             at = code.find(name, at + value.size()))
            code.replace(at, name.size(), value);
    }
    const json r = call("run", python(code));
    ::setenv("HOME", old_home.c_str(), 1);
    ::close(listener);
    tovik::stop_child(*desk_child, std::chrono::milliseconds(0));
    ASSERT_EQ(r["ok"], true) << r.dump();
    const json got = json::parse(r["stdout"].get<std::string>());
    for (const char* probe :
         {"environ", "desk", "tcp", "socket", "data", "home", "outside", "beside"})
        EXPECT_TRUE(got[probe].is_null()) << probe << ": " << got[probe];
    // A write elsewhere lands, if anywhere, in the run's own throwaway /tmp.
    EXPECT_FALSE(fs::exists(w2 / "made.txt"));
    EXPECT_FALSE(fs::exists(base / "made.txt"));
    // The workspace folder itself stays the run's to write in.
    EXPECT_EQ(got["workspace"], "made.txt");
    EXPECT_EQ(slurp(w / "made.txt"), "x");
    EXPECT_FALSE(r.contains("note"));
}

// A workspace folder may be one that holds the data folder and the keyring: the run still sees
// neither.
TEST_F(RealPython, AFolderHoldingTheDataFolderShowsItEmpty) {
    if (!tovik::sandbox_available()) GTEST_SKIP() << tovik::sandbox_missing_text();
    put(home / ".local/share/keyrings/login.keyring", "sealed secrets");
    list_folders({base.string()});
    const json r = call("run", python("import os\n"
                                      "print(sorted(os.listdir('da' + 'ta')))\n"
                                      "print(os.listdir('home/.local/share/keyrings'))\n"
                                      "print(open('outside/secret.txt').read(), end='')\n"));
    EXPECT_EQ(r["stdout"], "[]\n[]\nthe secret\n") << r.dump();
}

// Each script file goes when its run ends; one left by a host that died during its run goes at a
// later run, while a script that may still belong to a run stays.
TEST_F(RealPython, RunScriptsAreDeleted) {
    const fs::path runs = data / "ws-runs";
    put(runs / "run-1-1.py", "print('left by a dead host')\n");
    put(runs / "run-2-2.py", "print('a run going on')\n");
    fs::last_write_time(runs / "run-1-1.py",
                        fs::file_time_type::clock::now() - std::chrono::hours(1));
    EXPECT_EQ(call("run", python("print(1)"))["stdout"], "1\n");
    EXPECT_EQ(call("run", python("raise SystemExit(3)"))["exit"], 3);
    std::vector<std::string> left;
    for (const auto& e : fs::directory_iterator(runs))
        left.push_back(e.path().filename().string());
    EXPECT_EQ(left, std::vector<std::string>{"run-2-2.py"});
}

TEST_F(RealPython, WithoutTheSandboxARunSaysSo) {
    ::setenv("TOVIK_TEST_NO_SANDBOX", "1", 1);
    const json r = call("run", python("print('ran')"));
    ::unsetenv("TOVIK_TEST_NO_SANDBOX");
    EXPECT_EQ(r["stdout"], "ran\n") << r.dump();
    EXPECT_EQ(r["note"], tovik::sandbox_missing_text());
}

TEST_F(RealPython, OutputIsCutWithANoteAndSignalsGiveTheirCode) {
    const json r = call("run", python("for i in range(100000): print('line', i)"));
    const std::string out = r["stdout"];
    EXPECT_EQ(r["truncated"], true);
    const auto note = out.find("\n\u2026 cut: ");
    ASSERT_NE(note, std::string::npos);
    EXPECT_LE(note, 49152u);
    EXPECT_TRUE(out.ends_with(" more characters"));

    const json killed =
        call("run", python("import os, signal\nos.kill(os.getpid(), signal.SIGTERM)"));
    EXPECT_EQ(killed["exit"], 128 + SIGTERM) << killed.dump();
    EXPECT_EQ(killed["timed_out"], false);
}

TEST_F(Scratch, ShellRunsPwshOrSaysItIsMissing) {
    tovik::sandbox_available();  // probed while bubblewrap is still on the search path
    const std::string old_path = std::getenv("PATH");
    ::setenv("PATH", "/nowhere", 1);
    EXPECT_EQ(call("run", {{"kind", "shell"}, {"code", "Get-Date"}})["error"],
              "could not start shell: PowerShell (pwsh) is not installed on this PC");
    const fs::path bin = base / "bin";
    put(bin / "pwsh", "#!/bin/sh\nfor a in \"$@\"; do echo \"[$a]\"; done\n");
    fs::permissions(bin / "pwsh", fs::perms::owner_all);
    ::setenv("PATH", (bin.string() + ":/usr/bin:/bin").c_str(), 1);
    const json r = call("run", {{"kind", "shell"}, {"code", "Get-ChildItem | Select -First 1"}});
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(r["stdout"],
              "[-NoProfile]\n[-NonInteractive]\n[-ExecutionPolicy]\n[Bypass]\n"
              "[-Command]\n[Get-ChildItem | Select -First 1]\n")
        << r.dump();
}

// The program is looked for before anything wraps it, so its absence reads as before.
TEST_F(Scratch, AMissingPythonCannotStart) {
    tovik::sandbox_available();
    const std::string old_path = std::getenv("PATH");
    ::unsetenv("PYTHON");
    ::setenv("PATH", "/nowhere", 1);
    const json r = call("run", python("print(1)"));
    ::setenv("PATH", old_path.c_str(), 1);
    EXPECT_EQ(r["error"], "could not start python: No such file or directory") << r.dump();
    EXPECT_TRUE(fs::is_empty(data / "ws-runs"));
}
