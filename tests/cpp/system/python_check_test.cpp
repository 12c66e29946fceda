/*
 * Tests the Python probe and the package install against a shell script that plays the
 * interpreter, and once against the machine's real Python. The fixture writes the script into a
 * folder of its own and points PYTHON at it; behave() then sets, through the environment, what the
 * next call meets. Script and tests also share state in that folder: a pip that succeeds leaves
 * `installed`, which turns later probe answers true, and each pip start overwrites `pip-args`.
 */
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "system/python_check.hpp"

namespace fs = std::filesystem;
using nlohmann::json;
using namespace std::chrono_literals;
using tovik::system::install_python_packages;
using tovik::system::python_check;

namespace {

// A stand-in interpreter: FAKE_PROBE picks its probe answer, FAKE_PIP what pip does; pip that
// succeeds leaves a mark after which every package is found.
constexpr const char* kFake = R"(#!/bin/sh
dir=$(dirname "$0")
if [ "$1" = "-c" ]; then
  all=false; [ -e "$dir/installed" ] && all=true
  case "$FAKE_PROBE" in
    32) echo '{"version":"3.12.1","bits":32,"found":{"MetaTrader5":true,"numpy":true,"pandas":true}}' ;;
    nopandas) echo '{"version":"3.12.1","bits":64,"found":{"MetaTrader5":true,"numpy":true,"pandas":'$all'}}' ;;
    none) echo '{"version":"3.12.1","bits":64,"found":{"MetaTrader5":'$all',"numpy":'$all',"pandas":'$all'}}' ;;
    notjson) echo 'The launcher could not find a Python.' ;;
    hang) sleep 60 ;;
  esac
  exit 0
fi
echo "$@" > "$dir/pip-args"
case "$FAKE_PIP" in
  ok) touch "$dir/installed" ;;
  fail) echo 'Collecting MetaTrader5'; i=0; while [ $i -lt 8 ]; do echo "ERROR: line $i" >&2; i=$((i+1)); done; exit 1 ;;
  flood) head -c 3000000 /dev/zero | tr '\0' x; head -c 3000000 /dev/zero | tr '\0' y >&2; touch "$dir/installed" ;;
  slow) sleep 60 ;;
esac
)";

struct FakePython : ::testing::Test {
    fs::path dir = fs::temp_directory_path() / ("fake-python-" + std::to_string(::getpid()));
    FakePython() {
        // A folder left by an earlier process with the same id could still hold `installed`, and
        // the first probe would then find every package.
        fs::remove_all(dir);
        fs::create_directories(dir);
        // The temporary stream closes at the end of this statement, so the script is complete and
        // no longer open for writing when it is run.
        std::ofstream(dir / "python") << kFake;
        fs::permissions(dir / "python", fs::perms::owner_all);
        ::setenv("PYTHON", (dir / "python").c_str(), 1);
    }
    // The environment belongs to the whole process: with PYTHON left set, RealPython run in the
    // same process would look for the removed script.
    ~FakePython() override {
        ::unsetenv("PYTHON");
        ::unsetenv("FAKE_PROBE");
        ::unsetenv("FAKE_PIP");
        fs::remove_all(dir);
    }
    // With `pip` left empty no case in the script matches, so a pip start would exit 0 without the
    // `installed` mark but still write `pip-args`.
    void behave(const char* probe, const char* pip = "") {
        ::setenv("FAKE_PROBE", probe, 1);
        ::setenv("FAKE_PIP", pip, 1);
    }
    // Empty when pip was never started, since the file is then missing.
    std::string pip_args() {
        std::ifstream in(dir / "pip-args");
        std::string line;
        std::getline(in, line);
        return line;
    }
};

// Keeps the order of the check's list: MetaTrader5, numpy, pandas.
std::vector<bool> found(const json& check) {
    std::vector<bool> out;
    for (const auto& p : check["packages"])
        out.push_back(p["ok"]);
    return out;
}

}  // namespace

TEST_F(FakePython, ProbeAnswers) {
    behave("32");
    json c = python_check();
    EXPECT_EQ(c["python"], (dir / "python").string());
    EXPECT_EQ(c["bits"], 32);
    EXPECT_EQ(c["version"], "3.12.1");
    EXPECT_EQ(c["ready_for_mt5"], false);
    EXPECT_EQ(c["note"], "This Python is 32-bit: the MT5 package needs 64-bit Python 3.");

    behave("nopandas");
    c = python_check();
    // Missing pandas does not count against readiness.
    EXPECT_EQ(c["ready_for_mt5"], true);
    EXPECT_EQ(found(c), (std::vector<bool>{true, true, false}));
    EXPECT_EQ(c["note"], "");
    EXPECT_EQ(c["packages"][2],
              (json{{"name", "pandas"}, {"for", "scripts that read CSV files"}, {"ok", false}}));

    for (const char* broken : {"notjson", "hang"}) {
        behave(broken);
        const auto started = std::chrono::steady_clock::now();
        c = python_check(500ms);
        // Far below the script's 60 second sleep, so passing shows that the probe was cut off
        // rather than waited for.
        EXPECT_LT(std::chrono::steady_clock::now() - started, 10s) << broken;
        EXPECT_EQ(c["python"], nullptr) << broken;
        EXPECT_EQ(c["ready_for_mt5"], false);
        EXPECT_FALSE(c.contains("bits"));
        EXPECT_TRUE(c["note"].get<std::string>().starts_with("No Python 3 on this PC.")) << c;
    }
}

TEST_F(FakePython, InstallAsksPipForWhatIsMissing) {
    behave("32");
    EXPECT_EQ(install_python_packages()["installed"], json::array());
    EXPECT_FALSE(fs::exists(dir / "pip-args")) << "pip was not started";

    behave("nopandas", "ok");
    json r = install_python_packages();
    EXPECT_EQ(r["ok"], true) << r;
    EXPECT_EQ(r["installed"], json{"pandas"});
    EXPECT_EQ(r["error"], nullptr);
    EXPECT_EQ(pip_args(), "-m pip install --user --disable-pip-version-check --no-input pandas");

    // With the mark still there the "none" probe would report all three packages found, leaving
    // nothing to install.
    fs::remove(dir / "installed");
    // The script writes 3,000,000 bytes to stdout and then as many to stderr, more than a pipe
    // holds by default, so a reader that drained only one stream would leave it blocked.
    behave("none", "flood");
    r = install_python_packages();
    EXPECT_EQ(r["ok"], true) << "a pip that floods both streams still finishes";
}

TEST_F(FakePython, InstallFailures) {
    behave("none", "fail");
    json r = install_python_packages();
    EXPECT_EQ(r["ok"], false);
    EXPECT_EQ(r["error"],
              "still missing: MetaTrader5, numpy, pandas. pip said: ERROR: line 2\nERROR: line 3\n"
              "ERROR: line 4\nERROR: line 5\nERROR: line 6\nERROR: line 7");
    EXPECT_EQ(found(r["check"]), (std::vector<bool>{false, false, false}));

    behave("none", "slow");
    const auto started = std::chrono::steady_clock::now();
    r = install_python_packages(500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - started, 10s);
    // Compares the whole object, so a timeout answer carries no `check` or `installed`. The text
    // says 5 minutes whatever limit is passed.
    EXPECT_EQ(r, (json{{"ok", false},
                       {"error",
                        "pip took longer than 5 minutes; check your internet connection "
                        "and try again."}}));

    behave("notjson");
    r = install_python_packages();
    EXPECT_EQ(r["ok"], false);
    EXPECT_TRUE(r["error"].get<std::string>().starts_with("No Python 3 on this PC."));
}

TEST(RealPython, ThereIsNoMt5PackageForLinux) {
    const json c = python_check();
    ASSERT_TRUE(c["python"].is_string()) << c;
    EXPECT_EQ(c["bits"], 64);
    EXPECT_TRUE(c["version"].get<std::string>().starts_with("3.")) << c;
    EXPECT_EQ(c["ready_for_mt5"], false);
    EXPECT_EQ(c["packages"][0]["ok"], false);
}
