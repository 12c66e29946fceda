// The accounts controller's rules: looks, switcher and row texts, the add dialog's broker order and
// running filter, the pending switch's clock, and the chooser's paced opening under fake timers.
import { describe, test, mock } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const R = await import("../../../ui/markets/src/trading/account-rules.js");

const acct = (id, over = {}) => ({ id, label: `Acc ${id}`, broker: "Brk", login: `10${id}`, server: "Brk-Demo", status: "connected", demo: true, equity: null, positions: 0, orders: 0, error: null, ...over });

describe("status looks", () => {
  test("each word has its pulse and label; an unknown word shows itself", () => {
    const cases = [
      ["connected", "ok", "Connected"],
      ["starting", "warn", "Connecting…"],
      ["stopped", "bad", "Not connected"],
      ["locked", "bad", "Locked"],
      ["closed", "off", "Closed"],
      ["weird", "bad", "weird"],
    ];
    for (const [status, pulse, label] of cases) assert.deepEqual(R.statusLook(status), { pulse, label }, status);
    assert.equal(R.isOpen(acct("a", { status: "closed" })), false);
    assert.equal(R.isOpen(acct("a", { status: "stopped" })), true);
  });
});

describe("switcher and rows", () => {
  const list = {
    active: "b",
    accounts: [acct("a", { status: "closed" }), acct("b", { equity: 1234.5, demo: false }), acct("c", { status: "locked", error: "the terminal switched to account 9" }), acct("d")],
  };
  const paper = { equity: 10000 };

  test("entries carry the mark, equity, state text and hotkey hint", () => {
    const e = R.switcherEntries(list, paper);
    assert.deepEqual(
      e.map((x) => [x.id, x.label.replace(/[\d,.]+\.\d\d/, "N"), x.key]),
      [
        ["demo", "Tovik Demo · N  ·  sample", "Ctrl+Alt+1"],
        ["a", "Acc a  ·  closed, click to open", "Ctrl+Alt+2"],
        ["b", "✓ Acc b · N  ·  real", "Ctrl+Alt+3"],
        ["c", "Acc c  ·  locked", "Ctrl+Alt+4"],
        ["d", "Acc d  ·  demo", "Ctrl+Alt+5"],
      ],
    );
    assert.equal(e[2].current, true);
    assert.equal(e[1].open, false);
  });

  test("only the first nine carry a hint; hotkey maps digits onto demo then list order", () => {
    const many = { active: "demo", accounts: Array.from({ length: 10 }, (_, i) => acct(`x${i}`)) };
    const e = R.switcherEntries(many, {});
    assert.equal(e[8].key, "Ctrl+Alt+9");
    assert.equal(e[9].key, "");
    for (const [n, id] of [[1, "demo"], [2, "a"], [5, "d"], [6, null], [0, null]]) assert.equal(R.hotkeyId(list, n), id, `n=${n}`);
  });

  test("rows tag closed, active, connected and other accounts; tips hold the error", () => {
    const rows = R.accountRows(list, paper);
    assert.deepEqual(
      rows.map((r) => [r.id, r.pulse, r.tag, r.button]),
      [
        ["demo", "ok", "", false],
        ["a", "off", "Open", true],
        ["b", "ok", "trading", false],
        ["c", "bad", "locked", false],
        ["d", "ok", "demo", false],
      ],
    );
    assert.equal(rows[3].tip, "Acc c · #10c · Locked: the terminal switched to account 9");
    assert.equal(rows[1].equity, "");
    assert.notEqual(rows[2].equity, "");
  });
});

describe("add dialog choices", () => {
  test("generic builds go last, in-use logins are not offered, stray running terminals join the brokers", () => {
    const scan = {
      terminals: [
        { path: "/p/mt5", broker: "MetaTrader 5" },
        { path: "/p/ic", broker: "IC Markets" },
        { path: "/p/mq", broker: "metaquotes_x 5" },
        { path: "/p/meta5x", broker: "Meta 5 Pro" },
        { path: "/p/fx", broker: "FxPro" },
      ],
      running: [
        { path: "/p/ic", broker: "IC Markets", login: "111", server: "IC-Real" },
        { path: "/q/other", broker: "Other", login: "222", server: "Other-Trial" },
        { path: "/q/used", broker: "Used", login: "333", server: "x" },
        { path: "/q/blank", broker: "Blank", login: "", server: "" },
      ],
    };
    const { brokers, running } = R.addChoices(scan, [acct("u", { login: "333" })]);
    assert.deepEqual(brokers.map((b) => b.path), ["/p/ic", "/p/meta5x", "/p/fx", "/p/mt5", "/p/mq", "/q/other"]);
    assert.deepEqual(running.map((r) => r.login), ["111", "222"]);
    assert.deepEqual(R.addChoices(null, []), { brokers: [], running: [] });
  });

  test("server marks", () => {
    for (const [s, m] of [["IC-Real01", "real"], ["Brk-DEMO", "demo"], ["X-Trial", "demo"], ["Plain", ""], [null, ""]]) assert.equal(R.serverMark(s), m, String(s));
  });
});

describe("pending switch", () => {
  const at = 1_000_000;
  const step = (status, dt, active = "demo") => R.pendingStep({ id: "p", at }, { active, accounts: [acct("p", { status })] }, at + dt);

  test("connected selects, or reloads when already active; a failure waits past 3 s; all drops at 120 s", () => {
    const cases = [
      ["connected", 100, "demo", "select"],
      ["connected", 100, "p", "reload"],
      ["locked", 3000, "demo", "wait"],
      ["locked", 3001, "demo", "fail"],
      ["stopped", 5000, "demo", "fail"],
      ["starting", 60000, "demo", "wait"],
      ["starting", 120001, "demo", "drop"],
    ];
    for (const [status, dt, active, want] of cases) assert.equal(step(status, dt, active), want, `${status} +${dt}`);
    assert.equal(R.pendingStep(null, { accounts: [] }, at), "none");
  });

  test("the failure toast names the error or ends with a stop", () => {
    assert.equal(R.didNotConnect(acct("p", { error: "the terminal switched to account 9" })), "Acc p did not connect: the terminal switched to account 9");
    assert.equal(R.didNotConnect(acct("p")), "Acc p did not connect.");
  });

  test("late load only for a connected active account outside the live mode and without a pending one", () => {
    const l = { active: "p", accounts: [acct("p")] };
    assert.equal(R.lateLoadId(l, null, "sample"), "p");
    assert.equal(R.lateLoadId(l, null, "mt5"), null);
    assert.equal(R.lateLoadId(l, { id: "p", at }, "sample"), null);
    assert.equal(R.lateLoadId({ active: "p", accounts: [acct("p", { status: "starting" })] }, null, "sample"), null);
  });
});

describe("chooser", () => {
  const accounts = [acct("a", { status: "closed" }), acct("b"), acct("c", { status: "closed" }), acct("d", { status: "stopped" })];

  test("apply closes unticked open accounts, opens ticked closed ones, autostart off posts an empty list", () => {
    assert.deepEqual(R.chooserPlan(accounts, ["a", "b"], false), { autostart: [], close: ["d"], open: ["a"] });
    assert.deepEqual(R.chooserPlan(accounts, ["a", "c"], true), { autostart: ["a", "c"], close: ["b", "d"], open: ["a", "c"] });
  });

  test("toast texts", () => {
    assert.equal(R.chooserToast(1, 0, false), "Opening 1 account.");
    assert.equal(R.chooserToast(3, 2, true), "Opening 3 accounts, closed 2. They open by themselves next time.");
    assert.equal(R.chooserToast(0, 1, false), "No new account to open, closed 1.");
  });

  test("search matches label, broker, login and server, any case", () => {
    const a = acct("z", { label: "Main", broker: "IC Markets", login: "5551", server: "IC-Live" });
    for (const [q, want] of [["main", true], ["ic mark", true], ["555", true], ["LIVE", true], ["nope", false], ["  ", true]]) assert.equal(R.matchesSearch(a, q), want, q);
    assert.equal(R.searchHint(1), "Search 1 account by name, broker, number or server");
  });

  test("five accounts: three start at once, the next two after 2.5 s", async () => {
    mock.timers.enable({ apis: ["setTimeout"] });
    try {
      const started = [];
      const done = R.openPaced(["1", "2", "3", "4", "5"], (id) => started.push(id));
      await Promise.resolve();
      assert.deepEqual(started, ["1", "2", "3"]);
      mock.timers.tick(2499);
      await Promise.resolve();
      assert.deepEqual(started, ["1", "2", "3"]);
      mock.timers.tick(1);
      await done;
      assert.deepEqual(started, ["1", "2", "3", "4", "5"]);
    } finally {
      mock.timers.reset();
    }
  });
});

describe("header chip", () => {
  test("connected, starting and locked accounts", () => {
    const cases = [
      [acct("a"), {}, true, "#10a · demo · terminal on", "ok"],
      [acct("a", { demo: null }), {}, true, "#10a · checking the account · terminal on", "ok"],
      [acct("a", { demo: false }), { algo_trading: false }, true, "#10a · real · Algo Trading is off", "bad"],
      [acct("a"), {}, false, "#10a · demo · stream down", "bad"],
      [acct("a", { status: "starting" }), {}, true, "Connecting…", "warn"],
      [acct("a", { status: "locked", error: "switched" }), {}, true, "Locked: switched", "bad"],
    ];
    for (const [a, st, up, sub, dot] of cases) {
      const c = R.chipOf(a, st, up);
      assert.deepEqual([c.sub, c.dot], [sub, dot], sub);
    }
    assert.equal(R.chipOf(acct("a", { demo: false }), {}, true).tip, "Acc a · #10a on Brk-Demo · real money");
  });

  test("close warning counts and plurals; nothing open gives no warning", () => {
    assert.equal(R.closeWarning(acct("a")), null);
    assert.match(R.closeWarning(acct("a", { positions: 1, orders: 2 })), /^It has 1 open position and 2 pending orders\. They stay open/);
    assert.equal(R.switchingText(null), "Tovik Demo · sample feed");
    assert.equal(R.switchingText(acct("a", { demo: false })), "Acc a #10a · real money");
  });
});

test("the setup's installs, tiles and add request", () => {
  const installs = R.setupInstalls({
    terminals: [
      { name: "MetaTrader 5", path: "/a" },
      { name: "Fake Broker MT5", path: "/b", broker: "Fake Broker" },
      { name: "metatrader 5", path: "/c", broker: "" },
      { name: "Other", path: "" },
    ],
  });
  assert.deepEqual(installs, [
    { path: "/b", name: "Fake Broker MT5", broker: "Fake Broker" },
    { path: "/a", name: "MetaTrader 5", broker: "MetaTrader 5" },
    { path: "/c", name: "metatrader 5", broker: "metatrader 5" },
  ]);
  assert.deepEqual(R.setupInstalls(null), []);
  const running = [{ path: "/b", login: 31337, server: "Fake-Demo" }, { path: "/a", login: "" }];
  assert.equal(R.installLine(installs[0], running), "Open now · signed in to #31337 · Fake-Demo");
  assert.equal(R.installLine(installs[0], [{ path: "/b", login: 7 }]), "Open now · signed in to #7");
  assert.equal(R.installLine(installs[1], running), "/a");
  assert.deepEqual(R.setupAddRequest(installs[0], " 70707 ", " S ", "signin"), { terminal: "/b", login: "70707", server: "S", copy: true, label: "Fake Broker 70707" });
  assert.equal(R.setupAddRequest({ path: "/x", broker: "" }, "1", "S", "running").label, "MT5 1");
  assert.equal(R.setupAddRequest(installs[0], "1", "S", "running").copy, false);
});

test("the setup's Python need, sign-in errors and summary line", () => {
  assert.equal(R.pythonNeed(null), null);
  assert.equal(R.pythonNeed({ ready_for_mt5: true, python: "/usr/bin/python3" }), null);
  assert.equal(R.pythonNeed({ ready_for_mt5: false, python: "/usr/bin/python3" }), "package");
  assert.equal(R.pythonNeed({ ready_for_mt5: false, python: null }), "python");
  for (const e of ["unknown call POST /api/mt5/credentials", "HTTP 404"]) assert.equal(R.signinSaveError(e), "Saving an MT5 sign-in works in the Tovik Markets app.");
  assert.equal(R.signinSaveError("Enter your MT5 password."), "Enter your MT5 password.");
  assert.equal(R.connectSummary({ broker: "Fake Broker", login: "70707", way: "signin" }), "Fake Broker #70707 connected on Tovik's own MT5 copy; real-money orders stay off");
  assert.equal(R.connectSummary({ broker: "", login: 5, way: "running" }), "MT5 #5 connected; real-money orders stay off");
});
