#include <signal.h>

#include <chrono>
#include <thread>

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

bool process_gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
        std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
        std::string line;
        if (!std::getline(stat, line)) return true;
        if (line.find(") Z ") != std::string::npos) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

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

TEST_F(RealPython, ATimeOutEndsTheWholeGroup) {
    const auto started = std::chrono::steady_clock::now();
    const json r = call("run", python("import subprocess, time\n"
                                      "p = subprocess.Popen(['sleep', '60'])\n"
                                      "open('kid.pid', 'w').write(str(p.pid))\n"
                                      "time.sleep(60)\n",
                                      {{"timeout_s", 0}}));
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_EQ(r["timed_out"], true) << r.dump();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["exit"], 1);
    EXPECT_LT(took, std::chrono::seconds(10));
    EXPECT_TRUE(process_gone(std::stoi(slurp(w / "kid.pid"))));
}

TEST_F(RealPython, AGrandchildHoldingThePipesDoesNotHoldTheReply) {
    const auto started = std::chrono::steady_clock::now();
    const json r = call("run", python("import subprocess\n"
                                      "p = subprocess.Popen(['sleep', '60'])\n"
                                      "open('kid.pid', 'w').write(str(p.pid))\n"
                                      "print('parent done')\n"));
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_EQ(r["stdout"], "parent done\n");
    EXPECT_TRUE(process_gone(std::stoi(slurp(w / "kid.pid"))));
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
    // Every Python run got a script file of its own.
    EXPECT_EQ(std::distance(fs::directory_iterator(data / "ws-runs"), fs::directory_iterator()), 2);
}

TEST_F(Scratch, ShellRunsPwshOrSaysItIsMissing) {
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
