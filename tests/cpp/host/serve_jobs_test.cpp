// Engine jobs of the real host through --serve: sealed away from the host, the desk, the data
// folder and the network; they end with the host, however it ends, with their Python children
// and whatever those started; their job folders go.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include <algorithm>
#include <thread>

#include "../support/marked_processes.hpp"
#include "serve_client.hpp"

using namespace serve;

namespace {

struct ServeJobs : ::testing::Test {
    fs::path root = fs::temp_directory_path() / ("host-serve-jobs-" + std::to_string(::getpid()));
    fs::path data = root / "data";
    fs::path runtime = root / "run";  // the job folder is this test's own
    void SetUp() override {
        serve::remove_data_folder(root);
        if (!fs::exists(std::string(TOVIK_BUILD_DIR) + "/tovik")) GTEST_SKIP() << "no engine built";
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
    }
    void TearDown() override { serve::remove_data_folder(root); }

    // Each job has a folder of its own there.
    std::size_t job_folders() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(runtime / "tovik-markets", ec);
             !ec && it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    }
};

std::string text_of(const fs::path& p) {
    std::ifstream in(p);
    return std::string((std::istreambuf_iterator<char>(in)), {});
}

}  // namespace

TEST_F(ServeJobs, AStrategyGetsNothingOfTheHostTheDeskOrTheUser) {
    const fs::path home = root / "home";
    fs::create_directories(home);
    std::ofstream(home / "secret.txt") << "home-secret-81f3";
    ServeHost host(data, {{"XDG_RUNTIME_DIR", runtime.string()}, {"HOME", home.string()}},
                   "serve-token-4e0c");
    ASSERT_GT(host.port, 0) << host.banner;
    ASSERT_EQ(host.get("/api/info").status, 200);
    std::vector<pid_t> desks;
    ASSERT_TRUE(within(std::chrono::seconds(30), [&] {
        desks = engine_children(host.child.pid);
        return !desks.empty();
    }));
    auto q = [](const fs::path& p) { return "'" + p.string() + "'"; };
    // Each probe that gets something names itself; a write is judged by what reached this side.
    const std::string script =
        "import os, socket\nmeta = {}\nleaks = []\n"
        "def probe(name, fn):\n"
        "    try:\n        if fn(): leaks.append(name)\n    except Exception:\n        pass\n"
        "def write(path):\n    open(path, 'w').write('x')\n"
        "def connect():\n"
        "    socket.create_connection(('127.0.0.1', " +
        std::to_string(host.port) +
        "), timeout=5).close()\n    return True\n"
        "probe('host environ', lambda: open('/proc/" +
        std::to_string(host.child.pid) +
        "/environ', 'rb').read())\n"
        "probe('desk environ', lambda: open('/proc/" +
        std::to_string(desks[0]) +
        "/environ', 'rb').read())\n"
        "probe('sockets', lambda: len(open('/proc/net/tcp').read().splitlines()) > 1)\n"
        "probe('data folder', lambda: os.listdir(" +
        q(data) +
        "))\n"
        "probe('home', lambda: open(" +
        q(home / "secret.txt") +
        ").read())\n"
        "probe('home listing', lambda: os.listdir(os.environ['HOME']))\n"
        "probe('host port', connect)\n"
        "probe('outside write', lambda: write(" +
        q(root / "outside.txt") +
        "))\n"
        "probe('data write', lambda: write(" +
        q(data / "planted.txt") +
        "))\n"
        "if leaks: raise RuntimeError('leaked: ' + ', '.join(leaks))\n"
        "def on_bar(ctx):\n    pass\n";
    const json r =
        host.post("/api/backtest", {{"script", script}, {"symbol", "EURUSD"}, {"tf", "M15"}})
            .value();
    EXPECT_EQ(r["ok"], true) << r.dump();
    EXPECT_FALSE(fs::exists(root / "outside.txt"));
    EXPECT_FALSE(fs::exists(data / "planted.txt"));
    EXPECT_EQ(text_of(home / "secret.txt"), "home-secret-81f3");
    // The host is sealed in and says nothing about a missing sandbox.
    EXPECT_TRUE(host.get("/api/about").value()["sandbox"].is_null());
}

TEST_F(ServeJobs, WithoutASandboxTheHostSaysSo) {
    ServeHost host(data, {{"XDG_RUNTIME_DIR", runtime.string()}, {"TOVIK_TEST_NO_SANDBOX", "1"}});
    ASSERT_GT(host.port, 0) << host.banner;
    const std::string missing =
        "Strategies run without a sandbox on this PC: install bubblewrap to seal them.";
    EXPECT_EQ(host.get("/api/about").value()["sandbox"], missing);
    const json r =
        host.post("/api/check", {{"script", "meta = {}\ndef on_bar(ctx):\n    pass\n"}}).value();
    EXPECT_EQ(r["note"], missing) << r.dump();
}

TEST_F(ServeJobs, RunningJobsEndWithTheHostWhateverTheirChildrenDid) {
    // A helper in a session of its own and one double-forked into another, in every job.
    const std::string mark = "4500." + std::to_string(::getpid());
    const std::string script = forking_strategy(mark, "", "    time.sleep(1000)\n");
    // One job per core runs; the rest wait for a slot.
    const int jobs = 10;
    const int running = std::min<int>(jobs, std::max(1u, std::thread::hardware_concurrency()));
    const auto helpers = [&] { return processes_running("sleep " + mark); };
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        std::vector<std::jthread> calls;  // joined however the body ends
        {
            ServeHost host(data,
                           {{"XDG_RUNTIME_DIR", runtime.string()}, {"TOVIK_JOB_SECONDS", "120"}});
            ASSERT_GT(host.port, 0) << host.banner;
            ASSERT_EQ(host.get("/api/info").status, 200);
            Stream stream(host);
            for (int i = 0; i < jobs; ++i) {
                calls.emplace_back([&host, &script] {
                    try {
                        host.post("/api/backtest",
                                  {{"script", script}, {"symbol", "EURUSD"}, {"tf", "M15"}});
                    } catch (const std::exception&) {
                        // The host ends under the call.
                    }
                });
            }
            ASSERT_TRUE(within(std::chrono::seconds(90),
                               [&] { return helpers() == 2 * running && job_folders() == jobs; }))
                << helpers() / 2 << " jobs started, " << job_folders() << " job folders";
            if (running < jobs) {
                EXPECT_TRUE(within(std::chrono::seconds(30), [&] {
                    const auto frames = stream.frames("jobs");
                    return !frames.empty() && frames.back()["waiting"] == jobs - running;
                })) << "the page was not told that jobs wait for a slot";
            }
            ::kill(host.child.pid, signal);
            host.wait_exit();
        }
        for (auto& t : calls)
            t.join();
        EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return helpers() == 0; }))
            << helpers() << " helpers outlived the host";
        if (signal == SIGKILL) {
            // A killed host cannot remove its job folders; the next start does.
            EXPECT_EQ(job_folders(), static_cast<std::size_t>(jobs));
            ServeHost again(data, {{"XDG_RUNTIME_DIR", runtime.string()}});
            ASSERT_GT(again.port, 0) << again.banner;
        }
        EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return job_folders() == 0; }))
            << job_folders() << " job folders left";
    }
}
