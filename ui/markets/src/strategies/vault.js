// The strategy vault: the "Strategy library" dialog of the lab's strategies as cards with a
// persona, a card per strategy with its tabs and share image, the persona chat, and the two
// converters from words or Pine Script to Tovik Script, tested at once on seen and unseen bars.
import { api } from "../api.js";
import { S, store } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog, toast } from "../kit/pop.js";
import { download } from "../kit/files.js";
import { addCommands, AT } from "../app/commands.js";
import { COMMANDS } from "../assistant/chat.js";
import { auth } from "../app/signin.js";
import { drawLines } from "./canvas.js";
import * as I from "./inputs.js";
import * as V from "./vault-rules.js";
import { listVersions } from "./versions.js";
import { lab, labButtons, newStrategy, open as openLab, save } from "./lab.js";

// Set by the tuning part: `evolve(element, strategy)` draws the Evolve view into the tab.
export const vaultHooks = { evolve: null, hooks: { grid: null } };

const list = () => (Array.isArray(S.strategies) ? S.strategies : []);
const runs = () => (Array.isArray(S.runs) ? S.runs : store.get("runs", []));
const versionsOf = (s) => listVersions(store, s.id);
const history = () => (S.account && Array.isArray(S.account.history) ? S.account.history : []);
const fixed = (v) => (v === null || v === undefined ? "∞" : Number(v).toFixed(2));
const age = (ms) => {
  const d = Date.now() - ms;
  if (d < 3600000) return `${Math.max(1, Math.round(d / 60000))} min ago`;
  if (d < 86400000) return `${Math.floor(d / 3600000)} h ago`;
  return `${Math.floor(d / 86400000)} d ago`;
};

// The market the vault tests on: the active chart pane's, else the lab's.
export function market() {
  const p = vaultHooks.hooks.grid && vaultHooks.hooks.grid.activePane;
  return p && p.cfg ? { symbol: p.cfg.symbol, tf: p.cfg.tf } : { symbol: lab.sym, tf: lab.tf };
}

function demoOf(s) {
  const trades = V.demoTrades(s.id, history());
  return trades.length ? { trades: trades.length, net: trades.reduce((a, t) => a + (Number(t.pnl ?? t.profit) || 0), 0) } : null;
}

function stats(run) {
  const s = (run && run.stats) || {};
  return {
    trades: s.trades ?? 0,
    win: `${Number(s.win_rate ?? 0).toFixed(0)}%`,
    pf: fixed(s.profit_factor),
    dd: `${Number(s.max_drawdown_pct ?? 0).toFixed(2)}%`,
    net: Number(s.net ?? 0).toFixed(2),
  };
}

// ---- the grid

function cardHtml(s) {
  const p = V.personaOf(s);
  const run = V.latestRun(s, runs());
  const vs = versionsOf(s);
  const last = vs[vs.length - 1];
  const st = stats(run);
  return html`<div class="vt-card" data-id="${s.id}">
    <div class="vt-top"><span class="vt-av vt-${p.kind}">${p.initial}</span><div><div class="vt-name">${s.name}</div><div class="muted small">${p.name} · ${vs.length} version${vs.length === 1 ? "" : "s"}</div></div><span class="vt-type">${V.recordType(s, runs(), history())}</span></div>
    <div class="vt-eq"></div>
    ${run ? html`<div class="vt-figs"><span>${st.trades} trades</span><span>${st.win} wins</span><span>PF ${st.pf}</span><span>DD ${st.dd}</span></div>` : html`<div class="muted">Not backtested yet</div>`}
    ${last && last.oos ? html`<div class="vt-oos">Out-of-sample PF ${fixed(last.oos.profit_factor)} · ${last.symbol} ${last.tf}</div>` : ""}
    <div class="vt-btns"><button type="button" class="btn primary" data-v="open">Open</button><button type="button" class="btn" data-v="card">Card</button><button type="button" class="btn" data-v="talk">Talk to ${p.short}</button></div>
  </div>`;
}

export function openVault() {
  return dialog({
    title: "Strategy library",
    wide: true,
    body: html`<div class="vt">
      <div class="vt-new"><button type="button" class="btn" data-v="words">Describe in words (11)</button><button type="button" class="btn" data-v="pine">Import Pine / MQL5 (21)</button><button type="button" class="btn" data-v="blank">Blank strategy</button></div>
      <div class="vt-grid">${list().map(cardHtml)}</div></div>`,
    buttons: [{ label: "Close", value: null }],
    onOpen: (dlg) => {
      for (const box of dlg.querySelectorAll(".vt-card")) {
        const run = V.latestRun({ id: box.dataset.id }, runs());
        if (run && Array.isArray(run.equity) && run.equity.length > 1) drawLines(box.querySelector(".vt-eq"), [{ values: run.equity.map((p) => Number(Array.isArray(p) ? p[1] : p)), color: "#22d3ee" }], { height: 48, fill: true });
      }
      dlg.addEventListener("click", (e) => {
        const b = e.target.closest("[data-v]");
        if (!b) return;
        const id = b.closest("[data-id]")?.dataset.id;
        const s = list().find((x) => x.id === id);
        const close = () => dlg.closest(".veil")?.querySelector(".dlg-buttons .btn")?.click();
        if (b.dataset.v === "words" || b.dataset.v === "pine") {
          close();
          openConverter(b.dataset.v);
        } else if (b.dataset.v === "blank") {
          close();
          newStrategy(null);
        } else if (b.dataset.v === "open" && s) {
          close();
          openLab(s.id);
        } else if (b.dataset.v === "card" && s) openCard(s);
        else if (b.dataset.v === "talk" && s) talk(s);
      });
    },
  });
}

// ---- a strategy's card

const TABS = [
  ["overview", "Overview"],
  ["code", "Code"],
  ["versions", "Versions"],
  ["evolve", "Evolve"],
  ["exports", "Exports"],
  ["summary", "Plain-words summary"],
  ["share", "Share"],
];

function overviewHtml(s) {
  const run = V.latestRun(s, runs());
  if (!run) return html`<p class="muted">Backtest it in the Lab to fill this card.</p>`;
  const st = stats(run);
  return html`<div class="vt-eq big"></div><div class="vt-figs"><span>Trades ${st.trades}</span><span>Win rate ${st.win}</span><span>Profit factor ${st.pf}</span><span>Max DD ${st.dd}</span><span>Net ${st.net}</span></div>
    <p class="muted small">${run.symbol} ${run.tf}${run.sample ? " · sample data" : ""} · ${age(run.at)}</p>`;
}

function versionsHtml(s) {
  const vs = versionsOf(s);
  if (!vs.length) return html`<p class="muted">Each backtest in the Lab saves a version with its honesty card.</p>`;
  return html`<table class="lib-table"><tbody>${[...vs].reverse().map((v, k) => {
    const n = vs.length - k;
    return html`<tr><td>v${n}</td><td>${age(v.at)}</td><td>${v.symbol} ${v.tf}</td><td>IS PF ${fixed(v.is && v.is.profit_factor)} · OOS PF ${fixed(v.oos && v.oos.profit_factor)}</td><td>${Object.entries(v.inputs || {}).map(([a, b]) => `${a}=${b}`).join(" ")}</td><td><button type="button" class="btn" data-restore="${n - 1}">Restore</button></td></tr>`;
  })}</tbody></table>`;
}

function exportsHtml(s) {
  const own = I.LANGS[I.languageOf(s.source)];
  return html`<table class="lib-table"><tbody>
    <tr><td>${own.label} (.${own.ext})</td><td>exact</td><td><button type="button" class="btn" data-x="own">Download</button></td></tr>
    ${V.TRANSLATIONS.map((t) => html`<tr><td>${t.label}</td><td>${auth.signedIn ? "by the Tovik model" : V.NEEDS_MODEL}</td><td>${auth.signedIn ? html`<button type="button" class="btn" data-x="${t.id}">Generate</button>` : ""}</td></tr>`)}
    <tr><td>Plain-words summary (.txt)</td><td>from the code</td><td><button type="button" class="btn" data-x="txt">Download</button></td></tr>
  </tbody></table><pre class="lib-code vt-out" hidden></pre>`;
}

function evolveTab(box, s) {
  if (typeof vaultHooks.evolve === "function") return vaultHooks.evolve(box, s);
  const inputs = I.scanInputs(s.source);
  box.innerHTML = inputs.length
    ? html`<p class="muted">Evolve is not part of this build.</p>`.html
    : html`<p class="muted">This strategy has no inputs to evolve. Add <code>input name = value</code> lines.</p>`.html;
}

function paintTab(dlg, s, tab) {
  for (const b of dlg.querySelectorAll("[data-tab]")) b.classList.toggle("on", b.dataset.tab === tab);
  const box = dlg.querySelector(".vt-tab");
  if (tab === "overview") {
    box.innerHTML = overviewHtml(s).html;
    const run = V.latestRun(s, runs());
    if (run && Array.isArray(run.equity) && run.equity.length > 1) drawLines(box.querySelector(".vt-eq"), [{ values: run.equity.map((p) => Number(Array.isArray(p) ? p[1] : p)), color: "#22d3ee" }], { height: 140, fill: true });
  } else if (tab === "code") box.innerHTML = html`<pre class="lib-code">${s.source}</pre>`.html;
  else if (tab === "versions") box.innerHTML = versionsHtml(s).html;
  else if (tab === "evolve") evolveTab(box, s);
  else if (tab === "exports") box.innerHTML = exportsHtml(s).html;
  else if (tab === "summary") box.innerHTML = html`<pre class="lib-code">${V.plainWords(s.name, s.source)}</pre>`.html;
  else if (tab === "share") {
    box.innerHTML = html`<canvas class="vt-share" width="1200" height="630"></canvas><div class="lib-acts"><button type="button" class="btn primary" data-share="png">Download PNG</button><button type="button" class="btn" data-share="copy">Copy image</button></div>`.html;
    drawShare(box.querySelector("canvas"), s);
  }
}

export function openCard(s, tab = "overview") {
  return dialog({
    title: s.name,
    wide: true,
    body: html`<div class="vt-cardview"><div class="lib-tabs" role="tablist">${TABS.map(([id, label]) => html`<button type="button" role="tab" class="lib-tab" data-tab="${id}">${label}</button>`)}</div><div class="vt-tab"></div></div>`,
    buttons: [{ label: "Close", value: null }],
    onOpen: (dlg) => {
      paintTab(dlg, s, tab);
      dlg.addEventListener("click", async (e) => {
        const t = e.target.closest("[data-tab]");
        if (t) return paintTab(dlg, s, t.dataset.tab);
        const r = e.target.closest("[data-restore]");
        if (r) return restoreVersion(s, Number(r.dataset.restore));
        const x = e.target.closest("[data-x]");
        if (x) return exportAs(dlg, s, x.dataset.x);
        const sh = e.target.closest("[data-share]");
        if (sh) return share(dlg.querySelector("canvas.vt-share"), s, sh.dataset.share);
      });
    },
  });
}

function restoreVersion(s, k) {
  const v = versionsOf(s)[k];
  if (!v) return;
  s.source = v.source;
  s.updated = Date.now();
  save();
  toast("Restored. Open it in the Lab.", "ok");
}

async function exportAs(dlg, s, what) {
  const base = V.fileBase(s.name);
  if (what === "own") return download(`${base}.${I.LANGS[I.languageOf(s.source)].ext}`, s.source);
  if (what === "txt") return download(`${base}.txt`, V.plainWords(s.name, s.source));
  const t = V.TRANSLATIONS.find((x) => x.id === what);
  if (!t) return undefined;
  const out = dlg.querySelector(".vt-out");
  out.hidden = false;
  out.textContent = "…";
  let r;
  try {
    r = await api.ai("translate", { lang: t.lang, code: s.source, tools: false }, []);
  } catch (e) {
    r = { ok: false, error: String((e && e.message) || e) };
  }
  if (!r || r.ok === false || typeof r.text !== "string") {
    out.textContent = (r && r.error) || "no answer";
    return undefined;
  }
  const code = V.stripFences(r.text);
  out.textContent = code;
  return download(`${base}${t.ext}`, code);
}

// ---- the share image

function drawShare(canvas, s) {
  const g = canvas.getContext("2d");
  if (!g) return;
  const W = 1200;
  const H = 630;
  const bg = g.createLinearGradient(0, 0, W, H);
  bg.addColorStop(0, "#0b1220");
  bg.addColorStop(1, "#111827");
  g.fillStyle = bg;
  g.fillRect(0, 0, W, H);
  const type = V.recordType(s, runs(), history());
  const run = V.latestRun(s, runs());
  const p = V.personaOf(s);
  g.fillStyle = "#22d3ee";
  g.fillRect(60, 56, 36, 36);
  g.fillStyle = "#e5e7eb";
  g.font = "600 28px Inter, sans-serif";
  g.fillText("Tovik Markets", 112, 84);
  const badge = V.badgeText(type);
  g.font = "700 22px Inter, sans-serif";
  const bw = g.measureText(badge).width + 32;
  g.fillStyle = type === "Sample backtest" ? "#f59e0b" : "#334155";
  g.fillRect(W - 60 - bw, 56, bw, 40);
  g.fillStyle = type === "Sample backtest" ? "#111" : "#e5e7eb";
  g.fillText(badge, W - 44 - bw, 84);
  g.fillStyle = "#ffffff";
  g.font = "700 56px Inter, sans-serif";
  g.fillText(s.name, 60, 190);
  g.fillStyle = "#94a3b8";
  g.font = "400 26px Inter, sans-serif";
  g.fillText(`${p.name} · ${run ? `${run.symbol} ${run.tf}` : "not tested yet"}`, 60, 236);
  const eq = run && Array.isArray(run.equity) ? run.equity.map((x) => Number(Array.isArray(x) ? x[1] : x)) : [];
  if (eq.length > 1) {
    const lo = Math.min(...eq);
    const hi = Math.max(...eq);
    g.strokeStyle = "#22d3ee";
    g.lineWidth = 4;
    g.beginPath();
    eq.forEach((v, i) => {
      const x = 60 + (i / (eq.length - 1)) * (W - 120);
      const y = 470 - ((v - lo) / (hi - lo || 1)) * 190;
      if (i) g.lineTo(x, y);
      else g.moveTo(x, y);
    });
    g.stroke();
  }
  const st = stats(run);
  g.fillStyle = "#e5e7eb";
  g.font = "600 26px Inter, sans-serif";
  [`Trades ${st.trades}`, `Win rate ${st.win}`, `Profit factor ${st.pf}`, `Max DD ${st.dd}`].forEach((t, i) => g.fillText(t, 60 + i * 280, 530));
  g.fillStyle = "#64748b";
  g.font = "400 20px Inter, sans-serif";
  g.fillText("Past results do not predict future results. Tools, not advice.", 60, 592);
}

async function share(canvas, s, how) {
  if (!canvas) return undefined;
  const name = `${V.fileBase(s.name)}-tovik.png`;
  if (how === "png") return download(name, canvas.toDataURL("image/png"), "image/png");
  try {
    const blob = await new Promise((res, rej) => canvas.toBlob((b) => (b ? res(b) : rej(new Error("no image"))), "image/png"));
    await navigator.clipboard.write([new ClipboardItem({ "image/png": blob })]);
    toast("Image copied. Paste it into X, Discord or Telegram.", "ok");
  } catch (_) {
    toast("Copy is blocked here; use Download.", "warn");
  }
  return undefined;
}

// ---- talking to a persona

function factsOf(s) {
  const run = V.latestRun(s, runs());
  const vs = versionsOf(s);
  const last = vs[vs.length - 1];
  const oos = last && last.oos ? last.oos : null;
  return { run, oos, facts: V.personaFacts({ run, oos, demo: demoOf(s) }) };
}

export function talk(s) {
  const p = V.personaOf(s);
  const f = factsOf(s);
  const msgs = [{ role: "assistant", content: V.personaIntro(p, f.facts) }];
  const paint = (dlg) => {
    dlg.querySelector(".vt-chat").innerHTML = html`${msgs.map((m) => html`<div class="vt-msg ${m.role === "user" ? "me" : ""}">${m.content}</div>`)}`.html;
  };
  return dialog({
    title: `Talk to ${p.name}`,
    wide: true,
    body: html`<div class="vt-chat"></div><form class="vt-ask"><input class="lib-msg" aria-label="Ask ${p.name}" placeholder="Ask ${p.name}"><button type="submit" class="btn primary">Ask</button></form>`,
    buttons: [{ label: "Close", value: null }],
    onOpen: (dlg) => {
      paint(dlg);
      dlg.querySelector(".vt-ask").addEventListener("submit", async (e) => {
        e.preventDefault();
        const input = dlg.querySelector(".vt-ask input");
        const q = input.value.trim();
        if (!q) return;
        input.value = "";
        msgs.push({ role: "user", content: q });
        paint(dlg);
        let answer = null;
        if (auth.signedIn) {
          try {
            const r = await api.ai("persona", { name: p.name, trait: p.trait, facts: f.facts, code: s.source, tools: false }, msgs.slice(-8));
            if (r && r.ok !== false && typeof r.text === "string" && r.text.trim()) answer = r.text.trim();
          } catch (_) {
            // the rule-based answer stands in
          }
        }
        msgs.push({ role: "assistant", content: answer || V.personaReply(q, { source: s.source, run: f.run, oos: f.oos, facts: f.facts }) });
        paint(dlg);
      });
    },
  });
}

// ---- converters

async function checkCode(code) {
  try {
    const r = await api.check(code);
    return r && r.ok === true ? { ok: true } : { ok: false, error: I.failureOf(r).text };
  } catch (e) {
    return { ok: false, error: String((e && e.message) || e) };
  }
}

async function examples() {
  try {
    const list = await api.examples();
    return (Array.isArray(list) ? list : []).map((e) => e.source).filter((x) => typeof x === "string");
  } catch (_) {
    return [];
  }
}

const coder = (task, vars) => api.ai(task, { ...vars, tools: false }, []).catch(() => null);

export async function runConversion(kind, text, at = market()) {
  const got = await V.convert({ kind, text, ai: auth.signedIn ? coder : null, check: checkCode, examples: auth.signedIn ? await examples() : [] });
  if (!got.ok) return got;
  const [is, oos] = await Promise.all([
    api.backtest(got.code, at.symbol, at.tf, undefined, undefined, "is").catch((e) => ({ ok: false, error: String(e.message || e) })),
    api.backtest(got.code, at.symbol, at.tf, undefined, undefined, "oos").catch((e) => ({ ok: false, error: String(e.message || e) })),
  ]);
  const si = is && is.ok && is.report ? is.report.stats : null;
  const so = oos && oos.ok && oos.report ? oos.report.stats : null;
  return { ...got, symbol: at.symbol, tf: at.tf, is: si, oos: so, line: si && so ? V.resultLine(si, so, at.symbol, at.tf) : I.failureOf(si ? oos : is).text, verdict: so ? V.verdict(so) : "" };
}

export function openConverter(kind = "words", typed = "") {
  const words = kind === "words";
  let result = null;
  return dialog({
    title: words ? "Describe a strategy in words" : "Import from Pine Script or MQL5",
    wide: true,
    body: html`<label class="fld"><textarea class="vt-in" rows="8" spellcheck="false" aria-label="${words ? "Your strategy in words" : "Pine Script or MQL5 code"}">${typed}</textarea></label>
      <div class="lib-acts"><button type="button" class="btn primary" data-c="run">Convert and backtest</button></div><div class="vt-result" role="status"></div>`,
    buttons: [
      { label: "Close", value: null },
      { label: "Save to Vault and open", value: () => result, style: "primary" },
    ],
    onOpen: (dlg) => {
      dlg.querySelector("[data-c=run]").addEventListener("click", async (e) => {
        const btn = e.currentTarget;
        const out = dlg.querySelector(".vt-result");
        btn.disabled = true;
        out.textContent = "Converting…";
        const r = await runConversion(kind, dlg.querySelector(".vt-in").value);
        btn.disabled = false;
        if (!r.ok) {
          result = null;
          out.innerHTML = html`<p class="neg">${r.error}</p>`.html;
          return;
        }
        result = r;
        out.innerHTML = html`<p><b>${r.kind}</b> · via ${r.via}</p><pre class="lib-code">${r.code}</pre>${r.note ? html`<p class="muted">${r.note}</p>` : ""}<p>${r.line}</p>${r.verdict ? html`<p><b>${r.verdict}</b></p>` : ""}`.html;
      });
    },
  }).then((r) => {
    if (!r || !r.code) return;
    newStrategy(r.code, r.name);
  });
}

// ---- start

export function startVault(hooks) {
  vaultHooks.hooks = hooks || vaultHooks.hooks;
  labButtons.card = (s) => s && openCard(s);
  labButtons.fromWords = () => openConverter("words");
  addCommands(
    () => [
      { icon: "vault", label: "Strategy library (cards, versions, evolve, exports)", grp: "/library", run: () => openVault() },
      { icon: "wand", label: "New strategy from words or Pine", grp: "Library", run: () => openConverter("words") },
    ],
    AT.tools,
  );
  COMMANDS["/library"] = ["Strategy library (cards, versions, evolve, exports)", () => void openVault()];
}

