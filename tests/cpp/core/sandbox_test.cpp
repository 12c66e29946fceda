/*
 * Runs shell scripts through `sandboxed_argv` and `run_child` and judges the seal from outside, by
 * what the scripts print and what they leave on disk or running. One test probes for files,
 * processes and sockets of the host, the other leaves a detached process behind and waits for it
 * to vanish. Both are skipped where `sandbox_available` says no.
 */
#include "core/sandbox.hpp"

#include <gtest/gtest.h>

#include <dirent.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <thread>

#include "../support/marked_processes.hpp"
#include "core/process.hpp"

using namespace tovik;
namespace fs = std::filesystem;

namespace {

struct TempDir {
    fs::path path;
    TempDir() {
        // `mkdtemp` replaces the six X's in place, so it needs a writable string of its own and
        // not a temporary path.
        std::string t = (fs::temp_directory_path() / "tovik-sandbox-XXXXXX").string();
        path = ::mkdtemp(t.data());
    }
    ~TempDir() {
        // The overload with an error code does not throw on a failed removal; an exception leaving
        // a destructor would end the test program.
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

std::string read_text(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST(Sandbox, ShowsOnlyItsOwnFolderItsProcessesAndNoNetwork) {
    if (!sandbox_available()) GTEST_SKIP() << sandbox_missing_text();
    TempDir job, outside;
    std::ofstream(outside.path / "secret") << "key";
    // The script looks for this pid under `/proc`; finding it would mean that the host's processes
    // are visible inside.
    const std::string host_pid = std::to_string(::getpid());
    // Each line names a probe that got through; a sealed run prints only "end".
    const std::string script = "cat '" + (outside.path / "secret").string() +
                               "' 2>/dev/null && echo read-outside\n"
                               "echo x 2>/dev/null > '" +
                               (outside.path / "w").string() +
                               "' && echo wrote-outside\n"
                               "echo x 2>/dev/null > /usr/tovik-probe && echo wrote-system\n"
                               "test -e /proc/" +
                               host_pid +
                               " && echo sees-host\n"
                               "test -e \"$HOME\" && [ \"$HOME\" != / ] && echo sees-home\n"
                               "[ $(wc -l < /proc/net/tcp) -gt 1 ] && echo sees-sockets\n"
                               "echo mine > '" +
                               (job.path / "out").string() +
                               "'\n"
                               "echo end\n";
    SpawnOptions o;
    SandboxSpec spec;
    // Only the job folder is opened for writing, so the script's last redirect succeeds while
    // those to the outside folder and `/usr` fail.
    spec.writable = {job.path.string()};
    o.argv = sandboxed_argv(spec, {"sh", "-c", script});
    const RunOutput r = run_child(o, "", std::chrono::seconds(60));
    ASSERT_TRUE(r.started) << r.start_error;
    // The socket probe counts lines in `/proc/net/tcp`. Its heading is one line, so only a count
    // above 1 means that a socket is listed.
    EXPECT_EQ(r.out, "end\n") << r.err;
    EXPECT_EQ(read_text(job.path / "out"), "mine\n");
    EXPECT_FALSE(fs::exists(outside.path / "w"));
}

TEST(Sandbox, EndsWhatItsProgramLeftBehindWhenItEndsOrIsKilled) {
    if (!sandbox_available()) GTEST_SKIP() << sandbox_missing_text();
    // A detached grandchild in a session of its own, then the program ends (or runs on until the
    // time limit kills it).
    for (const char* tail : {"exit 0", "exec sleep 600"}) {
        SCOPED_TRACE(tail);
        // With pid 4321 this gives "74321.25", a sleep of more than 20 hours. The pid in it keeps
        // the final count from including sleeps of other test runs.
        const std::string mark = "7" + std::to_string(::getpid()) + ".25";
        // `setsid` takes the grandchild out of the program's process group, so killing that group
        // alone would miss it. Its streams go to `/dev/null`, so it does not hold the output pipes
        // open either.
        const std::string script = "(setsid sh -c 'sleep " + mark +
                                   "' </dev/null >/dev/null 2>&1 &)\n"
                                   "while ! pgrep -f 'sleep " +
                                   mark +
                                   "' >/dev/null; do sleep 0.05; done\n"
                                   "echo started\n" +
                                   tail + "\n";
        SpawnOptions o;
        o.argv = sandboxed_argv({}, {"sh", "-c", script});
        o.new_group = true;
        // The program that exits gets a generous 60 seconds; the one that sleeps for 600 is meant
        // to run into its 10 second limit.
        const RunOutput r = run_child(
            o, "",
            std::string(tail) == "exit 0" ? std::chrono::seconds(60) : std::chrono::seconds(10));
        ASSERT_TRUE(r.started) << r.start_error;
        EXPECT_EQ(r.out, "started\n") << r.err;
        // Twenty seconds are far shorter than the marked sleep, so a count of zero means the
        // process was ended and did not just finish.
        EXPECT_TRUE(within(std::chrono::seconds(20),
                           [&] { return processes_running("sleep " + mark) == 0; }));
    }
}
