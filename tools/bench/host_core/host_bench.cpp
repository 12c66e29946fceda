// The host's trading core through the loopback transport with the real engine: the first host
// call (engine start with the sample market), GET /api/bars, and the desk order round trip idle
// and under load. Each figure comes with GET /api/about on the same host as its reference.
#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <functional>
#include <thread>

#include "serve_client.hpp"

using namespace serve;
using Clock = std::chrono::steady_clock;

namespace {

double ms_since(Clock::time_point t0) {
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

double timed(const std::function<void()>& f) {
    const auto t0 = Clock::now();
    f();
    return ms_since(t0);
}

double pct(std::vector<double> v, double p) {
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(p * static_cast<double>(v.size())))];
}

std::vector<double> repeat(int n, const std::function<void()>& f) {
    std::vector<double> out;
    for (int i = 0; i < n; ++i)
        out.push_back(timed(f));
    return out;
}

fs::path fresh(const std::string& name) {
    const fs::path p = fs::temp_directory_path() / (name + "-" + std::to_string(::getpid()));
    fs::remove_all(p);
    return p;
}

// Market orders of 0.01 EURUSD, each closed again so the account stays small; the order's own
// round trip is timed.
std::vector<double> order_round_trips(ServeHost& host, int n) {
    std::vector<double> out;
    const json order = {{"cmd", "order"},
                        {"symbol", "EURUSD"},
                        {"side", "buy"},
                        {"kind", "market"},
                        {"volume", 0.01}};
    for (int i = 0; i < n; ++i) {
        json reply;
        out.push_back(timed([&] { reply = host.post("/api/desk", order).value(); }));
        if (reply["ok"] != true) {
            std::fprintf(stderr, "order refused: %s\n", reply.dump().c_str());
            std::exit(1);
        }
        host.post("/api/desk", {{"cmd", "close"}, {"ticket", reply["ticket"]}});
    }
    return out;
}

// The desk needs its first EURUSD quote from the feed before it fills.
void wait_for_a_fill(ServeHost& host) {
    within(std::chrono::seconds(10), [&] {
        return host.post("/api/desk", {{"cmd", "order"},
                                       {"symbol", "EURUSD"},
                                       {"side", "buy"},
                                       {"kind", "market"},
                                       {"volume", 0.01}})
                   .value()["ok"] == true;
    });
    host.post("/api/desk", {{"cmd", "close_all"}});
}

// Bytes the process has had written to storage (page cache flushes included).
long long storage_bytes(pid_t pid) {
    std::ifstream io("/proc/" + std::to_string(pid) + "/io");
    std::string key;
    long long value = 0;
    while (io >> key >> value)
        if (key == "write_bytes:") return value;
    return 0;
}

struct HistoryRun {
    double p50_small = 0, p50_large = 0;
    double journal_bytes = 0, storage_bytes = 0;  // per order with its close
};

// A fresh account in `data`: the order's p50 after 10 closed trades, then (when `large` > 0)
// after `large` closed trades, with the bytes an order and its close write.
HistoryRun history_run(const fs::path& data, int large) {
    HistoryRun r;
    ServeHost host(data);
    host.get("/api/info");
    wait_for_a_fill(host);
    order_round_trips(host, 10 - 1);
    r.p50_small = pct(order_round_trips(host, 200), 0.5);
    if (large <= 0) return r;
    order_round_trips(host, large - 210);
    const fs::path journal = data / "markets-paper.journal";
    const auto desks = engine_children(host.child.pid);
    const long long disk0 = desks.empty() ? 0 : storage_bytes(desks.front());
    const auto j0 = fs::file_size(journal);
    r.p50_large = pct(order_round_trips(host, 200), 0.5);
    const auto j1 = fs::file_size(journal);
    const long long disk1 = desks.empty() ? 0 : storage_bytes(desks.front());
    // A fold into the snapshot in the window shows as a shorter journal: no figure then.
    r.journal_bytes = j1 > j0 ? static_cast<double>(j1 - j0) / 200 : -1;
    r.storage_bytes = static_cast<double>(disk1 - disk0) / 200;
    host.post("/api/quit", json::object());
    host.wait_exit();
    return r;
}

// A journal line's append and sync alone, in the folder the account lives in.
double sync_alone_p50(const fs::path& folder) {
    fs::create_directories(folder);
    const fs::path file = folder / "sync-bench";
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
    const std::string line(700, 'x');
    const auto t = repeat(200, [&] {
        if (::write(fd, line.data(), line.size()) < 0 || ::fdatasync(fd) != 0) std::exit(1);
    });
    ::close(fd);
    fs::remove(file);
    return pct(t, 0.5);
}

}  // namespace

int main() {
    // First host call: a fresh host each time, the engine started by the call itself.
    std::vector<double> first, about_first;
    for (int i = 0; i < 5; ++i) {
        const fs::path data = fresh("host-bench-first");
        ServeHost host(data);
        about_first.push_back(timed([&] { host.get("/api/about"); }));
        first.push_back(timed([&] { host.get("/api/info"); }));
        host.post("/api/quit", json::object());
        host.wait_exit();
        fs::remove_all(data);
    }
    const double first_ms = pct(first, 0.5);
    std::printf(
        "first host call (engine start, sample market, paper desk): median %.1f ms over 5 "
        "starts (GET /api/about before it: %.2f ms)\n",
        first_ms, pct(about_first, 0.5));

    const fs::path data = fresh("host-bench");
    ServeHost host(data);
    host.get("/api/info");
    const auto about = repeat(200, [&] { host.get("/api/about"); });
    const double about_p50 = pct(about, 0.5);
    std::printf("GET /api/about (reference): p50 %.3f ms\n", about_p50);
    for (const char* tf : {"M1", "H1"}) {
        const std::string path = std::string("/api/bars?symbol=EURUSD&tf=") + tf;
        std::size_t bytes = host.get(path).body.size();
        const auto t = repeat(100, [&] { host.get(path); });
        std::printf("GET /api/bars EURUSD %s (%zu bytes): p50 %.3f ms, p99 %.3f ms, %.1fx about\n",
                    tf, bytes, pct(t, 0.5), pct(t, 0.99), pct(t, 0.5) / about_p50);
    }

    wait_for_a_fill(host);
    const auto idle = order_round_trips(host, 300);
    std::printf("POST /api/desk market order, idle: p50 %.3f ms, p99 %.3f ms (%.1fx about)\n",
                pct(idle, 0.5), pct(idle, 0.99), pct(idle, 0.5) / about_p50);

    std::atomic<bool> stop{false};
    std::atomic<long> hammered{0};
    std::vector<std::thread> load;
    for (int i = 0; i < 4; ++i) {
        load.emplace_back([&] {
            while (!stop) {
                host.get("/api/bars?symbol=EURUSD&tf=M1");
                ++hammered;
            }
        });
    }
    const auto t0 = Clock::now();
    const auto busy = order_round_trips(host, 300);
    const double secs = ms_since(t0) / 1000;
    stop = true;
    for (auto& t : load)
        t.join();
    std::printf(
        "POST /api/desk market order, 4 callers on GET /api/bars M1 (%.0f bars calls/s): "
        "p50 %.3f ms, p99 %.3f ms (%.2fx idle p50)\n",
        static_cast<double>(hammered) / secs, pct(busy, 0.5), pct(busy, 0.99),
        pct(busy, 0.5) / pct(idle, 0.5));
    host.post("/api/quit", json::object());
    host.wait_exit();
    fs::remove_all(data);

    // The cost of an order against the account's history, and of its durability. The reference
    // without a sync's cost is the same host on a memory file system, where a sync is free.
    const HistoryRun grown = history_run(fresh("host-bench-history"), 3000);
    std::printf(
        "POST /api/desk market order, fresh account: p50 %.3f ms after 10 closed trades, %.3f ms "
        "after 3000: ratio %.2f\n",
        grown.p50_small, grown.p50_large, grown.p50_large / grown.p50_small);
    std::printf(
        "bytes written per order and its close: %.0f journal bytes, %.0f bytes to storage\n",
        grown.journal_bytes, grown.storage_bytes);
    const fs::path shm = "/dev/shm";
    if (fs::is_directory(shm)) {
        const fs::path mem = shm / ("host-bench-mem-" + std::to_string(::getpid()));
        const HistoryRun in_memory = history_run(mem, 0);
        fs::remove_all(mem);
        std::printf(
            "order round trip p50 durable (disk) %.3f ms, without a sync's cost (/dev/shm) %.3f "
            "ms: ratio %.2f\n",
            grown.p50_small, in_memory.p50_small, grown.p50_small / in_memory.p50_small);
    }
    const fs::path sync_dir = fresh("host-bench-sync");
    std::printf("append of a 700-byte line and fdatasync alone, same disk: p50 %.3f ms\n",
                sync_alone_p50(sync_dir));
    fs::remove_all(sync_dir);
    fs::remove_all(fresh("host-bench-history"));
    return 0;
}
