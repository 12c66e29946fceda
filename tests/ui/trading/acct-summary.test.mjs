// The account summary tells a note about the saved account, with its dismiss, until it is seen.
import { test } from "node:test";
import assert from "node:assert/strict";
import { summaryItems } from "../../../ui/markets/src/trading/acct-panel.js";

const account = { paper: true, balance: 10000, day_start: 10000, positions: [] };

test("a note that waits is shown with its dismiss; the paper account's own note is not", () => {
  const note = "The saved paper account was damaged: the last 2 changes could not be read and are lost.";
  const waiting = summaryItems({ ...account, note, note_waits: true });
  assert.deepEqual(waiting[0], { text: note, cls: "bad", act: "noteSeen" });
  const seen = summaryItems({ ...account, note: "Paper account: simulated fills at the quotes the desk is sent." });
  assert.equal(seen.filter((i) => i.act).length, 0);
  assert.equal(seen[0].text, "Demo");
});
