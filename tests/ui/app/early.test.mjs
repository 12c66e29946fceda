import { test } from "node:test";
import assert from "node:assert/strict";
import { sendEarly } from "../../../ui/markets/src/app/early.js";

test("the boot's reads go out early only when the boot makes them next", async () => {
  for (const [accepted, restoring, sent] of [
    [false, false, false],
    [true, true, false],
    [true, false, true],
  ]) {
    let reads = 0;
    let asked = 0;
    const out = await sendEarly({
      reads: () => reads++,
      restoring: async () => (asked++, restoring),
      accepted: () => accepted,
    });
    assert.equal(out, sent);
    assert.equal(reads, sent ? 1 : 0, `accepted ${accepted}, restoring ${restoring}`);
    // The terms screen comes before the settings' copy is read.
    assert.equal(asked, accepted ? 1 : 0);
  }
});
