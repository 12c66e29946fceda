/*
 * Checks crash reports and the choice of the data folder against real files and environment
 * variables. Reports go to a folder under the temporary directory, are read back as JSON and
 * compared by field. For the crash hook a child process dies, and the parent then reads what it
 * left on disk.
 */
#include "state/crash.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "../app/test_env.hpp"
#include "core/files.hpp"
#include "state/data_dir.hpp"

using namespace tovik::app;
using nlohmann::json;
namespace fs = std::filesystem;

namespace {
// Removes the folder but does not make it, so the code under test has to.
fs::path fresh_dir(const char* name) {
    auto d = fs::temp_directory_path() / (std::string(name) + "-" + std::to_string(getpid()));
    fs::remove_all(d);
    return d;
}
// The order of a folder listing is not fixed, so callers tell reports apart by their content.
std::vector<json> reports(const fs::path& dir) {
    std::vector<json> out;
    if (!fs::exists(dir)) return out;
    for (const auto& e : fs::directory_iterator(dir)) {
        const auto name = e.path().filename().string();
        if (name.rfind("crash-", 0) != 0 || e.path().extension() != ".txt") continue;
        out.push_back(json::parse(*tovik::read_file(e.path())));
    }
    return out;
}
}  // namespace

TEST(CrashReport, TwoInOneSecondKeepBothAndTheFolderIsMade) {
    const auto dir = fresh_dir("crash-two") / "nested";
    // 599 letters, an é of two bytes, then "tail". A cut after 600 characters keeps the é whole,
    // at 601 bytes; a cut after 600 bytes would split it.
    const std::string long_msg = std::string(599, 'a') + "\xC3\xA9" + "tail";
    const auto a = write_crash_report(dir, long_msg, "x.cpp:1");
    const auto b = write_crash_report(dir, "", "y.cpp:2");
    ASSERT_TRUE(a && b);
    EXPECT_NE(*a, *b);
    const auto all = reports(dir);
    ASSERT_EQ(all.size(), 2u);
    for (const auto& r : all) {
        EXPECT_EQ(r["kind"], "panic");
        EXPECT_EQ(r["version"], "0.3.0");
        EXPECT_TRUE(r["at"].is_number_integer());
        if (r["stack"] == "x.cpp:1") {
            EXPECT_EQ(r["msg"], std::string(599, 'a') + "\xC3\xA9");  // 600 characters, not bytes
        } else {
            // An empty message is replaced by the word "panic".
            EXPECT_EQ(r["msg"], "panic");
        }
    }
    fs::remove_all(dir.parent_path());
}

TEST(CrashReportDeathTest, AFailureOnAnyThreadLeavesAReport) {
    // The path is worked out before EXPECT_DEATH forks, so parent and child use the same one
    // although it holds a process id. The hook is installed in the child only.
    const auto dir = fresh_dir("crash-hook");
    EXPECT_DEATH(
        {
            install_crash_hook(dir);
            std::thread([] { throw Panic("the desk reader lost its pipe"); }).join();
        },
        "");
    const auto all = reports(dir);
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0]["msg"], "the desk reader lost its pipe");
    EXPECT_NE(all[0]["stack"].get<std::string>().find("crash_test.cpp:"), std::string::npos);
    fs::remove_all(dir);
}

TEST(DataDir, OverrideThenXdgThenHome) {
    {
        ScopedEnv o("TOVIK_MARKETS_DATA", "/some/where"), x("XDG_DATA_HOME", "/xdg");
        EXPECT_EQ(data_dir().path, fs::path("/some/where"));
        EXPECT_EQ(data_dir_override(), fs::path("/some/where"));
    }
    {
        // An empty override counts as unset.
        ScopedEnv o("TOVIK_MARKETS_DATA", ""), x("XDG_DATA_HOME", "/xdg");
        EXPECT_FALSE(data_dir_override());
        EXPECT_EQ(data_dir().path, fs::path("/xdg/com.tovik.markets"));
    }
    {
        // A relative XDG_DATA_HOME is passed over, and HOME decides.
        ScopedEnv o("TOVIK_MARKETS_DATA", nullptr), x("XDG_DATA_HOME", "relative"),
            h("HOME", "/home/u");
        EXPECT_EQ(data_dir().path, fs::path("/home/u/.local/share/com.tovik.markets"));
    }
    {
        ScopedEnv o("TOVIK_MARKETS_DATA", nullptr), x("XDG_DATA_HOME", nullptr), h("HOME", nullptr);
        EXPECT_FALSE(data_dir().path);
        EXPECT_FALSE(data_dir().error.empty());
    }
}
