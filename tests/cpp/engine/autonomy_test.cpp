// The sender check of the gate: levels and mandates, proposals with confirm and dismiss, and
// what a worker may touch.
#include <gtest/gtest.h>

#include "desk_harness.hpp"

namespace {

using nlohmann::json;
using tovik::test::reason_texts;

// Gives every test a bid and an ask for two markets, one that the mandate below covers and one
// that it does not.
struct AutonomyHarness : tovik::test::DeskHarness {
    AutonomyHarness() {
        quote("EURUSD", 1.1, 1.10012);
        quote("GBPUSD", 1.3, 1.30015);
    }
};

// The market is written in lower case on purpose: "eur" has to cover EURUSD but not GBPUSD, and
// the desk shows it back as "EUR".
const json kMandate = {{"risk", 0.5}, {"lots", 0.5}, {"trades", 1}, {"symbols", {"eur"}}};

// Builds the command that sets a sender's level, adding the mandate only where the level needs
// one. Any requester other than "agent" must begin with "worker:", whose 7 characters are cut off:
// "worker:ab_a1" becomes "ab_a1".
json level_cmd(const std::string& requester, const std::string& level) {
    json cmd = {{"level", level}};
    if (level == "mandate") cmd["mandate"] = kMandate;
    if (requester == "agent") {
        cmd["cmd"] = "agent_level";
    } else {
        cmd["cmd"] = "worker_level";
        cmd["worker"] = requester.substr(7);
    }
    return cmd;
}

// Crosses three senders with eight cases, since the agent and both kinds of worker must be treated
// alike. Outside its mandate a sender is not refused: its order becomes a proposal with the
// reasons attached.
TEST(Autonomy, EachSenderAtEachLevelPlacesProposesOrIsRefused) {
    struct Case {
        const char* name;
        const char* level;
        json order;
        bool trade_first;  // the sender made one trade today already
        const char* decision;
        std::vector<std::string> reasons;
    };
    // The stop lies 212 points below the ask of 1.10012. At the default 0.1 lots that risks 0.212%
    // of the account, inside the mandate's 0.5%; at 1 lot it is 2.12%, which the case over its
    // risk relies on.
    const json inside = {{"sl", 1.098}};
    const std::vector<Case> cases = {
        {"ideas only",
         "suggest",
         inside,
         false,
         "proposal",
         {"It is at Ideas only: the order waits for you."}},
        {"ask first",
         "confirm",
         inside,
         false,
         "proposal",
         {"It is at Ask first: the order waits for your tap."}},
        {"inside the mandate", "mandate", inside, false, "approved", {}},
        {"past its trades",
         "mandate",
         inside,
         true,
         "proposal",
         {"Outside its mandate: 1 trades today, its limit is 1."}},
        {"another market",
         "mandate",
         {{"symbol", "GBPUSD"}, {"sl", 1.298}},
         false,
         "proposal",
         {"Outside its mandate: GBPUSD is not one of its markets (EUR)."}},
        {"no stop",
         "mandate",
         json::object(),
         false,
         "proposal",
         {"Outside its mandate: the order has no stop."}},
        {"over its risk and lots",
         "mandate",
         {{"volume", 1}, {"sl", 1.098}},
         false,
         "proposal",
         {"Outside its mandate: risk 2.12% is over its 0.5% a trade.",
          "Outside its mandate: 1 lots is over its 0.5 lots an order."}},
        {"free", "free", json::object(), false, "approved", {}},
    };
    for (const char* sender : {"agent", "worker:ab_a1", "worker:fd_gold-feed"}) {
        for (const auto& c : cases) {
            SCOPED_TRACE(std::string(sender) + ", " + c.name);
            // A fresh desk for each case, so trades counted today and waiting proposals do not
            // leak into the next.
            AutonomyHarness h;
            ASSERT_EQ(h.send(level_cmd(sender, c.level))["level"], c.level);
            // Uses up the mandate's single trade, so the same order that was approved a moment ago
            // now falls outside.
            if (c.trade_first) {
                json first = h.order({{"sl", 1.098}, {"requester", sender}});
                ASSERT_EQ(first["decision"], "approved");
            }
            json o = c.order;
            o["requester"] = sender;
            json reply = h.order(o);
            // A proposal is a successful reply too; callers have to read `decision` to learn
            // whether anything was placed.
            EXPECT_EQ(reply["ok"], true);
            EXPECT_EQ(reply["decision"], c.decision);
            EXPECT_EQ(reason_texts(reply), c.reasons);
            // The newest log entry is at the front, which matters when an earlier trade was logged
            // first.
            EXPECT_EQ(h.desk.log.front().result, c.decision);
            EXPECT_EQ(h.desk.log.front().requester, sender);
            if (std::string(c.decision) == "proposal") {
                EXPECT_TRUE(reply["proposal"].is_number_integer());
                EXPECT_EQ(h.last_state["proposals"].size(), 1u);
            }
        }
    }
}

TEST(Autonomy, FreeSkipsTheUsersRulesButNotStopAll) {
    AutonomyHarness h;
    // The worker's orders below break all three rules: 0.1 lots against 0.05, no stop, and a
    // second trade where one is allowed.
    h.send({{"cmd", "limits"}, {"lots", 0.05}, {"sl", true}, {"trades", 1}});
    h.send(level_cmd("worker:ab_x", "free"));
    EXPECT_EQ(h.order({{"requester", "worker:ab_x"}})["decision"], "approved");
    EXPECT_EQ(h.order({{"requester", "worker:ab_x"}})["decision"], "approved");
    // The user's own order still meets the user's rules.
    EXPECT_EQ(reason_texts(h.order({})),
              (std::vector<std::string>{"Volume 0.1 lots is over your 0.05 lot limit per order.",
                                        "Your rules require a stop loss on every order.",
                                        "Trades a day: you made 2 today, your limit is 1."}));
    // Unlike the user's limits, this halt also binds a sender at the free level.
    h.send({{"cmd", "stop_all"}, {"by", "human"}});
    EXPECT_EQ(reason_texts(h.order({{"requester", "worker:ab_x"}})),
              std::vector<std::string>{"Stop all is on: resume first"});
}

TEST(Autonomy, LevelsAreShownAndRefusedWhenTheyDoNotRead) {
    AutonomyHarness h;
    // The level needs its mandate in the same command; it is refused here, not set without bounds.
    EXPECT_EQ(h.send({{"cmd", "agent_level"}, {"level", "mandate"}})["error"],
              "Auto, limited needs a mandate: risk, lots, trades and symbols.");
    EXPECT_EQ(h.send({{"cmd", "worker_level"}, {"worker", "zz_1"}, {"level", "free"}})["error"],
              "The worker must be ab_ or fd_ followed by 1 to 36 letters, digits, - or _.");
    h.send(level_cmd("agent", "mandate"));
    h.send(level_cmd("worker:ab_a1", "confirm"));
    h.order({{"sl", 1.098}, {"requester", "agent"}});
    // The agent's placed order shows up as one trade today, and the mandate's market comes back in
    // upper case.
    EXPECT_EQ(
        h.last_state["agent"],
        json({{"level", "mandate"},
              {"mandate", {{"risk", 0.5}, {"lots", 0.5}, {"trades", 1}, {"symbols", {"EUR"}}}},
              {"trades_today", 1},
              {"trades", 1}}));
    // The worker is listed as soon as a level is set, before it has sent any order, with a null
    // mandate because its level has none.
    EXPECT_EQ(
        h.last_state["workers"],
        json::array(
            {{{"id", "ab_a1"}, {"level", "confirm"}, {"mandate", nullptr}, {"trades_today", 0}}}));
    // Nobody keeps a level across a reset.
    h.send({{"cmd", "reset"}});
    EXPECT_EQ(h.last_state["agent"]["level"], "suggest");
    EXPECT_TRUE(h.last_state["workers"].empty());
}

TEST(Autonomy, AConfirmedProposalRunsTheWholeGateUnderItsSender) {
    AutonomyHarness h;
    // No level was set for this worker, so it starts at "suggest" and the order waits.
    json p = h.order({{"sl", 1.098}, {"requester", "worker:ab_a1"}});
    ASSERT_EQ(p["decision"], "proposal");
    // This refers into `last_state`, so its checks come before the next quote or command, which
    // may replace that state.
    const json& kept = h.last_state["proposals"][0];
    EXPECT_EQ(kept["kind"], "order");
    EXPECT_EQ(kept["action"], "buy 0.10 EURUSD at market, stop 1.09800");
    EXPECT_EQ(kept["requester"], "worker:ab_a1");
    EXPECT_NEAR(kept["risk"].get<double>(), 21.2, 1e-6);  // from the ask, 212 points
    EXPECT_EQ(kept["level"], "suggest");
    // At the price now, through the rules the user has now.
    h.quote("EURUSD", 1.101, 1.10112);
    // The order is filled at the ask of this moment, 1.10112, and not at the 1.10012 that held
    // when it was proposed.
    json placed = h.send({{"cmd", "confirm"}, {"proposal", p["proposal"]}});
    EXPECT_EQ(placed["decision"], "approved");
    EXPECT_EQ(placed["price"], 1.10112);
    EXPECT_EQ(h.last_state["positions"][0]["requester"], "worker:ab_a1");
    EXPECT_TRUE(h.last_state["proposals"].empty());
    // Confirming removed the proposal, so a repeated confirm is an error and does not buy a second
    // time.
    EXPECT_EQ(h.send({{"cmd", "confirm"}, {"proposal", p["proposal"]}})["error"],
              "There is no proposal 1 waiting.");

    json q = h.order({{"sl", 1.098}, {"requester", "agent"}});
    // The limit is tightened while the proposal waits, and the confirm must apply the new rule:
    // 0.1 lots are now over 0.05.
    h.send({{"cmd", "limits"}, {"lots", 0.05}});
    EXPECT_EQ(reason_texts(h.send({{"cmd", "confirm"}, {"proposal", q["proposal"]}})),
              std::vector<std::string>{"Volume 0.1 lots is over your 0.05 lot limit per order."});
    json r = h.order({{"sl", 1.098}, {"volume", 0.05}, {"requester", "agent"}});
    EXPECT_EQ(h.send({{"cmd", "dismiss"}, {"proposal", r["proposal"]}})["ok"], true);
    // Two proposals were made since the last empty list, but only one was dismissed; the refused
    // confirm had already removed the other.
    EXPECT_TRUE(h.last_state["proposals"].empty());
    EXPECT_EQ(h.send({{"cmd", "dismiss"}, {"proposal", 99}})["ok"], false);
}

TEST(Autonomy, WorkersTouchOnlyTheirOwnTradesAndWaitBelowTheirAutomaticLevel) {
    AutonomyHarness h;
    // An order without a requester belongs to the user, which is what makes this ticket foreign to
    // the worker below.
    json mine = h.order({{"sl", 1.098}});
    h.send(level_cmd("worker:fd_gold", "mandate"));
    json theirs = h.order({{"sl", 1.098}, {"requester", "worker:fd_gold"}});
    ASSERT_EQ(theirs["decision"], "approved");
    // Touching a trade of someone else is refused outright, whereas a worker's step outside its
    // mandate would wait as a proposal. Both positions must still be open afterwards.
    json refused =
        h.send({{"cmd", "close"}, {"ticket", mine["ticket"]}, {"requester", "worker:fd_gold"}});
    EXPECT_EQ(reason_texts(refused),
              std::vector<std::string>{"worker:fd_gold may change only its own trades."});
    EXPECT_EQ(h.desk.account.positions.size(), 2u);
    // Back at Ideas only its own close waits; confirmed, it closes.
    h.send(level_cmd("worker:fd_gold", "suggest"));
    // The trade was opened under a mandate, but the level that counts is the one at the time of
    // the close, so the position stays open until the confirm.
    json wait =
        h.send({{"cmd", "close"}, {"ticket", theirs["ticket"]}, {"requester", "worker:fd_gold"}});
    EXPECT_EQ(wait["decision"], "proposal");
    EXPECT_EQ(h.last_state["proposals"][0]["kind"], "close");
    EXPECT_EQ(h.desk.account.positions.size(), 2u);
    json done = h.send({{"cmd", "confirm"}, {"proposal", wait["proposal"]}});
    EXPECT_EQ(done["ok"], true);
    EXPECT_EQ(h.desk.account.positions.size(), 1u);
    // The assistant acts for the user: its change of the user's trade waits, it is not refused.
    json change = h.send(
        {{"cmd", "modify"}, {"ticket", mine["ticket"]}, {"sl", 1.0985}, {"requester", "agent"}});
    EXPECT_EQ(change["decision"], "proposal");
    EXPECT_EQ(h.last_state["proposals"][0]["kind"], "modify");
}

}  // namespace
