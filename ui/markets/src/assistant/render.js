// How an assistant's answer is drawn wherever it appears: the Markdown subset, the code boxes and
// the tool steps of a turn. Everything returned is HTML text built from escaped pieces; model and
// tool text is escaped before any rule looks at it, so no answer can become markup of its own.
import { esc } from "../store.js";
import { svg } from "../kit/icons.js";

// ---- Markdown

const FENCE = /```([A-Za-z0-9_-]*)[^\n]*(?:\n|$)([\s\S]*?)(?:```|$)/g;
const BULLET = /^\s*[-*•]\s/;
const NUMBERED = /^\s*\d+[.)]\s/;
const HEADING = /^#{1,4}\s/;

// Inline code, bold and italic in one pass over escaped text: the leftmost rule wins at each
// place, so nothing inside inline code is emphasised and no rule crosses a line or a code span.
const INLINE = /`([^`\n]+)`|\*\*(?=[^\s*])([^`\n]*?[^\s*`])\*\*|(?<![A-Za-z0-9_])\*(?=[^\s*])([^*`\n]*?[^\s*`])\*(?![A-Za-z0-9_])/g;
const ITALIC = /(?<![A-Za-z0-9_])\*(?=[^\s*])([^*`\n]*?[^\s*`])\*(?![A-Za-z0-9_])/g;

function italicOnly(text) {
  return text.includes("*") ? text.replace(ITALIC, (_, i) => `<i>${i}</i>`) : text;
}

function inlineAll(safe) {
  if (!safe.includes("*") && !safe.includes("`")) return safe;
  return safe.replace(INLINE, (_, code, bold, it) => {
    if (code !== undefined) return `<code>${code}</code>`;
    if (bold !== undefined) return `<b>${italicOnly(bold)}</b>`;
    return `<i>${it}</i>`;
  });
}

const joined = (lines, from) => lines.slice(from).join("<br>");
const items = (lines, mark) => {
  let out = "";
  for (const l of lines) out += `<li>${l.replace(mark, "")}</li>`;
  return out;
};

// Prose is escaped as a whole before any rule runs; the block marks ("-", "*", "•", digits, "#")
// and blanks are the same before and after escaping and the inline rules, so the block rules
// read the finished lines.
function prose(text) {
  let out = "";
  for (const raw of inlineAll(esc(text)).split(/\n[ \t]*\n(?:[ \t]*\n)*/)) {
    // Most blocks are plain paragraphs: their first line decides it, and only a block holding a
    // blank line of other white space needs the line by line path.
    const block = raw.replace(/^(?:[ \t]*\n)+/, "").trimEnd();
    const first = block.slice(0, block.indexOf("\n") >>> 0);
    if (!/\S/.test(first) || BULLET.test(first) || NUMBERED.test(first) || HEADING.test(first) || /\n[^\S\n]*\n/.test(block)) {
      out += structured(block);
    } else out += `<p>${block.replaceAll("\n", "<br>")}</p>`;
  }
  return out;
}

function structured(block) {
  const lines = [];
  for (const l of block.split("\n")) if (/\S/.test(l)) lines.push(l);
  if (!lines.length) return "";
  if (lines.every((l) => BULLET.test(l))) return `<ul>${items(lines, BULLET)}</ul>`;
  if (lines.every((l) => NUMBERED.test(l))) return `<ol>${items(lines, NUMBERED)}</ol>`;
  if (HEADING.test(lines[0])) {
    const head = `<p class="md-h">${lines[0].replace(/^#+\s/, "")}</p>`;
    return lines.length > 1 ? `${head}<p>${joined(lines, 1)}</p>` : head;
  }
  return `<p>${joined(lines, 0)}</p>`;
}

// The language a code block is recognised as by its content, or "".
export function codeLanguage(code) {
  if (/\bdef\s+on_bar\s*\(/.test(code)) return "Python";
  if (/\bonBar\s*\(/.test(code)) return "JavaScript";
  if (/^[ \t]*strategy[ \t]+"/m.test(code)) return "Tovik Script";
  return "";
}

function codeBlock(word, raw) {
  const code = raw.endsWith("\n") ? raw.slice(0, -1) : raw;
  const known = codeLanguage(code);
  const label = word || known || "code";
  const use = known ? `<button type="button" class="md-btn" data-use-code>Use this code</button>` : "";
  return (
    `<div class="md-code"><div class="md-code-head"><span class="md-lang">${esc(label)}</span>${use}` +
    `<button type="button" class="md-btn" data-copy-code>Copy</button></div><pre><code>${esc(code)}</code></pre></div>`
  );
}

export function renderMarkdown(text) {
  let src = text === null || text === undefined ? "" : String(text);
  if (src.includes("\r")) src = src.replace(/\r\n?/g, "\n");
  let out = "";
  let at = 0;
  for (const m of src.matchAll(FENCE)) {
    out += prose(src.slice(at, m.index));
    out += codeBlock(m[1], m[2]);
    at = m.index + m[0].length;
  }
  return out + prose(src.slice(at));
}

// ---- tool steps

export const TOOL_LABELS = {
  get_quote: "Read the quote",
  get_facts: "Read the market",
  get_bars: "Read recent bars",
  get_indicator: "Read an indicator",
  get_positions: "Read your positions",
  get_journal: "Read your journal",
  get_risk: "Read your risk rules",
  get_gate_log: "Read the gate log",
  get_calendar: "Read the calendar",
  get_news: "Read the news",
  run_tournament: "Ran a tournament",
  manage_position: "Prepared a trade change",
  start_workers: "Started workers",
  check_workers: "Checked the workers",
  message_worker: "Messaged a worker",
  stop_workers: "Stopped the workers",
  get_economic_calendar: "Read the economic calendar",
  web_search: "Searched the web",
  read_web_page: "Read a web page",
  get_workspace: "Looked at your screen",
  open_chart: "Opened a chart",
  set_layout: "Changed the layout",
  add_indicator: "Added an indicator",
  remove_indicator: "Removed an indicator",
  show_page: "Switched page",
  preview_indicator: "Opened a preview chart",
  write_strategy: "Wrote a strategy",
  run_backtest: "Ran a backtest",
  scan_markets: "Scanned the markets",
  multi_timeframe: "Read several timeframes",
  get_situation: "Read the market",
  execution_cost: "Measured trading costs",
  more_tools: "Loaded more tools",
  get_levels: "Mapped levels",
  session_stats: "Measured sessions",
  correlation: "Measured correlation",
  journal_stats: "Grouped your trades",
  explain_position_risk: "Measured position risk",
  event_context: "Checked upcoming events",
  compare_backtests: "Compared backtests",
  draw_levels: "Drew levels",
  draw_zone: "Shaded a zone",
  clear_drawings: "Cleared drawings",
  set_alert: "Set an alert",
  add_watch: "Added a watch",
  open_tester: "Opened the Strategy Tester",
  propose_order: "Prepared an order card",
  remember: "Saved a note",
  recall: "Read my notes",
  ws_list: "Listed a folder",
  ws_read: "Read a file",
  ws_search: "Searched the workspace",
  ws_write: "Wrote a file",
  export_bars: "Saved bars to a file",
  run_python: "Ran Python",
  run_shell: "Ran a command",
  look_at_chart: "Looked at the chart",
  style_chart: "Styled the chart",
  write_indicator: "Wrote an indicator",
  start_loop: "Started a backtest loop",
  keep_working: "Took on the job",
  stop_working: "Ended the job",
  get_lens: "Read Tovik Lens",
  set_lens: "Changed Tovik Lens",
  draw_vlines: "Marked times",
  chart_options: "Changed chart options",
  calc_profit: "Worked out the profit",
  write_plugin: "Wrote a plug-in",
  ask_coder: "Asked Tovik Coder",
  set_session: "Set up the session",
  get_other_trades: "Read other trades",
  arm_trigger: "Armed a trigger",
  list_triggers: "Read its triggers",
  disarm_trigger: "Removed a trigger",
  set_trade_plan: "Set a trade plan",
  place_order: "Placed an order",
  list_strategies: "Listed your strategies",
  read_strategy: "Read a strategy",
  propose_strategy_change: "Proposed a strategy change",
  save_to_library: "Saved to the library",
  save_finding: "Saved a finding",
  replay: "Replayed the chart",
  get_drawings: "Read the drawings",
  mark_chart: "Marked the chart",
  test_variants: "Tested variants",
  report_to_hub: "Reported to Tovik",
};

export const STEP_NOUNS = {
  ws_read: ["read", "file", "files"],
  ws_write: ["wrote", "file", "files"],
  ws_list: ["listed", "folder", "folders"],
  ws_search: ["searched", "pattern", "patterns"],
  run_python: ["ran", "Python script", "Python scripts"],
  run_shell: ["ran", "command", "commands"],
  get_bars: ["read", "bar series", "bar series"],
  get_facts: ["read", "market", "markets"],
  get_indicator: ["read", "indicator", "indicators"],
};

const own = (o, k) => Object.prototype.hasOwnProperty.call(o, k);

export function toolLabel(name) {
  return own(TOOL_LABELS, name) ? TOOL_LABELS[name] : String(name ?? "");
}

const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
const given = (v) => v !== undefined && v !== null && v !== "";
const str = (v) => (given(v) ? String(v) : "");
const count = (v) => (Array.isArray(v) ? v.length : 0);
const local = (n) => (typeof n === "number" && Number.isFinite(n) ? n.toLocaleString() : str(n));
const baseName = (p) => str(p).split(/[/\\]/).pop();
const seconds = (ms) => `${(Number(ms) / 1000).toFixed(1)} s`;
const symTf = (a) => [a.symbol, a.timeframe].filter(given).join(" ");
const exitText = (r) => `exit ${given(r.exit) ? r.exit : "?"}`;

// [verb, object, detail] of one step; `out` is undefined while the step runs.
export function stepLine(name, args, out) {
  const a = obj(args);
  const r = obj(out);
  const done = out !== undefined && out !== null;
  const denied = done && !!r.denied;
  switch (name) {
    case "ws_read":
      return ["Read", baseName(a.path), done && given(r.lines) ? `(${str(a.from)}–${str(a.to)})` : ""];
    case "ws_write":
      return [a.append ? "Added to" : r.created ? "Created" : "Wrote", baseName(a.path), given(r.bytes) ? `${local(r.bytes)} bytes` : ""];
    case "export_bars": {
      const what = symTf(a);
      const detail = given(r.rows) ? `${local(r.rows)} rows → ${baseName(r.path)}` : baseName(a.path);
      return ["Saved", what ? `${what} bars` : "bars", detail];
    }
    case "ws_list":
      return ["Listed", baseName(a.path) || "workspace", done && Array.isArray(r.entries) ? `${r.entries.length} items` : ""];
    case "ws_search":
      return [
        "Searched for",
        `“${str(a.text).slice(0, 40)}”`,
        done && Array.isArray(r.hits) ? `${r.hits.length}${r.capped ? "+" : ""} matches` : "",
      ];
    case "run_python":
      return ["Ran Python", str(a.why), given(r.ms) ? `${r.timed_out ? "time limit" : exitText(r)} · ${seconds(r.ms)}` : ""];
    case "run_shell":
      return ["Ran", str(a.why) || str(a.command).slice(0, 60), given(r.ms) ? `${exitText(r)} · ${seconds(r.ms)}` : ""];
    case "remember":
      return [denied ? "Not remembered" : "Noted", str(a.note).slice(0, 80), ""];
    case "list_strategies":
      return ["Listed", "your strategies", done && Array.isArray(r.strategies) ? String(r.strategies.length) : ""];
    case "read_strategy": {
      const verb = denied ? "Not allowed:" : given(r.text) ? "Opened" : r.error ? "Could not open" : "Asking to open";
      let detail = given(r.version) ? `v${r.version}` : "";
      if (Array.isArray(r.findings)) detail += `${detail ? " · " : ""}${r.findings.length} findings`;
      return [verb, str(a.name) || "a strategy", detail];
    }
    case "propose_strategy_change":
      return [r.proposed ? "Proposed a change to" : "Tried to change", str(a.name), r.proposed ? "waiting for you" : ""];
    case "save_to_library":
      return [r.saved ? "Saved" : r.proposed ? "Proposed" : "Did not save", str(a.name), r.saved ? "to your library" : r.proposed ? "a new version" : ""];
    case "save_finding":
      return [r.saved ? "Saved a finding on" : "Tried a finding on", str(a.strategy), str(a.topic).slice(0, 40)];
    case "write_indicator":
      return [r.updated ? "Updated" : "Wrote", str(a.name) || "an indicator", Array.isArray(r.plots) ? r.plots.join(", ") : ""];
    case "look_at_chart":
      return ["Looked at", str(a.symbol) || "the chart", ""];
    case "style_chart":
      return ["Styled", str(a.symbol) || "the chart", [a.look, a.type].filter(given).join(" · ")];
    case "recall":
      return ["Read", "my notes", done && Array.isArray(r.notes) ? String(r.notes.length) : ""];
    case "explain_position_risk":
      return ["Measured", "position risk", given(a.ticket) ? `#${a.ticket}` : ""];
    case "get_journal":
    case "journal_stats":
      return ["Read", "your journal", given(a.days) ? `${a.days} days` : ""];
    case "get_positions":
      return ["Read", "your positions", ""];
    case "get_risk":
      return ["Read", "your risk rules", ""];
    case "get_workspace":
      return ["Looked at", "your screen", ""];
    case "propose_order":
      return ["Prepared", "an order card", symTf(a)];
    case "open_chart":
      return ["Opened", symTf(a) || "a chart", ""];
    case "draw_levels":
      return ["Drew", `${count(a.levels)} levels`, str(a.symbol)];
    case "draw_zone":
      return ["Shaded", `${count(a.zones)} zones`, str(a.symbol)];
    case "write_strategy": {
      const verb = done && r.saved === false ? "Tried to write" : "Wrote";
      const detail = given(r.trades) ? `${r.trades} trades` : r.error ? "" : symTf(a);
      return [verb, str(r.name) || str(a.name) || "the strategy", detail];
    }
    case "run_backtest":
      return ["Tested", str(r.strategy) || str(a.strategy) || "the strategy", symTf(a) || symTf(r)];
    case "replay":
      return ["Replayed", `${str(a.from)} → ${str(a.to)}`, done && Array.isArray(r.trades_in_range) ? `${r.trades_in_range.length} trades` : ""];
    case "test_variants": {
      const n = Array.isArray(a.variants) ? a.variants.length : Number(a.n_variants) || 0;
      const m = Array.isArray(a.markets) ? a.markets.length : Number(a.n_markets) || 1;
      return ["Tested", `${n} ${n === 1 ? "version" : "versions"}`, `${m} ${m > 1 ? "markets" : "market"}`];
    }
    case "mark_chart":
      return ["Marked", "the chart", given(r.drawn) ? `${r.drawn} marks` : ""];
    case "add_indicator":
      return ["Added", str(a.name) || "an indicator", str(a.symbol)];
    case "remove_indicator":
      return ["Removed", str(a.name) || "an indicator", str(a.symbol)];
    default: {
      const label = toolLabel(name);
      const cut = label.indexOf(" ");
      return cut < 0 ? [label, "", symTf(a)] : [label.slice(0, cut), label.slice(cut + 1), symTf(a)];
    }
  }
}

const ended = (s) => s && s.phase === "end";
const failed = (out) => {
  const r = obj(out);
  return out !== undefined && out !== null && (given(r.error) || !!r.denied || r.ok === false);
};

export function stepsSummary(steps) {
  const keys = new Map();
  for (const s of steps || []) {
    const r = obj(s && s.out);
    let key;
    let nouns = null;
    if (ended(s) && s.name === "remember" && r.denied) key = "note not saved (you said not now)";
    else if (ended(s) && s.name === "read_strategy") {
      const name = str(obj(s.args).name).slice(0, 40) || "a strategy";
      key = `${r.denied || r.error || r.ok === false ? "not opened" : "opened"} ${name}`;
    } else if (own(STEP_NOUNS, s && s.name)) {
      nouns = STEP_NOUNS[s.name];
      key = `${nouns[0]} ${nouns[1]}`;
    } else key = toolLabel(s && s.name).toLowerCase();
    const have = keys.get(key);
    if (have) have.n++;
    else keys.set(key, { n: 1, nouns });
  }
  const parts = [...keys].map(([key, { n, nouns }]) => {
    if (!nouns) return key;
    const [verb, one, many] = nouns;
    return n === 1 ? `${verb} ${/^[aeiou]/i.test(one) ? "an" : "a"} ${one}` : `${verb} ${n} ${many}`;
  });
  const line = parts.join(", ");
  return line.charAt(0).toUpperCase() + line.slice(1);
}

const muted = (text) => `<p class="cc-muted">${esc(text)}</p>`;
const pre = (text) => `<pre class="cc-code"><code>${esc(text)}</code></pre>`;
const label = (text, cls = "") => `<p class="cc-label${cls}">${esc(text)}</p>`;

// JSON indented by one blank per level.
const json1 = (v) => {
  try {
    return JSON.stringify(v, null, 1) ?? String(v);
  } catch (_) {
    return String(v);
  }
};

export function stepDetail(name, args, out) {
  if (out === undefined || out === null) return "";
  const a = obj(args);
  const r = obj(out);
  if (given(r.error)) return `<p class="cc-error">${esc(r.error)}</p>${given(r.hint) ? muted(r.hint) : ""}`;
  if (r.denied) return `<p>You did not allow this, so Tovik did not do it.</p>`;
  switch (name) {
    case "run_python":
    case "run_shell": {
      let h = pre(str(name === "run_python" ? a.code : a.command).slice(0, 6000));
      if (given(r.stdout)) h += label("Output") + pre(str(r.stdout).slice(0, 8000));
      if (given(r.stderr)) {
        h += r.ok ? label("Messages") + pre(str(r.stderr).slice(0, 6000)) : label("Error", " cc-error") + `<pre class="cc-code cc-error"><code>${esc(str(r.stderr).slice(0, 6000))}</code></pre>`;
      }
      if (given(r.cwd)) h += muted(r.cwd);
      return h;
    }
    case "ws_write":
      return muted(str(r.path)) + pre(str(a.content).slice(0, 5000));
    case "ws_read":
      return muted(str(r.path)) + pre(str(r.text).slice(0, 5000));
    case "ws_list":
      return pre(
        (Array.isArray(r.entries) ? r.entries : [])
          .slice(0, 200)
          .map((e) => str(obj(e).path) + (obj(e).dir ? "/" : ""))
          .join("\n"),
      );
    case "ws_search":
      return pre(
        (Array.isArray(r.hits) ? r.hits : [])
          .slice(0, 80)
          .map((h) => `${str(obj(h).file)}:${str(obj(h).line)}  ${str(obj(h).text)}`)
          .join("\n"),
      );
    default:
      return pre(json1(out).slice(0, 3000));
  }
}

const SPIN = `<span class="cc-spin" aria-hidden="true"></span>`;

export function renderSteps(steps, key) {
  const list = Array.isArray(steps) ? steps : [];
  const k = esc(key);
  const running = list.findIndex((s) => !ended(s));
  const bad = list.some((s) => failed(s && s.out));
  let line;
  if (running >= 0) {
    const s = list[running];
    const [verb, object] = stepLine(s.name, s.args, undefined);
    line = `${[verb, object].filter(Boolean).join(" ")}…`;
  } else line = stepsSummary(list);
  const cls = ["cc-g", running >= 0 ? "going" : "", bad ? "bad" : ""].filter(Boolean).join(" ");
  const rows = list.map((s, i) => {
    const run = !ended(s);
    const out = run ? undefined : s.out;
    const r = obj(out);
    const fail = failed(out);
    const [verb, object, detail] = stepLine(s.name, s.args, out);
    const note = fail ? (r.denied ? "not allowed" : "failed") : "";
    return (
      `<details class="cc-r${fail ? " err" : ""}" data-k="${k}.${i}"><summary>` +
      `${run ? SPIN : fail ? svg("x", "cc-x").html : ""}<span class="cc-verb">${esc(verb)}</span>` +
      `${object ? ` <b>${esc(object)}</b>` : ""}${detail ? ` <i>${esc(detail)}</i>` : ""}${note ? ` <i class="cc-note">${note}</i>` : ""}` +
      `${svg("chev", "cc-chev").html}</summary><div class="cc-body">${run ? "<p>Working…</p>" : stepDetail(s.name, s.args, out)}</div></details>`
    );
  });
  return (
    `<details class="${cls}" data-k="${k}"><summary><span class="cc-line">${esc(line)}</span>` +
    `${running >= 0 ? SPIN : ""}${svg("chev", "cc-chev").html}</summary>${rows.join("")}</details>`
  );
}
