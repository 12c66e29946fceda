/*
 * Sends commands through handle_desk_command and checks what reaches the desk, what is answered
 * without it, and what a command changes in the engine. The fake desk returns the command it got
 * under "echo", which shows the fields the host removed, set or added. Tests that need other
 * accounts stop the engine's children, rewrite accounts.json and start a new engine, because the
 * accounts are taken from that file at the start.
 */
#include <sys/wait.h>

#include "fixture.hpp"

using namespace tovik::host;
using namespace hosttest;
namespace acc = tovik::accounts;

namespace {

struct DeskCommandTest : FakeEngineTest {
    std::shared_ptr<Engine> engine;
    void SetUp() override { engine = start(); }
    void TearDown() override {
        // Runs after a failed assertion too, when the engine may never have started.
        if (engine) stop_engine_children(*engine);
    }
    // What the desk received for the body.
    json sent(const json& body) {
        // `resolved` means only that the command got an answer; that answer may itself say ok
        // false. An unresolved result carries its reason in `error`.
        const auto r = handle_desk_command(*engine, body);
        EXPECT_TRUE(r.resolved) << body << ": " << r.error;
        return r.value["echo"];
    }
};

}  // namespace

TEST_F(DeskCommandTest, HostOnlyFieldsAreRemovedOrSet) {
    ASSERT_TRUE(engine);
    // The longest id accepted after "worker:ab_" is 36 characters; the row with one more loses its
    // requester.
    const std::string id36(36, 'a');
    struct Case {
        json body;
        json requester;  // what the desk receives, null for none
    } cases[] = {
        {{{"cmd", "order"}, {"requester", "agent"}}, "agent"},
        {{{"cmd", "arm"}, {"requester", "agent"}}, nullptr},
        {{{"cmd", "modify"}, {"requester", "worker:ab_" + id36}}, "worker:ab_" + id36},
        {{{"cmd", "disarm"}, {"requester", "worker:fd_Feed-1_x"}}, "worker:fd_Feed-1_x"},
        {{{"cmd", "order"}, {"requester", "worker:ab_" + id36 + "a"}}, nullptr},
        {{{"cmd", "order"}, {"requester", "worker:ab_"}}, nullptr},
        {{{"cmd", "order"}, {"requester", "worker:ab_a.b"}}, nullptr},
        {{{"cmd", "order"}, {"requester", "worker:ab_\xC3\xA9"}}, nullptr},
        {{{"cmd", "order"}, {"requester", "bot:7"}}, nullptr},
        {{{"cmd", "order"}, {"requester", "human"}}, nullptr},
        {{{"cmd", "close_all"}, {"requester", "agent"}}, nullptr},
        {{{"cmd", "reverse"}, {"requester", "worker:ab_x"}}, nullptr},
    };
    // A requester survives only if both its form and the command allow it. Order, modify and
    // disarm keep a good one, while arm, close_all and reverse drop even "agent" or a well-formed
    // worker. An empty id, a dot or a non-ASCII letter spoils the form.
    for (const auto& c : cases) {
        const json got = sent(c.body);
        if (c.requester.is_null()) {
            // The field must be absent, not merely null.
            EXPECT_FALSE(got.contains("requester")) << c.body;
        } else {
            EXPECT_EQ(got["requester"], c.requester) << c.body;
        }
    }

    const json order = sent({{"cmd", "order"},
                             {"symbol", "EURUSD"},
                             {"id", 77},
                             {"login", 5},
                             {"account", "demo"},
                             {"by", "agent"}});
    EXPECT_FALSE(order.contains("login"));
    EXPECT_FALSE(order.contains("account"));
    // The caller's id is replaced, not passed through, so a client can't choose the id the desk
    // sees.
    EXPECT_NE(order["id"], 77);
    EXPECT_EQ(order["by"], "agent");  // only resume and stop_all are the user's own
    EXPECT_EQ(sent({{"cmd", "resume"}, {"by", "agent"}})["by"], "human");
    // Set even when the caller sent no `by` at all.
    EXPECT_EQ(sent({{"cmd", "stop_all"}})["by"], "human");
    // The trigger `disarm` names survives the cleaning.
    EXPECT_EQ(sent({{"cmd", "disarm"}, {"trigger", "t-3"}, {"id", "t-3"}})["trigger"], "t-3");

    // Malformed bodies still resolve, with an ordinary ok false answer. Command names are
    // case-sensitive, and a body that is no object or has a `cmd` that is no string is handled the
    // same way.
    for (const json& bad : {json({{"cmd", "Order"}}), json("order"), json(nullptr),
                            json({{"cmd", 1}}), json::object()}) {
        const auto r = handle_desk_command(*engine, bad);
        ASSERT_TRUE(r.resolved);
        EXPECT_EQ(r.value, json({{"ok", false}, {"error", "unknown desk command"}})) << bad;
    }
}

TEST_F(DeskCommandTest, RigStartsGetTheirBars) {
    ASSERT_TRUE(engine);
    // 5000 one-minute bars exist; the rig gets the newest 3001. The feed keeps moving the forming
    // bar (and opens new ones) meanwhile, so its newest bar lies between the newest before and
    // after.
    auto newest = [&] {
        // Goes through the same sampling and JSON conversion as the bars sent to the rig, so the
        // times compare directly.
        const auto all = sample_bars(*engine, "EURUSD", "M1");
        return bars_to_json({all.value->back()})[0][0].get<double>();
    };
    const double before = newest();
    const json m1 = sent({{"cmd", "bot_start"}, {"symbol", "EURUSD"}, {"tf", 60}});
    const double after = newest();
    ASSERT_EQ(m1["bars"].size(), 3001u);
    const double sent_newest = m1["bars"].back()[0].get<double>();
    EXPECT_GE(sent_newest, before);
    EXPECT_LE(sent_newest, after);

    // A timeframe with no match, of the wrong type, negative or null falls back to 15 minutes
    // instead of failing, so neighbouring bars lie 900 seconds apart.
    for (const json& tf : {json(604800), json("H1"), json(-60), json(nullptr)}) {
        const json bars = sent({{"cmd", "bot_restart"}, {"symbol", "EURUSD"}, {"tf", tf}})["bars"];
        ASSERT_GE(bars.size(), 2u);
        EXPECT_EQ(bars[1][0].get<double>() - bars[0][0].get<double>(), 900) << tf;  // M15
    }
    // Without bars the rig can't start, so an unknown symbol leaves the command unresolved, unlike
    // a malformed command, which gets an answer.
    const auto r = handle_desk_command(*engine, {{"cmd", "bot_start"}, {"symbol", "NOPE"}});
    EXPECT_FALSE(r.resolved);
    EXPECT_EQ(r.error, "unknown symbol NOPE");
}

TEST_F(DeskCommandTest, AccountTargetsAndAnActiveAccountThatIsNotConnected) {
    ASSERT_TRUE(engine);
    // The old engine's children must end first: the pointer is about to be replaced, and TearDown
    // sees only the new engine.
    stop_engine_children(*engine);
    // The temporary stream closes at the end of this statement, so the file is complete before the
    // engine reads it.
    std::ofstream(data / "accounts.json") << R"({"active":"mt5-1","accounts":[
        {"id":"mt5-1","login":1,"label":"Demo 1"},{"id":"mt5-2","login":2}],"autostart":[]})";
    engine = start();
    ASSERT_TRUE(engine);
    auto reply = [&](const json& body) { return handle_desk_command(*engine, body).value; };
    // With no account named, the command goes to the active one, mt5-1, and the error uses its
    // label. A named account is looked up instead: mt5-2 is known but closed, mt5-9 is not known.
    EXPECT_EQ(reply({{"cmd", "order"}})["error"], "Demo 1 is closed");
    EXPECT_EQ(reply({{"cmd", "state"}, {"account", "mt5-2"}})["error"], "the account is closed");
    EXPECT_EQ(reply({{"cmd", "order"}, {"account", "mt5-9"}})["error"],
              "that account is not in Tovik any more");
    // An `account` on a command that takes none is ignored: the active path.
    EXPECT_EQ(reply({{"cmd", "cancel"}, {"account", "demo"}})["error"], "Demo 1 is closed");
    // "demo" reaches the paper desk while a live account is active; no `account` is added.
    const json paper = reply({{"cmd", "order"}, {"account", "demo"}});
    EXPECT_EQ(paper["ok"], true);
    EXPECT_FALSE(paper.contains("account"));
    EXPECT_FALSE(paper["echo"].contains("account"));

    // An `account` that is there but not an id goes nowhere, on any command.
    const std::size_t lines = desk_lines().size();
    for (const json& account : {json(2), json(nullptr), json::array({"demo"}), json(true)}) {
        for (const char* cmd : {"order", "cancel"}) {
            EXPECT_EQ(reply({{"cmd", cmd}, {"account", account}}),
                      json({{"ok", false},
                            {"error",
                             "The account of a desk command must be an account's id, "
                             "as text."}}))
                << cmd << " " << account;
        }
    }
    // The feed goes on sending quotes meanwhile, so new lines may appear, but an order or cancel
    // among them would mean a bad command had reached the desk.
    for (std::size_t i = lines; i < desk_lines().size(); ++i)
        EXPECT_EQ(desk_lines()[i]["cmd"], "quote");
}

TEST_F(DeskCommandTest, LimitsAreKeptAndAChangeOfRealRestartsRealMoneyAccountsOnce) {
    ASSERT_TRUE(engine);
    stop_engine_children(*engine);
    std::ofstream(data / "accounts.json") << R"({"accounts":[{"id":"mt5-1"},{"id":"mt5-2"}]})";
    engine = start();
    ASSERT_TRUE(engine);
    auto real = acc::find_account(*engine->registry, "mt5-1");
    auto demo = acc::find_account(*engine->registry, "mt5-2");
    // The broker's `demo` flag in the snapshot decides which account counts as real money; the
    // account ids say nothing about it.
    real->snapshot.set({{"broker", {{"demo", false}}}});
    demo->snapshot.set({{"broker", {{"demo", true}}}});
    // A running desk child stands for each account's connection.
    auto connect = [](acc::AccountRuntime& rt) {
        // A harmless process that outlives the checks is enough, since they look only at whether
        // the account still holds a child.
        tovik::SpawnOptions o;
        o.argv = {"sleep", "30"};
        std::string err;
        const auto child = tovik::spawn_child(o, &err);
        rt.desk_child.set(child);
        rt.running = true;
        return child->pid;
    };
    // A restart drops the child set by `connect`, so an empty slot is the sign of one.
    auto restarted = [](acc::AccountRuntime& rt) { return !rt.desk_child.get().has_value(); };
    const pid_t demo_pid = connect(*demo);
    connect(*real);

    ASSERT_TRUE(
        handle_desk_command(*engine, {{"cmd", "limits"}, {"real", true}, {"id", 4}}).resolved);
    // The limits are kept as sent, minus the caller's id.
    EXPECT_EQ(engine->registry->desk_limits.get(), json({{"cmd", "limits"}, {"real", true}}));
    EXPECT_TRUE(restarted(*real));
    EXPECT_TRUE(real->running);  // started again
    EXPECT_FALSE(restarted(*demo));

    // The restart emptied the slot, so it must be filled again or the next check would report a
    // restart that did not happen.
    connect(*real);
    handle_desk_command(*engine, {{"cmd", "limits"}, {"real", true}, {"day", 2}});
    EXPECT_FALSE(restarted(*real));  // still real: no second restart
    // Turning `real` off is a change as well, so it restarts the real-money account just as
    // turning it on did.
    handle_desk_command(*engine, {{"cmd", "limits"}, {"real", false}});
    EXPECT_TRUE(restarted(*real));
    EXPECT_FALSE(restarted(*demo));
    // Signal 0 delivers nothing and only checks that the process exists: the demo account's first
    // child was left alone throughout.
    EXPECT_EQ(::kill(demo_pid, 0), 0);
    acc::stop_account(*demo);
    acc::stop_account(*real);
}
