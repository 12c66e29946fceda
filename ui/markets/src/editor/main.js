// The editor window's page: the chat list, the conversation and the side panes, kept in the shared
// store; requests from the trading window arrive through the link module's keys.
import { api, createDevTransport, makeRequestId } from "../api.js";
import { html, Markup, setContent } from "../kit/markup.js";
import { toast } from "../kit/pop.js";
import { download } from "../kit/files.js";
import { nearSyms, onStoreFail, resolveSym, S, spec, store, TFS } from "../store.js";
import {
  archive,
  chatJson,
  chatMarkdown,
  chatSections,
  createConfirm,
  emptySearchText,
  exportName,
  forSaving,
  forkOf,
  newChat,
  readChats,
  readFolders,
  removeChat,
  removeFolder,
  renamed,
  rowAge,
  titleAfterFirstMessage,
} from "./chat-model.js";
import { jobs, launchBot, link, onJobs, take } from "./link.js";
import { coderVars, createCoder, feedbackContext, marketRule } from "./coder.js";
import { replayPlan } from "./replay.js";
import { createChartPane } from "./chart-pane.js";
import { createChatSettings, gaugeHtml } from "./chat-settings.js";
import { lookOf, workingText } from "./settings-rules.js";
import { openFeedback } from "../assistant/feedback.js";
import { changedLines, foldRows, lineDiff } from "./diff.js";
import { highlightHtml, langOf } from "./highlight.js";
import { graphSvg, inputsHtml, optimiseHtml, runsHtml, settingsCard, testerTabs, tradesHtml } from "./tester.js";
import { axisDefaults, optimisationPlan } from "./optimise.js";
import { scanInputs } from "../strategies/inputs.js";
import { TESTER_DEFAULTS, backtestSettings, hintFor, settingChange } from "./test-rules.js";
import { budgetFiles, importMessage, importSummary, readDashboard, readInputs, skeleton, titleOf } from "./ea-reader.js";
import { clampWidth, PANES, sideKey } from "./panes.js";
import { showLibrary } from "./library-pane.js";
import { logHtml } from "./log-view.js";
import { countUp, lastTest, overviewHtml } from "./overview.js";
import { listVersions } from "../strategies/versions.js";
import { checkCode, recordUnseen, reportHtml, runTest, saveRun, saveStrategy, statsOf, strategyOf, versionsHtml } from "./workbench.js";

const UI_DEFAULTS = { chat: null, side: "code", navHidden: false, sideHidden: false, navW: 248, sideW: 0, q: "", navTab: "chats", layout: "chat" };
const LOG_MAX = 400;

const ed = {
  folders: readFolders(store.get("edFolders", null)),
  chats: readChats(store.get("edChats", null)),
  ui: { ...UI_DEFAULTS, ...(store.get("edUi", null) || {}) },
  log: [],
  editing: null, // {kind: "chat"|"folder", id}
  info: null,
  codeDirty: false,
  draft: null, // the Code pane's unsaved text
  errorLine: null,
  results: new Map(), // chat id -> the last test's result or {error, hint}, while the page is open
  busy: false,
  chart: null,
  chartKey: "",
  chartLoads: 0, // each load of the chart's bars, so a late one does not undo a newer
  picture: null, // a chart picture waiting for the next message
  models: [], // the model list without "auto"
  marked: null, // {source, lines}: a viewed code change, marked while the code is that version
  reveal: null, // the time of a trade to bring into view when the chart is drawn
};
const confirm = createConfirm();
const $ = (id) => document.getElementById(id);
const strategies = () => {
  const l = store.get("strategies", []);
  return Array.isArray(l) ? l.filter((s) => s && typeof s.id === "string") : [];
};
const openChatRecord = () => ed.chats.find((c) => c.id === ed.ui.chat) || null;

// ---- storage

let notice = null;
onStoreFail(() => {
  if (notice && notice.isConnected) return;
  notice = toast("Your change could not be saved: the browser storage is full.", "err", 8000);
});

const saveUi = () => store.set("edUi", ed.ui);
function saveChats() {
  store.set("edChats", forSaving(ed.chats));
}
let saveTimer = null;
function saveChatsSoon() {
  if (saveTimer) return;
  saveTimer = setTimeout(() => {
    saveTimer = null;
    saveChats();
  }, 250);
}
const saveFolders = () => store.set("edFolders", ed.folders);

export function logLine(kind, text, line) {
  ed.log.push({ at: Date.now(), kind, text: [...String(text)].slice(0, 2000).join(""), ...(line ? { line } : {}) });
  if (ed.log.length > LOG_MAX) ed.log.splice(0, ed.log.length - LOG_MAX);
  if (ed.ui.side === "log") renderPane();
}

// ---- chats

export function openChat(id) {
  const c = ed.chats.find((x) => x.id === id);
  ed.ui.chat = c ? c.id : null;
  if (c) {
    ed.ui.sym = c.symbol;
    ed.ui.tf = c.tf;
  }
  ed.codeDirty = false;
  ed.marked = null;
  saveUi();
  render();
}

export function startChat({ folder, title, strategyId = null, symbol, tf, job = null, brief = null } = {}) {
  const home = folder || openChatRecord()?.folder || ed.folders[0].id;
  const c = newChat({ folder: home, title, strategyId, symbol: symbol || ed.ui.sym, tf: tf || ed.ui.tf, job, brief });
  ed.chats.push(c);
  saveChats();
  openChat(c.id);
  return c;
}

function changeChat(id, f) {
  ed.chats = ed.chats.map((c) => (c.id === id ? f(c) : c));
  saveChats();
}

// ---- Tovik Coder

const folderName = (c) => (ed.folders.find((f) => f.id === c.folder) || {}).name || "";
const coder = createCoder({
  ai: (task, vars, messages, options) => api.ai(task, vars, messages, options),
  // Served without the desktop bridge, the call's own id still names it to the host.
  aiStop: (req) => (globalThis.__TOVIK_HOST__ ? api.aiStop(req) : req ? createDevTransport().post("/api/ai/stop", { req }).catch(() => null) : null),
  newReq: () => makeRequestId(),
  check: checkCode,
  test: (chatId) => test({ chatId }),
  backtest: (source, symbol, tf, part) => api.backtest(source, symbol, tf, {}, {}, part),
  saveStrategy,
  strategyOf,
  getChat: (id) => ed.chats.find((c) => c.id === id),
  // A turn changes its chat on every streamed word: the store gets it a moment later.
  changeChat: (id, f) => {
    ed.chats = ed.chats.map((c) => (c.id === id ? f(c) : c));
    saveChatsSoon();
  },
  log: logLine,
  jobs,
  link,
  resolve: resolveSym,
  model: () => store.get("edModel", "auto"),
  varsFor: (c) =>
    coderVars(c, {
      style: store.get("edStyle", ""),
      folderName: folderName(c),
      code: (strategyOf(c) || {}).source || "",
      runs: (store.get("runs", []) || []).filter((r) => r && c.strategyId && r.strategy === c.strategyId),
      link: link.get(),
    }),
  env: {
    spec: (s) => spec(s) || null,
    resolve: resolveSym,
    near: nearSyms,
    bars: (symbol, tf) => api.bars(symbol, tf),
    barsBefore: async (symbol, tf, before, count) => {
      const r = await api.barsPage(symbol, tf, { before, count });
      return { bars: (r && r.bars) || [], more: !!(r && r.more) };
    },
    runs: () => store.get("runs", []) || [],
    indicators: {},
  },
  onChange: () => renderSoon(),
  replay: (chatId, a) => replay(chatId, a),
  highlight: (tab) => document.querySelector(`#edTabs [data-pane="${tab}"]`)?.classList.add("lit"),
});

let paintTimer = null;
function renderSoon() {
  if (paintTimer) return;
  paintTimer = setTimeout(() => {
    paintTimer = null;
    renderMessages();
    renderList();
    paintWorking();
  }, 40);
}

function send(text, { retry = false } = {}) {
  const clean = String(text ?? "").trim();
  if (!retry && clean.startsWith("/feedback")) {
    const open = openChatRecord();
    $("edInput").value = "";
    if (open) openFeedback(clean.slice(9).trim(), "editor", feedbackContext(open, store.get("edModel", "auto")));
    return;
  }
  const c = openChatRecord() || startChat();
  if (coder.running(c.id) || (!clean && !ed.picture && !retry)) return;
  const picture = retry ? null : ed.picture;
  ed.picture = null;
  $("edInput").value = "";
  coder.send(c.id, { text: clean, picture, retry }).finally(render);
  // The trader's own message is stored at once, not with the turn's streamed changes.
  saveChats();
  render();
}

// Replay on the chart: the bars up to the playing one, with the trades opened by then.
async function replay(chatId, a = {}) {
  let c = ed.chats.find((x) => x.id === chatId);
  if (!c || !strategyOf(c)) return { error: "no strategy in this chat yet" };
  const said = [...c.msgs].reverse().find((m) => m.who === "me" || m.who === "hub");
  const rule = marketRule({ chat: c, said: said ? said.text : "", symbol: a.symbol || null, tf: a.timeframe || null, resolve: resolveSym });
  if (rule.changed) changeChat(c.id, (x) => ({ ...x, symbol: rule.symbol, tf: rule.tf }));
  c = ed.chats.find((x) => x.id === chatId);
  let bars;
  try {
    bars = (await api.bars(c.symbol, c.tf)) || [];
  } catch (e) {
    return { error: e instanceof Error ? e.message : String(e) };
  }
  let r = ed.results.get(c.id);
  const source = strategyOf(c).source;
  if (!r || r.error || r.source !== source || r.symbol !== c.symbol || r.tf !== c.tf) r = await test({ quiet: true, chatId: c.id, keepPane: true });
  if (!r || r.error) return { error: (r && r.error) || "the test did not run", hint: r && r.hint };
  const plan = replayPlan({ bars, trades: r.report.trades || [], from: a.from, to: a.to, speed: a.speed, symbol: c.symbol, tf: c.tf });
  if (plan.error) return { error: plan.error };
  logLine("info", `Replay ${plan.reply.from} → ${plan.reply.to} UTC on ${c.symbol} ${c.tf}: ${plan.count} trades opened in that range`);
  if (ed.ui.chat === c.id) {
    if (ed.ui.side !== "chart" || ed.ui.sideHidden) showPane("chart");
    ed.chartLoads++;
    chartPane.playReplay({ list: bars, opts: barOpts(c), start: plan.start, end: plan.end, ms: plan.ms, trades: r.report.trades || [], from: plan.reply.from, to: plan.reply.to });
  }
  return { ...plan.reply, ...(rule.market_note ? { market_note: rule.market_note } : {}) };
}

// Jobs the trading window's assistant hands over: each new one becomes a chat in "From Tovik".
function takeJobs(list) {
  for (const j of list.filter((x) => x.status === "new")) {
    jobs.update(j.id, { status: "taken" });
    let folder = ed.folders.find((f) => f.name === "From Tovik");
    if (!folder) {
      folder = { id: `f${Date.now().toString(36)}`, name: "From Tovik", open: true };
      ed.folders = [...ed.folders, folder];
      saveFolders();
    }
    const want = String(j.strategy ?? "").toLowerCase();
    const s = want ? strategies().find((x) => x.id === j.strategy || x.name.toLowerCase() === want) : null;
    const c = startChat({ folder: folder.id, title: String(j.brief).slice(0, 48), strategyId: s ? s.id : null, symbol: j.symbol || "EURUSD", tf: j.timeframe || "M15", job: j.id, brief: j.brief });
    logLine("info", "A job arrived from Tovik in the trading window");
    coder.send(c.id, { text: j.brief, hub: true }).finally(render);
  }
}

// An open request from the trading window: honoured once while fresh (a minute counts).
function handleOpenRequest() {
  const r = take("editorOpen", "strategy", { inclusive: true });
  if (!r) return;
  const id = String(r.strategy);
  const bound = ed.chats.filter((c) => c.strategyId === id && !c.archived).sort((a, b) => b.at - a.at)[0];
  if (bound) openChat(bound.id);
  else {
    const s = strategies().find((x) => x.id === id);
    startChat({ title: s ? s.name : id, strategyId: id });
    showPane("code");
  }
  const c = openChatRecord();
  if (c && (r.symbol || r.timeframe)) {
    changeChat(c.id, (x) => ({ ...x, symbol: r.symbol || x.symbol, tf: r.timeframe || x.tf }));
    render();
  }
  if (r.show === "results") {
    showPane("results");
    const open = openChatRecord();
    if (open && !ed.results.has(open.id)) test({ quiet: true });
  }
}

// ---- panes

export function showPane(id) {
  if (!PANES.some((p) => p.id === id)) return;
  const next = sideKey(ed.ui, id);
  ed.ui.side = next.side;
  ed.ui.sideHidden = next.sideHidden;
  saveUi();
  renderFrame();
  renderPane();
}

function codeOf(c) {
  const s = c && c.strategyId ? strategies().find((x) => x.id === c.strategyId) : null;
  return { strategy: s, code: s && typeof s.source === "string" ? s.source : "" };
}

function renderPane() {
  const pane = PANES.find((p) => p.id === ed.ui.side) || PANES[1];
  setContent($("edPaneText"), pane.text);
  const box = $("edPane");
  if (box.dataset.pane !== pane.id && ed.chart) {
    chartPane.destroy();
    ed.chart = null;
    ed.chartKey = "";
    box.replaceChildren();
  }
  box.dataset.pane = pane.id;
  const c = openChatRecord();
  if (pane.id === "code") {
    const { strategy, code } = codeOf(c);
    const file = strategy ? html`${strategy.name}${ed.codeDirty ? " ● not saved" : ""}` : "No strategy in this chat yet: ask Tovik Coder, or type code and Save";
    const area = box.querySelector("textarea.ed-code");
    if (!area) {
      setContent(
        box,
        html`<div class="ed-codebar"><span class="ed-file"></span><button type="button" class="btn" data-act="check" title="F7">Check</button><button type="button" class="btn" data-act="save" title="Ctrl+S">Save</button><button type="button" class="btn primary" data-act="test" title="F5">Test</button></div><div class="ed-check muted" role="status"></div><div class="ed-codebox"><div class="ed-gutter" aria-hidden="true"></div><div class="ed-codewrap"><pre class="ed-hl" aria-hidden="true"></pre><textarea class="ed-code" spellcheck="false" wrap="off" aria-label="Strategy code"></textarea></div></div>`,
      );
      box.querySelector("textarea").addEventListener("scroll", (e) => {
        box.querySelector(".ed-gutter").scrollTop = e.target.scrollTop;
        const hl = box.querySelector(".ed-hl");
        hl.scrollTop = e.target.scrollTop;
        hl.scrollLeft = e.target.scrollLeft;
      });
      box.querySelector("textarea").addEventListener("input", (e) => {
        ed.codeDirty = true;
        ed.draft = e.target.value;
        paintGutter();
        setContent(box.querySelector(".ed-file"), html`${codeOf(openChatRecord()).strategy?.name ?? ""} ● not saved`);
      });
    }
    setContent(box.querySelector(".ed-file"), file);
    const ta = box.querySelector("textarea");
    // Unsaved edits outlive a trip to another pane.
    const want = ed.codeDirty && typeof ed.draft === "string" ? ed.draft : code;
    if (ta.value !== want) ta.value = want;
    paintGutter();
    return;
  }
  if (pane.id === "results") {
    const r = c ? ed.results.get(c.id) : null;
    const strategy = strategyOf(c);
    const overrides = inputsFor(strategy);
    const runs = strategy ? (store.get("runs", []) || []).filter((x) => x && x.strategy === strategy.id) : [];
    const tab = ed.ui.ttab || "report";
    const tester = store.get("tester", {});
    const range = tester && (tester.from || tester.to) ? `${tester.from || "the first bar"} to ${tester.to || "the last bar"} UTC` : "All the history";
    const report = ed.busy
      ? html`<p>Testing ${c ? `${c.symbol} ${c.tf}` : ""}</p><p class="muted">All bars and the unseen last 30%</p><p class="muted">${range}</p>`
      : !r
        ? html`<p class="muted">Not tested yet.</p>`
        : r.error
          ? html`<h3>The test did not run</h3><p>${r.error}</p>${r.hint ? html`<p class="muted">${r.hint}</p>` : ""}`
          : null;
    const body =
      tab === "inputs" ? inputsHtml(strategy && strategy.source, overrides)
      : tab === "optimise" ? optimiseHtml(strategy && strategy.source, optFor(c, strategy))
      : tab === "runs" ? runsHtml(runs)
      : report || (tab === "graph" ? graphSvg(r.report) : tab === "trades" ? tradesHtml(r.report) : reportHtml(r)); // prettier-ignore
    const symbols = ((ed.info && ed.info.symbols) || []).map((x) => x.name);
    const card = c ? settingsCard({ tester, symbol: c.symbol, tf: c.tf, symbols, busy: ed.busy, strategy, replaying: chartPane.replaying || chartPane.visual }) : "";
    setContent(box, html`${card}${testerTabs(r, { overrides: Object.keys(overrides).length, runs: runs.length, tab })}<div class="ed-tbody">${body}</div>`);
    return;
  }
  if (pane.id === "chart") {
    renderChart(box, c);
    return;
  }
  if (pane.id === "versions") {
    setContent(box, versionsHtml(strategyOf(c)));
    return;
  }
  if (pane.id === "log") {
    setContent(box, logHtml(ed.log, ed.ui.con));
    return;
  }
  if (pane.id === "info") {
    const { strategy, code } = codeOf(c);
    const runs = strategy ? (store.get("runs", []) || []).filter((x) => x && x.strategy === strategy.id) : [];
    const test = c ? lastTest(ed.results.get(c.id), runs) : null;
    setContent(box, overviewHtml({ chat: c, strategy, code, versions: strategy ? listVersions(store, strategy.id).length : 0, test }));
    countUp(box, { reduced: matchMedia("(prefers-reduced-motion: reduce)").matches });
    return;
  }
  if (pane.id === "library") return showLibrary(box, { openStrategy: openStrategyChat });
  setContent(box, "");
}

// A strategy opens its chat, or starts one bound to it.
function openStrategyChat(id) {
  const bound = ed.chats.find((c) => c.strategyId === id && !c.archived);
  if (bound) return openChat(bound.id);
  const st = strategies().find((x) => x.id === id);
  return startChat({ title: st ? st.name : "", strategyId: id });
}

// ---- the chart

const chartPane = createChartPane({
  ui: ed.ui,
  saveUi: () => saveUi(),
  chat: () => openChatRecord(),
  changeChat: (id, f) => changeChat(id, f),
  replay: (chatId, a) => replay(chatId, a),
  ask: () => askAboutChart(),
  log: (kind, text) => logLine(kind, text),
  newId: () => makeRequestId(),
  // After a replay or a visual test: the chat's chart as loaded.
  reload: () => {
    ed.chartKey = "";
    if (ed.ui.side === "chart") renderPane();
  },
});

const chatSettings = createChatSettings({
  chat: () => openChatRecord(),
  folders: () => ed.folders,
  change: (id, f, { reload = false } = {}) => {
    changeChat(id, f);
    const c = ed.chats.find((x) => x.id === id);
    if (reload && c && id === ed.ui.chat) {
      ed.ui.sym = c.symbol;
      ed.ui.tf = c.tf;
      saveUi();
    }
    render();
  },
  symbols: () => ((ed.info && ed.info.symbols) || []).map((x) => x.name),
  tfs: TFS,
  models: () => ed.models,
  looks: () => store.get("coderLooks", null),
  editorModel: () => store.get("edModel", "auto"),
  setEditorModel: (id) => {
    store.set("edModel", id);
    renderFrame();
  },
  editorStyle: () => store.get("edStyle", ""),
  strategy: (c) => strategyOf(c),
  running: (id) => coder.running(id),
  confirm,
  fork: (id) => fork(id),
  archive: (id) => (ed.chats.find((x) => x.id === id)?.archived ? unarchiveChat(id) : archiveChat(id)),
  remove: (id, again) => deleteChat(id, again),
  exportMd: (c) => download(exportName(c.title, "md"), chatMarkdown(c, strategyOf(c)), "text/markdown"),
  exportJson: (c) => download(exportName(c.title, "json"), chatJson(c, strategyOf(c)), "application/json"),
  copyAll: (c) =>
    navigator.clipboard.writeText(chatMarkdown(c, strategyOf(c))).then(
      () => toast("Copied the chat.", "ok", 1800),
      () => toast("The chat could not be copied.", "err"),
    ),
  log: (kind, text) => logLine(kind, text),
});

const barOpts = (c) => {
  const info = ((ed.info && ed.info.symbols) || []).find((x) => x.name === c.symbol) || {};
  return { symbol: c.symbol, tf: c.tf, digits: info.digits ?? 5, pip: info.pip };
};

async function renderChart(box, c) {
  if (!ed.chart) {
    ed.chart = chartPane.mount(box);
    ed.chartKey = "";
  }
  const chart = ed.chart;
  chart.setWatermark(ed.info && ed.info.mode === "sample" ? "SAMPLE DATA" : "");
  if (!c) return;
  const key = `${c.symbol}|${c.tf}`;
  if (ed.chartKey !== key) {
    ed.chartKey = key;
    const load = ++ed.chartLoads;
    try {
      const bars = await api.bars(c.symbol, c.tf);
      if (chart !== ed.chart || load !== ed.chartLoads) return;
      chartPane.setBars(bars || [], barOpts(c));
    } catch (e) {
      logLine("err", `Bars: ${e instanceof Error ? e.message : String(e)}`);
    }
  }
  if (chart !== ed.chart) return;
  chartPane.paintLayers(openChatRecord());
  if (chartPane.replaying || chartPane.visual) return;
  const r = ed.results.get(c.id);
  chart.setTrades(r && r.report && r.symbol === c.symbol && r.tf === c.tf ? r.report.trades || [] : []);
  if (ed.reveal) {
    chart.reveal(ed.reveal);
    ed.reveal = null;
  }
}

// The chart canvas at most 1400 px wide on the page's ground, as a PNG address; none when tiny.
export function chartPicture() {
  const canvas = ed.chart && ed.chart.canvas;
  if (!canvas || canvas.width < 50 || canvas.height < 50) return null;
  ed.chart.render(performance.now());
  const scale = Math.min(1, 1400 / canvas.width);
  const out = document.createElement("canvas");
  out.width = Math.round(canvas.width * scale);
  out.height = Math.round(canvas.height * scale);
  const g = out.getContext("2d");
  g.fillStyle = getComputedStyle(document.body).backgroundColor || "#07080f";
  g.fillRect(0, 0, out.width, out.height);
  g.drawImage(canvas, 0, 0, out.width, out.height);
  return out.toDataURL("image/png");
}

function askAboutChart() {
  ed.picture = chartPicture();
  $("edMarket").textContent = `${openChatRecord() ? `${openChatRecord().symbol} · ${openChatRecord().tf}` : ""}${ed.picture ? " · chart picture attached" : ""}`;
  $("edInput").focus();
}

// ---- EA import

export async function importEa(fileList) {
  const read = await Promise.all([...fileList].map(async (f) => ({ name: f.name, text: await f.text() })));
  const { taken, left, main } = budgetFiles(read);
  if (!main) return null;
  const base = main.name.replace(/\.[^.]+$/, "");
  const c = startChat({ title: `${base} (EA import)` });
  let dash;
  try {
    const { title, version } = titleOf(main.name, main.text);
    const all = taken.map((f) => f.text).join("\n");
    const inputs = readInputs(all);
    dash = readDashboard(all, inputs);
    const made = skeleton({ title, version, files: taken, inputs, dash });
    const { strategy } = saveStrategy(c, made.code, "import", made.name);
    changeChat(c.id, (x) => ({ ...x, strategyId: strategy.id }));
    logLine("ok", `EA import: ${made.name}\n${importSummary(inputs, dash).join("\n")}`);
  } catch (e) {
    logLine("err", `EA import: the dashboard and inputs could not be read (${e instanceof Error ? e.message : String(e)}); Tovik Coder builds them from the code instead`);
  }
  const kb = Math.round(read.reduce((n, f) => n + f.text.length, 0) / 1024);
  const note = `Import the EA ${base}: ${read.length} file${read.length === 1 ? "" : "s"}, ${kb} KB${left.length ? `, ${left.length} too long to include` : ""}. Rebuild it as one rig with its strategies and dashboard, then test it.`;
  ed.codeDirty = false;
  const text = importMessage({ taken, left, dash, symbol: c.symbol, tf: c.tf });
  coder.send(c.id, { text, display: note }).finally(render);
  saveChats();
  render();
  return c;
}

// ---- check, save, test

const codeText = () => document.querySelector("#edPane textarea.ed-code")?.value ?? codeOf(openChatRecord()).code;

// Line numbers beside the code, the last check's error line and a viewed change's lines marked,
// and the coloured copy under the text area.
function paintGutter() {
  const ta = document.querySelector("#edPane textarea.ed-code");
  const gutter = document.querySelector("#edPane .ed-gutter");
  if (!ta || !gutter) return;
  const n = ta.value.split("\n").length;
  const changed = ed.marked && !ed.codeDirty && ta.value === ed.marked.source ? ed.marked.lines : null;
  const cls = (i) => [i === ed.errorLine ? "bad" : "", changed && changed.has(i) ? "chg" : ""].filter(Boolean).join(" ");
  setContent(gutter, html`${Array.from({ length: n }, (_, i) => html`<div class="${cls(i + 1)}">${i + 1}</div>`)}`);
  const hl = document.querySelector("#edPane .ed-hl");
  if (hl) setContent(hl, new Markup(highlightHtml(ta.value, langOf(ta.value))));
}

// A log line that names a code line selects it in the Code pane.
function selectLine(n) {
  if (ed.ui.side !== "code" || ed.ui.sideHidden) showPane("code");
  const ta = document.querySelector("#edPane textarea.ed-code");
  if (!ta || !(n >= 1)) return;
  const lines = ta.value.split("\n");
  const k = Math.min(n, lines.length) - 1;
  const start = lines.slice(0, k).reduce((a, l) => a + l.length + 1, 0);
  ta.focus();
  ta.setSelectionRange(start, start + lines[k].length);
  ta.scrollTop = Math.max(0, (k - 3) * parseFloat(getComputedStyle(ta).lineHeight || "18"));
}

// Viewing a code-change card: the code with the change's lines marked, while it is still that
// version and not edited.
function viewChange(cardId) {
  const c = openChatRecord();
  const card = c && c.msgs.find((m) => m.who === "diff" && m.id === cardId);
  if (!card) return;
  const { code } = codeOf(c);
  ed.marked = !ed.codeDirty && code === card.after ? { source: code, lines: changedLines(card.before, card.after) } : null;
  if (ed.ui.side !== "code" || ed.ui.sideHidden) showPane("code");
  else renderPane();
  const first = ed.marked && Math.min(...ed.marked.lines);
  const ta = document.querySelector("#edPane textarea.ed-code");
  if (ta && Number.isFinite(first)) ta.scrollTop = Math.max(0, (first - 3) * parseFloat(getComputedStyle(ta).lineHeight || "18"));
}

export async function check() {
  const source = codeText();
  const r = await checkCode(source);
  ed.errorLine = r.ok ? null : r.line;
  const status = document.querySelector("#edPane .ed-check");
  if (status) {
    status.textContent = r.ok ? `Check passed: ${r.summary}` : `Check: ${r.error}`;
    status.dataset.line = r.ok || !r.line ? "" : String(r.line);
  }
  logLine(r.ok ? "ok" : "err", r.ok ? `Check passed: ${r.summary}` : `Check: ${r.error}`, r.ok ? undefined : r.line);
  paintGutter();
  return r;
}

export async function save(by = "you") {
  const source = codeText();
  if (!source.trim()) return null;
  const c = openChatRecord() || startChat();
  const checked = await check();
  const { strategy, created } = saveStrategy(c, source, by);
  if (created) changeChat(c.id, (x) => ({ ...x, strategyId: strategy.id, title: x.title === "New chat" ? strategy.name : x.title }));
  ed.codeDirty = false;
  logLine("ok", `Saved ${strategy.name}${checked.ok ? "" : " (it does not compile yet)"}`);
  render();
  return strategy;
}

export async function test({ quiet = false, chatId = null, inputs: given = null, visual = false, keepPane = false } = {}) {
  if (ed.codeDirty && !quiet && !chatId) await save();
  const c = chatId ? ed.chats.find((x) => x.id === chatId) : openChatRecord();
  const strategy = strategyOf(c);
  if (!c || !strategy) {
    logLine("err", "Test failed: no strategy yet: write one first");
    return null;
  }
  logLine("info", `Testing ${strategy.name} on ${c.symbol} ${c.tf}…`);
  const shown = c.id === ed.ui.chat;
  // A new test ends the replay or visual test on the chart.
  if (shown && !keepPane) stopChart();
  if (shown) ed.busy = true;
  ed.results.delete(c.id);
  if (shown && !keepPane && (ed.ui.side !== "results" || ed.ui.sideHidden)) showPane("results");
  const inputs = given || inputsFor(strategy);
  const r = await runTest({ source: strategy.source, symbol: c.symbol, tf: c.tf, inputs, visual });
  if (shown) ed.busy = false;
  ed.results.set(c.id, r);
  if (r.error) {
    logLine("err", `Test failed: ${r.error}`);
  } else {
    saveRun(strategy, r);
    recordUnseen(strategy, r);
    const s = statsOf(r.report);
    const o = r.oos ? statsOf(r.oos) : null;
    const pf = (x) => (x.profit_factor == null ? "∞" : Number(x.profit_factor).toFixed(2));
    logLine("ok", `${c.symbol} ${c.tf}: ${s.trades ?? 0} trades, net ${Number(s.net || 0).toFixed(2)}, PF ${pf(s)}${o ? ` · unseen 30%: ${o.trades ?? 0} trades, PF ${pf(o)}` : ""}`);
    if (!quiet) changeChat(c.id, (x) => ({ ...x, at: Date.now(), msgs: [...x.msgs, { who: "test", symbol: c.symbol, tf: c.tf, sample: !!r.report.sample, all: s, oos: o }] }));
  }
  render();
  if (visual && !r.error && shown) await visualTest(c, r);
  return r;
}

// The Tester's Stop: ends a replay or visual test and shows the chat's chart as loaded.
export function stopChart() {
  chartPane.stop();
  chartPane.stopVisual();
}

// The visual test: the test's own bars from the host, played with its trades and chart frames.
async function visualTest(c, r) {
  const [from, to] = Array.isArray(r.report.range) ? r.report.range : [];
  let list = [];
  try {
    list = Number.isFinite(from) && Number.isFinite(to) ? (await api.barsRange(c.symbol, c.tf, from, to)) || [] : [];
  } catch (_) {
    list = [];
  }
  showPane("chart");
  ed.chartLoads++;
  const t = { ...TESTER_DEFAULTS, ...(store.get("tester", {}) || {}) };
  const out = chartPane.startVisual({ list, opts: barOpts(c), report: r.report, deposit: r.settings.balance, speed: t.vspeed });
  if (out.error) {
    r.visual = { error: out.error, hint: out.hint };
    logLine("err", `${out.error} ${out.hint}`);
  }
}

// ---- the tester's settings card

// A changed field writes back its own member only; the market and timeframe are the chat's.
function testerSetting(c, el) {
  const field = el.dataset.ts;
  if (field === "symbol" || field === "tf") {
    if (!c) return;
    changeChat(c.id, (x) => ({ ...x, [field]: el.value }));
    ed.ui[field === "symbol" ? "sym" : "tf"] = el.value;
    saveUi();
    return render();
  }
  const change = settingChange(field, el.type === "checkbox" ? el.checked : el.value);
  if (change) {
    const kept = store.get("tester", {});
    store.set("tester", { ...(kept && typeof kept === "object" ? kept : {}), ...change });
  }
  renderPane();
}

// Start tests the saved code quietly with the Inputs overrides, then plays it when Visual mode
// is on; nothing while the page is busy.
async function startTester() {
  const c = openChatRecord();
  if (!c || !strategyOf(c) || ed.busy) return null;
  const t = store.get("tester", {}) || {};
  return test({ quiet: true, visual: t.visual === true });
}

function runAsRig() {
  const c = openChatRecord();
  const s = strategyOf(c);
  if (!s) return;
  launchBot(s.id, c.symbol, c.tf);
  logLine("info", `Opened the Rigs page in the trading window with ${s.name} on ${c.symbol} ${c.tf}: start it there`);
}

// ---- the tester's inputs and optimisation

function inputsFor(strategy) {
  const all = store.get("edInputs", {}) || {};
  return strategy && all[strategy.id] && typeof all[strategy.id] === "object" ? all[strategy.id] : {};
}
function setInputs(strategy, values) {
  const all = { ...(store.get("edInputs", {}) || {}) };
  if (Object.keys(values).length) all[strategy.id] = values;
  else delete all[strategy.id];
  store.set("edInputs", all);
}

// One optimisation state per chat while the page is open; the axes persist per strategy.
const opts = new Map();
function optFor(c, strategy) {
  if (!c || !strategy) return { cells: [] };
  let o = opts.get(c.id);
  if (!o || o.strategy !== strategy.id) {
    const kept = (store.get("edAxes", {}) || {})[strategy.id] || {};
    const first = scanInputs(strategy.source)[0];
    o = { strategy: strategy.id, a: kept.a || (first ? axisDefaults(first.name, first.value) : null), b: kept.b || null, metric: kept.metric || "net", cells: [], runs: 0, plan: null };
    opts.set(c.id, o);
  }
  return o;
}
function keepAxes(o) {
  store.set("edAxes", { ...(store.get("edAxes", {}) || {}), [o.strategy]: { a: o.a, b: o.b, metric: o.metric } });
}
function readAxes(box, c, strategy) {
  const o = optFor(c, strategy);
  const inputs = scanInputs(strategy.source);
  for (const key of ["a", "b"]) {
    const row = box.querySelector(`[data-axis="${key}"]`);
    if (!row) continue;
    const name = row.querySelector('[data-ax="name"]').value;
    const prev = o[key];
    if (!name) o[key] = null;
    else if (!prev || prev.name !== name) o[key] = axisDefaults(name, (inputs.find((i) => i.name === name) || {}).value);
    else o[key] = { name, from: Number(row.querySelector('[data-ax="from"]').value), to: Number(row.querySelector('[data-ax="to"]').value), step: Number(row.querySelector('[data-ax="step"]').value) };
  }
  o.metric = box.querySelector('[data-ax="metric"]')?.value || "net";
  keepAxes(o);
  return o;
}

export async function optimise() {
  const c = openChatRecord();
  const strategy = strategyOf(c);
  if (!c || !strategy || ed.busy) return null;
  const o = optFor(c, strategy);
  const plan = optimisationPlan(o.a, o.b);
  o.error = plan.error || null;
  if (plan.error) return renderPane();
  Object.assign(o, { plan, runs: plan.runs, cells: [], running: true });
  ed.busy = true;
  renderPane();
  logLine("info", `Optimising ${[o.a.name, plan.b.length ? o.b.name : null].filter(Boolean).join(" and ")} on ${c.symbol} ${c.tf}: ${plan.runs} runs`);
  const settings = backtestSettings(store.get("tester", {}));
  for (const sweep of plan.sweeps) {
    let reply;
    try {
      reply = await api.sweep(strategy.source, c.symbol, c.tf, sweep.fixed, sweep.input, sweep.values, settings);
    } catch (e) {
      reply = { ok: false, error: e instanceof Error ? e.message : String(e) };
    }
    if (!reply || reply.ok !== true) {
      const error = (reply && reply.error) || "no answer from the engine";
      o.error = `${error} ${hintFor(error, c.symbol) || ""}`.trim();
      logLine("err", `Optimisation: ${error}`);
      break;
    }
    const b = plan.b.length ? sweep.fixed[o.b.name] : null;
    for (const p of reply.points || []) o.cells.push({ a: p.value, b, s: p.stats || {} });
    renderPane();
  }
  o.running = false;
  ed.busy = false;
  if (!o.error) logLine("ok", `Optimisation done: ${o.cells.length} runs`);
  renderPane();
  return o;
}

// A heat-map cell runs in full, with the unseen 30%, on its input values.
async function runCell(a, b) {
  const c = openChatRecord();
  const strategy = strategyOf(c);
  const o = c && opts.get(c.id);
  if (!o || !strategy || ed.busy) return;
  const values = { ...inputsFor(strategy), [o.a.name]: Number(a) };
  if (o.b && b !== "") values[o.b.name] = Number(b);
  ed.ui.ttab = "report";
  await test({ quiet: true, inputs: values });
}

function restore(at) {
  const c = openChatRecord();
  const strategy = strategyOf(c);
  const v = strategy ? (store.get("versions", {})[strategy.id] || []).find((x) => String(x.at) === String(at)) : null;
  if (!v) return;
  saveStrategy(c, v.code, "undo");
  ed.codeDirty = false;
  logLine("info", `Restored the version of ${new Date(v.at).toISOString().slice(0, 16).replace("T", " ")} UTC`);
  render();
}

// ---- the list

function chatRow(c) {
  const on = c.id === ed.ui.chat ? " on" : "";
  if (ed.editing && ed.editing.kind === "chat" && ed.editing.id === c.id) {
    return html`<div class="ed-row${on}" data-chat="${c.id}"><input class="ed-rename" maxlength="60" value="${c.title}" aria-label="Chat name"></div>`;
  }
  const colour = (c.set && c.set.color) || (c.model ? lookOf(c.model, store.get("coderLooks", null)).color : "");
  const dot = colour ? html` style="background:${colour}"` : "";
  return html`<div class="ed-row${on}" data-chat="${c.id}" role="button" tabindex="0"><span class="dot"${dot}></span><span class="t">${c.title}</span><span class="age">${rowAge(c.at)}</span><button type="button" class="icon-btn ed-menu" data-menu="${c.id}" aria-label="Chat menu">⋯</button></div>`;
}

function renderList() {
  const q = ed.ui.q || "";
  $("edTabChats").textContent = `Chats ${ed.chats.filter((c) => !c.archived).length}`;
  $("edTabLib").textContent = `Library ${strategies().length}`;
  for (const b of document.querySelectorAll("[data-navtab]")) b.classList.toggle("on", b.dataset.navtab === ed.ui.navTab);
  if (ed.ui.navTab === "lib") {
    const items = strategies().filter((s) => !q || String(s.name).toLowerCase().includes(q.toLowerCase())).slice(0, 120);
    const empty = emptySearchText("lib", q, [{ items }]);
    setContent(
      $("edList"),
      html`<div class="ed-sec"><h4>Strategies and rigs</h4>${items.map((s) => html`<div class="ed-row" data-strategy="${s.id}" role="button" tabindex="0"><span class="t">${s.name}</span><span class="age">${ed.chats.filter((c) => c.strategyId === s.id).length}</span></div>`)}${empty ? html`<p class="muted">${empty}</p>` : ""}</div>`,
    );
    return;
  }
  const sections = chatSections(ed.folders, ed.chats, q);
  const empty = emptySearchText("chats", q, sections);
  setContent(
    $("edList"),
    html`${sections.map((s) => {
      const heading =
        s.kind === "folder" && ed.editing && ed.editing.kind === "folder" && ed.editing.id === s.folder.id
          ? html`<input class="ed-rename" data-folder-name="${s.folder.id}" maxlength="60" value="${s.folder.name}" aria-label="Folder name">`
          : html`<span data-folder="${s.folder ? s.folder.id : ""}">${s.title}</span>${s.folder ? html`<button type="button" class="icon-btn" data-folder-menu="${s.folder.id}" aria-label="Folder menu">⋯</button>` : ""}`;
      return html`<div class="ed-sec" data-sec="${s.kind}"><h4>${heading}</h4>${s.chats.map(chatRow)}${s.empty ? html`<p class="muted">${s.empty}</p>` : ""}</div>`;
    })}${empty ? html`<p class="muted">${empty}</p>` : ""}`,
  );
  const input = $("edList").querySelector("input.ed-rename");
  if (input) {
    input.focus();
    input.select();
  }
}

function menuFor(id) {
  const c = ed.chats.find((x) => x.id === id);
  if (!c) return;
  const items = [
    ["Rename", () => ((ed.editing = { kind: "chat", id }), renderList())],
    [c.pinned ? "Unpin" : "Pin", () => (changeChat(id, (x) => ({ ...x, pinned: !x.pinned })), render())],
    ["Fork", () => fork(id)],
    ["Chat settings", () => (openChat(id), chatSettings.open())],
    ["Export Markdown", () => download(exportName(c.title, "md"), chatMarkdown(c, strategyOf(c)), "text/markdown")],
    ["Export JSON", () => download(exportName(c.title, "json"), chatJson(c, strategyOf(c)), "application/json")],
    [c.archived ? "Bring back from the archive" : "Archive", () => (c.archived ? unarchiveChat(id) : archiveChat(id))],
    [confirm.armed(`chat:${id}`) ? "Click again to delete" : "Delete", () => deleteChat(id)],
  ];
  showMenu(items);
}

function showMenu(items) {
  document.querySelector(".ed-pop")?.remove();
  const pop = document.createElement("div");
  pop.className = "ed-pop menu";
  pop.setAttribute("role", "menu");
  for (const [label, act] of items) {
    const b = document.createElement("button");
    b.type = "button";
    b.textContent = label;
    b.setAttribute("role", "menuitem");
    b.addEventListener("click", () => {
      pop.remove();
      act();
    });
    pop.append(b);
  }
  document.body.append(pop);
}

export function fork(id) {
  const c = ed.chats.find((x) => x.id === id);
  if (!c) return;
  const f = forkOf(c);
  ed.chats.push(f);
  saveChats();
  openChat(f.id);
}
export function archiveChat(id) {
  const r = archive(ed.chats, id, ed.ui.chat);
  ed.chats = r.chats;
  saveChats();
  openChat(r.open);
}
function unarchiveChat(id) {
  changeChat(id, (x) => ({ ...x, archived: false }));
  render();
}
export function deleteChat(id, again = () => menuFor(id)) {
  if (!confirm.click(`chat:${id}`)) {
    again();
    return false;
  }
  const gone = ed.chats.find((x) => x.id === id);
  const r = removeChat(ed.chats, id, ed.ui.chat);
  ed.chats = r.chats;
  saveChats();
  logLine("info", `Deleted the chat "${gone ? gone.title : ""}" (its strategy stays in your list)`);
  openChat(r.open);
  return true;
}
function folderMenu(id) {
  const items = [
    ["New chat here", () => startChat({ folder: id })],
    ["Rename", () => ((ed.editing = { kind: "folder", id }), renderList())],
  ];
  if (ed.folders.length > 1) {
    items.push([
      confirm.armed(`folder:${id}`) ? "Click again to delete" : "Delete the folder",
      () => {
        if (!confirm.click(`folder:${id}`)) return folderMenu(id);
        const r = removeFolder(ed.folders, ed.chats, id);
        ed.folders = r.folders;
        ed.chats = r.chats;
        saveFolders();
        saveChats();
        render();
      },
    ]);
  }
  showMenu(items);
}
function newFolder() {
  const f = { id: newChat().id, name: "New folder", open: true };
  ed.folders.push(f);
  saveFolders();
  ed.editing = { kind: "folder", id: f.id };
  renderList();
}

function finishRename(input, keep) {
  const target = ed.editing;
  ed.editing = null;
  if (keep && target) {
    if (target.kind === "chat") changeChat(target.id, (x) => ({ ...x, title: renamed(x.title, input.value) }));
    else {
      ed.folders = ed.folders.map((f) => (f.id === target.id ? { ...f, name: renamed(f.name, input.value) } : f));
      saveFolders();
    }
  }
  render();
}

// ---- the conversation

function messageHtml(m) {
  if (m.who === "me" && typeof m.img === "string") {
    const pic = m.img.startsWith("data:image/png;base64,") ? html`<img class="ed-pic" alt="Chart picture" src="${m.img}">` : html`<span class="muted">${m.img}</span>`;
    return html`<div class="ed-msg me">${m.text}${pic}</div>`;
  }
  if (m.who === "me" || m.who === "hub") return html`<div class="ed-msg ${m.who}">${m.text}</div>`;
  if (m.who === "tovik") {
    if (m.err) return html`<div class="ed-msg tovik err">${m.err} <button type="button" class="btn" data-retry="1" title="Try again">↻</button></div>`;
    return html`<div class="ed-msg tovik">${m.md ?? ""}${m.foot ? html`<div class="ed-foot muted">${m.foot}</div>` : ""}</div>`;
  }
  if (m.who === "work") {
    const failed = m.steps.filter((x) => x.err).length;
    const open = store.get("edMode", "detailed") === "detailed" && !m.done;
    const head = m.done
      ? `${m.stopped ? "Stopped · " : ""}${((m.ms || 0) / 1000).toFixed(1)} s · ${m.steps.length} step${m.steps.length === 1 ? "" : "s"}${failed ? ` · ${failed} failed` : ""}`
      : m.state || "Thinking";
    const report = m.done && failed ? html` <button type="button" class="btn" data-feedback="1">Send feedback</button>` : "";
    return html`<div class="ed-msg work${m.done ? " done" : ""}"><details ${open ? "open" : ""}><summary>${head}${m.done ? report : html` <button type="button" class="btn" data-stop="1">Stop</button>`}</summary><ol class="ed-steps">${m.steps.map(
      (x) => html`<li class="${x.err ? "bad" : x.run ? "run" : "ok"}">${x.name}${x.args ? html` <span class="muted">${x.args}</span>` : ""}${x.err ? html` — ${x.err}` : ""}</li>`,
    )}</ol></details>${m.done || !m.live ? "" : html`<div class="ed-live">${m.live}</div>`}</div>`;
  }
  if (m.who === "diff") {
    const rows = foldRows(lineDiff(m.before, m.after).rows);
    return html`<div class="ed-msg diff${m.undone ? " undone" : ""}" data-card="${m.id}"><button type="button" class="ed-view" data-view="${m.id}" title="Show the change in the code"><b>${m.name}</b></button> <span class="add">+${m.add}</span> <span class="del">−${m.del}</span> ${m.undone ? html`<span class="muted">undone</span>` : html`<button type="button" class="btn" data-undo="${m.id}">Undo</button>`}<details><summary>The change</summary><pre class="ed-diff">${rows.map((r) => html`<div class="${r.kind}">${r.kind === "add" ? "+ " : r.kind === "del" ? "- " : "  "}${r.text}</div>`)}</pre></details></div>`;
  }
  if (m.who === "swarm") return html`<div class="ed-msg note swarm">${m.text}<ul>${m.lanes.map((l) => html`<li>${l.name} <span class="muted">${l.state}</span></li>`)}</ul></div>`;
  if (m.who === "test") {
    const line = (x) => (x ? `${x.trades ?? 0} trades, net ${Number(x.net || 0).toFixed(2)}, PF ${x.profit_factor == null ? "∞" : Number(x.profit_factor).toFixed(2)}` : "—");
    return html`<div class="ed-msg note test">Test on ${m.symbol} ${m.tf}: all bars ${line(m.all)} · unseen 30% ${line(m.oos)}</div>`;
  }
  return html`<div class="ed-msg note">${m.text ?? ""}</div>`;
}

const SUGGESTIONS = [
  "Build a London breakout on gold M15 with a 1.5 ATR stop",
  "Replay my strategy from yesterday 12:00 to today 07:00",
  "Test three stop sizes at once on EURUSD and GBPUSD",
  "Look at my drawing and skip trades inside that box",
];

// New messages are added to the nodes already there, so a re-render never rebuilds what is shown.
const drawn = new WeakMap();
function renderMessages() {
  const box = $("edMsgs");
  const c = openChatRecord();
  const msgs = c ? c.msgs : [];
  if (!msgs.length) {
    delete box.dataset.chat;
    setContent(box, html`<div class="ed-empty"><h2>What should we build?</h2><div class="ed-sugg">${SUGGESTIONS.map((s) => html`<button type="button" data-sugg="${s}">${s}</button>`)}</div></div>`);
    return;
  }
  const nearBottom = box.scrollHeight - box.scrollTop - box.clientHeight < 140;
  if (box.dataset.chat !== c.id) {
    box.replaceChildren();
    box.dataset.chat = c.id;
  }
  const nodes = [...box.querySelectorAll(":scope > .ed-msg")];
  const fresh = nodes.length > 0;
  const nodeOf = (m) => {
    const holder = document.createElement("div");
    setContent(holder, messageHtml(m));
    const node = holder.firstElementChild;
    drawn.set(node, m);
    return node;
  };
  // A message that changed (a running turn, a card undone) is replaced where it stands.
  msgs.forEach((m, i) => {
    const node = nodes[i];
    if (!node) {
      const n = nodeOf(m);
      if (fresh) n.classList.add("fresh");
      box.append(n);
    } else if (drawn.get(node) !== m) {
      const n = nodeOf(m);
      const keepOpen = node.querySelector("details[open]") && n.querySelector("details");
      if (keepOpen) n.querySelector("details").open = true;
      node.replaceWith(n);
    }
  });
  for (const n of nodes.slice(msgs.length)) n.remove();
  if (nearBottom) box.scrollTop = box.scrollHeight;
}

// ---- frame

function renderFrame() {
  const c = openChatRecord();
  $("edTitle").textContent = c ? c.title : "Tovik Editor";
  const s = c && c.strategyId ? strategies().find((x) => x.id === c.strategyId) : null;
  $("edChip").hidden = !(s && s.name !== c.title);
  $("edChip").textContent = s ? s.name : "";
  $("edMarket").textContent = ed.picture ? "chart picture attached" : "";
  chatSettings.paintPickers($("edPickers"));
  setContent($("edGauge"), c ? gaugeHtml(c) : "");
  paintWorking();
  chatSettings.paint();
  document.body.classList.toggle("nav-hidden", !!ed.ui.navHidden);
  document.body.classList.toggle("side-hidden", !!ed.ui.sideHidden);
  document.body.dataset.layout = ed.ui.layout === "chart" ? "chart" : "chat";
  document.body.style.setProperty("--ed-nav-w", `${ed.ui.navW}px`);
  if (ed.ui.sideW > 0) document.body.style.setProperty("--ed-side-w", `${ed.ui.sideW}px`);
  setContent(
    $("edTabs"),
    html`${PANES.map((p) => html`<button type="button" data-pane="${p.id}" class="${!ed.ui.sideHidden && ed.ui.side === p.id ? "on" : ""}">${p.title}</button>`)}`,
  );
}

// Send turns into Stop while Tovik Coder runs in the open chat; the status counts the running chats.
function paintWorking() {
  const c = openChatRecord();
  $("edStatus").textContent = workingText(ed.chats.filter((x) => coder.running(x.id)).length);
  $("edSend").textContent = c && coder.running(c.id) ? "Stop" : "Send";
}

function render() {
  renderFrame();
  renderList();
  renderMessages();
  renderPane();
}

function dragSplit(handle, key, bounds) {
  handle.addEventListener("pointerdown", (e) => {
    const startX = e.clientX;
    const nav = key === "navW";
    const start = nav ? ed.ui.navW : $("edSide").getBoundingClientRect().width;
    handle.setPointerCapture(e.pointerId);
    const move = (ev) => {
      const dx = ev.clientX - startX;
      ed.ui[key] = clampWidth(key, nav ? start + dx : start - dx, innerWidth, bounds());
      renderFrame();
    };
    const up = () => {
      handle.removeEventListener("pointermove", move);
      handle.removeEventListener("pointerup", up);
      saveUi();
    };
    handle.addEventListener("pointermove", move);
    handle.addEventListener("pointerup", up);
  });
  handle.addEventListener("dblclick", () => {
    ed.ui[key] = key === "navW" ? 248 : 0;
    if (key === "sideW") document.body.style.removeProperty("--ed-side-w");
    saveUi();
    renderFrame();
  });
}

function wire() {
  $("edTabs").addEventListener("click", (e) => {
    const b = e.target.closest("[data-pane]");
    if (b) showPane(b.dataset.pane);
  });
  $("edPane").addEventListener("click", (e) => {
    const tt = e.target.closest("[data-ttab]");
    if (tt) {
      ed.ui.ttab = tt.dataset.ttab;
      saveUi();
      return renderPane();
    }
    const con = e.target.closest("[data-con]");
    if (con) {
      ed.ui.con = con.dataset.con;
      saveUi();
      return renderPane();
    }
    const at = e.target.closest("[data-line]");
    if (at) return selectLine(Number(at.dataset.line));
    const trade = e.target.closest("[data-trade]");
    if (trade) {
      // A trade of the Trades tab is shown on the chart once its bars are there.
      ed.reveal = Number(trade.dataset.trade);
      return showPane("chart");
    }
    const cell = e.target.closest("[data-cell-a]");
    if (cell) return runCell(cell.dataset.cellA, cell.dataset.cellB);
    const act = e.target.closest("[data-act]");
    if (act) {
      const c = openChatRecord();
      const resetInputs = () => {
        const s = strategyOf(c);
        if (s) setInputs(s, {});
        renderPane();
      };
      const runOptimise = () => {
        const s = strategyOf(c);
        if (s) readAxes($("edPane"), c, s);
        return optimise();
      };
      const acts = { check, save: () => save(), test: () => test(), ask: askAboutChart, "reset-inputs": resetInputs, optimise: runOptimise };
      Object.assign(acts, { start: startTester, rig: runAsRig, "stop-replay": () => (stopChart(), renderPane()) });
      Object.assign(acts, { "clear-log": () => ((ed.log = []), renderPane()) });
      Object.assign(acts, { "to-code": () => showPane("code"), "to-versions": () => showPane("versions"), "to-tester": () => showPane("results") });
      return acts[act.dataset.act]?.();
    }
    const r = e.target.closest("[data-restore]");
    if (r) restore(r.dataset.restore);
  });
  $("edPane").addEventListener("change", (e) => {
    const c = openChatRecord();
    if (e.target.matches("[data-ts]")) return testerSetting(c, e.target);
    const s = strategyOf(c);
    if (!s) return;
    if (e.target.matches("[data-input]")) {
      const values = { ...inputsFor(s) };
      const v = e.target.value.trim();
      if (v === "" || !Number.isFinite(Number(v))) delete values[e.target.dataset.input];
      else values[e.target.dataset.input] = Number(v);
      setInputs(s, values);
    } else if (e.target.matches("[data-ax]")) {
      readAxes($("edPane"), c, s);
      renderPane();
    }
  });
  $("edPane").addEventListener("keydown", (e) => {
    if (e.key !== "Tab" || !e.target.matches("textarea.ed-code")) return;
    e.preventDefault();
    e.target.setRangeText("  ", e.target.selectionStart, e.target.selectionEnd, "end");
    e.target.dispatchEvent(new Event("input"));
  });
  $("edPlus").addEventListener("click", () =>
    showMenu([
      ["Attach a chart picture", () => (showPane("chart"), setTimeout(askAboutChart, 300))],
      ["Import an MT4 / MT5 EA", () => $("edEaFile").click()],
    ]),
  );
  $("edEaFile").addEventListener("change", (e) => {
    if (e.target.files && e.target.files.length) importEa(e.target.files).finally(() => (e.target.value = ""));
  });
  $("edNavBtn").addEventListener("click", () => toggle("navHidden"));
  $("edNew").addEventListener("click", () => startChat());
  $("edNewFolder").addEventListener("click", newFolder);
  $("edSearch").value = ed.ui.q || "";
  $("edSearch").addEventListener("input", (e) => {
    ed.ui.q = e.target.value;
    saveUi();
    renderList();
  });
  for (const b of document.querySelectorAll("[data-navtab]")) {
    b.addEventListener("click", () => {
      ed.ui.navTab = b.dataset.navtab;
      saveUi();
      renderList();
    });
  }
  $("edList").addEventListener("click", (e) => {
    const m = e.target.closest("[data-menu]");
    if (m) return menuFor(m.dataset.menu);
    const fm = e.target.closest("[data-folder-menu]");
    if (fm) return folderMenu(fm.dataset.folderMenu);
    const s = e.target.closest("[data-strategy]");
    if (s) return openStrategyChat(s.dataset.strategy);
    const row = e.target.closest("[data-chat]");
    if (row && !e.target.closest("input")) openChat(row.dataset.chat);
  });
  $("edList").addEventListener("dblclick", (e) => {
    const row = e.target.closest("[data-chat]");
    const folder = e.target.closest("[data-folder]");
    if (row) ed.editing = { kind: "chat", id: row.dataset.chat };
    else if (folder && folder.dataset.folder) ed.editing = { kind: "folder", id: folder.dataset.folder };
    else return;
    renderList();
  });
  $("edList").addEventListener("keydown", (e) => {
    if (!e.target.matches("input.ed-rename")) return;
    if (e.key === "Enter") finishRename(e.target, true);
    else if (e.key === "Escape") finishRename(e.target, false);
  });
  $("edList").addEventListener("focusout", (e) => {
    if (e.target.matches("input.ed-rename") && ed.editing) finishRename(e.target, true);
  });
  $("edTitle").addEventListener("dblclick", () => {
    if (!openChatRecord()) return;
    ed.editing = { kind: "chat", id: ed.ui.chat };
    ed.ui.navHidden = false;
    renderFrame();
    renderList();
  });
  $("edMsgs").addEventListener("click", (e) => {
    const c = openChatRecord();
    if (c && e.target.closest("[data-stop]")) return coder.stop(c.id);
    if (c && e.target.closest("[data-retry]")) return send("", { retry: true });
    if (c && e.target.closest("[data-feedback]")) return openFeedback("", "editor", feedbackContext(c, store.get("edModel", "auto")));
    const v = e.target.closest("[data-view]");
    if (c && v) return viewChange(v.dataset.view);
    const u = e.target.closest("[data-undo]");
    if (c && u) {
      coder.undo(c.id, u.dataset.undo);
      ed.codeDirty = false;
      return render();
    }
    const b = e.target.closest("[data-sugg]");
    if (!b) return;
    $("edInput").value = b.dataset.sugg;
    $("edInput").focus();
  });
  $("edComposer").addEventListener("submit", (e) => {
    e.preventDefault();
    const c = openChatRecord();
    if (c && coder.running(c.id)) return coder.stop(c.id);
    send($("edInput").value);
  });
  $("edInput").addEventListener("keydown", (e) => {
    if (e.key === "Enter" && !e.shiftKey) {
      e.preventDefault();
      send(e.target.value);
    }
  });
  $("edInput").addEventListener("input", (e) => {
    e.target.style.height = "auto";
    e.target.style.height = `${Math.min(220, e.target.scrollHeight)}px`;
  });
  $("edSettings").addEventListener("click", async () => {
    store.set("openSettings", { sec: "editor", at: Date.now() });
    logLine("info", "Opened Settings > Tovik Editor in the trading window");
    if (globalThis.__TOVIK_HOST__) api.showMain().catch(() => {});
  });
  $("edPickers").addEventListener("click", (e) => {
    const b = e.target.closest("[data-pick]");
    if (b) chatSettings.openPicker(b.dataset.pick, b);
  });
  document.addEventListener("pointerdown", (e) => {
    if (chatSettings.pickerOpen && !e.target.closest(".ed-picker, [data-pick]")) chatSettings.closePicker();
  });
  $("edChatSet").addEventListener("click", () => chatSettings.toggle());
  dragSplit($("edNavSplit"), "navW", () => ({}));
  dragSplit($("edSideSplit"), "sideW", () => ({ navW: ed.ui.navHidden ? 0 : ed.ui.navW }));
  document.addEventListener("keydown", onKey);
  addEventListener("storage", onStorage);
}

function toggle(key) {
  ed.ui[key] = !ed.ui[key];
  saveUi();
  renderFrame();
}

function onKey(e) {
  const mod = e.ctrlKey || e.metaKey;
  const k = e.key;
  const act = mod && k.toLowerCase() === "s" ? () => save()
    : !mod && k === "F7" ? () => check()
    : !mod && k === "F5" ? () => test()
    : mod && k.toLowerCase() === "n" ? () => startChat()
    : mod && k.toLowerCase() === "b" ? () => toggle("navHidden")
    : mod && k.toLowerCase() === "j" ? () => showPane("log")
    : mod && k === "\\" ? () => toggle("sideHidden")
    : mod && k === "," ? () => chatSettings.toggle()
    : !mod && k === "Escape" && (chatSettings.isOpen() || chatSettings.pickerOpen) ? () => (chatSettings.close(), chatSettings.closePicker())
    : null;
  if (!act) return;
  e.preventDefault();
  act();
}

function onStorage(e) {
  const key = typeof e.key === "string" && e.key.startsWith("tovik.markets.") ? e.key.slice(14) : null;
  if (key === "editorOpen") handleOpenRequest();
  else if (key === "strategies") {
    renderList();
    renderFrame();
    if (!ed.codeDirty) renderPane();
  } else if (key === "edLayout") {
    const l = store.get("edLayout", "keep");
    if (l === "chat" || l === "chart") switchLayout(l);
  } else if (key === "theme") applyTheme();
  else if (key === "tester" && ed.ui.side === "results") renderPane();
}

export function switchLayout(layout) {
  ed.ui.layout = layout === "chart" ? "chart" : "chat";
  if (ed.ui.layout === "chart" && (ed.ui.side === "info" || ed.ui.side === "results")) ed.ui.side = "chart";
  saveUi();
  render();
}

function applyTheme() {
  const t = store.get("theme", "black");
  if (t === "tovik" || typeof t !== "string") delete document.documentElement.dataset.theme;
  else document.documentElement.dataset.theme = t;
}

async function start() {
  try {
    ed.info = await api.info();
  } catch (_) {
    ed.info = null;
  }
  // The store's symbol look-ups read the engine's list from here.
  S.info = ed.info;
  applyTheme();
  const l = store.get("edLayout", "keep");
  if (l === "chat" || l === "chart") ed.ui.layout = l;
  wire();
  api
    .models()
    .then((r) => {
      ed.models = (r && Array.isArray(r.models) ? r.models : []).filter((m) => m && typeof m.id === "string" && m.id !== "auto");
      renderFrame();
    })
    .catch(() => {});
  if (!openChatRecord()) {
    const newest = ed.chats.filter((c) => !c.archived).sort((a, b) => b.at - a.at)[0];
    ed.ui.chat = newest ? newest.id : null;
  }
  render();
  const sample = ed.info && ed.info.mode === "sample" ? " · sample data" : "";
  logLine("ok", `Tovik Editor ready: ${strategies().length} strategies, ${ed.chats.length} chats${sample}`);
  handleOpenRequest();
  onJobs(takeJobs);
  document.body.dataset.ready = "1";
}

start();
