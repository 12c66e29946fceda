// The Log pane: its three tabs over the page's console lines, each line with its time; a line
// that names a code line can be clicked to select it.
import { html } from "../kit/markup.js";

export const EMPTY_LOG = "Nothing yet. Checks, tests and Tovik Coder's steps show here.";
const TABS = [
  ["all", "Output"],
  ["problems", "Problems"],
  ["steps", "Tovik Coder steps"],
];

export function logShown(log, tab) {
  if (tab === "problems") return log.filter((l) => l.kind === "err");
  if (tab === "steps") return log.filter((l) => l.kind === "tool");
  return log;
}

const hms = (ms) => new Date(ms).toTimeString().slice(0, 8);

export function logHtml(log, tab = "all") {
  const on = TABS.some(([id]) => id === tab) ? tab : "all";
  const problems = log.filter((l) => l.kind === "err").length;
  const tabs = html`<div class="ed-ltabs" role="tablist">${TABS.map(
    ([id, label]) => html`<button type="button" role="tab" data-con="${id}" class="${on === id ? "on" : ""}">${label}${id === "problems" && problems ? ` ${problems}` : ""}</button>`,
  )}<button type="button" class="btn" data-act="clear-log">Clear</button></div>`;
  const lines = logShown(log, on);
  if (!log.length) return html`${tabs}<p class="muted">${EMPTY_LOG}</p>`;
  return html`${tabs}<pre class="ed-log">${lines.map(
    (l) => html`<div class="${l.kind}${l.line ? " at" : ""}"${l.line ? html` data-line="${l.line}"` : ""}>${hms(l.at)}  ${l.text}\n</div>`,
  )}</pre>`;
}
