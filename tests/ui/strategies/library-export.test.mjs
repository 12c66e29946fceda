// The git export script run by Debian's python3 and git in a temporary folder.
import { after, describe, test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import fs from "node:fs";
import os from "node:os";
import path from "node:path";
import { MemoryStorage } from "../memory_storage.mjs";

globalThis.localStorage = new MemoryStorage();
const L = await import("../../../ui/markets/src/strategies/library-doc.js");
const { store } = await import("../../../ui/markets/src/store.js");

const temp = fs.mkdtempSync(path.join(os.tmpdir(), "tovik-libexport-"));
after(() => fs.rmSync(temp, { recursive: true, force: true }));

function runScript(script, dir, env = {}) {
  fs.mkdirSync(dir, { recursive: true });
  fs.writeFileSync(path.join(dir, "export.py"), script);
  return spawnSync("python3", ["export.py"], { cwd: dir, encoding: "utf8", env: { PATH: process.env.PATH, HOME: dir, ...env } });
}
const git = (cwd, ...args) => spawnSync("git", args, { cwd, encoding: "utf8" }).stdout;

describe("the git export", () => {
  test("one commit per version in time order with the versions' authors, dates and exact text", () => {
    globalThis.localStorage = new MemoryStorage();
    let t = Date.UTC(2026, 0, 2, 10, 0, 0);
    const lib = L.createLibrary({ store, now: () => (t += 60000) });
    const words = "Buy the pullback — “quoted” ünïcode 😀\nline two\n";
    lib.saveText({ name: "Gold dip", text: words, msg: "" });
    lib.saveText({ name: "Gold dip", text: words + "line three\n", by: "Night Rig", msg: "Tighter stop" });
    lib.finding({ strategy: "Gold dip", who: "Scout", topic: "Mondays", text: "PF 0.5 on Mondays" });
    lib.rememberApproved({ text: "Trades London only" });
    const versions = lib.history();
    assert.equal(versions.length, 5, "two of strategy.md, the finding, two of you.md");

    const dir = path.join(temp, "ok");
    const r = runScript(L.exportScript(versions), dir);
    assert.equal(r.status, 0, r.stderr);
    const root = path.join(dir, "tovik-library");
    assert.equal(r.stdout.trim(), `${versions.length} commits in ${fs.realpathSync(root)}`);
    const log = git(root, "log", "--reverse", "--format=%an|%ae|%cn|%ce|%at|%ct|%s").trim().split("\n");
    assert.deepEqual(
      log,
      versions.map((v) => {
        const who = v.by === "you" ? "You" : v.by;
        const s = Math.floor(v.at / 1000);
        return `${who}|library@tovik.invalid|${who}|library@tovik.invalid|${s}|${s}|${v.msg || "Changed"}`;
      }),
    );
    assert.equal(fs.readFileSync(path.join(root, "strategies/Gold dip/strategy.md"), "utf8"), words + "line three\n");
    assert.equal(git(root, "show", "HEAD~4:strategies/Gold dip/strategy.md"), words);
    assert.equal(fs.readFileSync(path.join(root, "memory/you.md"), "utf8"), lib.memText(L.YOU_MD));
  });

  test("paths outside the folder write nothing; without git it says so", () => {
    const dir = path.join(temp, "escape");
    const versions = [
      { path: "strategies/../x/strategy.md", text: "inside after all", by: "you", msg: "a", at: 1000 },
      { path: "strategies/../../x/strategy.md", text: "outside", by: "you", msg: "b", at: 2000 },
      { path: "memory/rigs/../../../y.md", text: "outside", by: "Rig", msg: "c", at: 3000 },
      { path: "/etc/tovik-y.md", text: "outside", by: "Rig", msg: "d", at: 4000 },
      { path: "strategies/odd/a.md", text: "odd", by: "Ri<g>\nX", msg: "--amend", at: 5000 },
    ];
    const r = runScript(L.exportScript(versions), dir);
    assert.equal(r.status, 0, r.stderr);
    assert.equal(r.stdout.trim(), `2 commits in ${fs.realpathSync(path.join(dir, "tovik-library"))}`);
    assert.equal(git(path.join(dir, "tovik-library"), "log", "-1", "--format=%an|%s").trim(), "RigX|--amend");
    assert.deepEqual(fs.readdirSync(dir).sort(), ["export.py", "tovik-library"]);
    assert.equal(fs.existsSync(path.join(temp, "x")) || fs.existsSync(path.join(temp, "y.md")) || fs.existsSync("/etc/tovik-y.md"), false);

    const bare = path.join(temp, "nogit");
    const py = spawnSync("python3", ["-c", "import sys; print(sys.executable)"], { encoding: "utf8" }).stdout.trim();
    fs.mkdirSync(bare, { recursive: true });
    const n = spawnSync(py, ["-c", L.exportScript(versions)], { cwd: bare, encoding: "utf8", env: { PATH: path.join(bare, "empty") } });
    assert.equal(n.stdout.trim(), "git is not installed");
    assert.equal(fs.existsSync(path.join(bare, "tovik-library")), false);
  });
});
