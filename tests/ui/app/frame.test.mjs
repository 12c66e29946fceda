// The frame's rules that need no page: chip and status texts, counts, the chart line, page
// choice and rail, layout classes, theme ids and looks, the terms' day, and escaping markup.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { accountChip, chartInfo, equityChip, pageCounts, statusParts } from "../../../ui/markets/src/app/status.js";
import { addPage, direction, pageFor, pageTitle, railOn, sidebarMark } from "../../../ui/markets/src/app/nav.js";
import { floatBox, layoutClasses } from "../../../ui/markets/src/app/layout.js";
import { lookFor, setCandleLooks, themeId, THEMES } from "../../../ui/markets/src/app/theme.js";
import { localDay, termsAccepted, TERMS_POINTS } from "../../../ui/markets/src/app/terms.js";
import { html, Markup } from "../../../ui/markets/src/kit/markup.js";
import { svg, ICON } from "../../../ui/markets/src/kit/icons.js";
import { S } from "../../../ui/markets/src/store.js";

const sampleInfo = { mode: "sample", status: { sample: true } };
const live = (extra = {}) => ({ mode: "mt5", account: { label: "Main", login: 42, demo: false, status: "connected", ...extra } });

describe("account chip", () => {
  test("the cases of live, sample inside and outside, and paper on account quotes", () => {
    const cases = [
      [{ info: live(), streamUp: true, status: { algo_trading: true } }, "Main", "#42 · real · terminal on", "ok"],
      [{ info: live({ demo: true }), streamUp: true, status: { algo_trading: false } }, "Main", "#42 · demo · Algo Trading is off", "bad"],
      [{ info: live({ demo: null, status: "starting" }), streamUp: false }, "Main", "#42 · checking the account · stream down", "warn"],
      [{ info: sampleInfo, inside: true, streamUp: true }, "No broker connected", "Add an MT5 account for live data", "bad"],
      [{ info: sampleInfo, inside: false, streamUp: true }, "Tovik Demo · sample feed", "Synthetic prices, no MT5 account", "warn"],
      [{ info: sampleInfo, inside: false, streamUp: false }, "Tovik Demo · sample feed", "Feed disconnected", "bad"],
      [{ info: { mode: "mt5" }, status: { terminal_up: true, login: 7 }, streamUp: true }, "Tovik Demo on MT5 quotes · 7 demo", "Terminal on · stream up", "ok"],
      [{ info: { mode: "mt5" }, status: { terminal_up: false }, streamUp: false }, "Tovik Demo on MT5 quotes", "Terminal down · stream down", "bad"],
    ];
    for (const [ctx, name, sub, dot] of cases) assert.deepEqual(accountChip(ctx), { name, sub, dot }, JSON.stringify(ctx));
  });

  test("equity chip: hidden without a snapshot; kind, equity, open profit and pause", () => {
    assert.equal(equityChip(null, sampleInfo), null);
    assert.deepEqual(equityChip({ paper: true, balance: 10000, equity: 10000, positions: [] }, sampleInfo), ["Demo", "10,000.00"]);
    assert.deepEqual(equityChip({ balance: 6.5, equity: 5, positions: [{ pnl: 1.5 }, { pnl: -3 }], kill: true }, live()), [
      "Real",
      "5.00",
      "\u22121.50",
      "paused",
    ]);
    assert.deepEqual(equityChip({ balance: 1, equity: 1 }, { mode: "mt5" }), ["Account", "1.00"]);
  });

  test("equity chip: open positions are valued at the quotes now, not at the last desk state", () => {
    const before = S.info;
    S.info = { mode: "sample", symbols: [{ name: "EURUSD", digits: 5, pip: 0.0001, tick_size: 0.00001, tick_value: 1 }] };
    const account = { paper: true, balance: 100, equity: 100, positions: [{ symbol: "EURUSD", side: "buy", volume: 1, entry: 1.1, pnl: 0 }] };
    const at = (bid) => equityChip(account, S.info, new Map([["EURUSD", { symbol: "EURUSD", bid, ask: bid + 0.0001 }]]));
    assert.deepEqual(at(1.1001), ["Demo", "110.00", "+10.00"]);
    assert.deepEqual(at(1.0999), ["Demo", "90.00", "\u221210.00"]);
    S.info = before;
  });
});

test("status line parts in order", () => {
  const account = { bots: [{ status: "running" }, { status: "stopped" }], kill: true };
  assert.deepEqual(statusParts({ info: sampleInfo, inside: true, streamUp: true, ticks: 12345, alerts: 2, account, loops: "2 loops" }), [
    "No broker connected",
    `${(12345).toLocaleString()} ticks`,
    "2 alerts armed",
    "1 rig running",
    "2 loops",
    "Trading paused",
    "Volume = tick volume",
  ]);
  assert.deepEqual(statusParts({ info: sampleInfo, inside: false, streamUp: true, ticks: 0, alerts: 1, account: { bots: [] } }), [
    "Sample feed",
    "0 ticks",
    "1 alert armed",
    "0 rigs running",
    "Sample data, not market prices",
    "Volume = tick volume",
  ]);
  assert.deepEqual(statusParts({ info: { mode: "mt5" }, streamUp: true, ticks: 1 }).slice(0, 1), ["Live feed"]);
  assert.deepEqual(statusParts({ info: { mode: "mt5" }, streamUp: false, ticks: 1 }).slice(0, 1), ["Feed down"]);
});

test("page counts", () => {
  const now = 1000;
  const account = { positions: [{}, {}], proposals: [{ status: "pending" }], bots: [{ status: "running" }], history_total: 9, kill: true };
  assert.deepEqual(pageCounts(account, [{ time: 2000 }, { time: 10 }], now), {
    markets: { text: "2 open", style: "live" },
    bots: { text: "1 waiting", style: "warn" },
    journal: { text: "9" },
    calendar: { text: "1" },
    risk: { text: "paused", style: "bad" },
  });
  assert.deepEqual(pageCounts({ bots: [{ status: "running" }], positions: [] }, [], now), { bots: { text: "1 running", style: "live" } });
  assert.deepEqual(pageCounts(null, [], now), {});
});

test("the chart line: spread and ATR in pips, today's range against the 20 days before", () => {
  S.info = { mode: "sample", symbols: [{ name: "EURUSD", pip: 0.0001 }] };
  const bars = [];
  for (let day = 0; day < 21; day++) bars.push([day * 86400, 1, 1.001, 0.999, 1]); // 20 pip days
  for (let i = 0; i < 10; i++) bars.push([21 * 86400 + i * 60, 1, 1.0015, 0.9995, 1]); // today: 20 pips
  assert.equal(
    chartInfo(bars, { bid: 1.0, ask: 1.00012 }, "EURUSD", 8),
    `Spread 1.2 · ATR ${(20).toFixed(1)} pips · Day range 100% of avg · Tokyo, London`,
  );
  assert.equal(chartInfo(bars.slice(0, 29), { bid: 1, ask: 1 }, "EURUSD", 8), null);
  assert.equal(chartInfo(bars, null, "EURUSD", 8), null);
  const flat = bars.map((b) => [b[0], 1, 1, 1, 1]);
  assert.match(chartInfo(flat, { bid: 1, ask: 1 }, "EURUSD", 22), /Day range —% of avg · Sydney$/);
  S.info = null;
});

describe("navigation rules", () => {
  test("which page go shows", () => {
    addPage("journal");
    const cases = [
      ["strategies", false, "markets"], // not built yet
      ["strategies", true, "markets"],
      ["journal", false, "journal"],
      ["calendar", false, "markets"], // not built yet
      ["nowhere", false, "markets"],
      ["rig", false, "markets"],
    ];
    for (const [id, boot, want] of cases) assert.equal(pageFor(id, boot), want, `${id} boot=${boot}`);
    addPage("rig");
    addPage("backtests");
    assert.deepEqual([pageFor("rig", false), pageFor("backtests", false), pageFor("backtests", true)], ["rig", "backtests", "markets"]);
    assert.deepEqual([pageTitle("rig"), sidebarMark("rig"), pageTitle("library")], ["Rigs", "bots", "Library"]);
  });
  test("direction follows the pages table; the rail below 1280 px, on markets, or when set", () => {
    assert.equal(direction("markets", "journal"), "fwd");
    assert.equal(direction("journal", "journal"), "fwd");
    assert.equal(direction("risk", "journal"), "back");
    assert.equal(railOn(1279, "journal", false), true);
    assert.equal(railOn(1280, "journal", false), false);
    assert.equal(railOn(1280, "markets", false), true);
    assert.equal(railOn(1600, "journal", true), true);
  });
});

describe("layout", () => {
  const base = { width: 1400, sideOff: false, wins: { market: true, nav: true }, min: new Set(), toolboxOff: false, chat: { open: false, place: "dock" }, overlay: false };
  const cls = (over) => layoutClasses({ ...base, ...over });
  test("classes of the side column, its windows and the assistant's placements", () => {
    assert.deepEqual(cls({}), { cls: ["chat-closed"], scrim: false });
    assert.deepEqual(cls({ wins: { market: false, nav: false } }).cls, ["side-off", "mw-off", "nv-off", "chat-closed"]);
    assert.deepEqual(cls({ min: new Set(["market"]), toolboxOff: true }).cls, ["mw-min", "tb-off", "chat-closed"]);
    assert.deepEqual(cls({ chat: { open: true, place: "dock" } }).cls, []);
    assert.deepEqual(cls({ chat: { open: true, place: "float" } }).cls, ["chat-float"]);
    assert.deepEqual(cls({ chat: { open: true, place: "chart" } }).cls, ["chat-closed", "ca-on"]);
    assert.deepEqual(cls({ chat: { open: true, place: "focus" } }).cls, ["chat-closed", "focus-on"]);
    assert.deepEqual(cls({ width: 980, chat: { open: true, place: "float" } }), { cls: ["chat-overlay", "narrow"], scrim: true });
    assert.deepEqual(cls({ width: 981, overlay: true }).scrim, false);
    assert.deepEqual(cls({ width: 900, overlay: true }), { cls: ["chat-closed", "narrow", "side-open"], scrim: true });
  });
  test("the floating assistant's box is kept inside the window", () => {
    assert.deepEqual(floatBox(null, 1000, 800), { left: 8, top: 8, width: 380, height: 540 });
    assert.deepEqual(floatBox({ x: 5000, y: -3, w: 400, h: 300 }, 1000, 800), { left: 800, top: 8, width: 400, height: 300 });
  });
});

test("themes: six ids, unknown ones become black; the dark theme swaps Tovik and unknown looks for classic", () => {
  assert.deepEqual(
    THEMES.map((t) => t.id),
    ["tovik", "black", "graphite", "ocean", "light", "dark"],
  );
  assert.equal(themeId("gone"), "black");
  assert.equal(themeId("ocean"), "ocean");
  setCandleLooks({ tovik: {}, "tovik-hollow": {}, classic: {}, mono: {} });
  assert.equal(lookFor("dark", "tovik-hollow"), "classic");
  assert.equal(lookFor("dark", "mono"), "mono");
  assert.equal(lookFor("dark", "nonesuch"), "classic");
  assert.equal(lookFor("black", "tovik-hollow"), "tovik-hollow");
});

test("terms: accepted only for version 2 today; the keyring, not a Windows facility", () => {
  const today = localDay(new Date(2026, 4, 3, 23, 59));
  assert.equal(today, "2026-05-03");
  assert.equal(termsAccepted({ v: 2, day: today }, today), true);
  assert.equal(termsAccepted({ v: 2, day: "2026-05-02" }, today), false);
  assert.equal(termsAccepted({ v: 1, day: today }, today), false);
  assert.equal(termsAccepted(null, today), false);
  const text = TERMS_POINTS.map((p) => p.join(" ")).join(" ");
  assert.doesNotMatch(text, /Windows/);
  assert.match(TERMS_POINTS[3][2], /Your broker password never leaves the desktop's keyring, the Secret Service\.$/);
});

test("markup: html escapes every value but Markup; icons are markup", () => {
  const name = `<img src=x onerror="alert(1)">`;
  const m = html`<b title="${name}">${name}</b>${[html`<i>${"&"}</i>`, "<u>"]}${null}${svg("x")}`;
  assert.ok(m instanceof Markup);
  assert.equal(
    m.html,
    `<b title="&lt;img src=x onerror=&quot;alert(1)&quot;&gt;">&lt;img src=x onerror=&quot;alert(1)&quot;&gt;</b><i>&amp;</i>&lt;u&gt;${svg("x").html}`,
  );
  assert.equal(Object.keys(ICON).length, 96);
  assert.match(svg("nope", "big").html, /^<svg class="ico big" viewBox="0 0 24 24" aria-hidden="true"><\/svg>$/);
});
