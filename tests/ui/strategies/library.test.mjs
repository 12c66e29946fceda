import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const L = await import("../../../ui/markets/src/strategies/library-doc.js");
const { store, rawStore } = await import("../../../ui/markets/src/store.js");

const WORDS = "Buy the first pullback after the London open, stop under the low.";

// A library on a fresh storage with its own clock and ids.
function setup(entries = {}) {
  const ls = (globalThis.localStorage = new MemoryStorage(entries));
  const events = [];
  let t = Date.UTC(2026, 2, 4, 9, 0, 0);
  let n = 0;
  const lib = L.createLibrary({ store, emit: (e) => events.push(e), now: () => (t += 1000), uid: () => `u${++n}` });
  return { lib, ls, events, clock: { set: (v) => (t = v) } };
}

describe("cleaning", () => {
  test("texts, names, authors and slugs", () => {
    const rows = [
      [L.clean, "a\u0000b\u200Bc\u202Ed\uFEFFe\tf\ng", "abcde\tf\ng"],
      [L.cleanName, '  a/b\\c:d*e?f"g<h>i|j#k  \n\t l ', "abcdefghijk l"],
      [L.cleanName, "x".repeat(70), "x".repeat(60)],
      [L.cleanAuthor, " :: ", "Tovik"],
      [L.slug, "  Mean Reversion: EUR/USD!! ", "mean-reversion-eur-usd"],
      [L.slug, "¿¿", "note"],
      [L.slug, "a".repeat(39) + " b", "a".repeat(39)],
      [L.cleanPath, "../../code/./x.js", "code/x.js"],
      [L.cleanPath, "\\etc\\passwd", "etc/passwd"],
    ];
    for (const [f, input, want] of rows) assert.equal(f(input), want, `${f.name}(${JSON.stringify(input)})`);
    assert.equal(L.clean("😀".repeat(3), 5), "😀😀", "a cut never leaves half a pair");
    assert.equal(L.clean("y".repeat(20000)).length, 16000);
  });
});

describe("strategies and versions", () => {
  test("a save makes version 1, an unchanged save adds nothing, a change adds the next", () => {
    const { lib, events } = setup();
    const a = lib.saveText({ name: "Streak", text: WORDS });
    assert.equal(a.ok, true);
    assert.match(a.strategy.id, /^pb_u\d+$/);
    assert.deepEqual({ n: a.version.n, by: a.version.by, msg: a.version.msg }, { n: 1, by: "you", msg: "First version" });
    assert.deepEqual(events, ["library"]);
    const same = lib.saveText({ name: "Streak", text: WORDS });
    assert.deepEqual([same.ok, same.unchanged, same.version], [true, true, null]);
    assert.equal(events.length, 1, "an unchanged save writes nothing");
    const b = lib.saveText({ id: a.strategy.id, name: "Streak", text: WORDS + "\nMore.", by: "Ravi:/", msg: "" });
    assert.deepEqual([b.version.n, b.version.by, b.version.msg], [2, "Ravi", "Changed"]);
    assert.equal(lib.text("STREAK"), WORDS + "\nMore.");
    assert.equal(lib.versions("Streak").length, 2);
  });

  test("refusals carry their sentences", () => {
    const { lib } = setup();
    lib.saveText({ name: "Gold", text: WORDS });
    const other = lib.saveText({ name: "Other", text: WORDS });
    const rows = [
      [{ name: " /:", text: WORDS }, "Give it a name."],
      [{ name: "Short", text: "   too short   " }, "Write the strategy: a few lines at least."],
      [{ id: other.strategy.id, name: "GOLD", text: WORDS }, "You already have a strategy called GOLD."],
    ];
    for (const [args, error] of rows) assert.deepEqual(lib.saveText(args), { ok: false, error });
  });

  test("the 61st version drops version 1 and numbering goes on", () => {
    const { lib } = setup();
    for (let k = 1; k <= 61; k++) lib.saveText({ name: "Many", text: `${WORDS} ${k}` });
    const vs = lib.versions("Many");
    assert.equal(vs.length, 60);
    assert.deepEqual([vs[0].n, vs[59].n], [2, 61]);
    lib.saveText({ name: "Many", text: `${WORDS} again` });
    assert.equal(lib.versions("Many").at(-1).n, 62);
  });

  test("restoring v3 at v7 gives v8 with v3's text; an unknown version is refused", () => {
    const { lib } = setup();
    for (let k = 1; k <= 7; k++) lib.saveText({ name: "R", text: `${WORDS} v${k}` });
    const r = lib.restore("R", "strategy.md", 3);
    assert.deepEqual([r.version.n, r.version.msg, r.version.text], [8, "Restored version 3", `${WORDS} v3`]);
    assert.deepEqual(lib.restore("R", "strategy.md", 99), { ok: false, error: "no such version" });
  });

  test("60 strategies at most; a 61st and a duplicate are refused; a deleted one frees its name", () => {
    const { lib } = setup();
    for (let k = 1; k <= 60; k++) assert.equal(lib.saveText({ name: `S${k}`, text: WORDS }).ok, true);
    assert.deepEqual(lib.saveText({ name: "S61", text: WORDS }), { ok: false, error: "At most 60 strategies." });
    assert.equal(lib.duplicate(lib.get("S1").id), null);
    const s1 = lib.get("S1");
    lib.propose({ name: "S1", text: WORDS + " change", by: "Rig" });
    lib.grant(s1.id, "Rig", "always");
    assert.equal(lib.remove(s1.id), true);
    assert.deepEqual([lib.proposals(s1.id).length, lib.grants(s1.id).length], [0, 0]);
    const marker = lib.read().strats.find((s) => s.id === s1.id);
    assert.ok(marker.gone && Object.keys(marker.files).length === 0, "a deleted one stays as a marker");
    const again = lib.saveText({ name: "S1", text: WORDS });
    assert.equal(again.ok, true);
    assert.notEqual(again.strategy.id, s1.id);
  });

  test("duplicates are named copy, copy 2, copy 3 and start at version 1", () => {
    const { lib } = setup();
    lib.saveText({ name: "Base", text: WORDS });
    lib.saveText({ name: "Base", text: WORDS + " 2" });
    const id = lib.get("Base").id;
    const names = [lib.duplicate(id), lib.duplicate(id), lib.duplicate(id)].map((s) => s.name);
    assert.deepEqual(names, ["Base copy", "Base copy 2", "Base copy 3"]);
    const v = lib.versions("Base copy")[0];
    assert.deepEqual([v.n, v.msg, v.text], [1, "Copied from Base v2", WORDS + " 2"]);
    assert.equal(lib.strategies()[0].name, "Base copy 3", "newest first");
  });

  test("files: 120 at most, strategy.md is never removed", () => {
    const { lib } = setup();
    const s = lib.saveText({ name: "F", text: WORDS }).strategy;
    for (let k = 1; k < 120; k++) assert.equal(lib.saveText({ id: s.id, name: "F", text: `c${k}`, path: `code/c${k}.js` }).ok, true);
    assert.deepEqual(lib.saveText({ id: s.id, name: "F", text: "x", path: "code/one-more.js" }), { ok: false, error: "This strategy has too many files." });
    assert.equal(lib.removeFile("F", "strategy.md"), false);
    assert.equal(lib.removeFile("F", "code/c1.js"), true);
  });

  test("folders: stored and in use, renamed, removed, moved", () => {
    const { lib } = setup();
    const a = lib.saveText({ name: "A", text: WORDS }).strategy;
    lib.addFolder("Zeta");
    lib.move(a.id, "Alpha");
    assert.deepEqual(lib.folders(), ["Alpha", "Zeta"]);
    lib.renameFolder("Alpha", "Beta");
    assert.equal(lib.get("A").folder, "Beta");
    lib.removeFolder("Beta");
    assert.equal(lib.get("A").folder, undefined);
    lib.move(a.id, "Zeta");
    lib.move(a.id, "");
    assert.equal(lib.get("A").folder, undefined);
    assert.equal(lib.rename(a.id, "  "), false);
    lib.saveText({ name: "B", text: WORDS });
    assert.equal(lib.rename(a.id, "b"), false);
    assert.equal(lib.rename(a.id, "A2"), true);
  });

  test("the old playbooks become strategies once; a stored document gains missing lists", () => {
    const { lib } = setup({ "tovik.markets.playbooks": JSON.stringify([{ name: "Old one", text: WORDS }, { name: "", text: "x" }, { text: "y" }]) });
    const list = lib.strategies();
    assert.deepEqual(list.map((s) => s.name), ["Old one"]);
    assert.equal(lib.strategies()[0].id, list[0].id, "migrated once, ids kept");
    assert.deepEqual(lib.versions("Old one")[0].msg, "First version");
    const b = setup({ "tovik.markets.library": JSON.stringify({ v: 1, strats: [] }) });
    assert.deepEqual([b.lib.proposals(), b.lib.grants()], [[], []]);
    const odd = { v: 1, strats: [null, 7, { id: "pb_x" }, { id: "pb_ok", name: "Ok", files: { "strategy.md": [null], "code/a.js": "x" } }], props: [1, null], grants: "no", mem: [] };
    const c = setup({ "tovik.markets.library": JSON.stringify(odd) });
    assert.deepEqual(c.lib.strategies().map((s) => [s.name, Object.keys(s.files)]), [["Ok", []]]);
    assert.deepEqual([c.lib.proposals(), c.lib.grants(), c.lib.memVersions(L.YOU_MD)], [[], [], []]);
    assert.equal(c.lib.saveText({ name: "Ok", text: WORDS }).version.n, 1, "nothing throws on what was left out");
  });

  test("a refused store write answers the full-storage sentence and changes nothing", () => {
    const { lib, ls, events } = setup();
    lib.saveText({ name: "Kept", text: WORDS });
    const before = ls.getItem("tovik.markets.library");
    ls.full = true;
    const full = { ok: false, error: "The library could not be saved: the browser storage is full." };
    assert.deepEqual(lib.saveText({ name: "Kept", text: WORDS + " changed" }), full);
    assert.deepEqual(lib.propose({ name: "Kept", text: WORDS + " p", by: "Rig" }), full);
    assert.equal(lib.duplicate(lib.get("Kept").id), null);
    ls.full = false;
    assert.equal(ls.getItem("tovik.markets.library"), before);
    assert.equal(lib.text("Kept"), WORDS);
    assert.deepEqual(events, ["library"]);
  });
});

describe("proposals, findings and grants", () => {
  test("propose, accept and reject with their refusals", () => {
    const { lib } = setup();
    const s = lib.saveText({ name: "P", text: WORDS }).strategy;
    const rows = [
      [{ name: "nope", text: "x" }, "no strategy called nope"],
      [{ name: "P", text: "  \u200B " }, "text is empty"],
      [{ name: "P", text: WORDS }, "that is the same as the current version"],
    ];
    for (const [args, error] of rows) assert.deepEqual(lib.propose(args), { ok: false, error });
    const p = lib.propose({ name: "P", text: WORDS + " tighter", by: "Scout" });
    assert.deepEqual([p.proposal.base, p.proposal.msg, p.proposal.by], [1, "Proposed change", "Scout"]);
    const a = lib.accept(p.proposal.id);
    assert.deepEqual([a.version.n, a.version.by, a.version.msg], [2, "Scout", "Proposed change (accepted by you)"]);
    assert.deepEqual(lib.accept(p.proposal.id), { ok: false, error: "That change is gone." });
    for (let k = 0; k < 10; k++) assert.equal(lib.propose({ name: "P", text: `${WORDS} ${k}` }).ok, true);
    assert.equal(lib.propose({ name: "P", text: "eleven" }).error, "ten changes already wait for the trader on this strategy");
    assert.equal(lib.reject(lib.proposals(s.id)[0].id), true);
    assert.equal(lib.proposals(s.id).length, 9);
  });

  test("a finding is a dated file under its author with its evidence", () => {
    const { lib, clock } = setup();
    lib.saveText({ name: "Fx", text: WORDS });
    clock.set(Date.UTC(2026, 4, 1, 12));
    const r = lib.finding({ strategy: "fx", who: "Night Rig", topic: "Loses on Mondays", text: "PF 0.6 on Mondays", evidence: "120 trades" });
    assert.equal(r.path, "findings/night-rig/2026-05-01-loses-on-mondays.md");
    const v = lib.versions("Fx", r.path)[0];
    assert.equal(v.text, "# Loses on Mondays\nBy Night Rig, 2026-05-01\n\nPF 0.6 on Mondays\n\n## How it was found\n120 trades\n");
    assert.deepEqual([v.by, v.msg], ["Night Rig", "Finding: Loses on Mondays"]);
    assert.deepEqual(lib.finding({ strategy: "ghost", text: "x" }), { ok: false, error: "no strategy called ghost" });
  });

  test("a grant is kept once per strategy and scope, 200 at most, and can be taken back", () => {
    const { lib } = setup();
    const s = lib.saveText({ name: "G", text: WORDS }).strategy;
    lib.grant(s.id, "Tovik", "chat");
    lib.grant(s.id, "Tovik", "chat");
    assert.equal(lib.grants(s.id).length, 1);
    for (let k = 0; k < 205; k++) lib.grant(s.id, "Rig", `rig:${k}`);
    const all = lib.grants();
    assert.equal(all.length, 200);
    assert.equal(all[0].scope, "rig:5", "the oldest went");
    assert.equal(lib.revoke(s.id, "Rig", "rig:5"), true);
    assert.equal(lib.grants().length, 199);
  });
});

describe("accessOf and namedIn", () => {
  const gold = { id: "pb_1", name: "gold" };
  test("granted, auto, ask and no in the rule's order", () => {
    const rows = [
      [{ hired: "GOLD", person: false }, [], "granted"],
      [{ scope: "c1", person: false }, [{ sid: "pb_1", scope: "c1" }], "granted"],
      [{ scope: "c2", person: false }, [{ sid: "pb_1", scope: "always" }], "granted"],
      [{ scope: "c2", person: false }, [{ sid: "pb_1", scope: "c1" }], "no"],
      [{ mode: "auto", said: "check Gold then", person: false }, [], "auto"],
      [{ mode: "auto", said: "look at goldfinch", person: true }, [], "ask"],
      [{ mode: "build", said: "check gold", person: true }, [], "ask"],
      [{ mode: "auto", said: "goldЖ and 金gold", person: false }, [], "no"],
      [{ mode: "auto", said: "(gold)", person: false }, [], "auto"],
    ];
    for (const [ctx, grants, want] of rows) assert.equal(L.accessOf(gold, ctx, grants), want, JSON.stringify(ctx));
  });
  test("namedIn keeps whole words only and reads names as text", () => {
    assert.deepEqual(L.namedIn(["EUR trend", "a.b", "gold", "x"], "run EUR Trend, not aXb; gold."), ["EUR trend", "gold"]);
  });
});

describe("memory files", () => {
  test("you.md is built from the notes and parsed back, keeping times of unchanged notes", () => {
    const { lib } = setup();
    store.set("tovikNotes", [
      { text: "Trades London only", topic: "Sessions", at: 5 },
      { text: "Risk 0.5%", topic: "risk", at: 6 },
    ]);
    const md = lib.memText(L.YOU_MD);
    assert.equal(
      md,
      "# About you\n\nWhat Tovik knows about you. It adds a line only when you say yes; edit or remove anything.\n\n## sessions\n- Trades London only\n\n## risk\n- Risk 0.5%\n",
    );
    const r = lib.saveMem(L.YOU_MD, md.replace("- Risk 0.5%", "* Risk 1%\n- never on NFP") + "## \n- plain\n");
    assert.deepEqual(r, { ok: true, notes: 4 });
    const notes = store.get("tovikNotes", []);
    assert.deepEqual(
      notes.map((n) => [n.topic, n.text, n.at === 5]),
      [
        ["sessions", "Trades London only", true],
        ["risk", "Risk 1%", false],
        ["risk", "never on NFP", false],
        ["general", "plain", false],
      ],
    );
    assert.deepEqual(lib.memVersions(L.YOU_MD).map((v) => [v.n, v.by, v.msg]), [
      [1, "Tovik", "Before your edit"],
      [2, "you", "Edited by you"],
    ]);
  });

  test("tovik.md and an agent's file; the agent's file refuses edits", () => {
    const { lib } = setup();
    assert.match(lib.memText(L.TOVIK_MD), /_Nothing yet\._\n$/);
    store.set("agentBots", [{ id: "ab_1", name: "Scout", goal: "Watch gold", digest: "Quiet day", mem: [{ type: "lesson", text: "Wait for the close", count: 3 }, { text: "x" }] }, { id: "ab_2", name: "::" }]);
    const files = lib.memFiles().map((f) => f.path);
    assert.deepEqual(files, ["memory/you.md", "memory/tovik.md", "memory/rigs/Scout.md", "memory/rigs/ab_2.md"]);
    assert.equal(lib.memText("memory/rigs/Scout.md"), "# Scout\n\nJob: Watch gold\n\n## Today\nQuiet day\n\n## Notes\n- (lesson ×3) Wait for the close\n- (note) x\n");
    assert.deepEqual(lib.saveMem("memory/rigs/Scout.md", "x"), { ok: false, error: "This file is kept by its rig: change its notes on its page." });
  });

  test("rememberApproved refuses empty and known notes and records its versions", () => {
    const { lib } = setup();
    store.set("tovikNotes", [{ text: "Likes gold", topic: "general", at: 1 }]);
    assert.deepEqual(lib.rememberApproved({ text: "  " }), { saved: false, note: "empty" });
    assert.deepEqual(lib.rememberApproved({ text: "LIKES GOLD" }), { saved: false, note: "already in your notes" });
    assert.deepEqual(lib.rememberApproved({ text: "Hates Mondays", topic: "DAYS" }, "Tovik"), { saved: true, notes: 2 });
    assert.equal(store.get("tovikNotes", [])[1].topic, "days");
    assert.deepEqual(lib.memVersions(L.YOU_MD).map((v) => v.msg), ["Before", "Remembered (you said yes): Hates Mondays"]);
  });

  test("the notes are read in the active project", () => {
    const { lib } = setup();
    store.set("tovikNotes", [{ text: "main project", topic: "general" }]);
    rawStore.set("project", "abc");
    assert.doesNotMatch(lib.memText(L.YOU_MD), /main project/);
  });
});

describe("differences", () => {
  test("kept, deleted and added lines in the rule's order, with counts and rows", () => {
    const d = L.diffLines("a\nb\nc\nd", "a\nx\nc\nd\ne");
    assert.deepEqual(d.map((r) => r.t + r.s), [" a", "-b", "+x", " c", " d", "+e"]);
    assert.deepEqual(L.diffCount("a\nb\nc\nd", "a\nx\nc\nd\ne"), { added: 2, deleted: 1 });
    const same = L.diffRows(L.diffLines("1\n2\n3", "1\n2\n3"));
    assert.deepEqual(same, [{ t: "skip", n: 3 }]);
    assert.equal(L.skipText(1), "… 1 unchanged line");
    const long = Array.from({ length: 10 }, (_, i) => `l${i}`);
    const changed = [...long];
    changed[5] = "new";
    const rows = L.diffRows(L.diffLines(long.join("\n"), changed.join("\n")));
    assert.deepEqual(rows.map((r) => (r.t === "skip" ? `…${r.n}` : r.t + r.s)), ["…3", " l3", " l4", "-l5", "+new", " l6", " l7", "…2"]);
  });

  test("2000 × 2000 lines compare line by line; 3000 × 2000 give all deleted then all added", () => {
    const a = Array.from({ length: 2000 }, (_, i) => `line ${i}`);
    const b = a.map((l, i) => (i % 100 === 7 ? `${l} changed` : l));
    assert.deepEqual(L.diffCount(a.join("\n"), b.join("\n")), { added: 20, deleted: 20 });
    const big = Array.from({ length: 3000 }, (_, i) => `line ${i}`);
    const d = L.diffLines(big.join("\n"), a.join("\n"));
    assert.equal(d.length, 5000);
    assert.ok(d.slice(0, 3000).every((r) => r.t === "-") && d.slice(3000).every((r) => r.t === "+"));
  });
});

describe("docMd", () => {
  test("escapes first, then headings, lists, inline marks and paragraphs", () => {
    const rows = [
      ["<script>alert(1)</script>", "<p>&lt;script&gt;alert(1)&lt;/script&gt;</p>"],
      ["# A\n##### Deep", "<h1>A</h1><h4>Deep</h4>"],
      ["- a\n* b\n• c\n\n1. one\n2) two", "<ul><li>a</li><li>b</li><li>c</li></ul><ol><li>one</li><li>two</li></ol>"],
      ["say `x<y` **bold** _it_ snake_case_name", "<p>say <code>x&lt;y</code> <b>bold</b> <i>it</i> snake_case_name</p>"],
      ["one\ntwo\n\nthree", "<p>one<br>two</p><p>three</p>"],
      ['**"q"**', "<p><b>&quot;q&quot;</b></p>"],
    ];
    for (const [md, want] of rows) assert.equal(L.docMd(md), want, md);
  });
});

describe("the library tools", () => {
  // A fake inline display: answers each card as `answers` says, in order.
  function cards(answers) {
    const shown = [];
    const ask = L.createAsk();
    const show = (rec) => {
      shown.push(rec);
      const a = answers.shift();
      queueMicrotask(() => ask.answer(rec.id, a === true, a && a.says));
    };
    return { ask, show, shown };
  }

  test("list names every strategy with its access", async () => {
    const { lib } = setup();
    const s = lib.saveText({ name: "Open", text: WORDS }).strategy;
    lib.saveText({ name: "Closed", text: WORDS });
    lib.saveText({ id: s.id, name: "Open", text: "code", path: "code/x.js" });
    lib.grant(s.id, "Tovik", "chat");
    const r = lib.env({}).list();
    assert.equal(r.note, "Names only. read_strategy opens one (the trader allows it).");
    assert.deepEqual(r.strategies.map((x) => [x.name, x.access, x.code]), [
      ["Closed", "ask the trader (read_strategy shows them a card)", []],
      ["Open", "yes", ["code/x.js"]],
    ]);
  });

  test("read for granted, auto, ask (yes and no) and no", async () => {
    const { lib } = setup();
    lib.saveText({ name: "Gold", text: WORDS });
    const id = lib.get("Gold").id;
    lib.finding({ strategy: "Gold", who: "Rig", topic: "t", text: "found this" });
    const missing = await lib.env({ person: false }).read({ name: "Silver" });
    assert.deepEqual(missing, { ok: false, error: "no strategy called Silver", have: ["Gold"] });

    const no = await lib.env({ person: false }).read({ name: "gold" });
    assert.equal(no.error, "the trader has not let you read Gold");
    assert.match(no.hint, /^Nobody is here to ask now\./);

    const c = cards([{ says: "not today" }, true]);
    const denied = await lib.env({ show: c.show, ask: c.ask, scope: "c1" }).read({ name: "Gold" });
    assert.deepEqual(denied, { ok: false, denied: true, error: "the trader said not now to Gold", says: "not today" });
    assert.equal(c.shown[0].title, "Tovik wants to read Gold and its findings");
    assert.equal(c.shown[0].body, "Gold/strategy.md and 1 findings");
    const yes = await lib.env({ show: c.show, ask: c.ask, scope: "c1" }).read({ name: "Gold" });
    assert.deepEqual([yes.opened, yes.file, yes.version, yes.findings.length], ["Opened Gold", "Gold/strategy.md", 1, 1]);
    const granted = await lib.env({ scope: "c1", person: false }).read({ name: "Gold", findings: false });
    assert.equal(granted.opened, null);
    assert.match(granted.findings[0], /^findings\/rig\/\d{4}-\d\d-\d\d-t\.md$/, "only the paths");

    const auto = await lib.env({ mode: "auto", said: () => "what about gold?", scope: "c2", person: false }).read({ name: "Gold" });
    assert.equal(auto.opened, "Opened Gold");
    assert.ok(lib.grants(id).some((g) => g.scope === "c2"), "auto keeps a grant");
  });

  test("propose, save (new and existing), finding and remember", async () => {
    const { lib } = setup();
    lib.saveText({ name: "Base", text: WORDS });
    const env = lib.env({ mode: "auto", said: () => "improve Base", who: "Coach" });
    const p = await env.propose({ name: "Base", text: WORDS + " v2", message: "tighter" });
    assert.deepEqual([p.proposed, p.version_now, p.strategy], [true, 1, "Base"]);
    const again = await env.save({ name: "base", text: WORDS + " v3" });
    assert.equal(again.note, "Base already exists, so this is a proposed new version: the trader accepts or rejects it in the Library.");
    assert.equal(lib.proposals().at(-1).msg, "Rewritten");
    assert.deepEqual(await env.save({ name: "" }), { ok: false, error: "name is required" });
    assert.deepEqual(await env.save({ name: "New", text: "short" }), { ok: false, error: "text is the strategy in plain English: a few lines at least" });

    const c = cards([{ says: "later" }, true]);
    const askEnv = lib.env({ show: c.show, ask: c.ask, who: "Coach", scope: "c9" });
    assert.deepEqual(await askEnv.save({ name: "Fresh", text: WORDS }), { saved: false, denied: true, says: "later", note: "the trader did not save it" });
    assert.equal(c.shown[0].title, "Save “Fresh” to your library?");
    const saved = await askEnv.save({ name: "Fresh", text: WORDS, code: "input len = 5", language: "Pine" });
    assert.deepEqual(saved, { saved: true, strategy: "Fresh", file: "Fresh/strategy.md", version: 1 });
    assert.equal(lib.versions("Fresh", "code/original.pine")[0].msg, "Your code, as you gave it");
    assert.equal(lib.versions("Fresh")[0].msg, "Written in plain English from your code");
    assert.ok(lib.grants(lib.get("Fresh").id).some((g) => g.scope === "c9"));
    assert.deepEqual(["mq5", "mql4", "JS", "python", "pinescript", "cobol"].map(L.codeExt), ["mq5", "mq4", "js", "py", "pine", "txt"]);

    assert.deepEqual(await askEnv.finding({ strategy: "Fresh", topic: "t", text: "tiny" }), { ok: false, error: "text is what you found, with its numbers" });
    const f = await askEnv.finding({ strategy: "Fresh", topic: "Monday", text: "PF 0.4 on Mondays" });
    assert.equal(f.saved, true);
    assert.match(f.file, /^Fresh\/findings\/coach\/\d{4}-\d\d-\d\d-monday\.md$/);

    const r = cards([{ says: "no" }, true]);
    const memEnv = lib.env({ show: r.show, ask: r.ask });
    assert.deepEqual(await memEnv.remember({ note: { text: "Likes gold" } }), {
      saved: false,
      denied: true,
      says: "no",
      note: "the trader said not now; do not save it again unless they ask",
    });
    assert.deepEqual(await memEnv.remember({ note: { text: "Likes gold", topic: "markets" } }), { saved: true, notes: 1 });
  });

  test("without an inline display a dialog asks; only trusted clicks answer a card", async () => {
    const { lib } = setup();
    lib.saveText({ name: "D", text: WORDS });
    const seen = [];
    const env = lib.env({ dialog: async (d) => (seen.push(d), true) });
    assert.equal((await env.read({ name: "D" })).opened, "Opened D");
    assert.equal(seen[0].title, "Allow access to your library?");
    assert.deepEqual(seen[0].buttons.map((b) => b.label), ["Not now", "Allow"]);

    const ask = L.createAsk();
    let rec;
    const answer = ask.request({ kind: "save", title: "Save it?", body: "<b>x</b>" }, (r) => (rec = r));
    assert.match(rec.id, /^lib[0-9a-z]+$/);
    assert.match(ask.card(rec), /&lt;b&gt;x&lt;\/b&gt;/);
    const button = { dataset: { libyes: "1" }, closest: (sel) => (sel === "[data-libyes]" ? button : { dataset: { libask: rec.id } }) };
    assert.equal(ask.click({ target: button, isTrusted: false }), false);
    assert.equal(ask.waiting(rec.id), true);
    assert.equal(ask.click({ target: button, isTrusted: true }), true);
    assert.equal(await answer, true);
    assert.equal(ask.card(rec), '<div class="libask done">Saved · Save it?</div>');
  });
});

describe("the phone summary", () => {
  test("lists the strategies and shows the chosen one with its waiting change as lines", () => {
    const { lib } = setup();
    const s = lib.saveText({ name: "Ph", text: "line one\nline two\nline three\n" + WORDS }).strategy;
    lib.propose({ name: "Ph", text: "line one\nline 2\nline three\n" + WORDS, by: "Rig" });
    const out = lib.phone(s.id);
    assert.deepEqual(out.strategies.map((x) => [x.name, x.version, x.waiting]), [["Ph", 1, 1]]);
    assert.deepEqual(out.strategy.proposals[0].lines, [" line one", "-line two", "+line 2", " line three"]);
    assert.match(out.memory, /^# About you/);
  });
});

test("a comparison after a larger one reads nothing of the larger one's table", () => {
  L.diffLines(Array.from({ length: 300 }, (_, i) => `x${i}`).join("\n"), Array.from({ length: 300 }, (_, i) => `x${i}`).join("\n"));
  assert.deepEqual(L.diffLines("a\nb", "b\nc").map((r) => r.t + r.s), ["-a", " b", "+c"]);
  assert.deepEqual(L.diffLines("q\ns", "r\ns\ns").map((r) => r.t + r.s), ["-q", "+r", " s", "+s"]);
});

describe("the view's texts", async () => {
  const Vw = await import("../../../ui/markets/src/strategies/library-view.js");
  test("times read just now, minutes, hours, else the date", () => {
    const now = Date.UTC(2026, 5, 10, 12);
    const rows = [
      [59000, "just now"],
      [60000, "1 min ago"],
      [59 * 60000, "59 min ago"],
      [3600000, "1 h ago"],
      [23.9 * 3600000, "23 h ago"],
      [86400000, "2026-06-09"],
    ];
    for (const [back, want] of rows) assert.equal(Vw.timeText(now - back, now), want);
  });
  test("the request to describe code keeps 12,000 characters of it in a fenced block", () => {
    const r = Vw.codeRequest("Gold", "x".repeat(13000));
    assert.match(r, /^Save this code as a strategy called "Gold" in my library\./);
    assert.ok(r.endsWith("\n```\n" + "x".repeat(12000) + "\n```"));
    assert.deepEqual([Vw.libKey("pb_1"), Vw.libKey("pb_1", "code/a.js")], ["s:pb_1", "s:pb_1:code/a.js"]);
  });
});
