// The growth buttons' hour watch: due once a UTC day, inside its hour only.
import { test } from "node:test";
import assert from "node:assert/strict";
import { hourWatchDue, hourWatchNote } from "../../../ui/markets/src/aids/aids-rules.js";

test("the hour watch is due inside its UTC hour, once that day", () => {
  const at = (h, m) => Date.UTC(2026, 2, 4, h, m);
  const CASES = [
    [{ hour: 14, day: null }, at(14, 0), true],
    [{ hour: 14, day: null }, at(14, 59), true],
    [{ hour: 14, day: null }, at(13, 59), false],
    [{ hour: 14, day: null }, at(15, 0), false],
    [{ hour: 14, day: "2026-03-04" }, at(14, 30), false],
    [{ hour: 14, day: "2026-03-03" }, at(14, 30), true],
    [null, at(14, 0), false],
    [{ hour: "14" }, at(14, 0), false],
  ];
  for (const [w, now, due] of CASES) assert.equal(hourWatchDue(w, now), due, JSON.stringify([w, now]));
  assert.equal(hourWatchNote({ hour: 9, record: "1/6 wins, −120.00" }), "Your weakest hour starts now (09:00 UTC): 1/6 wins, −120.00. Trade smaller or sit it out.");
});
