// A live account's order path and sync against a scripted bridge and desk: the send forms, the
// result-to-reply mapping, results that come before their waiter, unknown outcomes, one sync per
// batch of orders, and the sync's lines and refusals.
#include "accounts/orders.hpp"

#include <gtest/gtest.h>

#include <future>

#include "accounts/sync.hpp"
#include "live_harness.hpp"

using namespace tovik;
using namespace tovik::accounts;
using nlohmann::json;
using tovik::test::LiveHarness;

namespace {

// A table test of bridge_order_of: each "send" line either becomes one bridge request with a wait
// in seconds, or fits no form and gives nothing.
TEST(DeskOrders, SendLinesMapToBridgeRequestsAndWaits) {
    struct Case {
        json send;
        std::optional<json> request;
        double wait;
    };
    // The wait grows by 2 s for each ticket of a close_many: 15 with none, 17 with one, 25 with
    // five. The nonce is checked but not passed on to the bridge, and -1 rejects the whole line. A
    // missing "sig" is sent as null rather than left out. A cancel needs a number that is not
    // negative, so "9" as a string fails, and flatten needs a real true, so 1 fails.
    const std::vector<Case> cases = {
        {{{"ev", "send"}, {"close_many", json::array()}},
         json{{"type", "close_many"}, {"tickets", json::array()}},
         15},
        {{{"ev", "send"}, {"close_many", {1, 2, 3, 4, 5}}},
         json{{"type", "close_many"}, {"tickets", {1, 2, 3, 4, 5}}},
         25},
        {{{"ev", "send"}, {"payload", "{}"}, {"sig", "ab"}, {"nonce", 3}},
         json{{"type", "order_request"}, {"payload", "{}"}, {"sig", "ab"}},
         15},
        {{{"ev", "send"}, {"payload", "{}"}},
         json{{"type", "order_request"}, {"payload", "{}"}, {"sig", nullptr}},
         15},
        {{{"ev", "send"}, {"payload", "{}"}, {"nonce", -1}}, std::nullopt, 0},
        {{{"ev", "send"}, {"cancel", 9}}, json{{"type", "cancel"}, {"ticket", 9}}, 15},
        {{{"ev", "send"}, {"cancel", -9}}, std::nullopt, 0},
        {{{"ev", "send"}, {"cancel", "9"}}, std::nullopt, 0},
        {{{"ev", "send"}, {"flatten", true}}, json{{"type", "flatten"}}, 15},
        {{{"ev", "send"}, {"flatten", 1}}, std::nullopt, 0},
        // The forms are tried in order: close_many wins over a payload.
        {{{"ev", "send"}, {"payload", "{}"}, {"close_many", {1}}},
         json{{"type", "close_many"}, {"tickets", {1}}},
         17},
    };
    // The lines with no form stop at the `continue`; their request and wait columns are not
    // compared.
    for (const auto& c : cases) {
        const auto got = bridge_order_of(c.send);
        ASSERT_EQ(got.has_value(), c.request.has_value()) << c.send;
        if (!got) continue;
        EXPECT_EQ(got->request, *c.request) << c.send;
        EXPECT_EQ(got->wait_s, c.wait) << c.send;
        // The flag marks only the payload form. In the last case a payload is there too, but
        // close_many won, so it must be false.
        EXPECT_EQ(got->order_form, c.send.contains("payload") && !c.send.contains("close_many"));
    }
}

// Checks how the desk's approval and the terminal's result are merged into one reply: the desk's
// "re" and "sent" stay, while "ok", "decision", "ticket" and "price" come from the terminal.
TEST(DeskOrders, TheTerminalsResultBecomesThePagesReply) {
    // The desk's reply carries an error of its own on purpose: a successful result must drop it
    // and a failed one must overwrite it.
    const json desk = {
        {"re", "d4"}, {"ok", true}, {"decision", "approved"}, {"sent", 12}, {"error", "stale"}};
    struct Case {
        json result;
        bool ok;
        std::string decision;
        json error;  // null: no error member
    };
    // The error text is taken from "refused" first, then "comment", then a fixed sentence, so
    // "Requote" beats "other". "ok" must be the boolean true: the row with 1 counts as refused
    // even though it has an order number.
    const std::vector<Case> cases = {
        {{{"ok", true}, {"order", 5551}, {"price", 1.0852}}, true, "approved", nullptr},
        {{{"ok", false}, {"comment", "Market closed"}}, false, "refused", "Market closed"},
        {{{"ok", false}, {"refused", "Requote"}, {"comment", "other"}},
         false,
         "refused",
         "Requote"},
        {{{"ok", false}}, false, "refused", "refused by the terminal"},
        {{{"ok", 1}, {"order", 3}}, false, "refused", "refused by the terminal"},
        {{{"ok", false}, {"refused", "no answer from the terminal"}, {"unknown", true}},
         false,
         "unknown",
         "no answer from the terminal"},
    };
    for (const auto& c : cases) {
        const json r = reply_with_result(desk, c.result);
        EXPECT_EQ(r["ok"], c.ok) << c.result;
        EXPECT_EQ(r["decision"], c.decision) << c.result;
        EXPECT_EQ(r["terminal"], c.result);
        EXPECT_EQ(r["sent"], 12);
        EXPECT_EQ(r["re"], "d4");
        // `r` is const, and reading a missing key from a const json is not allowed, so the reply
        // must hold "ticket" and "price" even when the result has neither. They are then null.
        EXPECT_EQ(r["ticket"], c.result.value("order", json()));
        EXPECT_EQ(r["price"], c.result.value("price", json()));
        if (c.error.is_null())
            EXPECT_FALSE(r.contains("error")) << r;
        else
            EXPECT_EQ(r["error"], c.error) << c.result;
    }
    // Only an order the bridge took and never answered is an unknown outcome.
    EXPECT_EQ(order_result_of({{"type", "error"}, {"error", "no answer from the terminal"}}),
              json({{"ok", false}, {"refused", "no answer from the terminal"}, {"unknown", true}}));
    // A refusal with any other text carries no "unknown" flag, so reply_with_result reports it as
    // plainly refused.
    EXPECT_EQ(order_result_of({{"type", "error"}, {"error", "not connected"}}),
              json({{"ok", false}, {"refused", "not connected"}}));
    EXPECT_EQ(order_result_of({{"type", "order"}, {"result", {{"ok", true}}}}),
              json({{"ok", true}}));
}

// The desk sends its "send" line before its reply, so the result can beat its waiter.
TEST(DeskOrders, AResultThatComesBeforeItsWaiterStillReachesTheCall) {
    // Here the "send" line goes out first and the desk's reply is held back until the terminal's
    // result is already stored, which forces the order of events that is rare in practice.
    LiveHarness h;
    h.bridge = [](const json& req) -> std::optional<json> {
        if (req["type"] == "order_request")
            return json{{"type", "order"},
                        {"result", {{"ok", true}, {"order", 5551}, {"price", 1.0852}}}};
        if (req["type"] == "status") return json{{"type", "error"}, {"error", "busy"}};
        return json::object();
    };
    // Declared outside the script so that the test can join it. The waiting is done on this thread
    // and not inside the script, which would keep serve_desk from reading further commands. The
    // command's id is copied into it, because `cmd` is gone once the script has returned.
    std::thread late_reply;
    h.desk = [&](const json& cmd) -> std::vector<json> {
        if (cmd["cmd"] == "order") {
            // Written directly instead of returned, so the line is on its way before the thread
            // that sends the reply even starts.
            h.write_line(h.desk_out_write, {{"ev", "send"}, {"nonce", 12}, {"payload", "{}"}});
            // The reply leaves only once the order thread holds the terminal's result.
            late_reply = std::thread([&h, id = cmd["id"]] {
                // A result with no waiter is kept in `unclaimed` under its nonce, 12 here. The
                // loop gives up after 1000 turns of 2 ms, about 2 s, and replies anyway, so a lost
                // result fails the checks below instead of hanging the test.
                for (int i = 0; i < 1000; ++i) {
                    if (h.account->order_results.with(
                            [](auto& r) { return r.unclaimed.count(12) > 0; }))
                        break;
                    std::this_thread::sleep_for(std::chrono::milliseconds(2));
                }
                h.write_line(h.desk_out_write,
                             {{"re", id}, {"ok", true}, {"decision", "approved"}, {"sent", 12}});
            });
            return {};
        }
        return {{{"re", nullptr}, {"ok", true}}};
    };
    const json reply = send_order_to_terminal(*h.account, {{"cmd", "order"}, {"id", 99}});
    // Joined before the first ASSERT, since a failed ASSERT returns from the test and would
    // destroy a thread that is still joinable, which ends the process.
    late_reply.join();
    EXPECT_EQ(reply["ok"], true) << reply;
    EXPECT_EQ(reply["decision"], "approved");
    EXPECT_EQ(reply["ticket"], 5551);
    EXPECT_EQ(reply["price"], 1.0852);
    EXPECT_EQ(reply["sent"], 12);
    const auto sent = h.desk_commands("sent");
    // The terminal's result is also reported back to the desk, exactly once, in a "sent" command
    // with the same nonce.
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["nonce"], 12);
    EXPECT_EQ(sent[0]["result"]["order"], 5551);
    // The caller's id is replaced by the account's own.
    const auto orders = h.desk_commands("order");
    ASSERT_EQ(orders.size(), 1u);
    EXPECT_EQ(orders[0]["id"].get<std::string>().front(), 'd');
}

// The desk approves the order but the bridge never answers it, so the final reply must be neither
// a success nor a plain refusal.
TEST(DeskOrders, ASilentTerminalGivesAnUnknownOutcomeAndNothingIsSentTwice) {
    LiveHarness h;
    h.bridge = [](const json& req) -> std::optional<json> {
        // With no reply from the script, the 15 s wait for an order runs out. The harness scales
        // that to 0.3 s.
        if (req["type"] == "order_request") return std::nullopt;  // hangs mid-order
        if (req["type"] == "status") return json{{"type", "error"}, {"error", "busy"}};
        return json::object();
    };
    h.desk = [&](const json& cmd) -> std::vector<json> {
        // The reverse order of the test above: the reply that names nonce 40 comes first and the
        // "send" line second.
        if (cmd["cmd"] == "order")
            return {{{"re", nullptr}, {"ok", true}, {"sent", 40}},
                    {{"ev", "send"}, {"nonce", 40}, {"payload", "{}"}}};
        return {{{"re", nullptr}, {"ok", true}}};
    };
    const json reply = send_order_to_terminal(*h.account, {{"cmd", "order"}});
    // The desk said "ok": true, so the false here comes from the missing result.
    EXPECT_EQ(reply["ok"], false);
    EXPECT_EQ(reply["decision"], "unknown") << reply;
    const auto sent = h.desk_commands("sent");
    ASSERT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent[0]["result"]["unknown"], true);
    // One request in all: the timeout must not lead to a second try, because the first order may
    // have gone through.
    EXPECT_EQ(h.bridge_count("order_request"), 1u);
}

// Two order threads are made to overlap, and the account is synced once for both instead of once
// for each.
TEST(DeskOrders, TwoOverlappingOrderThreadsGiveOneSync) {
    LiveHarness h;
    // The gate holds the bridge inside its close_many script until the test has started the second
    // order thread.
    std::promise<void> release;
    std::shared_future<void> gate = release.get_future().share();
    h.bridge = [&](const json& req) -> std::optional<json> {
        if (req["type"] == "close_many") {
            gate.wait();
            return json{{"type", "close_many"}, {"results", json::array()}};
        }
        if (req["type"] == "cancel") return json{{"type", "cancel"}, {"ok", true}};
        if (req["type"] == "status") return json{{"type", "status"}, {"account_match", true}};
        return json::object();
    };
    // The bridge serves one request at a time, so the cancel waits behind the close.
    std::thread a(execute_desk_orders, h.account, json{{"ev", "send"}, {"close_many", {1}}});
    // The harness records a request before it runs the script, so this loop ends while the close
    // is still blocked at the gate. Thread `b` therefore starts when `a` is surely under way.
    while (h.bridge_count("close_many") == 0)
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    std::thread b(execute_desk_orders, h.account, json{{"ev", "send"}, {"cancel", 2}});
    // Gives `b` time to enter execute_desk_orders before the gate opens. Without it, `a` could
    // finish and sync alone, and two syncs would be right. The pause must stay well below the
    // close's own wait, which is 17 s scaled to 0.34 s.
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    release.set_value();
    a.join();
    b.join();
    EXPECT_EQ(h.desk_commands("sync").size(), 1u);
    EXPECT_EQ(h.bridge_count("status"), 1u);
    // A line that fits no form sends nothing, yet the sync still runs.
    execute_desk_orders(h.account, {{"ev", "send"}, {"cancel", -3}});
    // The harness keeps all commands since it started, so the sync from the first part is counted
    // too and the total is two.
    EXPECT_EQ(h.desk_commands("sync", 2).size(), 2u);
    // Still the one cancel from thread `b`: the line with -3 never reached the bridge.
    EXPECT_EQ(h.bridge_count("cancel"), 1u);
}

// The desk answers with two ids that are not this request's, so neither may be taken as its reply.
// One must be dropped without a trace and the other passed on.
TEST(DeskOrders, ALateDeskAnswerWithNoWaiterNeverReachesThePage) {
    LiveHarness h;
    h.desk = [](const json&) -> std::vector<json> {
        return {{{"re", "d999"}, {"ok", true}}, {{"re", 5}, {"ok", true}}};
    };
    account_desk_request(*h.account, {{"cmd", "state"}});
    // The numbered "re" is a desk event of its own; the "d" one belonged to a request of ours.
    std::vector<json> desk_events;
    // Events do not signal the condition variable, so this polls for up to 100 turns of 10 ms,
    // about 1 s. The lock is needed because the desk reader's thread appends to the list.
    for (int i = 0; i < 100 && desk_events.empty(); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        std::lock_guard g(h.m);
        for (const auto& e : h.events)
            if (e["type"] == "desk") desk_events.push_back(e["data"]);
    }
    ASSERT_EQ(desk_events.size(), 1u);
    EXPECT_EQ(desk_events[0]["re"], 5);
}

TEST(AccountSync, LinesRefusalsAndTheHistoryWindow) {
    // The window starts 30 days back, in whole seconds: 1,700,000,000,123 ms is 1,700,000,000 s,
    // less 2,592,000 s gives 1,697,408,000.
    EXPECT_EQ(history_from(1'700'000'000'123), 1'697'408'000);
    // The arguments are the replies for status, account, positions, orders and deals. A reply that
    // is no object, or that is an error, becomes null in the line, so one failed request does not
    // lose the rest.
    const json line = sync_line({{"type", "status"}}, {{"balance", 5}}, {{"positions", {1}}},
                                json("not an object"),
                                {{"type", "error"}, {"error", "no answer from the terminal"}});
    EXPECT_EQ(line["account"], json({{"balance", 5}}));  // no "account" member: the whole reply
    EXPECT_EQ(line["positions"], json({1}));
    EXPECT_TRUE(line["orders"].is_null());
    EXPECT_TRUE(line["deals"].is_null());

    struct Case {
        json status;
        std::optional<std::string> error;
        bool synced;
    };
    // Only an "account_match" that is false stops the sync; a status without the member passes.
    // The login is printed as JSON text, so a missing one reads null and a string keeps its
    // quotes.
    const std::vector<Case> cases = {
        {{{"type", "status"}, {"account_match", true}}, std::nullopt, true},
        {{{"type", "status"}}, std::nullopt, true},
        {{{"type", "status"}, {"account_match", false}, {"login", 12345678}},
         "the terminal switched to account 12345678",
         false},
        {{{"type", "status"}, {"account_match", false}},
         "the terminal switched to account null",
         false},
        {{{"type", "status"}, {"account_match", false}, {"login", "x"}},
         "the terminal switched to account \"x\"",
         false},
        {json(nullptr), std::nullopt, false},  // the status request times out
    };
    // Each case gets a new harness, so its sync count starts from zero.
    for (const auto& c : cases) {
        LiveHarness h;
        h.bridge = [&](const json& req) -> std::optional<json> {
            if (req["type"] == "status") {
                // A null status in the table makes the bridge stay silent for that request.
                if (c.status.is_null()) return std::nullopt;
                return c.status;
            }
            if (req["type"] == "account") return json{{"account", {{"balance", 1}}}};
            if (req["type"] == "positions") return json{{"positions", json::array()}};
            if (req["type"] == "history")
                return json{{"deals", json::array()}, {"from", req["from"]}};
            return json::object();
        };
        // The error is set only for a switched account. A status that timed out returns no error
        // and still sends no sync line, so callers cannot read "no error" as "synced".
        EXPECT_EQ(sync_account(*h.account), c.error) << c.status;
        // The wait ends early only when a sync arrives. Where none is expected the whole time is
        // spent, so it is cut to 100 ms.
        const auto syncs =
            h.desk_commands("sync", 1, std::chrono::milliseconds(c.synced ? 5000 : 100));
        ASSERT_EQ(syncs.size(), c.synced ? 1u : 0u) << c.status;
        if (!c.synced) continue;
        EXPECT_EQ(syncs[0]["account"], json({{"balance", 1}}));
        EXPECT_EQ(syncs[0]["positions"], json::array());
        EXPECT_TRUE(syncs[0]["orders"].is_null());  // the reply had no "orders"
        json status = syncs[0]["status"];           // the whole reply, its id included
        // The harness added the request's id to the reply, so it is taken off before comparing
        // with the table.
        status.erase("id");
        EXPECT_EQ(status, c.status);
    }
}

TEST(AccountSync, TheLoopStopsASwitchedAccountAndEndsAfterAStop) {
    {
        LiveHarness h;
        h.bridge = [](const json& req) -> std::optional<json> {
            if (req["type"] == "status")
                return json{{"type", "status"}, {"account_match", false}, {"login", 4242}};
            return json::object();
        };
        // No stop is asked for here. The join returns only because the loop ends by itself on the
        // mismatch.
        std::thread loop(sync_loop, std::weak_ptr(h.account));
        loop.join();
        EXPECT_EQ(account_status(*h.account), "locked");
        EXPECT_EQ(h.account->status.get().message, "the terminal switched to account 4242");
        EXPECT_FALSE(h.account->running.load());
    }
    {
        LiveHarness h;
        h.bridge = [](const json& req) -> std::optional<json> {
            if (req["type"] == "status") return json{{"type", "status"}, {"account_match", true}};
            return json::object();
        };
        std::thread loop(sync_loop, std::weak_ptr(h.account));
        // Waiting for two syncs shows that the loop repeats before it is stopped.
        h.desk_commands("sync", 2);
        stop_account(*h.account);
        loop.join();
        // The loop has been joined, so the count must not grow any more. The 100 ms pause gives a
        // stray sync time to show up.
        const std::size_t after = h.desk_commands("sync").size();
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(h.desk_commands("sync").size(), after);
        EXPECT_EQ(account_status(*h.account), "connected");  // a stop leaves the status as it was
    }
}

}  // namespace
