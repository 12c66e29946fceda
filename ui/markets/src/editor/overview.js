// The Overview pane: the chat's strategy, market, last test and how much Tovik Coder remembers,
// from plain values.
import { html } from "../kit/markup.js";

export const CTX_WINDOW = 200000;
export const LINE_POINTS = 160;

export const languageOf = (code) => (/def on_bar/.test(code) ? "Python" : /onBar/.test(code) ? "JavaScript" : "an older format");

// Equity values ([time, value] pairs or plain values) cut to about 160 points, the last kept.
export function equityLine(equity) {
  const values = (Array.isArray(equity) ? equity : []).map((p) => Number(Array.isArray(p) ? p[1] : p)).filter(Number.isFinite);
  const k = Math.max(1, Math.ceil(values.length / LINE_POINTS));
  const out = values.filter((_, i) => i % k === 0);
  if (values.length && (values.length - 1) % k) out.push(values[values.length - 1]);
  return out;
}

// The last test: the chat's result while the page is open, else the strategy's latest saved run.
export function lastTest(result, runs) {
  if (result && result.report) {
    const s = result.report.stats || {};
    return { stats: s, oos: result.oos ? result.oos.stats || {} : null, equity: equityLine(result.report.equity), symbol: result.symbol, tf: result.tf };
  }
  const run = (runs || [])[0];
  if (!run) return null;
  return { stats: run.stats || {}, oos: run.oos || null, equity: equityLine(run.equity), symbol: run.symbol, tf: run.tf };
}

const money = (v) => (Number.isFinite(Number(v)) ? Number(v).toFixed(2) : "—");
const pf = (v) => (v == null ? "∞" : money(v));
// A number that counts up when shown; its text is the final value either way.
const count = (v, text = money(v)) => html`<b data-count="${Number.isFinite(Number(v)) ? Number(v) : ""}" data-text="${text}">${text}</b>`;

function spark(values, w = 240, h = 48) {
  if (values.length < 2) return "";
  const lo = Math.min(...values);
  const hi = Math.max(...values);
  const pts = values.map((v, i) => `${((i / (values.length - 1)) * w).toFixed(1)},${(hi > lo ? h - ((v - lo) / (hi - lo)) * h : h / 2).toFixed(1)}`).join(" ");
  const colour = values[values.length - 1] >= values[0] ? "#2dd4bf" : "#fb7185";
  return html`<svg class="ed-spark" viewBox="0 0 ${w} ${h}" width="${w}" height="${h}" role="img" aria-label="Equity"><polyline fill="none" stroke="${colour}" stroke-width="1.5" points="${pts}"/></svg>`;
}

// o: {chat, strategy, code, versions, test}
export function overviewHtml(o) {
  const c = o.chat;
  if (!c) return html`<p class="muted">Open or start a chat.</p>`;
  const code = String(o.code || "");
  const strategy = o.strategy
    ? html`<p>${o.strategy.name} · ${languageOf(code)} · ${code.split("\n").length} lines · ${o.versions} saved version${o.versions === 1 ? "" : "s"}</p><div class="ed-oacts"><button type="button" class="btn" data-act="to-code">Code</button><button type="button" class="btn" data-act="to-versions">Versions</button></div>`
    : html`<p class="muted">None yet.</p>`;
  const t = o.test;
  const last = t
    ? html`<dl class="ed-ofig"><dt>Net</dt><dd>${count(t.stats.net)}</dd><dt>Trades</dt><dd>${count(t.stats.trades ?? 0, String(t.stats.trades ?? 0))}</dd><dt>Profit factor</dt><dd>${pf(t.stats.profit_factor)}</dd><dt>Max drawdown</dt><dd>${money(t.stats.max_drawdown_pct)}%</dd><dt>Unseen 30% profit factor</dt><dd>${t.oos ? pf(t.oos.profit_factor) : "—"}</dd></dl>${spark(t.equity)}<div class="ed-oacts"><button type="button" class="btn" data-act="to-tester">Open the tester</button><button type="button" class="btn" data-act="rig">Run as a rig</button></div>`
    : html`<p class="muted">Not tested yet.</p>${o.strategy ? html`<button type="button" class="btn primary" data-act="test">Test now</button>` : ""}`;
  const used = Math.round(((Number(c.ctx) || 0) / CTX_WINDOW) * 100);
  return html`<h3>Strategy</h3>${strategy}<h3>Market</h3><p>${c.symbol} ${c.tf}</p><h3>Last test</h3>${last}<h3>Tovik Coder's memory of this chat</h3><p>${count(used, `${used}%`)} used. When it fills, older messages are summed up.</p>`;
}

// Counts the marked numbers up from 0 over 650 ms; with reduced motion they stay as written.
export function countUp(root, { reduced = false, raf = globalThis.requestAnimationFrame, now = () => performance.now() } = {}) {
  const els = [...root.querySelectorAll("[data-count]")].filter((e) => e.dataset.count !== "");
  if (reduced || !raf || !els.length) return;
  const t0 = now();
  const step = () => {
    const k = Math.min(1, (now() - t0) / 650);
    for (const e of els) {
      const end = Number(e.dataset.count);
      const text = e.dataset.text;
      if (k >= 1) e.textContent = text;
      else {
        const digits = /\.\d+/.test(text) ? (text.split(".")[1] || "").replace(/\D.*/, "").length : 0;
        e.textContent = `${(end * k).toFixed(digits)}${text.endsWith("%") ? "%" : ""}`;
      }
    }
    if (k < 1) raf(step);
  };
  raf(step);
}
