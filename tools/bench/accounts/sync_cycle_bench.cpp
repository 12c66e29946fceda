// One sync cycle of an account with 200 positions, 50 pending orders and 2000 deals: host and
// desk CPU a cycle and the sync line's size, against an empty account in the same run; and the
// share of a core one connected account costs a second (host, desk and bridge together).
//
// A cycle's CPU is that of a window with 40 extra syncs less that of an idle window as long, so
// the account's own sync a second and its ticks cancel out.
#include <signal.h>
#include <sys/resource.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <thread>

#include "accounts/add.hpp"
#include "accounts/connect.hpp"
#include "accounts/link.hpp"
#include "accounts/sync.hpp"
#include "core/time.hpp"
#include "mt5link/installs.hpp"

using namespace tovik;
using namespace tovik::accounts;
namespace fs = std::filesystem;
using nlohmann::json;
using Clock = std::chrono::steady_clock;

namespace {

// Spreads the coarse clock of child_cpu_s() over many syncs: at 100 ticks a second, one 10 ms tick
// is 0.25 ms a cycle.
constexpr int kSyncs = 40;

// User and system time of all threads in this process, which plays the host here. The benchmark's
// own work counts as host time too.
double self_cpu_s() {
    rusage u{};
    ::getrusage(RUSAGE_SELF, &u);
    return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

// Reads the child's user and system time from /proc, in seconds. An empty slot counts as 0.
double child_cpu_s(const Locked<std::optional<Child>>& slot) {
    const auto child = slot.get();
    if (!child) return 0;
    std::ifstream stat("/proc/" + std::to_string(child->pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The second field is the program's name in parentheses and may itself hold spaces or a
    // closing parenthesis. Searching for the last one and skipping two characters lands on field
    // 3.
    std::istringstream rest(line.substr(line.rfind(')') + 2));
    std::string field;
    double ticks = 0;
    // Numbering starts at 3 to match the kernel's field numbers, where 14 is user and 15 is system
    // time. At 100 ticks a second, 120 and 30 make 1.5 seconds.
    for (int i = 3; i <= 15 && rest >> field; ++i)
        if (i == 14 || i == 15) ticks += std::stod(field);
    return ticks / static_cast<double>(::sysconf(_SC_CLK_TCK));
}

// All in seconds. A single wall value is a steady clock reading with no meaning of its own, so
// only differences are of use.
struct Cpu {
    double host = 0, desk = 0, bridge = 0, wall = 0;
};

// The readings are taken one after another, not at one instant, which matters little over windows
// of seconds.
Cpu cpu_now(AccountRuntime& rt) {
    return {self_cpu_s(), child_cpu_s(rt.desk_child), child_cpu_s(rt.bridge_child),
            std::chrono::duration<double>(Clock::now().time_since_epoch()).count()};
}

// Later minus earlier gives the cost of the window between two readings.
Cpu operator-(const Cpu& a, const Cpu& b) {
    return {a.host - b.host, a.desk - b.desk, a.bridge - b.bridge, a.wall - b.wall};
}

// The simulated terminal's saved account with the given numbers of positions, pending orders and
// closed positions (two deals each), all within the sync's 30 days.
json terminal_account(int positions, int pending, int closed) {
    const std::int64_t now = now_ms();
    // One counter numbers positions, orders and deals alike, so no two share a ticket. The first
    // closed position is 2,000,000 and its deals are 2,000,001 and 2,000,002.
    std::int64_t ticket = 2'000'000;
    json acct = {{"balance", 10000.0},
                 {"positions", json::array()},
                 {"orders", json::array()},
                 {"deals", json::array()},
                 {"nonces", json::array()}};
    // Each call uses up one ticket for the deal itself, while pos ties it to its position, so the
    // "in" and "out" deals of a closed position belong together.
    auto deal = [&](std::int64_t pos, const char* entry, const char* side, std::int64_t at,
                    double profit) {
        acct["deals"].push_back({{"ticket", ticket++},
                                 {"order", pos},
                                 {"position", pos},
                                 {"symbol", "EURUSDm"},
                                 {"side", side},
                                 {"entry", entry},
                                 {"volume", 0.01},
                                 {"price", 1.1},
                                 {"profit", profit},
                                 {"time_msc", at},
                                 {"nonce", pos},
                                 {"comment", ""},
                                 {"reason", "order"}});
    };
    for (int i = 0; i < closed; ++i) {
        const std::int64_t pos = ticket++;
        // Starts 20 days back, one position a minute, each closed after 30 seconds. The last of
        // 900 opens just under 15 hours after the first, so the whole set stays inside the history
        // window.
        const std::int64_t at = now - 86'400'000LL * 20 + i * 60'000LL;
        deal(pos, "in", "buy", at, 0);
        // One loss of 2.0 comes with two wins of 1.5, so the profits are not all alike.
        deal(pos, "out", "sell", at + 30'000, i % 3 ? 1.5 : -2.0);
    }
    for (int i = 0; i < positions; ++i) {
        const std::int64_t pos = ticket++;
        // Open positions start an hour back, one second apart, and are therefore newer than the
        // closed ones.
        const std::int64_t at = now - 3'600'000LL + i * 1000LL;
        acct["positions"].push_back({{"ticket", pos},
                                     {"symbol", "EURUSDm"},
                                     {"side", i % 2 ? "sell" : "buy"},
                                     {"volume", 0.01},
                                     {"price_open", 1.1},
                                     {"sl", nullptr},
                                     {"tp", nullptr},
                                     {"time_msc", at},
                                     {"nonce", pos},
                                     {"comment", ""}});
        // An open position has its opening deal in the history too. So 900 closed and 200 open
        // positions give 900 * 2 + 200 = 2000 deals.
        deal(pos, "in", i % 2 ? "sell" : "buy", at, 0);
    }
    for (int i = 0; i < pending; ++i) {
        const std::int64_t t = ticket++;
        // A buy limit at 0.5 lies far below the 1.1 used elsewhere, so it stays pending while
        // prices are near that.
        acct["orders"].push_back({{"ticket", t},
                                  {"symbol", "EURUSDm"},
                                  {"side", "buy"},
                                  {"kind", "limit"},
                                  {"volume", 0.01},
                                  {"price", 0.5},
                                  {"sl", nullptr},
                                  {"tp", nullptr},
                                  {"time_msc", now},
                                  {"nonce", t},
                                  {"comment", ""}});
    }
    // Has to be past every ticket used above, or a later trade could repeat one. With 200, 50 and
    // 900 it is 2,003,150.
    acct["next_ticket"] = ticket;
    return acct;
}

// The two windows are kept differently: cycle is already divided down to one sync, while idle
// holds the totals of its whole window and is divided by its wall time when printed.
struct Figures {
    Cpu idle, cycle;
    std::size_t line_bytes = 0;
};

// Each account on a registry of its own: one install links to one account.
Figures measure(const fs::path& data, const std::string& engine, const std::string& sim,
                int login) {
    auto shared = std::make_shared<AccountRegistry>();
    AccountRegistry& registry = *shared;
    registry.accounts_file = data / ("accounts-" + std::to_string(login) + ".json");
    registry.engine_exe = engine;
    const json reply = add_account(registry, {{"login", std::to_string(login)},
                                              {"server", "Fake-Demo"},
                                              {"terminal", sim},
                                              {"copy", false}});
    auto rt = find_account(registry, reply.value("id", ""));
    const auto t = Clock::now();
    while (rt && account_status(*rt) != "connected" && Clock::now() - t < std::chrono::minutes(1))
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    Figures f;
    // The zeros returned here mean that nothing was measured, not that the account was free.
    if (!rt || account_status(*rt) != "connected") {
        std::fprintf(stderr, "account %d did not connect\n", login);
        return f;
    }
    std::this_thread::sleep_for(std::chrono::seconds(2));  // its first syncs and ticks settle
    const Cpu a = cpu_now(*rt);
    for (int i = 0; i < kSyncs; ++i)
        sync_account(*rt);
    const Cpu b = cpu_now(*rt);
    // The busy window comes first because its length is known only once the syncs are done; the
    // idle one then copies it.
    std::this_thread::sleep_for(std::chrono::duration<double>((b - a).wall));
    const Cpu c = cpu_now(*rt);
    const Cpu busy = b - a, idle = c - b;
    // For example, 0.5 s of host CPU in the busy window and 0.1 s in the idle one make 0.4 / 40,
    // or 10 ms a cycle. Wall time has nothing subtracted, as it is simply how long a sync call
    // took.
    f.cycle = {(busy.host - idle.host) / kSyncs, (busy.desk - idle.desk) / kSyncs,
               (busy.bridge - idle.bridge) / kSyncs, busy.wall / kSyncs};
    // A steady second of the connected account, ticks and its own syncs included.
    const Cpu s0 = cpu_now(*rt);
    // Over five seconds a 10 ms clock tick is 0.2% of a core, which sets how finely the idle share
    // can be read.
    std::this_thread::sleep_for(std::chrono::seconds(5));
    f.idle = cpu_now(*rt) - s0;
    // Rebuilds a sync line only to learn its size. The five requests come after the last CPU
    // reading, so they are in neither figure.
    const json line =
        sync_line(bridge_request(*rt, {{"type", "status"}}, 15),
                  bridge_request(*rt, {{"type", "account"}}, 15),
                  bridge_request(*rt, {{"type", "positions"}}, 15),
                  bridge_request(*rt, {{"type", "orders"}}, 15),
                  bridge_request(*rt, {{"type", "history"}, {"from", history_from(now_ms())}}, 15));
    f.line_bytes = line.dump().size();
    // The next call uses the same install with another login, so this account must release it
    // first.
    stop_account(*rt);
    return f;
}

// Turns seconds into milliseconds for the cycle, and CPU over wall into percent for the idle
// share: 0.05 s in a 5 s window prints 1.00%.
void print(const char* name, const Figures& f) {
    std::printf(
        "%s: a cycle %.2f ms wall, host %.2f ms CPU, desk %.2f ms CPU, bridge %.2f ms CPU; "
        "sync line %zu bytes; connected and idle: %.2f%% of a core (host %.2f%%, desk %.2f%%, "
        "bridge %.2f%%)\n",
        name, f.cycle.wall * 1e3, f.cycle.host * 1e3, f.cycle.desk * 1e3, f.cycle.bridge * 1e3,
        f.line_bytes, (f.idle.host + f.idle.desk + f.idle.bridge) / f.idle.wall * 100,
        f.idle.host / f.idle.wall * 100, f.idle.desk / f.idle.wall * 100,
        f.idle.bridge / f.idle.wall * 100);
}

}  // namespace

int main() {
    ::signal(SIGPIPE, SIG_IGN);  // as the host does: a gone desk is a failed write
    const fs::path data = fs::temp_directory_path() / ("sync-bench-" + std::to_string(::getpid()));
    // Starts from an empty folder even if an earlier process with the same id left one behind.
    fs::remove_all(data);
    fs::create_directories(data);
    ::setenv("TOVIK_MARKETS_DATA", data.c_str(), 1);
    ::setenv("MT5D_FAKE", "1", 1);
    const fs::path self = fs::read_symlink("/proc/self/exe").parent_path();
    if (!fs::exists(self / "tovik")) {
        std::fprintf(stderr, "no engine beside the program\n");
        return 1;
    }
    const std::string sim = mt5link::list_mt5_installs().back()["path"];
    fs::create_directories(sim);
    // Must be on disk before measure() connects. The stream is a temporary, so the file is flushed
    // and closed at the end of this statement. The keys are logins and must match those passed to
    // measure() below.
    std::ofstream(fs::path(sim) / "tovik-fake-terminal.json")
        << json({{"9101", terminal_account(0, 0, 0)}, {"9102", terminal_account(200, 50, 900)}})
               .dump();

    const std::string engine = (self / "tovik").string();
    // The accounts are measured one after the other, so neither adds to the other's CPU time.
    const Figures empty = measure(data, engine, sim, 9101);
    const Figures full = measure(data, engine, sim, 9102);
    fs::remove_all(data);
    print("empty account", empty);
    print("200 positions, 50 pending, 2000 deals", full);
    // Leaves the bridge out of both sums, so its cost shows only in the lines above.
    std::printf("ratio of a cycle's host+desk CPU, full against empty: %.1f\n",
                (full.cycle.host + full.cycle.desk) / (empty.cycle.host + empty.cycle.desk));
}
