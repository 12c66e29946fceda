// The Strategy Tester on a connected simulated account: the page boots on the account's market,
// and a test runs on the broker's own history and shows its report.
import { after, before, test } from "node:test";
import assert from "node:assert/strict";
import { mkdtempSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { booted, openApp } from "./harness.mjs";
import { postsTo, until } from "./strategy_kit.mjs";

const EMA = `export const meta = { name: "Cross", risk: "0.5%", inputs: { fast: 10, slow: 30 } };
export function onBar(ctx) {
  const f = ctx.ta.ema(ctx.close, ctx.inputs.fast);
  const s = ctx.ta.ema(ctx.close, ctx.inputs.slow);
  const atr = ctx.ta.atr(14);
  if (ctx.crossAbove(f, s)) ctx.buy({ stop: 2 * atr, target: 3 * atr });
  else if (ctx.crossBelow(f, s)) ctx.sell({ stop: 2 * atr, target: 3 * atr });
}
`;

let app;
let data;
const call = (method, p, body) =>
  fetch(`${app.host.origin}${p}`, {
    method,
    headers: { authorization: `Bearer ${app.host.token}`, "content-type": "application/json" },
    body: body === undefined ? undefined : JSON.stringify(body),
  }).then((r) => r.json());

before(async () => {
  data = mkdtempSync(path.join(tmpdir(), "tovik-tester-live-"));
  app = await openApp({ hostOptions: { env: { TOVIK_MARKETS_DATA: data, MT5D_FAKE: "1", MT5D_FAKE_TICK_MS: "100" } }, contextOptions: { viewport: { width: 1400, height: 900 } } });
  app.page.setDefaultTimeout(60000);
});
after(async () => {
  if (app) await app.close();
  rmSync(data, { recursive: true, force: true });
});

test("a test on the connected account runs on the broker's history and shows its report", { timeout: 180000 }, async () => {
  const terminal = path.join(data, "test-terminal", "Fake Broker MT5");
  assert.deepEqual(await call("POST", "/api/accounts/add", { login: "90909", server: "Fake-Demo", terminal, copy: false }), { ok: true, id: "mt5-90909" });
  await until("the account to connect", async () => (await call("GET", "/api/accounts")).accounts.some((a) => a.id === "mt5-90909" && a.status === "connected"));
  assert.equal((await call("POST", "/api/accounts/select", { id: "mt5-90909" })).ok, true);

  const page = app.page;
  await page.addInitScript((src) => {
    if (localStorage.getItem("tovik.markets.strategies")) return;
    localStorage.setItem("tovik.markets.strategies", JSON.stringify([{ id: "s1", name: "Cross", source: src, updated: 1 }]));
    localStorage.setItem("tovik.markets.tester", JSON.stringify({ tf: "H1", visual: false, forward: false, model: "ohlc" }));
  }, EMA);
  const backtests = postsTo(page, "/api/backtest");
  await page.reload();
  await booted(page);
  assert.equal(await page.evaluate(() => import("/src/store.js").then(({ S }) => S.info.mode)), "mt5");
  await page.evaluate(async () => (await import("/src/store.js")).emit("go", "backtests"));
  await page.locator("#p-backtests .bt-start").waitFor();
  const symbol = await page.locator('[data-f="symbol"]').inputValue();
  assert.ok(symbol && !["EURUSD", "GBPUSD", "USDJPY", "XAUUSD"].includes(symbol), symbol);
  await page.click(".bt-start");
  await page.locator(".bt-hud").filter({ hasText: /^Done · \d+ bars/ }).waitFor({ timeout: 120000 });
  assert.deepEqual(backtests.map((b) => [b.symbol, b.tf]), [[symbol, "H1"]]);
  await page.click('.bt-tab[data-tab="report"]');
  assert.equal(await page.locator(".bt-report thead th").first().textContent(), `Cross · ${symbol} H1 · Bar OHLC`);
  assert.ok((await page.locator(".bt-report tbody tr").count()) > 3);
  assert.doesNotMatch(await page.locator("#p-backtests").innerText(), /SAMPLE DATA/);
  assert.deepEqual(app.problems, []);
});
