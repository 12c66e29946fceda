// Add to "connected" on the simulated terminal (median of 10), against the bridge's own start to
// its ready line in the same run.
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <thread>
#include <vector>

#include "accounts/add.hpp"
#include "accounts/connect.hpp"
#include "core/process.hpp"
#include "mt5link/installs.hpp"
#include "workspace/workspace.hpp"

using namespace tovik;
using namespace tovik::accounts;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Serves both loops and must stay even and above zero for median().
constexpr int kRuns = 10;

// Averages the two middle values of a sorted copy: indices 4 and 5 for ten runs.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return (v[v.size() / 2 - 1] + v[v.size() / 2]) / 2;
}

double ms_since(Clock::time_point t) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);  // as the host does: a gone desk is a failed write
    // The process id keeps benchmarks running side by side out of each other's data.
    const fs::path data =
        fs::temp_directory_path() / ("connect-bench-" + std::to_string(::getpid()));
    fs::remove_all(data);
    fs::create_directories(data);
    ::setenv("TOVIK_MARKETS_DATA", data.c_str(), 1);
    ::setenv("MT5D_FAKE", "1", 1);
    const auto bridge_dir = find_bridge_folder();
    // Taken from the running program's own path, so the engine is found whatever the working
    // directory is. The engine named tovik is preferred, with fake-engine as the fallback.
    const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
    const std::string engine =
        fs::exists(self / "tovik") ? (self / "tovik").string() : (self / "fake-engine").string();
    if (!bridge_dir) {
        std::fprintf(stderr, "no bridge beside the program\n");
        return 1;
    }
    // back() needs at least one install in the list. All the runs below use this one.
    const std::string sim = mt5link::list_mt5_installs().back()["path"];

    std::vector<double> ready;
    for (int i = 0; i < kRuns; ++i) {
        SpawnOptions o;
        o.argv = {workspace::find_python(), "-m", "mt5d"};
        o.cwd = bridge_dir->string();
        o.pipe_stdout = true;
        // Lets the MT5D_FAKE set above through to the bridge.
        o.env_keep.push_back("MT5D_FAKE*");
        o.env_set = {{"MT5D_LOGIN", "1"},
                     {"MT5D_PATH", (data / "t" / "terminal64.exe").string()},
                     {"MT5D_SECRETS_FD", "3"}};
        // The number 3 must match MT5D_SECRETS_FD above, which tells the bridge where to read this
        // JSON. The string is joined from parts, so its last piece has to close both the quote and
        // the brace.
        o.hand_over = {
            {3, R"({"token":"bench-token","gate_key":")" + std::string(64, 'a') + "\"}"}};
        std::string err;
        const auto t = Clock::now();
        auto child = spawn_child(o, &err);
        char c;
        // Reads byte by byte up to the first newline, which ends the ready line. End of stream or
        // a read error ends the loop as well, so a bridge that exits early does not hang the run.
        while (::read(child->out, &c, 1) == 1 && c != '\n') {
        }
        ready.push_back(ms_since(t));
        // Stopping comes after the clock reading and stays out of the figure.
        stop_child(*child, std::chrono::milliseconds(0));
    }

    std::vector<double> connected;
    for (int i = 0; i < kRuns; ++i) {
        // A new registry for each run holds no account from the run before. The login changes too,
        // from 9000 to 9009.
        auto registry = std::make_shared<AccountRegistry>();
        registry->accounts_file = data / "accounts.json";
        registry->engine_exe = engine;
        const auto t = Clock::now();
        const json reply = add_account(*registry, {{"login", std::to_string(9000 + i)},
                                                   {"server", "Fake-Demo"},
                                                   {"terminal", sim},
                                                   {"copy", false}});
        auto rt = find_account(*registry, reply.value("id", ""));
        // Stopped and locked count as final, so such a run ends at once instead of using up the 60
        // seconds.
        while (rt && account_status(*rt) != "connected" && account_status(*rt) != "stopped" &&
               account_status(*rt) != "locked" && ms_since(t) < 60000) {
            // The polling step: a connection may be noticed about a millisecond late.
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        connected.push_back(ms_since(t));
        if (!rt || account_status(*rt) != "connected")
            std::fprintf(stderr, "run %d did not connect\n", i);
        // The next run links a new account to the same install, so this one has to let go of it
        // first.
        if (rt) stop_account(*rt);
    }
    fs::remove_all(data);
    const double c = median(connected), r = median(ready);
    std::printf(
        "add to connected: %.1f ms (median of %d); bridge start to ready: %.1f ms; "
        "ratio %.2f\n",
        c, kRuns, r, c / r);
}
