// The host killed at random moments while a client trades: after every restart the paper account
// holds every change whose reply came back, and no ticket is handed out twice.
#include <gtest/gtest.h>

#include <random>
#include <set>

#include "serve_client.hpp"

using namespace serve;

namespace {

// The plain build runs the whole loop (104 kills); the sanitized one, a few times slower, looks for
// memory faults in fewer rounds (32). The rounds are split over shards of their own data folder and
// seed, which ctest runs side by side, so the loop does not hold the suite for minutes.
constexpr int kShards = 8;
#if defined(__SANITIZE_ADDRESS__)
constexpr int kKills = 4;  // per shard
#else
constexpr int kKills = 13;
#endif

struct Ledger {
    std::mutex m;
    std::set<std::int64_t> opened;  // tickets whose order was answered as filled
    std::set<std::int64_t> closed;  // tickets whose close was answered
    std::vector<std::int64_t> duplicates;
};

// Opens and closes 0.01 EURUSD until the host goes away.
void trade_until_gone(ServeHost& host, Ledger& ledger, std::atomic<int>& answered) {
    const json order = {{"cmd", "order"}, {"symbol", "EURUSD"}, {"side", "buy"}, {"volume", 0.01}};
    try {
        while (true) {
            const json a = host.post("/api/desk", order).value();
            if (a.value("ok", false) != true) {
                std::this_thread::sleep_for(std::chrono::milliseconds(20));  // no quote yet
                continue;
            }
            const std::int64_t ticket = a["ticket"];
            {
                std::lock_guard g(ledger.m);
                if (!ledger.opened.insert(ticket).second) ledger.duplicates.push_back(ticket);
            }
            ++answered;
            const json c = host.post("/api/desk", {{"cmd", "close"}, {"ticket", ticket}}).value();
            if (c.value("ok", false) == true) {
                std::lock_guard g(ledger.m);
                ledger.closed.insert(ticket);
            }
        }
    } catch (const std::exception&) {
        // The host was killed under the call.
    }
}

// Every answered open is still open or closed; every answered close is closed and not open.
void expect_restored(ServeHost& host, Ledger& ledger, int round) {
    const Answer reply = host.post("/api/desk", {{"cmd", "history"}});
    const json history = reply.value();
    const json account = host.get("/api/account").value();
    ASSERT_TRUE(history.contains("history")) << reply.status << " " << reply.body;
    std::set<std::int64_t> closed, open;
    for (const auto& t : history["history"])
        EXPECT_TRUE(closed.insert(t["ticket"].get<std::int64_t>()).second)
            << "round " << round << ": ticket " << t["ticket"] << " closed twice";
    for (const auto& p : account["positions"])
        open.insert(p["ticket"].get<std::int64_t>());
    std::lock_guard g(ledger.m);
    for (const auto t : ledger.closed) {
        EXPECT_TRUE(closed.count(t))
            << "round " << round << ": answered close of #" << t << " lost";
        EXPECT_FALSE(open.count(t)) << "round " << round << ": #" << t << " open again";
    }
    for (const auto t : ledger.opened)
        EXPECT_TRUE(open.count(t) || closed.count(t))
            << "round " << round << ": answered order #" << t << " lost";
}

class HostKills : public ::testing::TestWithParam<int> {};

TEST_P(HostKills, EveryAnsweredChangeSurvivesAKillOfTheHost) {
    ASSERT_TRUE(fs::exists(std::string(TOVIK_BUILD_DIR) + "/tovik"));
    const fs::path data = fs::temp_directory_path() / ("host-kills-" + std::to_string(::getpid()) +
                                                       "-" + std::to_string(GetParam()));
    fs::remove_all(data);
    Ledger ledger;
    std::mt19937 rng(35 + GetParam());
    std::uniform_int_distribution<int> wait_ms(0, 80);
    int answered_total = 0;
    for (int round = 0; round <= kKills && !HasFailure(); ++round) {
        ServeHost host(data);
        ASSERT_GT(host.port, 0) << host.banner;
        if (round > 0) expect_restored(host, ledger, round);
        if (round == kKills) break;
        std::atomic<int> answered{0};
        std::thread client([&] { trade_until_gone(host, ledger, answered); });
        // Kill at a random moment once trading is under way; the kill also ends the client.
        const bool trading = within(std::chrono::seconds(60), [&] { return answered > 0; });
        if (trading) std::this_thread::sleep_for(std::chrono::milliseconds(wait_ms(rng)));
        ::kill(host.child.pid, SIGKILL);
        client.join();
        ASSERT_TRUE(trading) << "round " << round << ": no order was answered";
        answered_total += answered;
    }
    EXPECT_TRUE(ledger.duplicates.empty()) << "a ticket was handed out twice";
    // Every round answered an order before its kill; a sanitised round may answer no more.
    EXPECT_GE(answered_total, kKills);
    std::error_code ec;
    fs::remove_all(data, ec);  // the last desk may still be ending
}

INSTANTIATE_TEST_SUITE_P(Shards, HostKills, ::testing::Range(0, kShards));

}  // namespace
