#include "core/process.hpp"

#include <gtest/gtest.h>

#include <cstdlib>
#include <optional>

using namespace tovik;

TEST(RunChild, DrainsLargeOutputOnBothStreamsAndFeedsInput) {
    SpawnOptions o;
    // 4 MiB on each stream: far beyond a pipe's buffer, so a sequential reader would dead-lock.
    o.argv = {"sh", "-c", "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; cat; exit 3"};
    const auto r = run_child(o, "tail");
    ASSERT_TRUE(r.started);
    EXPECT_EQ(r.out.size(), 4194304u + 4);
    EXPECT_EQ(r.err.size(), 4194304u);
    EXPECT_EQ(r.out.substr(r.out.size() - 4), "tail");
    EXPECT_EQ(r.exit_code, 3);
}

TEST(RunChild, ReportsAFailedStartAndKillsOnTimeout) {
    SpawnOptions missing;
    missing.argv = {"/nonexistent/program"};
    const auto r = run_child(missing, "");
    EXPECT_FALSE(r.started);
    EXPECT_FALSE(r.start_error.empty());

    SpawnOptions slow;
    slow.argv = {"sleep", "30"};
    const auto t = run_child(slow, "", std::chrono::milliseconds(100));
    EXPECT_TRUE(t.timed_out);
    EXPECT_EQ(t.exit_code, 128 + 9);
}

TEST(RunChild, SetsAndUnsetsEnvironment) {
    setenv("TOVIK_TEST_GONE", "x", 1);
    SpawnOptions o;
    o.argv = {"sh", "-c", "printf '%s|%s' \"$TOVIK_TEST_SET\" \"${TOVIK_TEST_GONE-unset}\""};
    o.env_set = {{"TOVIK_TEST_SET", "yes"}};
    o.env_unset = {"TOVIK_TEST_GONE"};
    EXPECT_EQ(run_child(o, "").out, "yes|unset");
}

TEST(StopChild, KillsAChildThatIgnoresItsClosedInput) {
    SpawnOptions o;
    o.argv = {"sleep", "30"};
    o.pipe_stdin = true;
    std::string err;
    auto c = spawn_child(o, &err);
    ASSERT_TRUE(c) << err;
    EXPECT_EQ(stop_child(*c, std::chrono::milliseconds(50)), 128 + 9);
    EXPECT_EQ(c->pid, -1);
}

TEST(RunChild, SecretsStayBehindUnlessHandedOverByName) {
    const std::pair<const char*, const char*> vars[] = {
        {"TOVIK_SERVE_TOKEN", "s1"}, {"TOVIK_GATEWAY_KEY", "s2"},        {"TOVIK_DESK_KEY", "s3"},
        {"MY_API_KEY", "s4"},        {"DBUS_SESSION_BUS_ADDRESS", "s5"}, {"Db_Password", "s6"},
        {"TOVIK_TEST_PLAIN", "kept"}};
    std::vector<std::pair<std::string, std::optional<std::string>>> before;
    for (const auto& [k, v] : vars) {
        const char* old = std::getenv(k);
        before.emplace_back(k, old ? std::optional<std::string>(old) : std::nullopt);
        ::setenv(k, v, 1);
    }
    SpawnOptions o;
    o.argv = {"env"};
    o.drop_secrets = true;
    o.env_set = {{"TOVIK_DESK_KEY", "mine"}};
    const std::string env = run_child(o, "").out;
    for (const char* secret : {"=s1", "=s2", "=s3", "=s4", "=s5", "=s6"})
        EXPECT_EQ(env.find(secret), std::string::npos) << secret;
    EXPECT_NE(env.find("TOVIK_TEST_PLAIN=kept\n"), std::string::npos);
    EXPECT_NE(env.find("TOVIK_DESK_KEY=mine\n"), std::string::npos);
    for (const auto& [k, v] : before) {
        if (v)
            ::setenv(k.c_str(), v->c_str(), 1);
        else
            ::unsetenv(k.c_str());
    }
}
