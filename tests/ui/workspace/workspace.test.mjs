import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const W = await import("../../../ui/markets/src/workspace/workspace.js");
const { TOOLS } = await import("../../../ui/markets/src/workspace/tools.js");
const { store, rawStore } = await import("../../../ui/markets/src/store.js");

const FOLDERS = [
  { path: "/home/t/Work", name: "Work", exists: true },
  { path: "/home/t/Gold", name: "Gold", exists: true },
];

function setup({ mode = "ask", folders = FOLDERS } = {}) {
  globalThis.localStorage = new MemoryStorage();
  store.set("wsMode", mode);
  const sent = [];
  const api = {
    ws: async () => ({ ok: true, folders, python: null }),
    wsCall: async (route, body) => (sent.push([route, body]), { ok: true, route }),
    wsPick: async () => ({ ok: true, folders: [...folders, { path: "/home/t/New", name: "New", exists: true }] }),
  };
  const dialogs = [];
  const projects = W.createProjects({ reload: () => {} });
  const ws = W.createWorkspace({ api, projects, dialog: async (d) => (dialogs.push(d), d.answer ?? "deny"), toast: () => {} });
  ws.state = { ok: true, folders, python: null };
  return { ws, sent, dialogs, projects };
}

describe("projects.inside", () => {
  test("normalised prefixes, never a dot-dot step", () => {
    const { projects } = setup();
    const cases = [
      ["/home/t/Work", true],
      ["/home/t/work/a.txt", true],
      ["C:\\Users\\x\\Desk\\f.txt", false],
      ["/home/t/Work/", true],
      ["/home/t/Workshop/a", false],
      ["/home/t/Work/../etc/passwd", false],
      ["notes/a.txt", false],
      ["", false],
    ];
    for (const [path, want] of cases) assert.equal(projects.inside(path, FOLDERS), want, path);
    assert.equal(projects.inside("c:/users/x/desk/f.txt", [{ path: "C:\\Users\\x\\Desk" }]), true);
  });

  test("a picked folder is claimed by the open project and leaves the default one", async () => {
    const { ws, projects } = setup();
    const gold = projects.create("Gold");
    projects.switch(gold.id, false);
    await ws.pick();
    assert.deepEqual(ws.folders().map((f) => f.path), ["/home/t/New"]);
    projects.switch("default", false);
    assert.deepEqual(ws.folders().map((f) => f.path), ["/home/t/Work", "/home/t/Gold"]);
    projects.remove(gold.id);
    assert.equal(projects.list().length, 1);
  });
});

describe("workspace.call", () => {
  test("refuses paths outside the project and calls without folders, before the host", async () => {
    const { ws, sent } = setup();
    const outside = await ws.call("/api/ws/read", { path: "notes/a.txt" });
    assert.equal(
      outside.error,
      'notes/a.txt is outside the folders of the project "Main". Add the folder in Settings > Workspace while this project is open.',
    );
    assert.equal((await ws.call("/api/ws/run", { cwd: "/home/t/Work/../x" })).ok, false);
    assert.deepEqual(await ws.call("/api/ws/read", { path: "/home/t/Work/a.txt" }), { ok: true, route: "/api/ws/read" });
    ws.state = { folders: [] };
    assert.equal(
      (await ws.call("/api/ws/list", {})).error,
      'the project "Main" has no folders yet: the trader adds them in Settings > Workspace',
    );
    assert.equal((await ws.call("/api/ws/remove", {})).ok, true);
    assert.equal(sent.length, 2);
  });
});

describe("approvals", () => {
  test("Auto asks nothing; the session allowance covers its kind only", async () => {
    let r = setup({ mode: "auto" });
    assert.equal(await r.ws.approve({ kind: "python", code: "print(1)" }), true);
    assert.equal(r.dialogs.length, 0);
    r = setup();
    r.ws.state.folders = FOLDERS;
    const first = r.ws.approve({ kind: "python", code: "print(1)" }, (req) => r.ws.answer(req.id, "session", ""));
    assert.equal(await first, true);
    assert.equal(await r.ws.approve({ kind: "python", code: "x" }, () => assert.fail("asked again")), true);
    let asked = 0;
    const write = r.ws.approve({ kind: "write", code: "x", path: "/home/t/Work/a" }, (req) => (asked++, r.ws.answer(req.id, "once")));
    assert.equal(await write, true);
    assert.equal(asked, 1);
  });

  test("the dialog without a card: buttons and escaped code", async () => {
    const { ws, dialogs } = setup();
    const answer = ws.approve({ kind: "write", title: "<b>x</b>", code: "<script>alert(1)</script>" });
    assert.deepEqual(await answer, { denied: true, says: "" });
    const d = dialogs[0];
    assert.equal(d.title, "Tovik wants to write a file");
    assert.deepEqual(d.buttons.map((b) => b.label), ["Don't allow", "Allow write files this session", "Write it"]);
    assert.ok(!String(d.body).includes("<script>"));
    assert.ok(String(d.body).includes("/home/t/Work"), "the first visible folder stands for a missing path");
  });

  test("card states: waiting, typed instruction, settled, gone", async () => {
    const { ws } = setup();
    let req;
    const answer = ws.approve({ kind: "shell", title: "List <files>", code: "Get-ChildItem\n".repeat(90) }, (r) => (req = r));
    assert.match(req.id, /^wsa[0-9a-z]+$/);
    const card = W.approvalCard(req, ws.waiting);
    assert.ok(card.includes("Tovik wants to run a command"));
    assert.ok(card.includes("List &lt;files&gt;"));
    assert.ok(card.includes("… 11 more lines"));
    assert.ok(card.includes(">Run once<") && card.includes("Allow run commands this session"));
    assert.equal(ws.answer(req.id, "deny", "  use the CSV <instead>  "), true);
    assert.deepEqual(await answer, { denied: true, says: "use the CSV <instead>" });
    assert.equal(ws.answer(req.id, "once"), false);
    const done = W.approvalCard(req, ws.waiting);
    assert.ok(done.includes("Not allowed · List &lt;files&gt; · “  use the CSV &lt;instead&gt;  ”"), done);
    const stale = { id: "wsaX", kind: "write", state: "wait", title: "" };
    assert.ok(W.approvalCard(stale, ws.waiting).includes("Not answered (the app closed)"));
    assert.ok(W.approvalCard({ ...stale, state: "session" }).includes("✓ Allowed to write files this session"));
  });
});

describe("tools", () => {
  test("arguments are clamped, limits refused before approval, denials explained", async () => {
    const { ws, sent } = setup({ mode: "auto" });
    const env = { ws: ws.env() };
    await TOOLS.ws_read({ path: "/home/t/Work/a", limit: 99999 }, env);
    await TOOLS.run_python({ code: "```python\nprint(1)\n```", timeout_s: "30", cwd: "/home/t/Work" }, env);
    await TOOLS.run_python({ code: "print(2)", timeout_s: -3, cwd: "/home/t/Work" }, env);
    assert.equal(sent[0][1].limit, 4000);
    assert.deepEqual(sent[1][1], { kind: "python", code: "print(1)", cwd: "/home/t/Work", timeout_s: 30 });
    assert.equal(sent[2][1].timeout_s, 1);
    const big = await TOOLS.ws_write({ path: "/home/t/Work/x", content: "x".repeat(60001) }, env);
    assert.match(big.error, /^content is 60,001 characters; ws_write takes 60,000 at most/);
    assert.equal((await TOOLS.ws_read({}, env)).error, "path is required");
    assert.equal((await TOOLS.run_shell({ command: "  " }, env)).error, "command is empty");
    assert.equal((await TOOLS.ws_list({}, {})).error, "the workspace is not available here");

    const asker = setup();
    const said = await TOOLS.ws_write(
      { path: "/home/t/Work/x", content: "y" },
      { ws: asker.ws.env((req) => asker.ws.answer(req.id, "deny", "save it as CSV")) },
    );
    assert.equal(said.trader_says, "save it as CSV");
    assert.match(said.note, /nothing was written.*follow that\.$/);
    assert.equal(asker.sent.length, 0);
  });
});

describe("memory", () => {
  test("notes and skills keep their bounds and refuse repeats", () => {
    const { ws } = setup();
    assert.deepEqual(ws.remember({ text: "Trades gold", topic: "Style" }), { saved: true, notes: 1 });
    assert.deepEqual(ws.remember({ text: "trades GOLD" }), { saved: false, note: "already in your notes" });
    for (let i = 0; i < 90; i++) ws.remember({ text: `note ${i}` });
    assert.equal(ws.notes().length, 80);
    assert.equal(ws.notesLine().split("\n").length, 40);
    assert.equal(ws.notes("style").length, 0, "the oldest fell out");
    assert.equal(ws.addSkill("short"), false);
    assert.equal(ws.addSkill("check\u0007the spread first"), true);
    assert.equal(ws.skills()[0].text, "check the spread first");
    assert.equal(ws.addSkill("CHECK THE SPREAD FIRST"), false);
    assert.equal(ws.skillsLine(), "- check the spread first");
    assert.equal(W.tovikSteps(), 12);
    store.set("tovikSteps", 25);
    assert.equal(W.tovikSteps(), 25);
    assert.equal(rawStore.get("project", "default"), "default");
  });
});
