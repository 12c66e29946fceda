// The editor's chat and folder rules: names, fork, archive and delete with the chat that opens
// next, folders, what a save keeps, the list's sections, search texts and the exports.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import {
  archive,
  chatMarkdown,
  chatSections,
  createConfirm,
  emptySearchText,
  exportName,
  forkOf,
  forSaving,
  newChat,
  PICTURE_GONE,
  readChats,
  readFolders,
  removeChat,
  removeFolder,
  renamed,
  rowAge,
  titleAfterFirstMessage,
} from "../../../ui/markets/src/editor/chat-model.js";

let n = 0;
const newId = () => `id${String(++n).padStart(6, "0")}`;
const chat = (over) => ({ ...newChat({ folder: "f1", now: 1000, newId }), ...over });

describe("names", () => {
  test("rename and the first message's title", () => {
    const cases = [
      [renamed("Old", "  Breakout  "), "Breakout"],
      [renamed("Old", "   "), "Old"],
      [renamed("Old", "x".repeat(70)), "x".repeat(60)],
      [titleAfterFirstMessage("New chat", "Build a  London\nbreakout"), "Build a London breakout"],
      [titleAfterFirstMessage("New chat", "é".repeat(50)), `${"é".repeat(48)}…`],
      [titleAfterFirstMessage("New chat", "a".repeat(48)), "a".repeat(48)],
      [titleAfterFirstMessage("Mine", "anything"), "Mine"],
    ];
    for (const [got, want] of cases) assert.equal(got, want);
  });

  test("a new chat takes the defaults; fork copies deeply with a new id and no job", () => {
    const c = newChat({ folder: "f1", newId });
    assert.equal(c.title, "New chat");
    assert.deepEqual([c.symbol, c.tf], ["EURUSD", "M15"]);
    const src = chat({ title: "y".repeat(58), job: "j1", pinned: true, archived: true, msgs: [{ who: "me", text: "hi" }] });
    const f = forkOf(src, newId);
    assert.notEqual(f.id, src.id);
    assert.equal(f.title, `${"y".repeat(58)} (`);
    assert.deepEqual([f.job, f.pinned, f.archived], [null, false, false]);
    f.msgs[0].text = "changed";
    assert.equal(src.msgs[0].text, "hi");
  });
});

describe("archive, delete and folders", () => {
  const list = () => [chat({ id: "a", at: 3 }), chat({ id: "b", at: 2, pinned: true }), chat({ id: "c", at: 1 })];

  test("archiving or deleting the open chat opens the newest one left; another chat keeps it", () => {
    const a = archive(list(), "a", "a");
    assert.equal(a.open, "b");
    assert.equal(a.chats.find((c) => c.id === "a").archived, true);
    const pinned = archive(list(), "b", "a");
    assert.deepEqual([pinned.open, pinned.chats.find((c) => c.id === "b").pinned], ["a", false]);
    assert.equal(removeChat(list(), "a", "a").open, "b");
    assert.equal(removeChat(list(), "c", "a").open, "a");
    let all = list();
    let open = "a";
    for (const id of ["a", "b", "c"]) ({ chats: all, open } = archive(all, id, open));
    assert.equal(open, null, "nothing left to open");
  });

  test("a deleted folder's chats move to the first folder; the last folder stays", () => {
    const folders = [{ id: "f1", name: "One" }, { id: "f2", name: "Two" }, { id: "f3", name: "Three" }];
    const chats = [chat({ id: "x", folder: "f2" }), chat({ id: "y", folder: "f3" })];
    const r = removeFolder(folders, chats, "f2");
    assert.deepEqual(r.folders.map((f) => f.id), ["f1", "f3"]);
    assert.deepEqual(r.chats.map((c) => c.folder), ["f1", "f3"]);
    const first = removeFolder(r.folders, r.chats, "f1");
    assert.deepEqual(first.chats.map((c) => c.folder), ["f3", "f3"]);
    assert.equal(removeFolder([folders[0]], chats, "f1").folders.length, 1);
  });

  test("a confirmation needs a second click on the same item within 3.5 s", () => {
    const clock = { t: 0 };
    const confirm = createConfirm(() => clock.t);
    assert.equal(confirm.click("chat:a"), false);
    assert.equal(confirm.armed("chat:a"), true);
    clock.t = 3500;
    assert.equal(confirm.click("chat:a"), true);
    assert.equal(confirm.click("chat:a"), false, "confirming disarms");
    clock.t = 7001;
    assert.equal(confirm.armed("chat:a"), false);
    assert.equal(confirm.click("chat:a"), false, "an expired arm starts over");
    assert.equal(confirm.click("chat:b"), false, "another item arms itself");
  });

  test("unreadable stored values read as one folder and no chats", () => {
    assert.deepEqual(readFolders("junk", () => "f0").map((f) => [f.name, f.open]), [["My strategies", true]]);
    assert.deepEqual(readChats({}), []);
    assert.deepEqual(readChats([null, { id: "a" }]).map((c) => [c.id, c.msgs.length]), [["a", 0]]);
  });
});

test("a save keeps the last 160 messages and 120 model messages, without chart pictures", () => {
  const pic = "data:image/png;base64," + "A".repeat(200000);
  const msgs = Array.from({ length: 200 }, (_, i) => ({ who: "me", text: `m${i}`, ...(i % 20 === 0 ? { img: pic } : {}) }));
  const hist = Array.from({ length: 130 }, (_, i) => ({ role: "user", content: [{ type: "text", text: `h${i}` }, { type: "image_url", image_url: { url: pic } }] }));
  const original = chat({ msgs, hist });
  const [saved] = forSaving([original]);
  assert.equal(saved.msgs.length, 160);
  assert.equal(saved.msgs[0].text, "m40");
  assert.equal(saved.msgs[0].img, PICTURE_GONE);
  assert.equal(saved.hist.length, 120);
  assert.deepEqual(saved.hist[0].content, [{ type: "text", text: "h10" }, { type: "text", text: PICTURE_GONE }]);
  assert.ok(JSON.stringify(saved).length < 100000, "no picture bytes are kept");
  assert.equal(original.msgs[0].img, pic, "the open chat keeps its pictures for this turn");
});

describe("the list", () => {
  const folders = [{ id: "f1", name: "My strategies" }];
  const chats = [chat({ id: "a", title: "Gold breakout", at: 5 }), chat({ id: "b", title: "EUR scalper", at: 9, pinned: true }), chat({ id: "c", title: "Old", at: 1, archived: true }), chat({ id: "d", title: "Lost", at: 7, folder: "gone" })];

  test("one folder shows Recent; a second folder shows folder headings with Empty", () => {
    assert.deepEqual(
      chatSections(folders, chats).map((s) => [s.title, s.chats.map((c) => c.id)]),
      [["Pinned", ["b"]], ["Recent", ["d", "a"]], ["Archived", ["c"]]],
    );
    const two = [...folders, { id: "f2", name: "Tests" }];
    assert.deepEqual(
      chatSections(two, chats).map((s) => [s.title, s.chats.map((c) => c.id), s.empty ?? ""]),
      [["Pinned", ["b"], ""], ["My strategies", ["d", "a"], ""], ["Tests", [], "Empty"], ["Archived", ["c"], ""]],
    );
  });

  test("search filters titles and says when nothing matches", () => {
    const hit = chatSections(folders, chats, "GOLD");
    assert.deepEqual(hit.flatMap((s) => s.chats.map((c) => c.id)), ["a"]);
    assert.equal(emptySearchText("chats", "GOLD", hit), "");
    assert.equal(emptySearchText("chats", "zzz", chatSections(folders, chats, "zzz")), "No chat matches");
    assert.equal(emptySearchText("lib", "zzz", [{ items: [] }]), "Nothing matches");
    assert.equal(emptySearchText("chats", "", []), "");
  });

  test("row ages", () => {
    const now = Date.UTC(2026, 11, 16, 12, 0, 0);
    const cases = [[now - 59000, "now"], [now - 60000, "1m"], [now - 3599000, "59m"], [now - 3600000, "1h"], [now - 86400000 * 3, new Date(now - 86400000 * 3).toLocaleDateString("en-US", { weekday: "short" })], [Date.UTC(2026, 0, 5, 12), "Jan 5"]];
    for (const [at, want] of cases) assert.equal(rowAge(at, now), want, String(at));
  });
});

describe("exports", () => {
  test("file names keep letters, digits, _, - and turn blanks into -", () => {
    for (const [title, want] of [["Gold: London/NY breakout!", "Gold-LondonNY-breakout.md"], ["***", "chat.md"], ["Ü ber_x", "Ü-ber_x.md"]]) assert.equal(exportName(title, "md"), want);
    assert.equal(exportName("a b", "json"), "a-b.json");
  });

  test("the Markdown export names each voice, code changes, tests and the code", () => {
    const c = chat({
      title: "Breakout",
      symbol: "XAUUSD",
      tf: "M15",
      at: Date.UTC(2026, 11, 16, 9, 5),
      msgs: [
        { who: "hub", text: "Write a breakout" },
        { who: "me", text: "Make it tighter" },
        { who: "tovik", md: "Done." },
        { who: "diff", name: "Breakout", add: 3, del: 1, undone: true },
        { who: "test", symbol: "XAUUSD", tf: "M15", all: { trades: 12, net: 50, pf: 1.5 }, oos: { trades: 4, net: -2, pf: 0.9 } },
      ],
    });
    const md = chatMarkdown(c, { source: "strategy('Breakout')" });
    assert.equal(
      md,
      [
        "# Breakout", "", "XAUUSD M15 · 2026-12-16 09:05 UTC", "",
        "## Tovik (trading window)", "", "Write a breakout", "",
        "## You", "", "Make it tighter", "",
        "## Tovik Coder", "", "Done.", "",
        "_Changed Breakout: +3 −1 (undone)_", "",
        "_Test on XAUUSD M15: all bars: 12 trades, net 50.00, profit factor 1.50; unseen 30 %: 4 trades, net -2.00, profit factor 0.90_", "",
        "## Strategy code", "", "```js", "strategy('Breakout')", "```", "",
      ].join("\n"),
    );
  });
});

test("pane tabs and splitter bounds", async () => {
  const { clampWidth, sideKey } = await import("../../../ui/markets/src/editor/panes.js");
  assert.deepEqual(sideKey({ side: "code", sideHidden: false }, "code"), { side: "code", sideHidden: true });
  assert.deepEqual(sideKey({ side: "code", sideHidden: true }, "code"), { side: "code", sideHidden: false });
  assert.deepEqual(sideKey({ side: "code", sideHidden: false }, "log"), { side: "log", sideHidden: false });
  const cases = [
    ["navW", 100, 1440, {}, 180], ["navW", 500, 1440, {}, 420], ["navW", 300.4, 1440, {}, 300],
    ["sideW", 100, 1440, { navW: 248 }, 300], ["sideW", 2000, 3000, { navW: 248 }, 1400],
    ["sideW", 1000, 1440, { navW: 248 }, 852], ["sideW", 700, 960, { navW: 420 }, 300],
  ];
  for (const [key, w, win, opt, want] of cases) assert.equal(clampWidth(key, w, win, opt), want, `${key} ${w} in ${win}`);
});

describe("chat settings", async () => {
  const S = await import("../../../ui/markets/src/editor/settings-rules.js");
  const { coderVars } = await import("../../../ui/markets/src/editor/coder.js");
  const folders = [{ id: "f1", name: "Mine" }, { id: "f2", name: "Gold" }];

  test("each field stores only its choices; the name falls back to New chat and the instructions to 1500 characters", () => {
    const c = chat({ title: "Gold ORB" });
    const cases = [
      ["title", "  ", (x) => x.title, "New chat"],
      ["title", "y".repeat(80), (x) => x.title.length, 60],
      ["color", "#60a5fa", (x) => x.set.color, "#60a5fa"],
      ["color", "red", (x) => x.set.color, ""],
      ["folder", "f2", (x) => x.folder, "f2"],
      ["folder", "gone", (x) => x.folder, "f1"],
      ["pinned", true, (x) => x.pinned, true],
      ["style", "thorough", (x) => x.set.style, "thorough"],
      ["style", "", (x) => x.set.style, ""],
      ["style", "long", (x) => x.set.style, "app"],
      ["lang", "Urdu", (x) => x.set.lang, "Urdu"],
      ["lang", "Klingon", (x) => x.set.lang, ""],
      ["notes", "n".repeat(1600), (x) => x.set.notes.length, 1500],
      ["model", "m-fast", (x) => x.set.model, "m-fast"],
      ["symbol", "XAUUSD", (x) => x.symbol, "XAUUSD"],
      ["nonsense", 1, (x) => x, c],
    ];
    for (const [field, value, read, want] of cases) assert.deepEqual(read(S.withSetting(c, field, value, { folders })), want, `${field} ${String(value).slice(0, 12)}`);
  });

  test("the Data tab's figures; clearing keeps the strategy and empties what the model remembers", () => {
    const c = chat({ strategyId: "s1", ctx: 170000, model: "m1", at: Date.UTC(2026, 10, 10, 12, 5), msgs: [{ who: "me" }, { who: "tovik" }, { who: "me" }, { who: "test" }, { who: "diff" }, { who: "work" }], hist: [{ role: "user" }] });
    assert.deepEqual(S.chatFigures(c, { name: "ORB" }), { memory: 85, own: 2, assistant: 1, tests: 1, changes: 1, last: "2026-11-10 12:05 UTC", strategy: "ORB", model: "m1" });
    const cleared = S.clearedChat(c);
    assert.deepEqual([cleared.msgs, cleared.hist, cleared.ctx, cleared.strategyId], [[], [], 0, "s1"]);
    assert.equal(S.memoryPct(900000), 100);
  });

  test("the model picker sets the chat's own model only when it has one; lists longer than nine search", () => {
    assert.deepEqual([S.modelTarget(chat()), S.modelTarget(chat({ set: { model: "m2" } }))], ["editor", "chat"]);
    assert.deepEqual([S.chatModel(chat(), "m9"), S.chatModel(chat({ set: { model: "m2" } }), "m9"), S.chatModel(null, "")], ["m9", "m2", "auto"]);
    const opts = Array.from({ length: 10 }, (_, i) => ({ value: `S${i}`, label: i === 3 ? "Gold spot" : `Sym ${i}` }));
    assert.equal(S.pickerSearches(opts), true);
    assert.equal(S.pickerSearches(opts.slice(0, 9)), false);
    assert.deepEqual(S.pickerRows(opts, "GOLD").map((o) => o.value), ["S3"]);
    assert.deepEqual(S.pickerRows(opts, "s7").map((o) => o.value), ["S7"]);
    assert.equal(S.appStyleLabel("thorough"), "App (Thorough)");
    assert.equal(S.appStyleLabel(""), "App (Balanced)");
    const looks = [
      ["claude-sonnet", null, "Deep builder"],
      ["openai/gpt-5", null, "Sharp solver"],
      ["o3-mini", null, "Sharp solver"],
      ["Gemini-2.5", null, "Wide reader"],
      ["mystery", null, "Tovik Coder"],
      ["claude-x", [{ match: "x", color: "#fff", label: "Own" }, { match: "*", color: "#000", label: "Any" }], "Own"],
      ["claude", [{ match: "x", label: "Own" }, { match: "*", label: "Any" }], "Any"],
      ["gpt", [], "Sharp solver"],
    ];
    for (const [model, stored, want] of looks) assert.equal(S.lookOf(model, stored).label, want, model);
    // Each look draws its glyph in its colour; "auto" draws the product mark; a stored look whose
    // glyph this build lacks draws the wave.
    const marks = [
      ["claude-sonnet", null, "orbit", "#f59e0b"],
      ["gpt-5", null, "pulse", "#34d399"],
      ["gemini", null, "spark", "#60a5fa"],
      ["grok-4", null, "comet", "#e5e7eb"],
      ["mystery", null, "wave", "#22d3ee"],
      ["auto", null, "tovik", ""],
      ["own-1", [{ match: "own", mark: "star", color: "#ff0000", label: "Own" }], "wave", "#ff0000"],
      ["own-1", [{ match: "own", mark: "spark", color: "red;x", label: "Own" }], "spark", "#22d3ee"],
    ];
    for (const [model, stored, mark, color] of marks) {
      const m = S.modelMark(model, stored);
      assert.deepEqual([m.mark, m.color], [mark, color], model);
      assert.ok(m.svg.startsWith('<svg viewBox="0 0 16 16"') && m.svg.includes(mark === "tovik" ? S.PRODUCT_MARK : S.LOOK_MARKS[mark]), model);
    }
    assert.notEqual(S.modelMark("claude").svg, S.modelMark("gpt").svg);
    assert.deepEqual([0, 1, 3].map(S.workingText), ["", "Tovik Coder is working in 1 chat", "Tovik Coder is working in 3 chats"]);
  });

  test("the model call's vars take the chat's settings; App leaves the answer length to the editor", () => {
    const vars = (set) => coderVars(chat({ set: { model: "", style: "app", notes: "", lang: "", color: "", ...set } }), { style: "short" });
    assert.deepEqual([vars({}).style, vars({}).notes, vars({}).lang], ["short", "", ""]);
    assert.deepEqual([vars({ style: "" }).style, vars({ style: "thorough" }).style], ["", "thorough"]);
    assert.deepEqual([vars({ notes: "only longs", lang: "French" }).notes, vars({ lang: "French" }).lang], ["only longs", "French"]);
  });
});
