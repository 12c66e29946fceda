// The settings window: sections of rows registered by the parts, its search, its closing rules,
// and the frame's own rows (General, Appearance, Tovik, Tovik Editor, Privacy, App and data).
import { api } from "../api.js";
import { emit, on, store } from "../store.js";
import { beep } from "../kit/files.js";
import { svg } from "../kit/icons.js";
import { dialog, toast } from "../kit/pop.js";
import { mirror } from "./mirror.js";
import { applyCandles, THEMES } from "./theme.js";
import { LOOKS } from "../chart/model.js";
import { nothingMatches, rowText, rowValue, rowWrite, SECTION_IDS, SECTIONS, settingsView, STORE_ROWS } from "./settings-rules.js";
import { setCandles, setTheme } from "./palette.js";
import { askQuit } from "./quit.js";
import { showShortcuts } from "./shortcuts.js";

const inside = () => !!globalThis.__TOVIK_HOST__;
const providers = new Map();
const openers = [];
// The chosen section and the search persist while the page lives.
const st = { veil: null, chosen: "general", query: "" };

// `provider()` returns rows {title, text, control(box, rerender), inside, block}; a `block` row
// draws its own title and text into the box, and they only serve the search. `onOpen` is told
// each opening; `last` rows (the frame's app actions) follow every part's in their section.
export function addSettings(section, provider, { onOpen, last = false } = {}) {
  if (!SECTION_IDS.has(section) || typeof provider !== "function") return;
  if (!providers.has(section)) providers.set(section, { first: [], last: [] });
  providers.get(section)[last ? "last" : "first"].push(provider);
  if (typeof onOpen === "function") openers.push(onOpen);
}

function rowsOf(section) {
  const out = [];
  const own = providers.get(section);
  for (const p of own ? [...own.first, ...own.last] : []) {
    try {
      for (const r of p() || []) if (r && typeof r.title === "string" && (!r.inside || inside())) out.push(r);
    } catch (e) {
      console.error("settings:", e);
    }
  }
  return out;
}

const el = (tag, cls, text) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (text != null) e.textContent = text;
  return e;
};

export const isSettingsOpen = () => !!(st.veil && st.veil.isConnected && !st.veil.classList.contains("out"));

export function openSettings(section) {
  if (section && SECTION_IDS.has(section)) {
    st.chosen = section;
    st.query = "";
  }
  if (st.veil) st.veil.remove();
  for (const f of openers) {
    try {
      f();
    } catch (e) {
      console.error("settings open:", e);
    }
  }
  const veil = el("div", "st-veil");
  veil.id = "stVeil";
  const win = el("div", "st-win");
  win.setAttribute("role", "dialog");
  win.setAttribute("aria-label", "Settings");
  const head = el("div", "st-title");
  head.append(el("span", "", "Settings"));
  const x = el("button", "icon-btn st-close");
  x.type = "button";
  x.title = "Close";
  x.innerHTML = svg("x").html;
  x.addEventListener("click", closeSettings);
  head.append(x);
  const main = el("div", "st-main");
  const side = el("div", "st-side");
  const search = el("input");
  search.type = "search";
  search.id = "stSearch";
  search.placeholder = "Search";
  search.value = st.query;
  const list = el("div", "st-secs");
  const body = el("div", "st-body");
  body.id = "stBody";
  side.append(search, list);
  main.append(side, body);
  win.append(head, main);
  veil.append(win);
  const paint = () => paintSettings(list, body);
  search.addEventListener("input", () => {
    st.query = search.value;
    paint();
  });
  list.addEventListener("click", (e) => {
    const b = e.target.closest("[data-sec]");
    if (!b) return;
    st.chosen = b.dataset.sec;
    st.query = "";
    search.value = "";
    paint();
  });
  veil.addEventListener("mousedown", (e) => {
    if (e.target === veil) closeSettings();
  });
  // An element that carries an app action closes the window after its own click.
  veil.addEventListener("click", (e) => {
    if (e.target.closest && e.target.closest("[data-app-action]")) setTimeout(closeSettings, 0);
  });
  st.veil = veil;
  document.body.append(veil);
  paint();
  setTimeout(() => search.focus(), 40);
}

function paintSettings(list, body) {
  list.replaceChildren();
  for (const s of SECTIONS) {
    if (!rowsOf(s.id).length) continue;
    const b = el("button", `st-sec${!st.query.trim() && s.id === st.chosen ? " on" : ""}`);
    b.type = "button";
    b.dataset.sec = s.id;
    b.innerHTML = svg(s.icon).html;
    b.append(el("span", "", s.title));
    list.append(b);
  }
  const rerender = () => paintSettings(list, body);
  const groups = settingsView(rowsOf, st.query, st.chosen);
  body.replaceChildren();
  if (!groups.length && st.query.trim()) body.append(el("div", "st-none", nothingMatches(st.query)));
  for (const g of groups) {
    body.append(el("h4", "", g.section.title));
    for (const r of g.rows) {
      if (r.block) {
        const box = el("div", "st-block");
        try {
          r.control(box, rerender);
        } catch (e) {
          console.error("settings row:", e);
        }
        body.append(box);
        continue;
      }
      const row = el("div", "st-row");
      const text = el("div", "st-row-text");
      text.append(el("div", "st-row-title", r.title));
      const expl = typeof r.text === "function" ? r.text() : r.text;
      if (expl) text.append(el("div", "st-row-expl", expl));
      const ctl = el("div", "st-row-ctl");
      try {
        if (typeof r.control === "function") r.control(ctl, rerender);
      } catch (e) {
        console.error("settings row:", e);
      }
      row.append(text, ctl);
      body.append(row);
    }
  }
}

export function closeSettings() {
  const veil = st.veil;
  if (!veil || veil.classList.contains("out")) return;
  veil.classList.add("out");
  setTimeout(() => veil.remove(), 160);
}

// ---- controls

export function toggleControl(box, on, set) {
  const input = el("input");
  input.type = "checkbox";
  input.className = "switch";
  input.checked = !!on;
  input.addEventListener("change", () => set(input.checked));
  box.append(input);
  return input;
}

export function buttonControl(box, label, run, { appAction = false } = {}) {
  const b = el("button", "btn", label);
  b.type = "button";
  if (appAction) b.dataset.appAction = "1";
  b.addEventListener("click", run);
  box.append(b);
  return b;
}

// A row that writes one store key, drawn from its description.
export function storeRow(row, after = () => {}) {
  const get = (k, d) => store.get(k, d);
  return {
    title: row.title,
    text: () => rowText(row, get),
    control(box, rerender) {
      const write = (input, field) => {
        const [key, value] = rowWrite(row, input, get, field);
        store.set(key, value);
        after(row, value, input);
        rerender();
      };
      if (row.kind === "toggle") {
        toggleControl(box, rowValue(row, get), (v) => write(v)).dataset.key = row.sub ? `${row.key}.${row.sub}` : row.key;
      } else if (row.kind === "choice") {
        const sel = el("select");
        sel.dataset.key = row.key;
        for (const [label, value] of row.options) sel.append(Object.assign(el("option", "", label), { value }));
        sel.value = rowValue(row, get);
        sel.addEventListener("change", () => write(sel.value));
        box.append(sel);
      } else if (row.kind === "numbers") {
        for (const f of row.fields) {
          const label = el("label", "", `${f.label} `);
          const input = el("input", "st-num");
          input.type = "number";
          input.min = String(f.low);
          input.max = String(f.high);
          input.dataset.key = `${row.key}.${f.sub}`;
          input.value = String(rowValue(row, get, f));
          input.addEventListener("change", () => write(input.value, f));
          label.append(input);
          box.append(label);
        }
      }
    },
  };
}

// What a toggle does beyond its key.
function afterStoreRow(row, value) {
  if (row.key === "sound" && value) beep();
  if (row.key === "motion") document.body.classList.toggle("reduce-motion", !!value);
  if (row.key === "featOpts") emit("featOpts", store.get("featOpts", {}));
  if (row.key === "gsShow") emit("gsShow", value);
  if (row.asks && value && typeof Notification !== "undefined" && Notification.permission === "default") Notification.requestPermission().catch(() => {});
}

function notifyRow() {
  return {
    title: "Desktop alerts",
    text: "Desktop notifications for alerts and fills when the app is in the background.",
    control(box, rerender) {
      const has = typeof Notification !== "undefined";
      const granted = has && Notification.permission === "granted";
      const b = buttonControl(box, granted ? "On" : "Allow", async () => {
        try {
          await Notification.requestPermission();
        } catch (_) {
          // refused: the button stays
        }
        rerender();
      });
      b.dataset.key = "notify";
      b.disabled = !has || granted;
    },
  };
}

function swatches(box, items, current, choose) {
  for (const it of items) {
    const b = el("button", `st-swatch${it.id === current ? " on" : ""}`);
    b.type = "button";
    b.dataset.pick = it.id;
    const chip = el("i");
    chip.style.background = it.background;
    b.append(chip, el("span", "", it.name));
    b.addEventListener("click", () => choose(it.id));
    box.append(b);
  }
}

function appearanceRows() {
  return [
    {
      title: "Theme",
      control(box, rerender) {
        const items = THEMES.map((t) => ({ id: t.id, name: t.name, background: `linear-gradient(90deg, ${t.swatch[0]} 60%, ${t.swatch[1]} 60%)` }));
        swatches(box, items, store.get("theme", "black"), (id) => {
          setTheme(id);
          rerender();
        });
      },
    },
    {
      title: "Candles",
      text: "Colours for candles on every chart.",
      control(box, rerender) {
        const items = Object.entries(LOOKS).map(([id, l]) => ({
          id,
          name: l.name,
          background: `linear-gradient(90deg, ${l.up} 25%, ${l.down} 25% 50%, ${l.up} 50% 75%, ${l.down} 75%)`,
        }));
        swatches(box, items, store.get("candles", "tovik"), (id) => {
          setCandles(id);
          applyCandles(id);
          rerender();
        });
      },
    },
  ];
}

// ---- Start fresh

// The desk commands go through `desk(command)`; the trade box part hands its quiet one.
export const fresh = { desk: (command) => api.desk(command) };

export async function startFresh() {
  const body = el("div");
  body.append(
    el("p", "", "Everything in Tovik Markets on this computer goes back to a new user: the demo account (positions, orders, history), rigs, strategies, backtests, journal, alerts, watches, workspaces and your setup. The first-run setup opens again."),
    el("p", "", "Your Tovik sign-in stays. Real accounts are never touched."),
  );
  const ok = await dialog({
    title: "Start fresh?",
    body,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Start fresh", value: true, style: "danger" },
    ],
  });
  if (!ok) return false;
  for (const command of [{ cmd: "stop_all" }, { cmd: "reset", balance: 10000 }]) {
    try {
      await fresh.desk(command);
    } catch (_) {
      // a desk that does not answer leaves the rest to go on
    }
  }
  // When the host keeps the old copy a reload would bring everything back: nothing is wiped.
  const cleared = await mirror.clear();
  if (!cleared || cleared.ok !== true) {
    toast((cleared && cleared.message) || "Your settings could not be cleared.", "err", 8000);
    return false;
  }
  for (const k of Object.keys(localStorage)) if (k.startsWith("tovik.")) localStorage.removeItem(k);
  location.reload();
  return true;
}

// The host's sentence when strategies cannot run sealed on this PC.
let sandboxNote = "";

function appRows() {
  return [
    ...(sandboxNote ? [{ title: "Strategy sandbox", text: sandboxNote }] : []),
    {
      title: "Keep running in the tray",
      text: "Closing the window keeps Tovik Markets running, so rigs, alerts and Tovik sessions keep going. Quit from the tray icon or here.",
      inside: true,
      control: (box) => buttonControl(box, "Quit Tovik Markets", askQuit, { appAction: true }),
    },
    {
      title: "Start fresh",
      text: "Clear this PC's strategies, sessions, journal notes and settings. Broker accounts and their history stay at the broker.",
      control: (box) => buttonControl(box, "Start fresh…", startFresh, { appAction: true }),
    },
  ];
}

// The window's part: the frame's rows, the bus event, the top bar's button and the editor's key.
export function startSettings() {
  addSettings("general", () => [...STORE_ROWS.general.slice(0, 3).map((r) => storeRow(r, afterStoreRow)), notifyRow(), ...STORE_ROWS.general.slice(3).map((r) => storeRow(r, afterStoreRow))]);
  addSettings("appearance", appearanceRows);
  addSettings("tovik", () => STORE_ROWS.tovik.map((r) => storeRow(r, afterStoreRow)));
  addSettings("trading", () => [{ title: "Keyboard shortcuts", text: "Every shortcut in the app.", control: (box) => buttonControl(box, "Show", showShortcuts, { appAction: true }) }], {
    last: true,
  });
  addSettings("editor", () => STORE_ROWS.editor.map((r) => storeRow(r, afterStoreRow)));
  addSettings("privacy", () => STORE_ROWS.privacy.map((r) => storeRow(r, afterStoreRow)));
  addSettings("app", appRows, { last: true });
  Promise.resolve(typeof api.about === "function" ? api.about() : null)
    .then((about) => {
      if (about && typeof about.sandbox === "string") sandboxNote = about.sandbox;
    })
    .catch(() => {});
  on("settings:open", (section) => {
    if (SECTION_IDS.has(section)) openSettings(section);
  });
  // Escape closes the window and goes no further.
  document.addEventListener(
    "keydown",
    (e) => {
      if (e.key !== "Escape" || !isSettingsOpen() || document.querySelector(".veil, .sel-list")) return;
      e.preventDefault();
      e.stopPropagation();
      closeSettings();
    },
    true,
  );
  const nav = document.getElementById("nav");
  if (nav && !document.getElementById("settingsBtn")) {
    const b = el("button", "icon-btn");
    b.type = "button";
    b.id = "settingsBtn";
    b.title = "Settings  Ctrl+,";
    b.innerHTML = svg("gear").html;
    b.addEventListener("click", () => openSettings());
    nav.append(b);
  }
}
