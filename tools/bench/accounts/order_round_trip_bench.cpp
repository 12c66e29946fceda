// Market order round trip through the loopback transport: page -> host -> account desk -> bridge
// -> simulated terminal -> back. p50 and p99 of 500 orders, each closed again, against the same
// orders on the paper desk in the same run.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <set>
#include <vector>

#include "serve_client.hpp"

using namespace serve;
using Clock = std::chrono::steady_clock;

namespace {

// Timed opens on each desk. With 500 values the p99 is the sixth largest, so a much smaller count
// would let one slow order decide it.
constexpr int kOrders = 500;

// Times are in milliseconds, and failed counts refused opens and closes together.
struct Figures {
    std::vector<double> open_ms, close_ms;
    int failed = 0;
};

// Picks a measured value without interpolating. For 500 values, q = 0.5 takes index 250 and q =
// 0.99 index 495 of the sorted copy. The cap on the index keeps q = 1 inside the list, and an
// empty list gives 0.
double at(std::vector<double> v, double q) {
    if (v.empty()) return 0;
    std::sort(v.begin(), v.end());
    return v[std::min(v.size() - 1, static_cast<std::size_t>(q * static_cast<double>(v.size())))];
}

// Returns the time and hands the answer back through reply. Callers check reply afterwards, so
// their own work is not timed.
double timed(ServeHost& host, const json& body, json& reply) {
    const auto t = Clock::now();
    reply = host.post("/api/desk", body).value();
    return std::chrono::duration<double, std::milli>(Clock::now() - t).count();
}

// An answer without a positions array counts as 0, so a caller waiting for positions keeps
// waiting.
std::size_t position_count(ServeHost& host) {
    const json p = host.get("/api/account").value()["positions"];
    return p.is_array() ? p.size() : 0;
}

json market_buy(const std::string& symbol) {
    return {{"cmd", "order"}, {"symbol", symbol}, {"side", "buy"}, {"kind", "market"},
            {"volume", 0.01}, {"sl", nullptr},    {"tp", nullptr}};
}

// Notes a refused call, telling each new reason once.
void refused(Figures& f, std::set<std::string>& told, const json& reply) {
    ++f.failed;
    // Falls back to the whole reply when it carries no error text, so the message still shows what
    // came back.
    const std::string why = reply.value("error", reply.dump());
    if (told.insert(why).second) std::fprintf(stderr, "refused: %s\n", why.c_str());
}

// Opens and closes in two separate passes, so the positions pile up before the first close is
// sent.
Figures run(ServeHost& host, const std::string& symbol) {
    Figures f;
    std::set<std::string> told;
    std::vector<json> tickets;
    // The desk trades once it has the market's first quote.
    within(std::chrono::seconds(15), [&] {
        // This order is not timed, but its ticket is kept for closing. The lambda places a real
        // order on each accepted call, so it must return true at the first success.
        const json reply = host.post("/api/desk", market_buy(symbol)).value();
        if (reply.value("ok", false)) tickets.push_back(reply["ticket"]);
        return reply.value("ok", false);
    });
    for (int i = 0; i < kOrders; ++i) {
        json reply;
        // The time is kept whether or not the order was accepted; refused orders show up in the
        // failed count.
        f.open_ms.push_back(timed(host, market_buy(symbol), reply));
        if (reply.value("ok", false))
            tickets.push_back(reply["ticket"]);
        else
            refused(f, told, reply);
    }
    // A live desk closes what the terminal's picture holds: the sync brings the positions in.
    within(std::chrono::seconds(30), [&] { return position_count(host) >= tickets.size(); });
    // Closes each accepted ticket, the untimed first one included: with nothing refused that is
    // 501 closes against 500 opens.
    for (const auto& ticket : tickets) {
        json reply;
        f.close_ms.push_back(timed(host, {{"cmd", "close"}, {"ticket", ticket}}, reply));
        if (!reply.value("ok", false)) refused(f, told, reply);
    }
    return f;
}

void print(const char* name, const Figures& f) {
    std::printf("%s: open p50 %.2f ms p99 %.2f ms; close p50 %.2f ms p99 %.2f ms; %d failed\n",
                name, at(f.open_ms, 0.5), at(f.open_ms, 0.99), at(f.close_ms, 0.5),
                at(f.close_ms, 0.99), f.failed);
}

}  // namespace

int main() {
    const fs::path root = fs::temp_directory_path() / ("order-bench-" + std::to_string(::getpid()));
    // Clears what an earlier process with the same id may have left. A missing folder is no error.
    fs::remove_all(root);
    const std::vector<std::pair<std::string, std::string>> env = {
        {"MT5D_FAKE", "1"}, {"XDG_RUNTIME_DIR", "/nonexistent"}};
    Figures paper, live;
    {
        ServeHost host(root / "paper", env);
        host.get("/api/info");  // starts the engine and its paper desk
        within(std::chrono::seconds(10),
               [&] { return !host.get("/api/info").value()["quotes"].empty(); });
        // Runs inside its own block, so the paper host is destroyed before the live one starts and
        // the two do not compete for the processor.
        paper = run(host, "EURUSD");
    }
    {
        ServeHost host(root / "live", env);
        const fs::path sim = root / "live" / "test-terminal" / "Fake Broker MT5";
        const json added = host.post("/api/accounts/add", {{"login", "8080"},
                                                           {"server", "Fake-Demo"},
                                                           {"terminal", sim.string()},
                                                           {"copy", false}})
                               .value();
        // Gives null while the account is not in the list, which compares unequal to "connected"
        // and keeps the wait going.
        auto status = [&] {
            const json list = host.get("/api/accounts").value();
            for (const auto& a : list["accounts"])
                if (a["id"] == "mt5-8080") return a["status"];
            return json();
        };
        if (!within(std::chrono::seconds(60), [&] { return status() == "connected"; })) {
            std::fprintf(stderr, "the account did not connect: %s\n", added.dump().c_str());
            return 1;
        }
        // The order and close requests name no account, so the live one has to be selected before
        // run().
        host.post("/api/accounts/select", {{"id", "mt5-8080"}});
        // Waits for a quote of the very symbol to be traded, since quotes of other symbols do not
        // help the orders.
        within(std::chrono::seconds(10), [&] {
            const json info = host.get("/api/info").value();
            for (const auto& q : info["quotes"])
                if (q["symbol"] == "EURUSDm") return true;
            return false;
        });
        live = run(host, "EURUSDm");
    }
    // Both hosts are out of scope here, so the folder goes only after the objects using it.
    serve::remove_data_folder(root);
    print("paper desk", paper);
    print("live desk on the simulated terminal", live);
    // Above 1 means the live desk is slower: 6 ms against 2 ms prints 3.00.
    std::printf("ratio live/paper: open p50 %.2f p99 %.2f; close p50 %.2f p99 %.2f\n",
                at(live.open_ms, 0.5) / at(paper.open_ms, 0.5),
                at(live.open_ms, 0.99) / at(paper.open_ms, 0.99),
                at(live.close_ms, 0.5) / at(paper.close_ms, 0.5),
                at(live.close_ms, 0.99) / at(paper.close_ms, 0.99));
}
