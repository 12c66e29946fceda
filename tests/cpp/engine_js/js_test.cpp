// JavaScript strategies: the module's exports, check and its faults with their lines, ctx, the
// bare context, the visual test's record and the job's time limit.
#include <gtest/gtest.h>

#include <chrono>

#include "js/js_runtime.hpp"
#include "script_helpers.hpp"

namespace {

using namespace script_test;

// The removed words become spaces, one for each character: "export " turns into 7 and "export
// default " into 15. What follows keeps its place, so the line and column of a fault match the
// file the user wrote. A list such as export { a }; declares nothing and is blanked whole.
TEST(StripExports, DeclarationsLoseOnlyTheWordAndKeepEveryLineAndColumn) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"export const meta = { a: 1 };", "       const meta = { a: 1 };"},
        {"export function onBar(ctx) {}", "       function onBar(ctx) {}"},
        {"export default function onBar(ctx) {}", "               function onBar(ctx) {}"},
        {"export  let x = 1;\nexport class A {}", "        let x = 1;\n       class A {}"},
        {"const a = 1;\nexport { a };\nlet b;", "const a = 1;\n             \nlet b;"},
        // Not top-level declarations: inside blocks, strings, comments, templates, members.
        {"function f() { export const x = 1; }", "function f() { export const x = 1; }"},
        {"const s = 'export const x';", "const s = 'export const x';"},
        {"// export const x\n/* export let y */", "// export const x\n/* export let y */"},
        {"const t = `${'}'} export`;\nexport const z = 1;",
         "const t = `${'}'} export`;\n       const z = 1;"},
        {"const r = /'/; export const q = o.export;", "const r = /'/;        const q = o.export;"},
        {"const r = a / b / c; export const q = 1;", "const r = a / b / c;        const q = 1;"},
    };
    // The last three cases guard the scanner's sense of where it is. The brace inside a quoted
    // text must not end the template's substitution, the quote inside a regular expression must
    // not open a string, and two divisions must not be read as a regular expression. Each mistake
    // would hide the real export behind it.
    for (const auto& c : cases)
        EXPECT_EQ(tovik::js::strip_exports(c.in), c.out) << c.in;
}

// check runs the module's top level, which is how the assignment to a property of null in
// throws.js is found without any bar. The summary writes inputs in the order of their names, so k
// precedes len although the script has them the other way round. Without meta the name is
// Untitled, the inputs are empty and the risk is null.
TEST(JsCheck, SummaryAndFaultsWithTheirLines) {
    struct Case {
        const char* name;
        const char* source;
        int code;
        const char* text;  // standard output on success, else the standard error after "FILE"
    } cases[] = {
        {"ok.js",
         "export const meta = { name: \"T\", risk: \"0.5%\", inputs: { len: 20, k: 1.5 } };\n"
         "export function onBar(ctx) {}\n",
         0, "ok: {\"name\":\"T\",\"inputs\":{\"k\":1.5,\"len\":20},\"risk\":\"0.5%\"}\n"},
        {"bare.js", "function onBar(ctx) {}\n", 0,
         "ok: {\"name\":\"Untitled\",\"inputs\":{},\"risk\":null}\n"},
        {"syntax.js", "export const meta = {};\n\nexport function onBar(ctx) { if ( }\n", 1,
         ": line 3: SyntaxError: "},
        {"throws.js", "export const meta = {};\nconst x = null;\nx.y = 1;\nfunction onBar() {}\n",
         1, ": line 3: TypeError: "},
        {"none.js", "export const meta = { name: \"N\" };\n", 1,
         ": the strategy needs a function onBar(ctx)"},
        {"risk.js", "export const meta = { risk: \"lots\" };\nexport function onBar() {}\n", 1,
         ": meta.risk must be a per cent of equity such as \"0.5%\".\n"},
        {"input.js", "export const meta = { inputs: { len: \"20\" } };\nfunction onBar() {}\n", 1,
         ": meta.inputs.len must be a number.\n"},
    };
    for (const auto& c : cases) {
        std::string path = write_text(c.name, c.source);
        Result r = check(path);
        EXPECT_EQ(r.code, c.code) << c.name << r.err;
        if (c.code == 0) {
            EXPECT_EQ(r.out, c.text);
        } else {
            EXPECT_EQ(r.out, "");
            // rfind from position 0 tests for a beginning only. For a syntax or type error the
            // expected text stops after the error's kind, since the rest is the JavaScript
            // engine's own wording; the faults found in meta are given in full.
            EXPECT_EQ(r.err.rfind(path + c.text, 0), 0u) << c.name << ": " << r.err;
        }
    }
}

TEST(JsRun, AFaultInOnBarOrInCtxShowsTheStrategysLine) {
    struct Case {
        const char* name;
        const char* body;
        const char* error;
    } cases[] = {
        {"bar.js", "  if (ctx.index === 40) null.x;\n", ": line 3: TypeError: "},
        {"ta.js", "  ctx.ta.ema(ctx.close, 0);\n",
         ": line 3: Error: ctx.ta.ema needs a length from 1 to 10000000, not 0.\n"},
        {"series.js", "  ctx.ta.rsi(5, 14);\n",
         ": line 3: Error: ctx.ta.rsi takes a series (an array such as ctx.close) first.\n"},
    };
    // One bar file serves all three cases; only the script differs.
    std::string bars = sample_csv("js-faults.csv", 100);
    for (const auto& c : cases) {
        std::string path = write_text(c.name, std::string("export const meta = {};\n"
                                                          "export function onBar(ctx) {\n") +
                                                  c.body + "}\n");
        Result r = backtest({path, "--bars", bars, "--json"});
        EXPECT_EQ(r.code, 1) << c.name;
        EXPECT_EQ(r.err.rfind(path + c.error, 0), 0u) << c.name << ": " << r.err;
    }
}

TEST(JsRun, TheContextHasNoFileNetworkOrProcessObjects) {
    // The names are looked up inside onBar, when the context is fully set up. A name that is
    // present is thrown as an error, so the failure message lists it.
    std::string path = write_text("bare-context.js", R"(
export const meta = { name: "Bare" };
const names = ["require", "process", "module", "fetch", "XMLHttpRequest", "WebSocket",
  "importScripts", "Deno", "Bun", "os", "std", "read", "readFile", "load", "run", "quit",
  "Worker", "navigator", "document", "window"];
export function onBar(ctx) {
  const found = names.filter((n) => typeof globalThis[n] !== "undefined");
  if (found.length) throw new Error("present: " + found.join(", "));
  ctx.explain("none");
}
)");
    Result r = backtest({path, "--bars", sample_csv("bare.csv", 40), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // One explanation for each of the 40 bars shows that the check ran on every bar and did not
    // pass merely because onBar was never called.
    EXPECT_EQ(json::parse(r.out)["annotations"].size(), 40u);
}

// Shared memory would let a strategy block in a wait no time limit reaches: none of it is there,
// also not through another way to the global object or a constructor found on a value.
TEST(JsRun, TheContextHasNoSharedMemoryOrWebAssembly) {
    // The global object is reached in three ways: by its name, through a function built from text
    // and through an indirect eval. Deleting a name from one view only would be caught by the
    // others. The buffers test the remaining path, a constructor read from a value, and include a
    // slice and the buffer behind a typed array.
    std::string path = write_text("no-shared.js", R"(
const names = ["SharedArrayBuffer", "Atomics", "WebAssembly", "ShadowRealm"];
const globals = [globalThis, Function("return this")(), (0, eval)("this")];
export function onBar(ctx) {
  const found = [];
  for (const g of globals) for (const n of names) if (typeof g[n] !== "undefined") found.push(n);
  const buffers = [new ArrayBuffer(8), new Int32Array(2).buffer, new ArrayBuffer(8).slice(0)];
  for (const b of buffers) if (b.constructor !== ArrayBuffer) found.push(b.constructor.name);
  if (found.length) throw new Error("present: " + found.join(", "));
  ctx.explain("none");
}
)");
    Result r = backtest({path, "--bars", sample_csv("no-shared.csv", 40), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    // As above, a count equal to the number of bars proves that the loop over the names ran each
    // time.
    EXPECT_EQ(json::parse(r.out)["annotations"].size(), 40u);
}

// Inputs, store, positions, orders and the bar reach the strategy; actions come back.
TEST(JsRun, CtxCarriesInputsStoreAndTheAccount) {
    // The stop of 0.01 is a distance from the entry, not a price, which is why the held position
    // must have its sl below its entry. The two bars between buying and looking leave time for the
    // order to fill, and the two after closing do the same for the exit.
    std::string path = write_text("ctx.js", R"(
export const meta = { name: "Ctx", inputs: { len: 5, gap: 2 } };
export function onBar(ctx) {
  ctx.store.bars = (ctx.store.bars || 0) + 1;
  if (ctx.index === 0) ctx.explain("inputs " + ctx.inputs.len + " " + ctx.inputs.gap);
  if (ctx.index === 10) ctx.buy({ stop: 0.01, why: "go long" });
  if (ctx.index === 12) {
    const p = ctx.positions[0];
    ctx.explain("held " + p.side + " " + (p.sl < p.entry) + " " + ctx.position + " bars " + ctx.store.bars);
    ctx.closePosition("done");
  }
  if (ctx.index === 14) ctx.explain("flat " + ctx.positions.length + " " + ctx.bar.time + " " + ctx.close.length);
}
)");
    std::string bars = sample_csv("ctx.csv", 20);
    // --set replaces len only; gap must keep the 2 from meta, hence "inputs 9 2" below.
    Result r = backtest({path, "--bars", bars, "--json", "--set", "len=9", "--model", "open"});
    ASSERT_EQ(r.code, 0) << r.err;
    json rep = json::parse(r.out);
    std::vector<std::string> texts;
    for (const auto& a : rep["annotations"])
        texts.push_back(a[1]);
    // Three texts come from explain. The other two are the reasons given to buy and closePosition,
    // which are recorded as annotations of their own at indexes 1 and 3.
    ASSERT_EQ(texts.size(), 5u);
    EXPECT_EQ(texts[0], "inputs 9 2");
    // Bars 0 to 12 have each added one to the store, which makes 13. A store that was renewed on
    // every bar would show 1.
    EXPECT_EQ(texts[2], "held buy true 1 bars 13");
    // At index 14 the time is 1700000000 + 12600 and close holds 15 values, the current bar
    // included.
    EXPECT_EQ(texts[4], "flat 0 " + std::to_string(1700000000 + 14 * 900) + " 15");
    ASSERT_EQ(rep["trades"].size(), 1u);
    // The trade keeps the reason for its entry; the text "done" from the close does not replace
    // it.
    EXPECT_EQ(rep["trades"][0]["why"], "go long");
    EXPECT_EQ(rep["trades"][0]["reason"], "exit");
}

// A stop given as a number takes a path of its own in the context; it must read as the same stop
// given in any other form: a text or an object become its number, anything not a finite number
// skips the order, null or nothing leaves the trade without a stop.
TEST(JsRun, AStopReadsTheSameWhateverFormItCameIn) {
    // Each stop gets three bars: one to buy, one to close and one at rest, so that trades do not
    // overlap. Index 3 gives k = 0 and index 36 gives k = 11, the last of the 12 stops, so 60 bars
    // are more than enough.
    std::string path = write_text("stops.js", R"(
const stops = [0.01, "0.01", { valueOf: () => 0.01 }, 0.02, null, undefined,
  Infinity, -Infinity, NaN, "x", -0.01, 0];
export function onBar(ctx) {
  const k = Math.floor(ctx.index / 3) - 1;
  if (k < 0 || k >= stops.length) return;
  if (ctx.index % 3 === 0) ctx.buy({ stop: stops[k] });
  else if (ctx.index % 3 === 1) ctx.closePosition();
}
)");
    Result r = backtest({path, "--bars", sample_csv("stops.csv", 60), "--json", "--model", "open"});
    ASSERT_EQ(r.code, 0) << r.err;
    json rep = json::parse(r.out);
    std::vector<std::string> distances;
    for (const auto& t : rep["trades"]) {
        // The distance is rounded to five places because entry minus sl is a floating-point
        // difference and would seldom equal 0.01 exactly. A trade without a stop keeps the text
        // "none".
        char text[32] = "none";
        if (!t["sl"].is_null())
            std::snprintf(text, sizeof text, "%.5f",
                          t["entry"].get<double>() - t["sl"].get<double>());
        distances.push_back(text);
    }
    // Six orders trade: four with a stop, then null and undefined without one.
    EXPECT_EQ(distances, (std::vector<std::string>{"0.01000", "0.01000", "0.01000", "0.02000",
                                                   "none", "none"}));
    // The six skipped are both infinities, NaN, "x", -0.01 and 0, so a stop also has to be above
    // zero. closePosition is still called after each of them with nothing open, and that must not
    // raise the count or add a trade.
    EXPECT_NE(r.out.find("6 orders were skipped"), std::string::npos) << rep["notes"];
}

// A bar's texts reach the report as written, whichever characters they hold.
TEST(JsRun, ExplanationsKeepEveryCharacter) {
    // These are the characters that JSON has to escape, one control character without a short
    // escape, and an emoji that takes two units in a JavaScript string.
    const std::vector<std::string> texts = {"quote \" and backslash \\", "tab\tnew\nline",
                                            "slash / é 😀", "control \u0001 char"};
    std::string list;
    // A dumped JSON string is also a valid JavaScript literal, so the texts enter the script
    // without escaping by hand.
    for (const auto& t : texts)
        list += (list.empty() ? "" : ", ") + json(t).dump();
    std::string path = write_text("texts.js", "const texts = [" + list + R"(];
export function onBar(ctx) {
  if (ctx.index < texts.length) ctx.explain(texts[ctx.index]);
  if (ctx.index === 9) ctx.buy({ stop: 0.01, why: texts.join("|") });
}
)");
    Result r = backtest({path, "--bars", sample_csv("texts.csv", 20), "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    json rep = json::parse(r.out);
    // One annotation comes from each explain on bars 0 to 3, and the extra one is the reason of
    // the order on bar 9.
    ASSERT_EQ(rep["annotations"].size(), texts.size() + 1);
    for (std::size_t k = 0; k < texts.size(); ++k)
        EXPECT_EQ(rep["annotations"][k][1], texts[k]);
    ASSERT_EQ(rep["trades"].size(), 1u);
    EXPECT_EQ(rep["trades"][0]["why"], texts[0] + "|" + texts[1] + "|" + texts[2] + "|" + texts[3]);
}

// Series the strategy first reads late, past the point where the engine's own store grew, hold
// every bar in order; an array kept from an early bar stays the live series, one bar longer on
// every bar (a backtest's series get their room up front).
TEST(JsRun, SeriesReadLateOrKeptFromEarlyBarsHoldEveryBar) {
    // Only open is read from the first bar on; the other series are first touched at index 2500,
    // when all 2501 values must be there at once. The counter longer goes up on a bar only if the
    // kept array has grown by exactly that bar and ends with its open, so one late or missed
    // update lowers the final count.
    std::string path = write_text("late.js", R"(
export const meta = { name: "Late" };
let keptOpen = null, longer = 0;
export function onBar(ctx) {
  if (ctx.index === 0) keptOpen = ctx.open;
  if (keptOpen.length === ctx.index + 1 && keptOpen[ctx.index] === ctx.bar.open) longer++;
  if (ctx.index !== 2500) return;
  const t = ctx.times, o = keptOpen, h = ctx.high, l = ctx.low, c = ctx.close, v = ctx.volume, sp = ctx.spread;
  let ordered = true, inside = true;
  for (let k = 0; k < t.length; k++) {
    if (t[k] - t[0] !== k * 900) ordered = false;
    if (!(h[k] >= Math.max(o[k], c[k]) && l[k] <= Math.min(o[k], c[k]) && v[k] > 0 && sp[k] >= 0)) inside = false;
  }
  const b = ctx.bar, last = t.length - 1;
  const same = b.time === t[last] && b.open === o[last] && b.high === h[last] && b.low === l[last] &&
    b.close === c[last] && b.volume === v[last] && b.spread === sp[last];
  ctx.explain([t.length, o.length, h.length, l.length, c.length, v.length, sp.length, keptOpen === ctx.open,
    ordered, inside, same, longer].join(" "));
}
)");
    // The file runs on for 99 bars after the one examined, so the strategy looks at series in the
    // middle of a run, not at its end.
    std::string bars = sample_csv("late.csv", 2600);
    Result r = backtest({path, "--bars", bars, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    json rep = json::parse(r.out);
    ASSERT_EQ(rep["annotations"].size(), 1u);
    // Seven lengths of 2501 for the indexes 0 to 2500, then the kept array being the very same
    // object as ctx.open, the three checks on the values, and 2501 bars on which the kept array
    // was up to date.
    EXPECT_EQ(rep["annotations"][0][1],
              "2501 2501 2501 2501 2501 2501 2501 true true true true 2501");
}

// The engine hands the context older bars only when asked: an ATR called on every bar, one
// called on some bars only and one first called late all equal the ATR of every bar so far.
TEST(JsRun, AnAtrCalledEveryBarSometimesOrLateTakesEveryBar) {
    // atrOf works the value out again from bar 0 on each check: the mean of the first n true
    // ranges, then (v * (n - 1) + tr) / n. Object.is allows no rounding difference, so the engine
    // must do the same steps in the same order. It also accepts NaN against NaN, which is needed
    // at index 3, where neither 14 nor 5 bars exist yet.
    std::string path = write_text("atr.js", R"(
export const meta = { name: "ATR" };
function atrOf(h, l, c, n) {
  let seen = 0, sum = 0, v = NaN;
  for (let i = 0; i < h.length; i++) {
    const tr = i === 0 ? h[i] - l[i] : Math.max(h[i] - l[i], Math.abs(h[i] - c[i - 1]), Math.abs(l[i] - c[i - 1]));
    if (++seen <= n) { sum += tr; if (seen === n) v = sum / n; } else v = (v * (n - 1) + tr) / n;
  }
  return v;
}
let checked = 0, wrong = 0;
export function onBar(ctx) {
  const got = [[14, ctx.ta.atr(14)]];
  if (ctx.index % 7 === 3) got.push([5, ctx.ta.atr(5)]);
  if (ctx.index >= 1500) got.push([9, ctx.ta.atr(9)]);
  if (ctx.index % 50 === 3 || ctx.index === 1500) {
    for (const [n, v] of got) {
      checked++;
      if (!Object.is(v, atrOf(ctx.high, ctx.low, ctx.close, n))) wrong++;
    }
  }
  if (ctx.index === 2599) ctx.explain(checked + " checked, " + wrong + " wrong");
}
)");
    std::string bars = sample_csv("atr.csv", 2600);
    Result r = backtest({path, "--bars", bars, "--json"});
    ASSERT_EQ(r.code, 0) << r.err;
    json rep = json::parse(r.out);
    ASSERT_EQ(rep["annotations"].size(), 1u);
    // Checks run on 53 bars: 3, 53 and so on up to 2553, and 1500. ATR 14 is compared on all of
    // them, ATR 5 on the 8 that also leave 3 when divided by 7, and ATR 9 on the 23 from 1500 on:
    // 53 + 8 + 23 = 84. The count shows that no comparison was left out.
    EXPECT_EQ(rep["annotations"][0][1], "84 checked, 0 wrong");
}

TEST(JsRun, AVisualTestRecordsChartFramesAndTheLastDrawing) {
    std::string path = write_text("ui.js", R"(
export const meta = { name: "Ui" };
export function onBar(ctx) {
  ctx.plot("close", ctx.bar.close, "#22d3ee");
  if (ctx.index % 10 === 0) {
    ctx.chart([{ kind: "hline", price: ctx.bar.close, color: "red", label: "c" + ctx.index }]);
    ctx.dashboard({ title: "Ui", sections: [{ title: "Bar", rows: [{ label: "i", value: ctx.index }] }] });
  }
}
)");
    std::string bars = sample_csv("ui.csv", 25);
    // The same script without --ui calls plot, chart and dashboard too; they must be harmless
    // there and leave no record in the report.
    Result plain = backtest({path, "--bars", bars, "--json"});
    ASSERT_EQ(plain.code, 0) << plain.err;
    EXPECT_FALSE(json::parse(plain.out).contains("ui"));
    Result r = backtest({path, "--bars", bars, "--json", "--ui"});
    ASSERT_EQ(r.code, 0) << r.err;
    json rep = json::parse(r.out);
    // chart and dashboard are called at indexes 0, 10 and 20 only, which gives three frames. Each
    // is a pair of the bar's time and what was drawn, so entry 1 belongs to index 10.
    ASSERT_EQ(rep["ui"].size(), 3u);
    EXPECT_EQ(rep["ui"][1][0], 1700000000 + 10 * 900);
    EXPECT_EQ(rep["ui"][1][1]["draw"][0]["label"], "c10");
    EXPECT_EQ(rep["ui"][1][1]["dash"]["sections"][0]["rows"][0]["value"], 10);
    // The drawing from index 20 still stands at the end, although bars 21 to 24 drew nothing new.
    // The plot is different: it gathers a point on each of the 25 bars.
    EXPECT_EQ(rep["ui_last"]["draw"][0]["label"], "c20");
    ASSERT_EQ(rep["ui_last"]["plots"].size(), 1u);
    EXPECT_EQ(rep["ui_last"]["plots"][0]["points"].size(), 25u);
}

TEST(JsProgram, AnEndlessLoopEndsWithinTheJobsTimeLimit) {
    // The loop never returns to the engine between bars, so a limit looked at only after each
    // onBar would not end it. It runs as a child process, which leaves the test itself able to go
    // on.
    std::string path = write_text("loop.js", "export function onBar(ctx) { for (;;) {} }\n");
    auto t0 = std::chrono::steady_clock::now();
    Result r = run_tovik({"backtest", path, "--bars", sample_csv("loop.csv", 40), "--json"},
                         {{"TOVIK_JOB_SECONDS", "1"}});
    auto took = std::chrono::steady_clock::now() - t0;
    EXPECT_EQ(r.code, 3);
    EXPECT_EQ(r.err, path + ": the strategy ran too long (1 s)\n");
    // Far above the limit of 1 second, to allow for a slow machine, yet short enough to show that
    // the limit ended the job and not the test's own wait.
    EXPECT_LT(took, std::chrono::seconds(20));
}

// A shared memory and a wait on it fail at once as a fault of the strategy's line, rather than
// hold the job until its time limit.
TEST(JsProgram, ASharedMemoryWaitFailsAtItsLine) {
    std::string path = write_text("wait.js",
                                  "export function onBar(ctx) {\n"
                                  "  const mem = new WebAssembly.Memory({shared: true, initial: 1, "
                                  "maximum: 1});\n"
                                  "  Atomics.wait(new Int32Array(mem.buffer), 0, 0);\n}\n");
    Result r = run_tovik({"backtest", path, "--bars", sample_csv("wait.csv", 40), "--json"},
                         {{"TOVIK_JOB_SECONDS", "30"}});
    // Code 1 is a fault in the strategy; code 3 would mean that the job had sat out its 30
    // seconds.
    EXPECT_EQ(r.code, 1);
    EXPECT_EQ(r.err.rfind(path + ": line 2: ReferenceError:", 0), 0u) << r.err;
}

}  // namespace
