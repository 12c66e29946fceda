// The answer renderer: the Markdown subset, what no model text can turn into, the tool steps and
// the vendored sanitizer copy.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import {
  renderMarkdown,
  renderSteps,
  stepLine,
  stepsSummary,
  toolLabel,
  TOOL_LABELS,
} from "../../../ui/markets/src/assistant/render.js";

const root = new URL("../../..", import.meta.url);

// Every tag the renderer writes itself, with the attributes it may carry.
const OWN = {
  p: ["class"],
  br: [],
  ul: [],
  ol: [],
  li: [],
  b: [],
  i: ["class"],
  code: [],
  pre: ["class"],
  div: ["class"],
  span: ["class", "aria-hidden"],
  button: ["type", "class", "data-use-code", "data-copy-code"],
  details: ["class", "data-k"],
  summary: [],
  svg: ["class", "viewBox", "aria-hidden"],
  path: ["d"],
  circle: ["cx", "cy", "r"],
};

// Fails when the output holds a tag or attribute the renderer does not write itself.
function onlyOwnMarkup(out, input) {
  for (const m of out.matchAll(/<\/?([a-zA-Z][\w-]*)([^>]*)>/g)) {
    const [, tag, rest] = m;
    assert.ok(Object.hasOwn(OWN, tag), `foreign <${tag}> from ${JSON.stringify(input)}: ${out}`);
    for (const a of rest.matchAll(/([^\s=/]+)(?:="[^"]*")?/g)) {
      assert.ok(OWN[tag].includes(a[1]), `foreign attribute ${a[1]} on <${tag}> from ${JSON.stringify(input)}`);
    }
  }
}

describe("renderMarkdown", () => {
  test("the subset's rules", () => {
    const cases = [
      ["**EURUSD** at `1.0842`", "<p><b>EURUSD</b> at <code>1.0842</code></p>"],
      ["2*3*4 and 5 * 6 * 7", "<p>2*3*4 and 5 * 6 * 7</p>"],
      ["*soft* but a*b*c and *not across\nlines*", "<p><i>soft</i> but a*b*c and *not across<br>lines*</p>"],
      ["1) a\n3) b", "<ol><li>a</li><li>b</li></ol>"],
      ["- one\n* two\n• three", "<ul><li>one</li><li>two</li><li>three</li></ul>"],
      ["- a bullet\nplain line", "<p>- a bullet<br>plain line</p>"],
      ["##### five", "<p>##### five</p>"],
      ["#### four\nnext\nlast", '<p class="md-h">four</p><p>next<br>last</p>'],
      ["one\n\n\n\ntwo", "<p>one</p><p>two</p>"],
      ["a\n   \nb", "<p>a</p><p>b</p>"],
      ["`**not bold**` **bold**", "<p><code>**not bold**</code> <b>bold</b></p>"],
      [null, ""],
      [undefined, ""],
      ["", ""],
    ];
    for (const [input, want] of cases) assert.equal(renderMarkdown(input), want, JSON.stringify(input));
  });

  test("code fences: label, buttons, unclosed fence and the dropped final line break", () => {
    const py = renderMarkdown("Try:\n```python\ndef on_bar(bar):\n    pass\n```\ndone");
    assert.match(py, /^<p>Try:<\/p><div class="md-code">/);
    assert.match(py, /<span class="md-lang">python<\/span><button[^>]*data-use-code>Use this code<\/button><button[^>]*data-copy-code>Copy/);
    assert.match(py, /<code>def on_bar\(bar\):\n    pass<\/code>/);
    assert.match(py, /<p>done<\/p>$/);

    const json = renderMarkdown('```json\n{"a": 1}\n```');
    assert.match(json, /md-lang">json</);
    assert.doesNotMatch(json, /data-use-code/);

    const cases = [
      ["```\nfunction onBar (b) {}\n```", "JavaScript"],
      ['```\n  strategy "x"\n```', "Tovik Script"],
      ["```\ndef on_bar (b): pass\n```", "Python"],
      ["```\nx = 1\n```", "code"],
    ];
    for (const [input, label] of cases) assert.match(renderMarkdown(input), new RegExp(`md-lang">${label}<`), input);

    const open = renderMarkdown("intro\n```js\nlet a = 1;\n\n- not a list");
    assert.match(open, /<code>let a = 1;\n\n- not a list<\/code><\/pre><\/div>$/);
  });

  test("hostile text stays text in every place the rules touch", () => {
    const bad = ["<img src=x onerror=alert(1)>", '"><script>alert(1)</script>', "<a href=\"javascript:alert(1)\">x</a>", "' onmouseover='x"];
    const places = [
      (t) => t,
      (t) => `# ${t}`,
      (t) => `- ${t}\n- ${t}`,
      (t) => `1. ${t}`,
      (t) => `\`${t}\``,
      (t) => `**${t}**`,
      (t) => `*${t}*`,
      (t) => "```" + t + "\n" + t + "\n```",
      (t) => "```\n" + t,
      (t) => `line\n${t}\n\n${t}`,
    ];
    for (const t of bad) {
      for (const place of places) {
        const input = place(t);
        onlyOwnMarkup(renderMarkdown(input), input);
      }
    }
  });
});

describe("tool steps", () => {
  const end = (name, args, out) => ({ name, args, out, phase: "end" });

  test("summary counts the counted tools and names the others once", () => {
    const steps = [end("get_bars", {}, {}), end("get_bars", {}, {}), end("get_quote", {}, {}), end("run_python", {}, {}), end("get_quote", {}, {})];
    assert.equal(stepsSummary(steps), "Read 2 bar series, read the quote, ran a Python script");
    assert.equal(stepsSummary([end("get_indicator", {}, {})]), "Read an indicator");
    assert.equal(stepsSummary([end("remember", {}, { denied: true }), end("read_strategy", { name: "Breakout" }, { error: "gone" })]), "Note not saved (you said not now), not opened Breakout");
  });

  test("lines of the tools with their own rules", () => {
    const cases = [
      ["ws_read", { path: "a/b\\c.txt", from: 3, to: 9 }, { lines: 6 }, ["Read", "c.txt", "(3–9)"]],
      ["ws_write", { path: "x/y.py", append: true }, { bytes: 1234 }, ["Added to", "y.py", `${(1234).toLocaleString()} bytes`]],
      ["ws_search", { text: "x".repeat(50) }, { hits: new Array(80).fill({}), capped: true }, ["Searched for", `“${"x".repeat(40)}”`, "80+ matches"]],
      ["run_python", { why: "fit" }, { ms: 1530, timed_out: true }, ["Ran Python", "fit", "time limit · 1.5 s"]],
      ["run_shell", { command: "ls" }, { ms: 200 }, ["Ran", "ls", "exit ? · 0.2 s"]],
      ["test_variants", { variants: [1] }, {}, ["Tested", "1 version", "1 market"]],
      ["export_bars", {}, undefined, ["Saved", "bars", ""]],
      ["get_quote", { symbol: "XAUUSD", timeframe: "H1" }, {}, ["Read", "the quote", "XAUUSD H1"]],
      ["mystery_tool", {}, {}, ["mystery_tool", "", ""]],
    ];
    for (const [name, args, out, want] of cases) assert.deepEqual(stepLine(name, args, out), want, name);
    assert.equal(toolLabel("mystery_tool"), "mystery_tool");
    assert.equal(Object.keys(TOOL_LABELS).length, 86);
  });

  test("a running group shows its step with a spinner; a denied write marks the group bad", () => {
    const going = renderSteps([end("get_quote", {}, {}), { name: "get_bars", args: {}, phase: "call" }], "m1.0");
    assert.match(going, /^<details class="cc-g going" data-k="m1.0"><summary><span class="cc-line">Read recent bars…<\/span><span class="cc-spin"/);
    assert.match(going, /data-k="m1.0.1"><summary><span class="cc-spin"[^]*Working…/);

    const denied = renderSteps([end("ws_write", { path: "a.txt", content: "x" }, { denied: true })], "k");
    assert.match(denied, /class="cc-g bad"/);
    assert.match(denied, /class="cc-r err"/);
    assert.match(denied, /<i class="cc-note">not allowed<\/i>/);
    assert.match(denied, /You did not allow this, so Tovik did not do it\./);
  });

  test("tool output and arguments are escaped", () => {
    const t = "<img src=x onerror=alert(1)>";
    const steps = [
      end("run_shell", { command: t, why: t }, { ok: false, stdout: t, stderr: t, cwd: t, ms: 1 }),
      end("ws_search", { text: t }, { hits: [{ file: t, line: 1, text: t }] }),
      end("get_news", { symbol: t }, { error: t, hint: t }),
      end(t, { symbol: t }, { any: t }),
    ];
    onlyOwnMarkup(renderSteps(steps, t), t);
  });
});

test("the vendored sanitizer is the pinned package's file", () => {
  const pinned = JSON.parse(readFileSync(new URL("package-lock.json", root))).packages["node_modules/dompurify"].version;
  const installed = JSON.parse(readFileSync(new URL("node_modules/dompurify/package.json", root))).version;
  assert.equal(installed, pinned);
  for (const [copy, original] of [
    ["ui/markets/vendor/purify.es.mjs", "node_modules/dompurify/dist/purify.es.mjs"],
    ["ui/markets/vendor/DOMPurify-LICENSE.txt", "node_modules/dompurify/LICENSE"],
  ]) {
    assert.ok(readFileSync(new URL(copy, root)).equals(readFileSync(new URL(original, root))), copy);
  }
});
