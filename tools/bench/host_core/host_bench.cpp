// The host's trading core through the loopback transport with the real engine: the first host
// call (engine start with the sample market), GET /api/bars, and the desk order round trip idle
// and under load. Each figure comes with GET /api/about on the same host as its reference.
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

    // The desk needs its first EURUSD quote from the feed before it fills.
    within(std::chrono::seconds(10), [&] {
        return host.post("/api/desk", {{"cmd", "order"},
                                       {"symbol", "EURUSD"},
                                       {"side", "buy"},
                                       {"kind", "market"},
                                       {"volume", 0.01}})
                   .value()["ok"] == true;
    });
    host.post("/api/desk", {{"cmd", "close_all"}});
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
    return 0;
}
