// Rig dashboards on the charts: each running rig's description drawn on every pane of its
// market, its controls sent back to the rig as quiet desk commands, and its drawings and plots as
// the pane's rig layers. Every text of a description goes in as text, never as markup.
import { on, S, store } from "../store.js";
import { dialog, toast } from "../kit/pop.js";
import * as R from "./dash-rules.js";

const REFRESH_MS = 500;
const CSS = `
.bdash-layer { position: absolute; inset: 0; pointer-events: none; z-index: 4; }
.bdash-col { position: absolute; display: flex; flex-direction: column; gap: 6px; max-height: 100%; }
.bdash-col.tl { left: 8px; top: 8px; } .bdash-col.tr { right: 8px; top: 8px; align-items: flex-end; }
.bdash-col.bl { left: 8px; bottom: 8px; } .bdash-col.br { right: 8px; bottom: 8px; align-items: flex-end; }
.bdash { pointer-events: auto; background: var(--float, #10131f); color: var(--text, #e9ebf5); border: 1px solid var(--line2, #333); border-left: 3px solid var(--bdash-accent, #22d3ee); border-radius: 8px; font-size: 12px; padding: 6px 8px; box-sizing: border-box; transform-origin: top left; box-shadow: 0 6px 18px rgba(0,0,0,.35); }
.bdash.moved { position: absolute; }
.bdash-head { display: flex; align-items: center; gap: 6px; }
.bdash-logo { width: 22px; height: 22px; border-radius: 6px; display: grid; place-items: center; background: var(--bdash-accent, #22d3ee); color: #041016; font-weight: 700; font-size: 11px; }
.bdash-title { font-weight: 600; flex: 1; min-width: 0; overflow: hidden; text-overflow: ellipsis; white-space: nowrap; }
.bdash-level, .bdash-sub, .bdash-note, .bdash-foot, .bdash-small { color: var(--muted, #8d95ab); font-size: 11px; }
.bdash-paused { color: var(--warn, #fbbf24); font-size: 11px; }
.bdash-dot { width: 8px; height: 8px; border-radius: 50%; background: var(--bdash-accent, #22d3ee); }
.bdash-btn { background: var(--glass2, rgba(255,255,255,.06)); color: inherit; border: 1px solid var(--line2, #333); border-radius: 6px; padding: 2px 8px; cursor: pointer; font: inherit; }
.bdash-btn.on, .bdash-seg button.on { background: var(--bdash-accent, #22d3ee); color: #041016; }
.bdash-icon { background: none; border: 0; color: var(--muted, #8d95ab); cursor: pointer; font: inherit; padding: 0 3px; }
.bdash-tabs, .bdash-seg, .bdash-row3 { display: flex; gap: 4px; flex-wrap: wrap; margin: 4px 0; }
.bdash-seg button { background: var(--glass, rgba(255,255,255,.035)); color: inherit; border: 1px solid var(--line2, #333); border-radius: 6px; padding: 2px 6px; cursor: pointer; font: inherit; }
.bdash-rows { margin: 4px 0; } .bdash-stitle { font-size: 10px; text-transform: uppercase; color: var(--muted, #8d95ab); margin-top: 4px; }
.bdash-r { display: grid; grid-template-columns: 1fr auto; gap: 6px; padding: 1px 0; }
.bdash-v { font-variant-numeric: tabular-nums; text-align: right; }
.bdash-badge { font-size: 10px; border-radius: 4px; padding: 0 4px; background: var(--glass2, rgba(255,255,255,.06)); margin-left: 4px; }
.bdash-bar { grid-column: 1 / -1; height: 3px; background: var(--glass2, rgba(255,255,255,.06)); border-radius: 2px; }
.bdash-bar > i { display: block; height: 100%; border-radius: 2px; background: var(--bdash-accent, #22d3ee); }
.bdash-stats { display: grid; grid-template-columns: repeat(auto-fill, minmax(70px, 1fr)); gap: 4px; }
.bdash-stat b { display: block; font-size: 14px; } .bdash-stat span { color: var(--muted, #8d95ab); font-size: 10px; }
.bdash-card { border: 1px solid var(--line2, #333); border-left: 3px solid var(--bdash-card, var(--bdash-accent, #22d3ee)); border-radius: 6px; padding: 4px 6px; margin: 4px 0; }
.bdash-card.dim { opacity: .6; }
.bdash-field { display: flex; align-items: center; justify-content: space-between; gap: 6px; margin: 3px 0; }
.bdash-field input[type=number], .bdash-field select { width: 90px; background: var(--bg2, #10131f); color: inherit; border: 1px solid var(--line2, #333); border-radius: 4px; }
.bdash .pos { color: var(--ok, #34d399); } .bdash .neg { color: var(--err, #fb7185); } .bdash .warn { color: var(--warn, #fbbf24); } .bdash .muted { color: var(--muted, #8d95ab); } .bdash .accent { color: var(--bdash-accent, #22d3ee); }
.bdash-legend { position: absolute; left: 8px; bottom: 28px; pointer-events: none; font-size: 11px; }
.bdash-li { display: flex; gap: 4px; align-items: center; height: 16px; } .bdash-li i { width: 10px; height: 3px; border-radius: 2px; }
.bdash-li.off { opacity: .45; }
`;

export function addStyles() {
  if (typeof document === "undefined" || document.getElementById("botui-css")) return;
  const style = document.createElement("style");
  style.id = "botui-css";
  style.textContent = CSS;
  document.head.append(style);
}

function el(tag, cls, text) {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text !== undefined && text !== null) e.textContent = String(text);
  return e;
}
const toneOn = (e, t) => {
  const tone = R.tone(t);
  if (tone) e.classList.add(tone);
  return e;
};
const tint = (e, c, prop = "color") => {
  const v = R.colour(c);
  if (v) e.style[prop] = v;
  return e;
};

// ---- one dashboard

// `ctx`: {look, folded, tab, now (rig seconds), send(type, control, value, node), fold(), pickTab(id), customise()}.
export function renderDash(rig, dash, ctx = {}) {
  if (!dash || typeof dash !== "object") dash = {};
  addStyles();
  const look = ctx.look || {};
  const box = el("div", `bdash bdash-${dash.template === "stats" ? "stats" : R.isFull(dash) ? "full" : "card"}`);
  box.dataset.rig = rig.id;
  const accent = R.colour(look.accent) || R.colour(dash.accent);
  if (accent) box.style.setProperty("--bdash-accent", accent);
  box.style.width = `${R.dashWidth(dash, look)}px`;
  if (look.scale) box.style.transform = `scale(${look.scale})`;
  box.style.opacity = String(look.opacity ?? 0.92);
  const folded = !!ctx.folded;
  const level = R.LEVELS[rig.level] || "";
  const gear = () => {
    const b = el("button", "bdash-icon bdash-gear", "⚙");
    b.type = "button";
    b.title = "Customise how this rig looks";
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      ctx.customise?.();
    });
    return b;
  };
  if (R.isFull(dash)) {
    const head = el("div", "bdash-head");
    head.append(el("span", "bdash-logo", R.logoLetters(dash.title)));
    const t = el("div", "bdash-title", dash.title ?? rig.name ?? "");
    if (level) t.append(" ", el("span", "bdash-level", level));
    head.append(t);
    if (dash.status) head.append(toneOn(el("span", "bdash-status", dash.status.text), dash.status.tone));
    if (!rig.running) head.append(el("span", "bdash-paused", "paused"));
    for (const b of (dash.buttons || []).slice(0, 4)) head.append(button(b, ctx));
    head.append(gear());
    const f = el("button", "bdash-icon bdash-fold", folded ? "+" : "–");
    f.type = "button";
    f.title = `${folded ? "Show" : "Fold"} the dashboard`;
    f.addEventListener("click", () => ctx.fold?.());
    head.append(f);
    box.append(head);
    if (dash.subtitle) box.append(el("div", "bdash-sub", dash.subtitle));
    if (folded) return box;
    const hidden = new Set(look.hideTabs || []);
    const tabs = (Array.isArray(dash.tabs) ? dash.tabs : []).filter((t) => t && !hidden.has(t.id));
    const chosen = tabs.find((t) => t.id === ctx.tab) || tabs.find((t) => t.id === dash.tab) || tabs[0];
    if (tabs.length > 1) {
      const row = el("div", "bdash-tabs");
      for (const t of tabs) {
        const b = el("button", `bdash-btn${t === chosen ? " on" : ""}`, t.label ?? t.id);
        b.type = "button";
        b.addEventListener("click", () => ctx.pickTab?.(t.id));
        row.append(b);
      }
      box.append(row);
    }
    for (const b of [...((chosen && chosen.blocks) || []), ...(dash.blocks || [])]) {
      const node = block(b, ctx, look);
      if (node) box.append(node);
    }
    box.append(...sections(dash.sections));
  } else {
    const top = el("div", "bdash-head");
    top.append(el("span", "bdash-dot"), el("div", "bdash-title", dash.title ?? rig.name ?? ""));
    if (dash.status) top.append(toneOn(el("span", "bdash-status", dash.status.text), dash.status.tone));
    if (!rig.running) top.append(el("span", "bdash-paused", "paused"));
    if (level) top.append(el("span", "bdash-level", level));
    top.append(gear());
    top.addEventListener("click", () => ctx.fold?.());
    box.append(top);
    if (folded) return box;
    if (dash.subtitle) box.append(el("div", "bdash-sub", dash.subtitle));
    if (dash.template === "stats") {
      const grid = el("div", "bdash-stats");
      for (const s of dash.sections || []) for (const r of s.rows || []) grid.append(stat(r));
      box.append(grid);
    } else box.append(...sections(dash.sections));
    if ((dash.buttons || []).length) {
      const row = el("div", "bdash-row3");
      for (const b of dash.buttons) row.append(button(b, ctx));
      box.append(row);
    }
  }
  for (const t of dash.toggles || []) box.append(toggle(t, ctx));
  if (dash.note) box.append(el("div", "bdash-note", dash.note));
  if (dash.footer && look.footer !== false) box.append(toneOn(el("div", "bdash-foot", dash.footer.text), dash.footer.tone));
  return box;
}

function stat(r) {
  const s = el("div", "bdash-stat");
  s.append(toneOn(el("b", "", r.value ?? ""), r.tone), el("span", "", r.label ?? ""));
  return s;
}

function rowNode(r) {
  const line = el("div", "bdash-r");
  const label = el("span", "", r.label ?? "");
  const value = toneOn(el("span", "bdash-v", r.value ?? ""), r.tone);
  if (r.badge) value.append(el("span", "bdash-badge", r.badge));
  line.append(label, value);
  if (Number.isFinite(Number(r.bar))) {
    const bar = el("div", "bdash-bar");
    const fill = el("i");
    fill.style.width = `${Math.max(0, Math.min(1, Number(r.bar))) * 100}%`;
    bar.append(fill);
    line.append(bar);
  }
  return line;
}

function sections(list) {
  const out = [];
  for (const s of list || []) {
    const box = el("div", "bdash-rows");
    if (s.title) box.append(el("div", "bdash-stitle", s.title));
    for (const r of s.rows || []) box.append(rowNode(r));
    out.push(box);
  }
  return out;
}

function field(label) {
  const f = el("label", "bdash-field");
  f.append(el("span", "", label ?? ""));
  return f;
}

function button(b, ctx) {
  const btn = tint(toneOn(el("button", "bdash-btn", b.label ?? b.id ?? ""), b.tone), b.color);
  btn.type = "button";
  btn.addEventListener("click", (e) => {
    e.stopPropagation();
    ctx.send?.("button", b.id, undefined, btn, b);
  });
  return btn;
}

function toggle(t, ctx) {
  const f = field(t.label);
  const b = tint(el("button", `bdash-btn${t.on ? " on" : ""}`, t.style === "pill" ? (t.on ? "On" : "Off") : t.on ? "●" : "○"), t.color);
  b.type = "button";
  b.setAttribute("aria-pressed", String(!!t.on));
  b.addEventListener("click", () => ctx.send?.("toggle", t.id, undefined, b, t));
  f.append(b);
  return f;
}

function numberField(type, b) {
  const input = el("input");
  input.type = type;
  for (const k of ["min", "max", "step", "value"]) if (Number.isFinite(Number(b[k]))) input[k] = String(b[k]);
  return input;
}

function block(b, ctx, look) {
  if (!b || typeof b !== "object") return null;
  switch (b.kind) {
    case "rows": {
      const [box] = sections([{ title: b.title, rows: b.rows }]);
      return box;
    }
    case "text":
      return tint(toneOn(el("p", b.small ? "bdash-small" : "bdash-text", b.text ?? ""), b.tone), b.color);
    case "progress": {
      const v = Math.max(0, Math.min(1, Number(b.value) || 0));
      const box = rowNode({ label: b.label, value: b.text ?? `${Math.round(v * 100)}%`, tone: b.tone, bar: v });
      if (R.colour(b.color)) box.querySelector(".bdash-bar > i").style.background = R.colour(b.color);
      return box;
    }
    case "countdown": {
      const box = rowNode({ label: b.label, value: R.countdownText(b, ctx.now ?? Date.now() / 1000), tone: b.tone });
      const v = box.querySelector(".bdash-v");
      v.classList.add("bdash-count");
      v.dataset.to = String(b.to);
      v.dataset.text = b.text ?? "";
      v.dataset.done = b.done ?? "";
      return box;
    }
    case "slider": {
      const f = field(b.label);
      const input = numberField("range", b);
      input.disabled = !!b.readonly;
      const shown = el("span", "bdash-v", `${b.value ?? ""}${b.unit ?? ""}`);
      input.addEventListener("input", () => (shown.textContent = `${input.value}${b.unit ?? ""}`));
      input.addEventListener("change", () => ctx.send?.("slider", b.id, Number(input.value), input, b));
      f.append(input, shown);
      return f;
    }
    case "number": {
      const f = field(b.label);
      const input = numberField("number", b);
      input.addEventListener("change", () => {
        const v = Number(input.value);
        if (input.value !== "" && Number.isFinite(v)) ctx.send?.("number", b.id, v, input, b);
      });
      f.append(input);
      if (b.unit) f.append(el("span", "bdash-small", b.unit));
      return f;
    }
    case "segment": {
      const f = field(b.label);
      const row = el("div", "bdash-seg");
      for (const o of b.options || []) {
        const btn = tint(el("button", o.id === b.value ? "on" : "", o.label ?? o.id), o.color);
        btn.type = "button";
        btn.dataset.option = String(o.id);
        btn.addEventListener("click", () => {
          if (btn.classList.contains("on")) return;
          for (const x of row.children) x.classList.toggle("on", x === btn);
          ctx.send?.("segment", b.id, o.id, btn, b);
        });
        row.append(btn);
      }
      f.append(row);
      return f;
    }
    case "select": {
      const f = field(b.label);
      const sel = el("select");
      for (const o of b.options || []) sel.append(new Option(String(o.label ?? o.id), String(o.id), false, o.id === b.value));
      sel.addEventListener("change", () => ctx.send?.("select", b.id, sel.value, sel, b));
      f.append(sel);
      return f;
    }
    case "toggle":
      return toggle(b, ctx);
    case "button":
      return button(b, ctx);
    case "card": {
      if ((look.hideCards || []).includes(b.id)) return null;
      const card = el("div", `bdash-card${b.dim ? " dim" : ""}`);
      const accent = R.colour((look.cardColors || {})[b.id]) || R.colour(b.accent);
      if (accent) card.style.setProperty("--bdash-card", accent);
      const head = el("div", "bdash-head");
      head.append(el("div", "bdash-title", b.title ?? ""));
      if (b.status) head.append(toneOn(el("span", "bdash-status", b.status.text ?? b.status), b.status.tone));
      for (const c of b.controls || []) {
        const node = block(c, ctx, look);
        if (node) head.append(node);
      }
      card.append(head);
      if (b.desc) card.append(el("div", "bdash-sub", b.desc));
      if (b.aside) card.append(el("div", "bdash-small", b.aside));
      for (const inner of b.blocks || []) {
        const node = block(inner, ctx, look);
        if (node) card.append(node);
      }
      return card;
    }
    default:
      return null;
  }
}

// Every countdown under `root` at rig time `now`.
export function tickCountdowns(root, nowOf) {
  for (const v of root.querySelectorAll(".bdash-count")) {
    const rig = v.closest(".bdash")?.dataset.rig;
    v.textContent = R.countdownText({ to: Number(v.dataset.to), text: v.dataset.text, done: v.dataset.done }, nowOf(rig));
  }
}

// ---- on the charts

const st = { desk: null, panes: () => [], skip: R.makeSkipper(), clocks: R.makeClocks(), clockOf: new Map(), busy: false, started: false };

const looks = () => store.get("botLooks", {}) || {};
const lookOf = (rig) => R.cleanLook(looks()[R.lookKey(rig)] || {});
const rigsWithUi = () => ((S.account && Array.isArray(S.account.bots) && S.account.bots) || []).filter((b) => b && b.ui && typeof b.ui === "object");

async function sendEvent(rig, type, control, value, node) {
  if (!st.desk) return;
  const command = { cmd: "bot_event", bot: rig.id, type, control };
  if (type !== "toggle" && type !== "button") command.value = value;
  node.disabled = true;
  let reply;
  try {
    reply = await st.desk(command, true);
  } catch (_) {
    reply = null;
  }
  if (node.isConnected) node.disabled = false;
  if (!reply || reply.ok !== true) toast((reply && reply.error) || "The rig did not answer.", "warn", 4000);
  else if (type === "button" && reply.traded === false) toast("The rig is paused: its dashboard updated, no orders went out.", "ok", 3500);
}

function nowOf(rigId) {
  return st.clocks(rigId, st.clockOf.get(rigId));
}

export function paint(force = false) {
  if (st.busy) return;
  const rigs = rigsWithUi();
  const panes = st.panes() || [];
  const min = store.get("botDashMin", {}) || {};
  const tabs = store.get("botDashTab", {}) || {};
  const parts = [rigs.map((r) => [r.id, r.running, r.level, r.symbol, r.ui]), looks(), panes.map((p) => [p.cfg && p.cfg.symbol, !!p.chart]), min, tabs];
  if (force) st.skip = R.makeSkipper();
  st.skip(parts, () => {
    for (const r of rigs) st.clockOf.set(r.id, r.ui.dash && r.ui.dash.clock);
    for (const p of panes) paintPane(p, rigs, min, tabs);
  });
}

function paintPane(pane, rigs, min, tabs) {
  // A pane whose chart is not mounted yet has nothing to draw on; the next refresh reaches it.
  if (!pane || !pane.chart || !pane.body || !pane.cfg) return;
  const mine = rigs.filter((r) => R.symbolsMatch(r.symbol, pane.cfg.symbol));
  pane.chart.setBotLayers(mine.map((r) => R.rigLayer(r.ui, lookOf(r))));
  const host = pane.body;
  let layer = host.querySelector(":scope > .bdash-layer");
  const withDash = mine.filter((r) => r.ui.dash && typeof r.ui.dash === "object");
  if (!withDash.length) {
    layer?.remove();
    return;
  }
  if (!layer) {
    layer = el("div", "bdash-layer");
    host.append(layer);
  }
  layer.replaceChildren();
  const cols = {};
  for (const c of ["tl", "tr", "bl", "br"]) layer.append((cols[c] = el("div", `bdash-col ${c}`)));
  const legends = [];
  for (const rig of withDash) {
    const dash = rig.ui.dash;
    const look = lookOf(rig);
    const node = renderDash(rig, dash, {
      look,
      folded: rig.id in min ? !!min[rig.id] : !!look.min,
      tab: tabs[rig.id],
      now: nowOf(rig.id),
      send: (type, control, value, n) => sendEvent(rig, type, control, value, n),
      fold: () => {
        store.set("botDashMin", { ...(store.get("botDashMin", {}) || {}), [rig.id]: !(rig.id in min ? !!min[rig.id] : !!look.min) });
        paint();
      },
      customise: () => customise(rig.id),
      pickTab: (id) => {
        store.set("botDashTab", { ...(store.get("botDashTab", {}) || {}), [rig.id]: id });
        paint();
      },
    });
    const movable = dash.movable ?? dash.template === "full";
    if (movable) dragBy(node, layer, rig);
    if (movable && look.pos) {
      node.classList.add("moved");
      node.style.left = `${look.pos.x * 100}%`;
      node.style.top = `${look.pos.y * 100}%`;
      layer.append(node);
    } else {
      const corner = ["tl", "tr", "bl", "br"].includes(look.corner) ? look.corner : ["tl", "tr", "bl", "br"].includes(dash.corner) ? dash.corner : "tr";
      cols[corner].append(node);
    }
    if (Array.isArray(dash.legend) && dash.legend.length && look.legend !== false) legends.push(dash.legend);
  }
  if (legends.length) {
    const strip = el("div", "bdash-legend");
    strip.style.height = `${R.legendHeight(legends)}px`;
    for (const list of legends) {
      for (const item of list) {
        const li = el("div", `bdash-li${item.on === false ? " off" : ""}`);
        const sw = el("i");
        sw.style.background = R.colour(item.color) || "#22d3ee";
        li.append(sw, el("span", "", item.label ?? ""));
        if (item.text) li.append(el("span", "bdash-small", item.text));
        strip.append(li);
      }
    }
    layer.append(strip);
  }
}

// A movable dashboard follows its header after 4 pixels, inside the chart area; its place is
// kept as fractions of the area.
function dragBy(node, area, rig) {
  const head = node.querySelector(".bdash-head");
  if (!head) return;
  head.style.cursor = "move";
  head.addEventListener("pointerdown", (e) => {
    if (e.button !== 0 || e.target.closest("button, input, select")) return;
    const a = area.getBoundingClientRect();
    const r = node.getBoundingClientRect();
    const x0 = e.clientX;
    const y0 = e.clientY;
    let moving = false;
    const place = (ev) => {
      const left = Math.min(Math.max(0, r.left - a.left + ev.clientX - x0), Math.max(0, a.width - r.width));
      const top = Math.min(Math.max(0, r.top - a.top + ev.clientY - y0), Math.max(0, a.height - 40));
      return { left, top };
    };
    const move = (ev) => {
      if (!moving && Math.hypot(ev.clientX - x0, ev.clientY - y0) < 4) return;
      if (!moving) {
        moving = true;
        st.busy = true;
        node.classList.add("moved");
        area.append(node);
      }
      const p = place(ev);
      node.style.left = `${p.left}px`;
      node.style.top = `${p.top}px`;
    };
    const up = (ev) => {
      removeEventListener("pointermove", move);
      removeEventListener("pointerup", up);
      if (!moving) return;
      const p = place(ev);
      setLook(rig, { ...lookOf(rig), pos: { x: p.left / Math.max(1, a.width), y: p.top / Math.max(1, a.height) } });
      st.busy = false;
      paint();
    };
    addEventListener("pointermove", move);
    addEventListener("pointerup", up);
  });
}

function setLook(rig, look) {
  const all = { ...looks() };
  const clean = R.cleanLook(look);
  if (Object.keys(clean).length) all[R.lookKey(rig)] = clean;
  else delete all[R.lookKey(rig)];
  store.set("botLooks", all);
}

const KINDS = [
  ["levels", "Levels"],
  ["times", "Time lines"],
  ["lines", "Lines"],
  ["boxes", "Boxes"],
  ["labels", "Labels"],
  ["arrows", "Arrows"],
];

// The look dialog: every change applies at once; Cancel puts back the look it opened with.
export async function customise(rigId) {
  const rig = rigsWithUi().find((r) => r.id === rigId);
  if (!rig) return;
  const before = looks()[R.lookKey(rig)];
  const dash = rig.ui.dash || {};
  let look = lookOf(rig);
  const apply = (patch) => {
    look = { ...look, ...patch };
    for (const [k, v] of Object.entries(patch)) if (v === undefined) delete look[k];
    setLook(rig, look);
    paint(true);
  };
  const body = el("div", "bdash-look");
  const section = (title) => body.appendChild(el("h4", "", title));
  const line = (label, input) => {
    const f = field(label);
    f.append(input);
    body.append(f);
    return input;
  };
  const range = (min, max, step, value, pct, onValue) => {
    const i = el("input");
    i.type = "range";
    Object.assign(i, { min: String(min), max: String(max), step: String(step), value: String(value) });
    i.addEventListener("input", () => onValue(pct ? Number(i.value) / 100 : Number(i.value)));
    return i;
  };
  const check = (on, onValue) => {
    const i = el("input");
    i.type = "checkbox";
    i.checked = on;
    i.addEventListener("change", () => onValue(i.checked));
    return i;
  };
  const colourIn = (value, onValue) => {
    const i = el("input");
    i.type = "color";
    i.value = R.hex6(value);
    i.addEventListener("input", () => onValue(i.value));
    return i;
  };
  section("Dashboard");
  const place = el("select");
  for (const [v, l] of [["", "The rig's choice"], ["tl", "Top left"], ["tr", "Top right"], ["bl", "Bottom left"], ["br", "Bottom right"]]) place.append(new Option(l, v, false, (look.corner || "") === v));
  place.addEventListener("change", () => apply({ corner: place.value || undefined, pos: undefined }));
  line("Place", place);
  if (look.pos) {
    const back = el("button", "bdash-btn", "Back to the corner");
    back.type = "button";
    back.addEventListener("click", () => (apply({ pos: undefined }), back.remove()));
    body.append(back);
  }
  line("Size", range(70, 140, 5, Math.round((look.scale ?? 1) * 100), true, (v) => apply({ scale: v })));
  line("Width", range(180, 560, 10, R.dashWidth(dash, look), false, (v) => apply({ width: v })));
  line("See-through", range(35, 100, 5, Math.round((look.opacity ?? 0.92) * 100), true, (v) => apply({ opacity: v })));
  const accent = line("Accent", colourIn(look.accent || dash.accent, (v) => apply({ accent: v })));
  const own = el("button", "bdash-btn", "The rig's colour");
  own.type = "button";
  own.addEventListener("click", () => (apply({ accent: undefined }), (accent.value = R.hex6(dash.accent))));
  body.append(own);
  line("Starts folded", check(!!look.min, (v) => {
    const min = { ...(store.get("botDashMin", {}) || {}) };
    delete min[rig.id];
    store.set("botDashMin", min);
    apply({ min: v || undefined });
  }));
  line("Footer", check(look.footer !== false, (v) => apply({ footer: v ? undefined : false })));
  line("Legend on the chart", check(look.legend !== false, (v) => apply({ legend: v ? undefined : false })));
  const tabs = Array.isArray(dash.tabs) ? dash.tabs : [];
  if (tabs.length > 1) {
    section("Tabs shown");
    for (const t of tabs) line(t.label ?? t.id, check(!(look.hideTabs || []).includes(t.id), (v) => apply({ hideTabs: toggled(look.hideTabs, t.id, !v) })));
  }
  const cards = allCards(dash);
  if (cards.length) {
    section("Cards");
    for (const c of cards) {
      line(c.title ?? c.id, check(!(look.hideCards || []).includes(c.id), (v) => apply({ hideCards: toggled(look.hideCards, c.id, !v) })));
      line(`${c.title ?? c.id} colour`, colourIn((look.cardColors || {})[c.id] || c.accent, (v) => apply({ cardColors: { ...(look.cardColors || {}), [c.id]: v } })));
    }
  }
  section("On the chart");
  const named = R.namedStrategies(rig.ui);
  if (!named.length) body.append(el("p", "bdash-small", "This rig draws without naming its strategies; the settings below apply to all of its drawings."));
  for (const n of named) {
    line(n, check(!(look.hideStrats || []).includes(n), (v) => apply({ hideStrats: toggled(look.hideStrats, n, !v) })));
    line(`${n} colour`, colourIn((look.stratColors || {})[n], (v) => apply({ stratColors: { ...(look.stratColors || {}), [n]: v } })));
  }
  line("Line width", range(1, 4, 0.5, look.lineWidth ?? 1.5, false, (v) => apply({ lineWidth: v })));
  line("Box fill", range(0, 60, 2, Math.round((look.boxFill ?? 0.12) * 100), true, (v) => apply({ boxFill: v })));
  line("Labels and arrow text", check(look.labels !== false, (v) => apply({ labels: v ? undefined : false })));
  line("Indicator lines", check(look.plots !== false, (v) => apply({ plots: v ? undefined : false })));
  for (const [id, label] of KINDS) line(label, check(!(look.hideKinds || []).includes(id), (v) => apply({ hideKinds: toggled(look.hideKinds, id, !v) })));
  const name = rig.name || rig.id;
  body.append(el("p", "bdash-small", `Saved for ${name} on this PC: it stays after a restart and on every account. The rig's code is not changed.`));
  const answer = await dialog({
    title: `Customise ${name}`,
    wide: true,
    body,
    buttons: [
      { label: "Reset to the rig's design", value: "reset" },
      { label: "Cancel", value: null },
      { label: "Done", value: true, style: "primary" },
    ],
  });
  if (answer === "reset") setLook(rig, {});
  else if (answer !== true) setLook(rig, before || {});
  paint(true);
}

function toggled(list, id, on) {
  const set = new Set(list || []);
  if (on) set.add(id);
  else set.delete(id);
  return [...set];
}

function allCards(dash) {
  const out = [];
  const walk = (blocks) => {
    for (const b of blocks || []) {
      if (b && b.kind === "card" && b.id && !out.some((c) => c.id === b.id)) out.push(b);
      if (b && Array.isArray(b.blocks)) walk(b.blocks);
    }
  };
  walk(dash.blocks);
  for (const t of dash.tabs || []) walk(t && t.blocks);
  return out;
}

// `desk(command, quiet)` sends desk commands; `panes()` lists the chart panes ({cfg, chart, body}).
export function startDashboards({ desk, panes }) {
  st.desk = desk;
  st.panes = panes;
  if (st.started) return;
  st.started = true;
  addStyles();
  const busy = () => {
    const a = document.activeElement;
    return !!a && !!a.closest && !!a.closest(".bdash") && (a.tagName === "INPUT" || a.tagName === "SELECT");
  };
  on("account", () => paint());
  setInterval(() => {
    st.busy = busy();
    paint();
  }, REFRESH_MS);
  setInterval(() => tickCountdowns(document, nowOf), 1000);
  document.addEventListener("focusout", (e) => {
    if (e.target.closest && e.target.closest(".bdash")) setTimeout(() => ((st.busy = busy()), paint()), 0);
  });
}
