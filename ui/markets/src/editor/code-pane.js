// The Code pane's work: the code with its line numbers and colours, Check and Save, a log line or a
// code change shown in the code, and a version restored.
import { html, Markup, setContent } from "../kit/markup.js";
import { store } from "../store.js";
import { listVersions } from "../strategies/versions.js";
import { changedLines } from "./diff.js";
import { highlightHtml, langOf } from "./highlight.js";
import { checkCode, saveStrategy, strategyOf } from "./workbench.js";
import { changeChat, ed, logLine, openChatRecord, page, startChat, strategies } from "./state.js";

export function codeOf(c) {
  const s = c && c.strategyId ? strategies().find((x) => x.id === c.strategyId) : null;
  return { strategy: s, code: s && typeof s.source === "string" ? s.source : "" };
}

const codeText = () => document.querySelector("#edPane textarea.ed-code")?.value ?? codeOf(openChatRecord()).code;

// Line numbers beside the code, the last check's error line and a viewed change's lines marked,
// and the coloured copy under the text area.
export function paintGutter() {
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
export function selectLine(n) {
  if (ed.ui.side !== "code" || ed.ui.sideHidden) page.showPane("code");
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
export function viewChange(cardId) {
  const c = openChatRecord();
  const card = c && c.msgs.find((m) => m.who === "diff" && m.id === cardId);
  if (!card) return;
  const { code } = codeOf(c);
  ed.marked = !ed.codeDirty && code === card.after ? { source: code, lines: changedLines(card.before, card.after) } : null;
  if (ed.ui.side !== "code" || ed.ui.sideHidden) page.showPane("code");
  else page.renderPane();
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
  page.render();
  return strategy;
}

export function restore(at) {
  const c = openChatRecord();
  const strategy = strategyOf(c);
  const v = strategy ? listVersions(store, strategy.id).find((x) => String(x.at) === String(at)) : null;
  if (!v) return;
  saveStrategy(c, v.source, "undo");
  ed.codeDirty = false;
  logLine("info", `Restored the version of ${new Date(v.at).toISOString().slice(0, 16).replace("T", " ")} UTC`);
  page.render();
}
