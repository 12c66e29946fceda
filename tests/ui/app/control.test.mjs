// The control document's rules without a page: version order, the refusal rule and its
// precedence, which feature a call falls under, and the dismissed notices.
import { describe, test } from "node:test";
import assert from "node:assert/strict";
import { apiFeature, coverState, deskFeature, featuresOff, olderThan, refusal, seenWith } from "../../../ui/markets/src/app/control-rules.js";

describe("control document", () => {
  test("version order over three parts, missing or odd parts as 0", () => {
    const cases = [
      ["0.3.0", "0.3", false],
      ["0.3.0", "0.3.1", true],
      ["0.3", "0.3.0", false],
      ["0.2.9", "0.3", true],
      ["0.10.0", "0.9.9", false],
      ["1.0.0.5", "1.0.0.9", false],
      ["", "0.0.1", true],
      ["0.x.1", "0.0.1", false],
      ["0.3.0", "0.3.0", false],
    ];
    for (const [a, b, want] of cases) assert.equal(olderThan(a, b), want, `${a} < ${b}`);
  });

  test("refusal precedence: closed, maintenance, version, then the feature", () => {
    const all = {
      closed: { on: true },
      maintenance: { on: true, message: "Back soon." },
      min_version: { version: "9.0.0" },
      features: { trading: { off: true, message: "Orders paused." }, chat: { off: true } },
    };
    const cases = [
      [all, "trading", "Tovik Markets is closed right now."],
      [{ ...all, closed: { on: false, message: "x" } }, "chat", "Back soon."],
      [{ ...all, closed: {}, maintenance: { on: true } }, "chat", "Tovik Markets is under maintenance. Please try again soon."],
      [{ ...all, closed: {}, maintenance: {} }, "trading", "Please update Tovik Markets to 9.0.0 or later."],
      [{ ...all, closed: {}, maintenance: {}, min_version: { version: "9", message: "Get the new one." } }, "bots", "Get the new one."],
      [{ features: all.features }, "trading", "Orders paused."],
      [{ features: all.features }, "chat", "Tovik chat is switched off for now."],
      [{ features: all.features }, "bots", ""],
      [{ min_version: { version: "0.3" } }, "chat", ""],
      [null, "chat", ""],
    ];
    for (const [doc, feature, want] of cases) assert.equal(refusal(doc, feature, "0.3.0"), want, JSON.stringify([doc, feature]));
  });

  test("cover state, and the features off by their own entry", () => {
    assert.equal(coverState({ closed: { on: true }, maintenance: { on: true } }, "0.3.0"), "closed");
    assert.equal(coverState({ maintenance: { on: true } }, "0.3.0"), "maintenance");
    assert.equal(coverState({ min_version: { version: "0.3.1" } }, "0.3.0"), "update");
    assert.equal(coverState({ min_version: { version: "0.3.0" } }, "0.3.0"), "");
    assert.deepEqual(featuresOff({ closed: { on: true }, features: { bots: { off: true }, chat: { off: false }, nope: { off: true } } }), ["bots"]);
  });

  test("the feature of each guarded call", () => {
    const cases = [
      [["backtest", []], "backtests"],
      [["sweep", []], "backtests"],
      [["feedback", [{}]], "feedback"],
      [["ai", ["strategist_side"]], "sessions"],
      [["ai", ["chat"]], "chat"],
      [["wsCall", ["/api/ws/write", {}]], "workspace"],
      [["wsCall", ["/api/ws/run", {}]], "workspace"],
      [["wsCall", ["/api/ws/read", {}]], ""],
    ];
    for (const [[name, args], want] of cases) assert.equal(apiFeature(name, args), want, name);
    const desk = { order: "trading", reverse: "trading", confirm: "trading", bot_start: "bots", resume: "bots", bot_level: "bots", close: "", cancel: "", stop_all: "" };
    for (const [cmd, want] of Object.entries(desk)) assert.equal(deskFeature({ cmd }), want, cmd);
  });

  test("dismissed notices keep the newest 50, once each", () => {
    const seen = Array.from({ length: 50 }, (_, i) => `n${i}`);
    const next = seenWith(seen, "n3");
    assert.equal(next.length, 50);
    assert.equal(next.at(-1), "n3");
    assert.equal(seenWith(seen, "new")[0], "n1");
    assert.deepEqual(seenWith("junk", "a"), ["a"]);
  });
});
