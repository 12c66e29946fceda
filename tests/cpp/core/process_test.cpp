/*
 * Runs real shell commands to pin down how child processes are started, fed, limited and ended.
 * `run_child` covers the whole life of a child and returns its output and exit code, while
 * `spawn_child` hands back a live `Child` that the test must stop or reap itself. Other tests
 * cover which environment variables reach the child, what happens to helpers it leaves in the
 * background, and bytes passed on extra descriptors. Tests about helpers learn the helper's pid
 * from the output, so they need the shell's `echo $!` to arrive even when the run is cut short.
 */
#include "core/process.hpp"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <optional>
#include <thread>

#include "../app/test_env.hpp"
#include "../support/process_ended.hpp"

using namespace tovik;

TEST(RunChild, DrainsLargeOutputOnBothStreamsAndFeedsInput) {
    SpawnOptions o;
    // 4 MiB on each stream: far beyond a pipe's buffer, so a sequential reader would dead-lock.
    o.argv = {"sh", "-c", "head -c 4194304 /dev/zero; head -c 4194304 /dev/zero >&2; cat; exit 3"};
    const auto r = run_child(o, "tail");
    ASSERT_TRUE(r.started);
    // The four extra bytes are "tail", which `cat` copies from the input after the zeros.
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
    // A child ended by a signal reports 128 plus the signal's number, so SIGKILL (9) gives 137.
    EXPECT_EQ(t.exit_code, 128 + 9);
}

TEST(RunChild, SetsAndUnsetsEnvironment) {
    setenv("TOVIK_TEST_GONE", "x", 1);
    SpawnOptions o;
    // `${NAME-unset}` falls back only when the variable is absent, not when it is empty, so the
    // output tells removal from blanking.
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
    // `sleep` never reads its input, so closing the pipe does not end it. Once the 50 ms have
    // passed it has to be killed, which gives 137.
    EXPECT_EQ(stop_child(*c, std::chrono::milliseconds(50)), 128 + 9);
    EXPECT_EQ(c->pid, -1);
}

TEST(RunChild, OnlyKeptVariablesAndThoseHandedOverReachTheChild) {
    // The values differ from one another, so a value found in the output of `env` shows which
    // variable got through.
    const std::pair<const char*, const char*> vars[] = {{"TOVIK_SERVE_TOKEN", "s1"},
                                                        {"TOVIK_GATEWAY_KEY", "s2"},
                                                        {"TOVIK_DESK_KEY", "s3"},
                                                        {"DBUS_SESSION_BUS_ADDRESS", "s4"},
                                                        {"SOME_HARMLESS_LOOKING_NAME", "s5"},
                                                        {"LC_TIME", "C"},
                                                        {"TOVIK_TEST_PLAIN", "kept"},
                                                        {"MY_WIDGET_A", "one"}};
    std::vector<std::unique_ptr<ScopedEnv>> scoped;
    for (const auto& [k, v] : vars)
        scoped.push_back(std::make_unique<ScopedEnv>(k, v));
    SpawnOptions o;
    o.argv = {"env"};
    // The parent's value "s3" must stay out, but a value set explicitly under the same name must
    // arrive.
    o.env_set = {{"TOVIK_DESK_KEY", "mine"}};
    std::string env = run_child(o, "").out;
    for (const char* secret : {"=s1", "=s2", "=s3", "=s4", "=s5", "=one"})
        EXPECT_EQ(env.find(secret), std::string::npos) << secret;
    for (const char* kept : {"LC_TIME=C\n", "TOVIK_TEST_PLAIN=kept\n", "TOVIK_DESK_KEY=mine\n"})
        EXPECT_NE(env.find(kept), std::string::npos) << kept;
    EXPECT_NE(env.find("PATH="), std::string::npos);

    // The trailing `*` matches by prefix: `MY_WIDGET_A` was held back in the run above and passes
    // now.
    o.env_keep.push_back("MY_WIDGET_*");
    env = run_child(o, "").out;
    EXPECT_NE(env.find("MY_WIDGET_A=one\n"), std::string::npos);
}

// A killed process takes a moment to disappear, so this polls up to 500 times at 10 ms, about five
// seconds, and then checks once more for the result.
bool soon_gone(pid_t pid) {
    for (int i = 0; i < 500 && !process_ended(pid); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    return process_ended(pid);
}

TEST(RunChild, AGroupEndsWithItsLeaderAndPipesItsHelpersHoldDoNotHoldTheRun) {
    // The helper keeps both output pipes open long after the child itself has ended.
    SpawnOptions o;
    o.argv = {"sh", "-c", "sleep 30 & echo $!; echo said >&2; exit 4"};
    for (const bool group : {true, false}) {
        o.new_group = group;
        const auto start = std::chrono::steady_clock::now();
        // No time limit is set for the child itself; the 300 ms bound the wait for pipes the
        // helper still holds. Waiting for their end instead would take the helper's full 30
        // seconds and break the 10 second check below.
        const auto r = run_child(o, "", std::nullopt, std::chrono::milliseconds(300));
        EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
        EXPECT_EQ(r.exit_code, 4);
        EXPECT_EQ(r.err, "said\n");
        const pid_t helper = std::atoi(r.out.c_str());
        // `atoi` gives 0 when no pid was printed, and `kill` with pid 0 would signal the test's
        // own process group.
        ASSERT_GT(helper, 0);
        if (group) {
            EXPECT_TRUE(soon_gone(helper));
        } else {
            EXPECT_FALSE(process_ended(helper));  // outside a group of its own nothing ends it
            ::kill(helper, SIGKILL);
        }
    }
}

TEST(RunChild, ATimeOutKillsTheWholeGroup) {
    SpawnOptions o;
    // The shell stays in its second `sleep`, so the time limit strikes while both it and the
    // background helper are running. The helper's pid was printed before that and must survive in
    // the output.
    o.argv = {"sh", "-c", "sleep 30 & echo $!; sleep 30"};
    o.new_group = true;
    const auto r = run_child(o, "", std::chrono::milliseconds(300));
    EXPECT_TRUE(r.timed_out);
    EXPECT_EQ(r.exit_code, 128 + 9);
    const pid_t helper = std::atoi(r.out.c_str());
    ASSERT_GT(helper, 0);
    EXPECT_TRUE(soon_gone(helper));
}

TEST(SpawnChild, AChildWithAParentDeathSignalEndsWithTheThreadThatStartedIt) {
    ScopedEnv marker("TOVIK_TEST_MARK", "m1");
    SpawnOptions o;
    o.argv = {"sh", "-c", "echo \"$TOVIK_TEST_MARK\" \"$(pwd)\"; exec sleep 30"};
    o.cwd = "/";
    o.pipe_stdout = true;
    o.parent_death_signal = SIGKILL;
    std::optional<Child> child;
    std::string error;
    // Room for 32 bytes, cut afterwards to what `read` delivered. A failed read returns -1, which
    // is raised to 0 so that the size cannot wrap around.
    std::string said(32, '\0');
    // On Linux the parent-death signal fires when the thread that created the child ends, not only
    // when the process does. The output is read inside the thread, because after it ends the child
    // may be killed before it has printed anything.
    std::thread([&] {
        child = spawn_child(o, &error);
        if (!child) return;
        const ssize_t n = ::read(child->out, said.data(), said.size());
        said.resize(static_cast<std::size_t>(std::max<ssize_t>(0, n)));
    }).join();
    ASSERT_TRUE(child) << error;
    EXPECT_EQ(said, "m1 /\n");  // the fork path keeps the environment and the folder too
    int status = 0;
    // The child came from `spawn_child`, so the test collects its status itself; that status shows
    // which signal ended it.
    ASSERT_EQ(::waitpid(child->pid, &status, 0), child->pid);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    close_child_pipes(*child);

    o.argv = {"no-such-program-here"};
    // `child` still holds the earlier value, so it becomes empty only if this failed start is
    // reported as no child.
    std::thread([&] { child = spawn_child(o, &error); }).join();
    EXPECT_FALSE(child);
    EXPECT_EQ(error, "could not start no-such-program-here: No such file or directory");
}

TEST(SpawnChild, HandsBytesOverOnChosenDescriptorsOnly) {
    // Both start paths: posix_spawn, and fork and exec (taken for a parent-death signal).
    for (const int death_signal : {0, SIGKILL}) {
        SpawnOptions o;
        // Descriptor 4 lies between the two chosen ones and must not be open in the child. The
        // closing `exit 0` keeps the failed `[ -e ... ]` test from becoming the exit code.
        o.argv = {"sh", "-c",
                  "cat <&3; echo '|'; wc -c <&5; [ -e /proc/self/fd/4 ] && echo four-open; exit 0"};
        // 60000 bytes fit in a Linux pipe of the default 65536, so they can be stored before
        // anyone reads them.
        o.hand_over = {{3, "key-one"}, {5, std::string(60000, 'x')}};
        o.parent_death_signal = death_signal;
        const auto r = run_child(o, "");
        ASSERT_TRUE(r.started) << r.start_error;
        EXPECT_EQ(r.out, "key-one|\n60000\n") << death_signal << r.err;
    }

    SpawnOptions bad;
    bad.argv = {"true"};
    // Two requests that must fail before a child exists: descriptor 2, which belongs to standard
    // error, and 8 MiB (8 << 20 bytes) on an otherwise valid descriptor.
    for (const auto& [fd, bytes] : std::vector<std::pair<int, std::string>>{
             {2, "on a standard stream"}, {3, std::string(8 << 20, 'x')}}) {
        bad.hand_over = {{fd, bytes}};
        std::string error;
        EXPECT_FALSE(spawn_child(bad, &error)) << fd;
        EXPECT_FALSE(error.empty());
    }
}

TEST(HandedOver, IsReadToItsEndAndClosedWithinItsLimit) {
    std::string error;
    const int fd = pipe_holding("secret", false, &error);
    ASSERT_GE(fd, 3) << error;
    EXPECT_EQ(take_handed_over(fd, 64), "secret");
    EXPECT_EQ(::fcntl(fd, F_GETFD), -1);  // closed

    const int big = pipe_holding(std::string(100, 'k'), false, &error);
    // 100 bytes against a limit of 99 give nothing at all, not a shortened value, and the
    // descriptor is closed all the same.
    EXPECT_EQ(take_handed_over(big, 99), std::nullopt);
    EXPECT_EQ(::fcntl(big, F_GETFD), -1);
    EXPECT_EQ(take_handed_over(0, 64), std::nullopt);    // a standard stream is never taken
    EXPECT_EQ(take_handed_over(big, 64), std::nullopt);  // nor a closed descriptor
}
