// The page's update rules: what a found release does, the What's new merge, tags, sentences and
// dates, and the settings row's status texts.
import { test } from "node:test";
import assert from "node:assert/strict";
import { BUILT_IN_RELEASES, gotAction, mergeReleases, releaseTag, sentences, shortDate, updateStatus } from "../../../ui/markets/src/app/update-rules.js";

test("a found release opens the cover when critical, and downloads once per version", () => {
  const cases = [
    [{ downloading: false, downloaded: "" }, { version: "0.4.0", critical: true }, "cover"],
    [{ downloading: true, downloaded: "" }, { version: "0.4.0", critical: true }, "cover"],
    [{ downloading: true, downloaded: "" }, { version: "0.4.0" }, "none"],
    [{ downloading: false, downloaded: "0.4.0" }, { version: "0.4.0" }, "none"],
    [{ downloading: false, downloaded: "0.4.0" }, { version: "0.4.1" }, "download"],
    [{ downloading: false, downloaded: "" }, { version: "0.4.0" }, "download"],
  ];
  for (const [state, release, want] of cases) assert.equal(gotAction(state, release), want, JSON.stringify([state, release]));
});

test("the built-in list holds its 34 releases, newest first, each with notes", () => {
  assert.equal(BUILT_IN_RELEASES.length, 34);
  assert.equal(BUILT_IN_RELEASES[0].version, "0.3.0");
  assert.equal(BUILT_IN_RELEASES.at(-1).version, "0.1.0");
  assert.deepEqual(mergeReleases(BUILT_IN_RELEASES).map((r) => r.version), BUILT_IN_RELEASES.map((r) => r.version));
  assert.ok(BUILT_IN_RELEASES.every((r) => r.notes.length > 20));
  assert.match(BUILT_IN_RELEASES[0].notes, /tuning loop/);
  assert.match(BUILT_IN_RELEASES[0].notes, /black theme/);
});

test("merging keys by version, lets later sources win, drops releases without notes and sorts", () => {
  const merged = mergeReleases(
    [{ version: "0.3.0", date: "2026-11-25", notes: "Built in." }, { version: "0.2.0", date: "2026-11-01", notes: "Old." }],
    [{ version: "0.3.0", notes: "From the changelog." }, { version: "0.10.0", notes: "Ten." }, { version: "0.5.0" }, { notes: "No version." }],
    [{ version: "0.4.0", notes: "Latest.", date: "2026-12-16T09:00:00Z" }],
  );
  assert.deepEqual(merged.map((r) => r.version), ["0.10.0", "0.4.0", "0.3.0", "0.2.0"]);
  assert.equal(merged[2].notes, "From the changelog.");
  assert.equal(merged[2].date, "2026-11-25");
});

test("tags: installed, available, new only past a real seen version", () => {
  const cases = [
    ["0.3.0", "0.3.0", "0.2.0", "Installed"],
    ["0.4.0", "0.3.0", "0.2.0", "Available"],
    ["0.2.3", "0.3.0", "0.2.0", "New"],
    ["0.2.3", "0.3.0", "0.0.0", ""],
    ["0.2.0", "0.3.0", "0.2.0", ""],
    ["0.2.3", "", "0.2.0", "New"],
  ];
  for (const [version, installed, seen, want] of cases) assert.equal(releaseTag(version, installed, seen), want, version);
});

test("notes split into sentences only at a full stop, white space and a capital", () => {
  assert.deepEqual(sentences("Faster charts. The journal opens quicker.\nAlso fixes."), ["Faster charts.", "The journal opens quicker.", "Also fixes."]);
  assert.deepEqual(sentences("Prices in 1.5 pips. v2. now"), ["Prices in 1.5 pips. v2. now"]);
  assert.deepEqual(sentences(""), []);
});

test("dates read from their first ten characters at noon UTC", () => {
  assert.equal(shortDate("2026-11-25", "en-GB"), "25 Nov 2026");
  assert.equal(shortDate("2026-12-01T23:59:00-11:00", "en-GB"), "1 Dec 2026");
  assert.equal(shortDate("soon", "en-GB"), "");
  assert.equal(shortDate(undefined, "en-GB"), "");
});

test("the Updates row's status texts", () => {
  const cases = [
    [{ busy: "install", check: null, current: "0.3.0" }, "Downloading and installing the update. Tovik Markets restarts by itself when it is done."],
    [{ busy: "", check: { ok: true, available: true, version: "0.4.0", notes: "Faster." }, current: "0.3.0" }, "Version 0.4.0 is ready (you have 0.3.0). Faster."],
    [{ busy: "", check: { ok: true, available: true, version: "0.4.0", notes: null }, current: "0.3.0" }, "Version 0.4.0 is ready (you have 0.3.0)."],
    [{ busy: "", check: { ok: true, available: false }, current: "0.3.0" }, "You have the latest version (0.3.0)."],
    [{ busy: "", check: { ok: false, error: "The update server answered HTTP 500." }, current: "0.3.0" }, "Could not check for updates: The update server answered HTTP 500."],
    [{ busy: "", check: { ok: false }, current: "0.3.0" }, "Could not check for updates: no answer."],
    [{ busy: "", check: null, current: "0.3.0" }, "Tovik Markets checks tovik.app for a newer version. Updates are signed: one that does not match our key is refused."],
  ];
  for (const [state, want] of cases) assert.equal(updateStatus(state), want);
});
