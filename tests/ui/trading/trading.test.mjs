// The trading rules without a page: the desk door, sizing, waiting plans, half closes, the chart's
// order names, the lines of a desk state, live P/L, the trade manager's answers, hotkeys, the
// account list, the broker gate's reload rule and the desk event toasts. Desk states and events
// are the engine's own lines (tests/fixtures/ui/*.out, made by `tovik desk` from the .in files).
import { beforeEach, describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const { S, store } = await import("../../../ui/markets/src/store.js");
const { trade, ui, rejectionOf, DOOR_REFUSED } = await import("../../../ui/markets/src/trading/trade.js");
const { createClient, createDevTransport } = await import("../../../ui/markets/src/api.js");
const F = await import("../../../ui/markets/src/trading/figures.js");
const { orderLines, dragField } = await import("../../../ui/markets/src/trading/lines.js");
const { syncWaiting, readTradePlan } = await import("../../../ui/markets/src/trading/plans.js");
const H = await import("../../../ui/markets/src/trading/hotkeys.js");
const { accountList, accountRow } = await import("../../../ui/markets/src/trading/accounts.js");
const { createGate, gateRows } = await import("../../../ui/markets/src/trading/gate.js");

// host-shim.js is a classic script: loaded as a page does, with a `module` for its parts.
const shim = (() => {
  const path = new URL("../../../ui/markets/host-shim.js", import.meta.url);
  const module = { exports: {} };
  new vm.Script(`(function (module) {\n${readFileSync(path, "utf8")}\n})`).runInThisContext()(module);
  return module.exports;
})();

const lines = (name) =>
  readFileSync(new URL(`../../fixtures/ui/${name}.out`, import.meta.url), "utf8")
    .split("\n")
    .filter(Boolean)
    .map((l) => JSON.parse(l));
const lastState = (name) => lines(name).filter((l) => l.ev === "state").pop().state;
const SESSION = lastState("desk_session");
const symbolsIn = JSON.parse(readFileSync(new URL("../../fixtures/ui/desk_session.in", import.meta.url), "utf8").split("\n")[0]).symbols;

const clone = (v) => JSON.parse(JSON.stringify(v));
const quote = (symbol, bid, ask) => S.quotes.set(symbol, { symbol, bid, ask });

let toasts;
let dialogs;
let sent;
let answer;
beforeEach(() => {
  globalThis.localStorage = new MemoryStorage();
  S.info = { mode: "sample", symbols: symbolsIn };
  S.quotes = new Map();
  quote("EURUSD", 1.1, 1.10012);
  quote("USDJPY", 136.4, 136.412);
  S.account = clone(SESSION);
  toasts = [];
  dialogs = [];
  sent = [];
  answer = (cmd) => ({ ok: true, decision: "approved", ticket: 9, filled: cmd.kind === "market" });
  ui.toast = (content, kind, ms) => toasts.push({ text: String(content && content.html !== undefined ? content.html : content), kind, ms });
  ui.dialog = async (d) => {
    dialogs.push(d);
    return "reply" in dialogs ? dialogs.reply : true;
  };
  ui.beep = (hz) => toasts.push({ beep: hz });
  trade.transport = async (cmd) => {
    sent.push(cmd);
    const r = answer(cmd);
    if (r instanceof Error) throw r;
    return r;
  };
  trade.settings = F.boxSettings({});
  trade.grid = () => null;
  trade.armed = null;
  trade.target = null;
  accountList.list = {
    active: "demo",
    accounts: [
      { id: "mt5-7", label: "Main", login: 7, demo: false, status: "connected", equity: 2500 },
      { id: "mt5-8", label: "Spare", login: 8, demo: true, status: "closed" },
    ],
    demo: { equity: 10000 },
  };
});

describe("desk", () => {
  test("the first-real-money notice shows once per account and only for orders, reverses and rig starts", async () => {
    dialogs.reply = null;
    assert.deepEqual(await trade.desk({ cmd: "order", account: "mt5-7" }), { ok: false, cancelled: true });
    assert.equal(sent.length, 0);
    assert.equal(toasts.length, 0, "a declined notice shows nothing");
    dialogs.reply = true;
    assert.equal((await trade.desk({ cmd: "reverse", account: "mt5-7" })).ok, true);
    await trade.desk({ cmd: "order", account: "mt5-7" });
    assert.equal(dialogs.length, 2);
    assert.match(String(dialogs[1].body.html), /Main \(#7\) trades real money/);
    assert.equal(store.get("realOk:mt5-7"), true);
    accountList.list.active = "mt5-7";
    await trade.desk({ cmd: "close", ticket: 1 });
    await trade.desk({ cmd: "order", account: "demo" });
    assert.equal(dialogs.length, 2);
    assert.equal(sent.length, 4);
  });

  test("with the rules off a limits command sends the rules-off record but keeps real", async () => {
    store.set("rulesOn", false);
    await trade.desk({ cmd: "limits", risk: 1, lots: 2, sl: true, real: true, windows: [[0, 60]] });
    assert.deepEqual(sent[0], { cmd: "limits", risk: 100, lots: 1000, daily: 100, dd: 0, pos: 500, sl: false, news: 0, cool: 0, streak: 0, trades: 0, windows: [], pack: "", real: true });
    store.set("rulesOn", true);
    await trade.desk({ cmd: "limits", risk: 1 });
    assert.deepEqual(sent[1], { cmd: "limits", risk: 1 });
  });

  test("refusals: reasons as a list, the error, nothing for a proposal or when quiet", async () => {
    const cases = [
      [{ ok: false, decision: "rejected", reasons: [{ text: "Risk over." }, { text: "No stop." }], error: "x" }, /refused it<\/b><ul><li>Risk over\.<\/li><li>No stop\.<\/li><\/ul>/],
      [{ ok: false, error: "There is no open position #4." }, /refused it<\/b><br>There is no open position #4\./],
      [{ ok: false }, /<br>Refused\./],
      [{ ok: false, decision: "proposal" }, null],
    ];
    for (const [reply, want] of cases) {
      toasts = [];
      answer = () => reply;
      await trade.desk({ cmd: "order" });
      if (want) assert.match(toasts[0].text, want);
      else assert.equal(toasts.length, 0);
    }
    toasts = [];
    await trade.desk({ cmd: "order" }, true);
    assert.equal(toasts.length, 0);
  });

  // Each answer as the page receives it over HTTP (`--serve`) and through the window's shell,
  // which rejects with the host's text and has no door.
  const UNKNOWN_FORM = { ok: false, unknown: true, error: "The desk did not answer in time: the outcome is unknown. Check your positions before you send it again." };
  const GATE = { ok: false, decision: "rejected", reasons: [{ text: "Risk over." }] };
  const TOLD = {
    unknown: [/^<b>No answer from the desk<\/b><br>The outcome is unknown: check your positions before you send it again\.$/, "warn"],
    door: (reason) => [new RegExp(`^<b>The request was refused before it reached the desk: nothing was sent\\.</b><br>${reason}$`), "err"],
    gate: (rest) => [new RegExp(`^<b>The risk gate refused it</b>${rest}$`), "err"],
  };
  const httpCases = [
    // name, fetch's answer (or what it throws), what the page tells
    ["403 of the door", { status: 403, text: "forbidden" }, TOLD.door("forbidden")],
    ["400 of the door", { status: 400, text: "the body is not valid JSON" }, TOLD.door("the body is not valid JSON")],
    ["413 of the door", { status: 413, text: "too large" }, TOLD.door("too large")],
    ["the host's unknown form", { status: 200, json: UNKNOWN_FORM }, TOLD.unknown],
    ["a lost connection", new TypeError("Failed to fetch"), TOLD.unknown],
    ["a lost connection while the answer is read", { status: 200, json: new TypeError("network error") }, TOLD.unknown],
    ["a host that rejects for a desk that did not answer", { status: 500, text: "the paper desk did not answer" }, TOLD.unknown],
    ["a desk rejection", { status: 200, json: GATE }, TOLD.gate("<ul><li>Risk over\\.</li></ul>")],
    ["a failed call", { status: 500, text: "the paper desk is not running" }, TOLD.gate("<br>the paper desk is not running")],
  ];
  const windowCases = [
    ["the host's unknown form", { value: UNKNOWN_FORM }, TOLD.unknown],
    ["a desk rejection", { value: GATE }, TOLD.gate("<ul><li>Risk over\\.</li></ul>")],
    ["a failed call", { error: "the paper desk is not running" }, TOLD.gate("<br>the paper desk is not running")],
    ["a body the handler cannot take", { error: "Bad order." }, TOLD.gate("<br>Bad order\\.")],
  ];
  const overHttp = (answerOf) =>
    createClient({
      host: () => undefined,
      dev: createDevTransport({
        fetch: async () => {
          const a = answerOf();
          if (a instanceof Error) throw a;
          return {
            ok: a.status >= 200 && a.status < 300,
            status: a.status,
            text: async () => a.text || "",
            json: async () => {
              if (a.json instanceof Error) throw a.json;
              return a.json;
            },
          };
        },
      }),
    });
  const inWindow = (answerOf) =>
    createClient({
      host: () =>
        shim.createBridge({
          invoke: async () => {
            const a = answerOf();
            if ("error" in a) throw a.error;
            return a.value;
          },
          listen: async () => () => {},
        }),
    });

  test("each outcome is told as it is, over HTTP and in the window", async () => {
    for (const [transport, cases, make] of [["http", httpCases, overHttp], ["window", windowCases, inWindow]]) {
      let current;
      const client = make(() => current);
      trade.transport = (cmd) => client.desk(cmd);
      for (const [name, given, [told, kind]] of cases) {
        const what = `${transport}: ${name}`;
        current = given;
        toasts = [];
        const r = await trade.desk({ cmd: "order" });
        assert.equal(r.ok, false, what);
        assert.equal(toasts.length, 1, what);
        assert.match(toasts[0].text, told, what);
        assert.equal(toasts[0].kind, kind, what);
        assert.equal(r.unknown === true, told === TOLD.unknown[0], `${what}: unknown`);
      }
    }
  });

  test("a refusal of the door says nothing was sent on the cards too; an unknown one is never a failure", async () => {
    const { sentFoot, appliedFoot, UNKNOWN_OUTCOME } = await import("../../../ui/markets/src/assistant/card-view.js");
    const door = rejectionOf(Object.assign(new Error("forbidden"), { status: 403 }));
    assert.deepEqual(door, { ok: false, door: true, status: 403, reason: "forbidden", error: `${DOOR_REFUSED} (forbidden)` });
    assert.equal(sentFoot(door), `${DOOR_REFUSED} (forbidden)`);
    assert.equal(appliedFoot(door), `Not applied: ${DOOR_REFUSED} (forbidden)`);
    // The page shell's refusal without a text, and a window rejection that merely looks like a status.
    assert.equal(rejectionOf(Object.assign(new Error(""), { status: 400 })).error, DOOR_REFUSED);
    assert.deepEqual(rejectionOf("/api/desk: 403"), { ok: false, error: "/api/desk: 403" });

    // A timed-out order: no success toast, no "traded", no plan sent, only the unknown notice.
    answer = () => ({ ...UNKNOWN_FORM });
    trade.settings = F.boxSettings({ auto: { be: true } });
    toasts = [];
    let traded = 0;
    const { on } = await import("../../../ui/markets/src/store.js");
    const off = on("traded", () => traded++);
    const r = await trade.place("buy", "EURUSD");
    off();
    assert.equal(r.unknown, true);
    assert.equal(traded, 0);
    assert.equal(sent.filter((c) => c.cmd === "manage").length, 0);
    assert.deepEqual(toasts.map((t) => t.kind), ["warn"]);
    assert.equal(sentFoot(r), UNKNOWN_OUTCOME);
    assert.equal(appliedFoot(r), UNKNOWN_OUTCOME);
  });
});

describe("sizing and placing", () => {
  test("plan: entries, stops, sizes and kinds", () => {
    const cases = [
      // settings, side, want
      [{}, "buy", { kind: "market", price: null, entry: 1.10012, sl: 1.09812, tp: 1.10412, volume: 0.1 }],
      [{ useTp: false }, "sell", { kind: "market", entry: 1.1, sl: 1.102, tp: null }],
      [{ kind: "limit", price: 1.10012 }, "buy", { kind: "stop", price: 1.10012 }],
      [{ kind: "limit", price: 1.1 }, "buy", { kind: "limit" }],
      [{ kind: "stop", price: 1.1001 }, "sell", { kind: "limit" }],
      [{ kind: "stop", price: 1.1 }, "sell", { kind: "stop" }],
      [{ kind: "limit", price: 0 }, "buy", { kind: "stop", entry: 1.10012 }],
      [{ mode: "risk", risk: 0.5, sl: 20 }, "buy", { volume: 0.25, risk: 50 }],
      [{ mode: "risk", useSl: false }, "buy", { volume: 0, risk: null }],
      [{ lots: -1 }, "buy", { volume: 0 }],
    ];
    S.account = { ...S.account, equity: 10000 };
    for (const [settings, side, want] of cases) {
      const p = F.plan(side, "EURUSD", { settings });
      for (const [k, v] of Object.entries(want)) {
        if (typeof v === "number") assert.ok(Math.abs(p[k] - v) < 1e-9, `${JSON.stringify(settings)} ${k}: ${p[k]}`);
        else assert.equal(p[k], v, `${JSON.stringify(settings)} ${k}`);
      }
    }
    assert.equal(F.plan("buy", "XAUUSD", {}), null);
  });

  test("place: refusals before sending, the order sent, the success toast and the waiting plan", async () => {
    trade.settings = F.boxSettings({ mode: "risk", useSl: false });
    await trade.place("buy", "EURUSD");
    assert.deepEqual(toasts.map((t) => t.text), ["Set a stop: risk sizing needs one."]);
    trade.settings = F.boxSettings({ mode: "risk" });
    trade.target = "mt5-7";
    await trade.place("buy", "EURUSD");
    assert.match(toasts[1].text, /^Sizing by risk % uses this chart's account\. To send to Main, switch the size to lots\.$/);
    trade.grid = () => ({ activePane: { cfg: { symbol: "EURUSD" }, replay: { on: true } } });
    await trade.place("buy");
    assert.equal(toasts[2].text, "Trading is off during bar replay.");
    assert.equal(sent.length, 0);

    trade.grid = () => ({ activePane: { cfg: { symbol: "EURUSD" }, replay: null } });
    trade.target = null;
    trade.settings = F.boxSettings({ lots: 0.58, auto: { be: true } });
    toasts = [];
    await trade.place("buy");
    assert.deepEqual(sent[0], { cmd: "order", symbol: "EURUSD", side: "buy", kind: "market", volume: 0.58, price: null, sl: 1.09812, tp: 1.10412, comment: "ticket" });
    assert.match(toasts[0].text, /^✓ Bought 0\.58 EURUSD · stop 1\.09812 · risk 116\.00 · BE 1R <span class="muted">Tovik Demo<\/span>$/);
    assert.deepEqual(sent[1], { cmd: "manage", ticket: 9, be_at_r: 1, be_offset: 0.0001 });

    trade.settings = F.boxSettings({ kind: "limit", price: 1.099, auto: { scale: true } });
    await trade.place("sell");
    assert.equal(sent[2].kind, "stop");
    assert.deepEqual(store.get("waitingPlans"), { 9: { scale: [{ price: 1.097, fraction: 0.5 }] } });
  });

  test("two clicks: the first arms with its tooltip, the second within 4 s sends, one-click sends at once", async () => {
    trade.settings = F.boxSettings({ lots: 0.58 });
    trade.grid = () => ({ activePane: { cfg: { symbol: "EURUSD" } } });
    assert.equal(trade.armTip("buy"), "Click again to buy 0.58 EURUSD at market");
    assert.equal(trade.clickSide("buy", 1000), null);
    assert.equal(trade.clickSide("sell", 2000), null, "the other side arms itself");
    assert.equal(trade.clickSide("sell", 6500), null, "an arm older than 4 s has expired");
    await trade.clickSide("sell", 7000);
    assert.equal(sent.length, 1);
    assert.equal(trade.armed, null);
    trade.settings.oneClick = true;
    await trade.clickSide("buy", 8000);
    assert.equal(sent.length, 2);
    trade.settings = F.boxSettings({ kind: "limit", price: 1.0995, lots: 0.1 });
    assert.equal(trade.armTip("buy"), "Click again to buy 0.10 EURUSD limit at 1.09950");
  });

  test("a pending order's plan goes out at the fill and is dropped when the order is gone", () => {
    const waiting = { 3: { be_at_r: 1 }, 1: { trail: 0.001 }, 77: { be_at_r: 2 } };
    const got = syncWaiting(waiting, SESSION);
    assert.deepEqual(got.send, [[1, { trail: 0.001 }]]);
    assert.deepEqual(got.map, { 3: { be_at_r: 1 } });
    assert.equal(got.changed, true);
    assert.equal(syncWaiting({ 3: {} }, SESSION).changed, false);
    assert.equal(syncWaiting(waiting, null).send.length, 0);
  });

  test("the chart's right-click orders are named by the kind their price gives", () => {
    const q = { bid: 1.1, ask: 1.10012 };
    const cases = [
      [1.1002, "sell limit, buy stop"],
      [1.10012, "sell limit, buy stop"],
      [1.10006, "buy limit, sell limit"],
      [1.1, "buy limit, sell stop"],
      [1.0995, "buy limit, sell stop"],
    ];
    for (const [price, want] of cases) {
      const got = F.contextOrders(price, q).map((o) => `${o.side} ${o.kind}`).join(", ");
      assert.equal(got, want, String(price));
      for (const o of F.contextOrders(price, q)) assert.equal(F.plan(o.side, "EURUSD", { at: price }).kind, o.kind);
    }
    const pane = { cfg: { symbol: "EURUSD" }, replay: null };
    assert.deepEqual(trade.contextItems(pane, { p: 1.099987 }).map((i) => i.label), ["Buy limit at 1.09999", "Sell stop at 1.09999"]);
    assert.deepEqual(trade.contextItems({ ...pane, replay: {} }, { p: 1.1 }), []);
  });

  test("half closes stay on the lot step and never leave less than the minimum", () => {
    S.info.symbols = [...symbolsIn, { name: "GER40", digits: 1, volume_min: 0.1, volume_step: 0.1, pip: 1, tick_size: 0.1, tick_value: 0.1 }];
    const cases = [
      [0.58, "EURUSD", 0.29],
      [0.7, "EURUSD", 0.35],
      [0.01, "EURUSD", 0.01],
      [0.03, "EURUSD", 0.01],
      [0.15, "GER40", 0.15],
      [1.0, "GER40", 0.5],
      [0.3, "GER40", 0.1],
      [0.05, "NOSUCH", 0.02],
    ];
    for (const [v, sym, want] of cases) assert.equal(F.halfVolume(v, sym), want, `${v} ${sym}`);
  });
});

describe("lines and live figures", () => {
  test("positions, stops, targets, scale steps and pending orders of one symbol", () => {
    const got = orderLines(S.account, "EURUSD");
    assert.deepEqual(
      got.map((l) => [l.key, l.kind, l.color, l.drag, l.close, l.name, l.label]),
      [
        ["p1", "pos", "#2dd4bf", true, true, "Set", "BUY 0.58  \u22126.96  \u22120.06R  managed"],
        ["x11.103", "scale", "#a7f3d0", false, false, "Scale", "Scale 50%"],
        ["s1", "sl", "#fb7185", true, true, "SL", "SL \u2212122.96"],
        ["t1", "tp", "#2dd4bf", true, true, "TP", "TP +225.04"],
        ["p2", "pos", "#3b82f6", true, true, "Set", "SELL 0.20  \u22122.40"],
        ["o3", "pend", "#2dd4bf", true, true, "BUY LIMIT", "BUY LIMIT 0.10"],
        ["os3", "osl", "#fb7185", true, false, "SL", "SL"],
        ["ot3", "otp", "#2dd4bf", true, false, "TP", "TP"],
      ],
    );
    assert.deepEqual(got[0].actions.map((a) => a.id), ["half", "be", "manage"]);
    assert.deepEqual(got[4].actions.map((a) => a.label), ["+SL", "+TP", "½", "BE", "⋯"]);
    assert.equal(got[0].extra(1.099), "stop \u221264.96");
    assert.equal(got[0].extra(1.101), "target +51.04");
    assert.deepEqual(orderLines(S.account, "USDJPY").map((l) => l.key), ["p4"]);
    assert.deepEqual(orderLines(S.account, "XAUUSD"), []);
  });

  test("BE is offered only while the stop is missing or on the losing side; rigs are marked", () => {
    const p = S.account.positions[0];
    const be = (sl) => orderLines({ positions: [{ ...p, sl, requester: "bot:3" }] }, "EURUSD")[0];
    assert.ok(be(1.1).actions.some((a) => a.id === "be"));
    assert.ok(!be(1.10012).actions.some((a) => a.id === "be"));
    assert.ok(!be(1.1005).actions.some((a) => a.id === "be"));
    assert.match(be(null).label, /  rig$/);
  });

  test("hideTrades leaves only the box's ghost lines; a market ghost has no entry line", () => {
    const market = F.plan("buy", "EURUSD", { settings: {} });
    assert.deepEqual(orderLines(S.account, "EURUSD", { hide: true, ghost: market }).map((l) => [l.key, l.ghost, l.name]), [
      ["gs", "sl", "Stop"],
      ["gt", "tp", "Target"],
    ]);
    const pending = F.plan("sell", "EURUSD", { settings: { kind: "limit", price: 1.101, useTp: false } });
    const ghosts = orderLines(null, "EURUSD", { ghost: pending });
    assert.deepEqual(ghosts.map((l) => [l.key, l.name, l.color, l.price]), [
      ["ge", "sell limit", "#3b82f6", 1.101],
      ["gs", "Stop", "#fb7185", 1.103],
    ]);
  });

  test("dragging the entry line sets a stop on the losing side and a target on the profit side", () => {
    const [buy, sell] = S.account.positions;
    const cases = [
      [{ kind: "pos" }, buy, 1.099, "sl"],
      [{ kind: "pos" }, buy, 1.101, "tp"],
      [{ kind: "pos" }, sell, 1.101, "sl"],
      [{ kind: "pos" }, sell, 1.099, "tp"],
      [{ kind: "osl" }, null, 1, "sl"],
      [{ kind: "otp" }, null, 1, "tp"],
      [{ kind: "pend" }, null, 1, "price"],
      [{ kind: "scale" }, buy, 1, ""],
    ];
    for (const [line, pos, price, want] of cases) assert.equal(dragField(line, pos, price), want, JSON.stringify([line, price]));
  });

  test("live P/L and equity follow the quotes, not the desk state's last valuation", () => {
    const eq0 = F.equityNow(S.account);
    assert.ok(Math.abs(eq0 - S.account.equity) < 1e-6, `${eq0} vs ${S.account.equity}`);
    quote("EURUSD", 1.1012, 1.10132);
    assert.ok(Math.abs(F.livePnl(S.account.positions[0]) - 62.64) < 1e-6);
    assert.ok(Math.abs(F.equityNow(S.account) - (10000 + 62.64 - 26.4 - 0.804)) < 1e-6);
    S.quotes.delete("USDJPY");
    assert.equal(F.livePnl(S.account.positions[2]), S.account.positions[2].pnl, "without a quote the desk's pnl");
    assert.equal(F.equityNow(null), 0);
    assert.ok(Math.abs(F.rLive(S.account.positions[0]) - 0.00108 / 0.00212) < 1e-9);
    assert.equal(F.rLive(S.account.positions[1]), null);
  });

  test("gate preview: size, risk and reward, the rules it breaks, the currency warning", () => {
    const p = F.plan("buy", "EURUSD", { settings: { lots: 2 } });
    assert.deepEqual(F.gatePreview(p, { rulesOn: true, limits: { risk: 1, lots: 1, sl: true } }), [
      "2.00 lots · risk 400.00 (4.00%) · 2.0R",
      "The gate would refuse: over your 1% risk limit, over your 1 lot limit.",
      "Drag the dotted lines on the chart to set them.",
    ]);
    const bare = F.plan("sell", "USDJPY", { settings: { useSl: false } });
    assert.deepEqual(F.gatePreview(bare, { rulesOn: true, limits: { sl: true }, account: null }), [
      "0.10 lots",
      "The gate would refuse: your limits require a stop.",
      "Drag the dotted lines on the chart to set them.",
    ]);
    assert.equal(F.currencyWarning(S.account, "USDJPY", "buy"), "! adds to USD long ×1 already open");
    assert.equal(F.currencyWarning(S.account, "USDJPY", "sell"), "");
    assert.equal(F.currencyWarning({ positions: [{ symbol: "EURUSD", side: "sell" }] }, "USDJPY", "buy"), "! adds to USD long ×1 already open");
  });
});

describe("gestures on lines and positions", () => {
  test("drags, crosses and buttons send the commands their lines stand for", async () => {
    const pane = { cfg: { symbol: "EURUSD" }, rows: null };
    let linesDrawn = 0;
    trade.view.lines = () => linesDrawn++;
    const cases = [
      [() => trade.onLineMove(pane, { kind: "pos", ticket: 1 }, 1.0990049), { cmd: "modify", ticket: 1, sl: 1.099 }, "Stop moved to 1.09900."],
      [() => trade.onLineMove(pane, { kind: "pos", ticket: 1 }, 1.102), { cmd: "modify", ticket: 1, tp: 1.102 }, "Target moved to 1.10200."],
      [() => trade.onLineMove(pane, { kind: "pend", ticket: 3 }, 1.099), { cmd: "modify", ticket: 3, price: 1.099 }, "Order moved to 1.09900."],
      [() => trade.onLineClose(pane, { kind: "pend", ticket: 3 }), { cmd: "cancel", ticket: 3 }, "Order cancelled."],
      [() => trade.onLineClose(pane, { kind: "tp", ticket: 1 }), { cmd: "modify", ticket: 1, tp: null }, "Target removed."],
      [() => trade.onLineClose(pane, { kind: "pos", ticket: 2 }), { cmd: "close", ticket: 2 }, "Closed 0.20 EURUSD · \u22122.40"],
      [() => trade.onLineAction(pane, { kind: "pos", ticket: 1 }, "half"), { cmd: "close", ticket: 1, volume: 0.29 }, "Closed 0.29 EURUSD · \u22123.48"],
      [() => trade.onLineAction(pane, { kind: "pos", ticket: 2 }, "sl"), { cmd: "modify", ticket: 2, sl: 1.103 }, "Stop added at 1.10300. Drag it to adjust."],
      [() => trade.onLineAction(pane, { kind: "pos", ticket: 2 }, "tp"), { cmd: "modify", ticket: 2, tp: 1.094 }, "Target added at 1.09400. Drag it to adjust."],
    ];
    for (const [act, command, text] of cases) {
      sent = [];
      toasts = [];
      answer = () => ({ ok: true });
      await act();
      assert.deepEqual(sent, [command]);
      assert.equal(toasts[0].text, text);
    }
    sent = [];
    toasts = [];
    linesDrawn = 0;
    answer = () => ({ ok: false, decision: "rejected", reasons: [{ text: "Stop on the wrong side." }] });
    await trade.onLineMove(pane, { kind: "sl", ticket: 1 }, 1.2);
    assert.equal(linesDrawn, 1, "a refused move redraws the true lines");
    assert.match(toasts[0].text, /Stop on the wrong side/);
  });

  test("ghost lines set the box and send nothing; breakeven is refused locally until the trade is in profit", async () => {
    const pane = { cfg: { symbol: "EURUSD" } };
    trade.settings = F.boxSettings({ kind: "limit", price: 1.099 });
    await trade.onLineMove(pane, { kind: "ghost", ghost: "sl" }, 1.0975);
    await trade.onLineMove(pane, { kind: "ghost", ghost: "price" }, 1.0985);
    assert.deepEqual([trade.settings.sl, trade.settings.useSl, trade.settings.price], [15, true, 1.0985]);
    assert.equal(store.get("trade").price, 1.0985);
    const [buy] = S.account.positions;
    await trade.breakEven(buy);
    assert.equal(toasts.pop().text, "Break-even needs the price beyond your entry first.");
    quote("EURUSD", 1.1012, 1.10132);
    await trade.breakEven({ ...buy, sl: 1.1002 });
    assert.equal(toasts.pop().text, "The stop already locks the entry or better.");
    assert.equal(sent.length, 0);
    await trade.breakEven(buy);
    assert.deepEqual(sent, [{ cmd: "modify", ticket: 1, sl: 1.10012 }]);
  });
});

describe("trade manager", () => {
  const pos = { ticket: 1, symbol: "EURUSD", side: "buy", volume: 0.58, entry: 1.1, sl: 1.098, tp: null, risk0: 0.002 };
  const ctx = { digits: 5, pip: 0.0001 };
  test("answers read into the desk's plan, or one sentence of every problem", () => {
    const cases = [
      [
        '```json\n{"summary":"lock and trail","breakeven_at":1.102,"breakeven_offset":"0.0001","trail":0.0015,"trail_at":1.103,"scale":[{"price":1.104,"fraction":0.5},{"price":1.106,"fraction":0.5}],"close_after_min":150}\n```',
        "plan",
        ["At 1.10200: stop to entry + 1 pips", "From 1.10300: the stop trails 15 pips behind the best price", "At 1.10400: take 50% off", "At 1.10600: take 50% off", "After 2.5 h: close what is left"],
        { cmd: "manage", ticket: 1, be_at_r: 1, be_offset: 0.0001, trail: 0.0015, trail_at: 1.103, scale: [{ price: 1.104, fraction: 0.5 }, { price: 1.106, fraction: 0.5 }], close_after_min: 150, summary: "lock and trail" },
      ],
      ['Sure: {"reverse_at":1.105,"reverse_stop":0.002,"scale":[{"price":1.103,"fraction":1}]} done', "plan", ["At 1.10300: take all off", "At 1.10500: close the rest and sell the same size, stop 20 pips away"], null],
      [
        '{"breakeven_at":1.097,"trail":0,"scale":[{"price":1.09,"fraction":0.5},{"price":1.11,"fraction":0.7}],"reverse_at":1.101,"reverse_stop":-1,"close_after_min":20000}',
        "misfit",
        "That plan does not fit this trade: break-even at 1.09700 is not on the profit side; the trailing distance must be above 0; a take-off level is not on the profit side; the parts taken off add up to more than the trade; the reversed trade's stop must be a distance above 0; the time stop is 1 minute to 7 days.",
        null,
      ],
      ['{"question":"Where do you want out?"}', "question", "Where do you want out?", null],
      ['{"summary":"hm","trail":""}', "nothing", "Nothing in that turned into a step the desk can run. Say a level and what to do there.", null],
      ["I think you should hold.", "bad", "Tovik did not answer in the expected form. Say it again, or set it by hand.", null],
    ];
    for (const [text, kind, want, command] of cases) {
      const got = readTradePlan(text, pos, ctx);
      assert.equal(got.kind, kind, text);
      if (kind === "plan") assert.deepEqual(got.lines, want);
      else assert.equal(got.text, want);
      if (command) assert.deepEqual(got.command, command);
    }
    const noStop = readTradePlan('{"breakeven_at":1.102}', { ...pos, sl: null, risk0: null }, ctx);
    assert.match(noStop.text, /break-even needs a stop on the trade first \(it is measured from the stop\)/);
  });
});

describe("hotkeys", () => {
  test("key texts", () => {
    const cases = [
      [{ key: "b", shiftKey: true }, "Shift+B"],
      [{ key: "X", ctrlKey: true, shiftKey: true }, "Ctrl+Shift+X"],
      [{ key: "x", metaKey: true, altKey: true }, "Ctrl+Alt+X"],
      [{ key: " " }, "Space"],
      [{ key: "F5", altKey: true }, "Alt+F5"],
      [{ key: "Shift", shiftKey: true }, ""],
      [{ key: "Control", ctrlKey: true }, ""],
    ];
    for (const [e, want] of cases) assert.equal(H.keyText(e), want, JSON.stringify(e));
  });

  test("bindings: the defaults under the stored map; a key bound twice is found", () => {
    const map = H.bindings({ buy: "Shift+Q", revLast: "Shift+R" });
    assert.equal(H.actionFor("Shift+Q", map), "buy");
    assert.equal(H.actionFor("Shift+B", map), "");
    assert.equal(H.actionFor("Shift+R", map), "revLast");
    assert.equal(H.boundTwice(map), "");
    assert.equal(H.boundTwice({ ...map, flatAll: "Shift+S" }), "Shift+S");
    assert.deepEqual(H.rows(H.bindings({}))[6], ["—", "Reverse the newest position on this symbol"]);
  });

  test("the positions and orders each action picks", () => {
    const acct = clone(SESSION);
    acct.positions.push({ ...acct.positions[0], ticket: 5, open_ms: acct.positions[0].open_ms + 1, sl: null });
    quote("EURUSD", 1.1012, 1.10132);
    const t = (id, sym) => H.picks(id, acct, sym).map((x) => x.ticket);
    assert.deepEqual(t("flatSym", "EURUSD"), [1, 2, 5]);
    assert.deepEqual(t("flatAll"), [1, 2, 4, 5]);
    assert.deepEqual(t("cancelSym", "USDJPY"), []);
    assert.deepEqual(t("cancelAll"), [3]);
    assert.deepEqual(t("beSym", "EURUSD"), [1, 5], "the sell is losing");
    assert.deepEqual(t("halfLast", "EURUSD"), [5]);
    assert.deepEqual(t("revLast", "XAUUSD"), []);
  });
});

describe("accounts and the broker gate", () => {
  test("the account list: the paper entry, tradable accounts and their lines", () => {
    S.account = { ...S.account, equity: 9990 };
    assert.deepEqual(accountList.byId("demo"), { id: "demo", label: "Tovik Demo", demo: true, status: "connected", equity: 9990 });
    assert.deepEqual(accountList.tradable().map((a) => a.id), ["demo", "mt5-7"]);
    assert.equal(accountList.line(accountList.byId("mt5-7")), "Main · 2,500.00");
    assert.equal(accountList.active(), null);
    accountList.set({ active: "mt5-8", accounts: accountList.list.accounts });
    assert.equal(accountList.active().label, "Spare");
    assert.equal(accountList.list.demo.equity, 10000, "the stream's list keeps the paper summary");
    assert.equal(accountList.byId("demo").equity, 10000);
  });

  test("an account's Settings row: broker, login, real or demo, status and its dot", () => {
    const cases = [
      [{ id: "a", label: "Main", broker: "Acme", login: 7, demo: false, status: "connected" }, "Main", "Acme · #7 · real · connected", "ok"],
      [{ id: "b", label: "Spare", broker: "Acme", login: 8, demo: true, status: "starting" }, "Spare", "Acme · #8 · demo · starting", "warn"],
      [{ id: "c", broker: "Other", login: 9, demo: null, status: "locked" }, "c", "Other · #9 · demo · locked", "bad"],
    ];
    for (const [a, title, text, dot] of cases) assert.deepEqual(accountRow(a), { title, text, dot }, a.id);
  });

  test("ready: two account events within 5 s reload once; the first-run guide puts a reload off", () => {
    const storage = new MemoryStorage();
    let t = 100000;
    let reloads = 0;
    let guide = false;
    const list = { active: () => ({ status: "connected" }) };
    const gate = createGate({ list: () => list, storage: () => storage, now: () => t, reloadPage: () => reloads++, guideOpen: () => guide });
    assert.equal(gate.onAccounts(), true);
    t += 3000;
    assert.equal(gate.onAccounts(), false);
    assert.equal(reloads, 1);
    assert.equal(storage.getItem("tovik.cover"), "1");
    t += 2000;
    guide = true;
    assert.equal(gate.onAccounts(), false);
    assert.equal(reloads, 1, "put off while the guide is open");
    guide = false;
    assert.equal(gate.onGuideClosed(), true);
    assert.equal(reloads, 2);
    list.active = () => ({ status: "starting" });
    t += 10000;
    assert.equal(gate.onAccounts(), false);
    const blocked = createGate({ list: () => ({ active: () => ({ status: "connected" }) }), storage: () => { throw new Error("blocked"); }, reloadPage: () => reloads++ });
    assert.equal(blocked.onAccounts(), true, "a blocked storage only loses the spacing");
  });

  test("the card's rows", () => {
    const rows = gateRows([
      { id: "a", label: "Main", broker: "IC", login: 7, status: "connected" },
      { id: "b", label: "B", broker: "X", login: 8, status: "starting" },
      { id: "c", label: "C", broker: "X", login: 9, status: "locked" },
      { id: "d", label: "D", broker: "X", login: 10, status: "error", error: "Wrong password." },
    ]);
    assert.deepEqual(rows.map((r) => [r.dot, r.line, r.button]), [
      ["ok", "IC · #7 · Ready", "Use this account"],
      ["warn", "X · #8 · Connecting…", "Open it"],
      ["bad", "X · #9 · Locked: signed in to another account", "Open it"],
      ["bad", "X · #10 · Wrong password.", "Open it"],
    ]);
  });
});

describe("desk events", () => {
  test("stops and targets toast with their tones when the sound is on; other closes are quiet", () => {
    const closed = lines("desk_close").filter((l) => l.ev === "closed");
    store.set("sound", true);
    for (const ev of closed) trade.onDeskEvent(ev);
    assert.deepEqual(toasts, [
      { text: "Target hit: buy 0.10 EURUSD · +19.80", kind: "ok", ms: 5000 },
      { beep: 990 },
      { text: "Stopped out: sell 0.10 EURUSD · \u221222.20", kind: "err", ms: 5000 },
      { beep: 440 },
    ]);
    toasts = [];
    store.set("sound", false);
    trade.onDeskEvent(closed[0]);
    trade.onDeskEvent({ ...closed[0], deal: { ...closed[0].deal, reason: "manual" } });
    assert.equal(toasts.length, 1);
  });

  test("a rig's fill, idea, trigger and refusal", () => {
    const opened = lines("desk_session").find((l) => l.ev === "opened");
    S.account.bots = [{ id: "3", name: "Breakout" }];
    trade.onDeskEvent({ ...opened, position: { ...opened.position, requester: "bot:3" } });
    trade.onDeskEvent({ ...opened, position: { ...opened.position, requester: "bot:9" } });
    trade.onDeskEvent(opened);
    trade.onDeskEvent({ ev: "proposal", proposal: { bot_name: "Scout", action: "buy 0.1 EURUSD" } });
    // As the desk sends them: the trigger's number, its order and the order's outcome beside it.
    const fired = { ev: "trigger", trigger: 4, requester: "worker:ab_dip", symbol: "EURUSD", order: { side: "buy", volume: 0.1, symbol: "EURUSD" }, side: "buy" };
    trade.onDeskEvent({ ...fired, decision: "rejected" });
    trade.onDeskEvent({ ...fired, requester: "human", decision: "approved" });
    trade.onDeskEvent({ ...fired, order: null, wake: true, decision: null });
    trade.onDeskEvent({ ev: "rejected", requester: "bot:3", reasons: [{ text: "Stop all is on: resume first" }] });
    trade.onDeskEvent({ ev: "rejected", requester: "human", reasons: [{ text: "x" }] });
    assert.deepEqual(toasts.map((t) => t.text), [
      "Breakout opened buy 0.58 EURUSD at 1.10012",
      "Rig opened buy 0.58 EURUSD at 1.10012",
      "Scout has an idea: buy 0.1 EURUSD. Open the inbox",
      "worker:ab_dip: trigger fired, buy EURUSD rejected",
      "human: trigger fired, buy EURUSD sent",
      "A rig order was refused: Stop all is on: resume first",
    ]);
  });
});
