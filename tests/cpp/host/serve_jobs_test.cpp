// Engine jobs of the real host through --serve: they end with the host, however it ends, with
// their Python children and helpers, and their job files go.
#include <gtest/gtest.h>

#include <sys/stat.h>

#include "../support/process_ended.hpp"
#include "serve_client.hpp"

using namespace serve;

namespace {

struct ServeJobs : ::testing::Test {
    fs::path root = fs::temp_directory_path() / ("host-serve-jobs-" + std::to_string(::getpid()));
    fs::path data = root / "data";
    fs::path runtime = root / "run";  // the job folder is this test's own
    fs::path marks = root / "marks";
    void SetUp() override {
        serve::remove_data_folder(root);
        if (!fs::exists(std::string(TOVIK_BUILD_DIR) + "/tovik")) GTEST_SKIP() << "no engine built";
        fs::create_directories(marks);
        fs::create_directories(runtime);
        fs::permissions(runtime, fs::perms::owner_all);
    }
    void TearDown() override { serve::remove_data_folder(root); }

    std::size_t job_files() const {
        std::error_code ec;
        std::size_t n = 0;
        for (auto it = fs::directory_iterator(runtime / "tovik-markets", ec);
             !ec && it != fs::directory_iterator(); ++it)
            ++n;
        return n;
    }
    // Each job's engine, Python and helper, as its strategy wrote them down.
    std::vector<pid_t> marked() const {
        std::vector<pid_t> out;
        for (const auto& e : fs::directory_iterator(marks)) {
            if (e.path().extension() == ".tmp") continue;
            std::ifstream in(e.path());
            for (pid_t p; in >> p;)
                out.push_back(p);
        }
        return out;
    }
};

}  // namespace

TEST_F(ServeJobs, TenRunningJobsEndWithTheHostWhetherItQuitsOrIsKilled) {
    const std::string script =
        "import os, subprocess, time\nmeta = {}\n"
        "helper = subprocess.Popen(['sleep', '45'])\n"
        "mark = os.path.join('" +
        marks.string() +
        "', str(os.getpid()))\n"
        "open(mark + '.tmp', 'w').write('%d %d %d' % (os.getppid(), "
        "os.getpid(), helper.pid))\n"
        "os.rename(mark + '.tmp', mark)\n"
        "def on_bar(ctx):\n    time.sleep(1000)\n";
    for (const int signal : {SIGTERM, SIGKILL}) {
        SCOPED_TRACE(signal == SIGTERM ? "SIGTERM" : "SIGKILL");
        for (const auto& e : fs::directory_iterator(marks))
            fs::remove(e.path());
        std::vector<std::thread> calls;
        {
            ServeHost host(data,
                           {{"XDG_RUNTIME_DIR", runtime.string()}, {"TOVIK_JOB_SECONDS", "120"}});
            ASSERT_GT(host.port, 0) << host.banner;
            ASSERT_EQ(host.get("/api/info").status, 200);
            for (int i = 0; i < 10; ++i) {
                calls.emplace_back([&host, &script] {
                    try {
                        host.post("/api/backtest",
                                  {{"script", script}, {"symbol", "EURUSD"}, {"tf", "M15"}});
                    } catch (const std::exception&) {
                        // The host ends under the call.
                    }
                });
            }
            ASSERT_TRUE(within(std::chrono::seconds(90), [&] { return marked().size() == 30; }))
                << marked().size() / 3 << " jobs started";
            EXPECT_EQ(job_files(), 20u);  // a script and its bars per job
            ::kill(host.child.pid, signal);
            host.wait_exit();
        }
        for (auto& t : calls)
            t.join();
        const auto pids = marked();
        EXPECT_TRUE(within(std::chrono::seconds(10), [&] {
            return std::all_of(pids.begin(), pids.end(), process_ended);
        })) << "an engine, Python or helper process outlived the host";
        if (signal == SIGKILL) {
            // A killed host cannot remove its job files; the next start does.
            EXPECT_EQ(job_files(), 20u);
            ServeHost again(data, {{"XDG_RUNTIME_DIR", runtime.string()}});
            ASSERT_GT(again.port, 0) << again.banner;
        }
        EXPECT_TRUE(within(std::chrono::seconds(10), [&] { return job_files() == 0; }))
            << job_files() << " job files left";
    }
}
