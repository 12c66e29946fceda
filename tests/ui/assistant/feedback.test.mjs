// The feedback package's cleaning: one fixture with every kind of secret and account number,
// checked for what is left and for both counts; the plain text of messages and the file name.
import { test } from "node:test";
import assert from "node:assert/strict";
import { buildPackage, cleanPackage, feedbackFileName, plainText } from "../../../ui/markets/src/assistant/feedback-core.js";

const PEM = "-----BEGIN RSA PRIVATE KEY-----\nMIIEowIBAAKCAQEAu\nabcdef\n-----END RSA PRIVATE KEY-----";

test("secrets are removed and account numbers masked everywhere, with both counts", () => {
  const fixture = {
    note: "broke after MT5_PW=hunter2!x and password: 'SuperSecret1'",
    steps: [
      { name: "run_shell", out: `key file:\n${PEM}\ndone` },
      { name: "ws_read", out: { text: "curl -H 'Authorization: Bearer abcdefghijklmnop1234.x_y'" } },
    ],
    text: "Trading on 51234567 today; login 123 is a demo; see account #12345678 and 51234567 again",
    keys: "gateway tvkl_0123456789abcdef01 and sk-ABCDEFGHIJKLMNOP1234",
    members: { login: 87654321, account_login: "7654321", other_login: 123 },
    short: { login: 123 },
  };
  const { value, removed, masked } = cleanPackage(fixture, { logins: [51234567, 123] });
  assert.equal(value.note, "broke after [removed] and [removed]'");
  assert.equal(value.steps[0].out, "key file:\n[removed]\ndone");
  assert.equal(value.steps[1].out.text, "curl -H 'Authorization: [removed]'");
  assert.equal(value.text, "Trading on *****567 today; login 123 is a demo; see account #*****678 and *****567 again");
  assert.equal(value.keys, "gateway [removed] and [removed]");
  assert.deepEqual(value.members, { login: "*****321", account_login: "****321", other_login: 123 });
  assert.deepEqual(value.short, { login: 123 });
  assert.equal(removed, 6);
  assert.equal(masked, 5);
  assert.doesNotMatch(JSON.stringify(value), /hunter2|SuperSecret|MIIE|abcdefghijklmnop|0123456789abcdef|51234567|12345678/);
});

test("the package: note cut to 2000, pictures out of what was sent, plain message texts", () => {
  const diag = { started: "2026-12-16T00:00:00.000Z", calls: [{ task: "chat" }], steps: [{ name: "get_quote" }], errors: [] };
  const pkg = buildPackage({
    note: "n".repeat(3000),
    where: "chat",
    about: null,
    screen: { w: 1, h: 2, window: "1x2", scale: 1 },
    diag,
    account: { sample: true, demo: null, connected: false },
    ctx: {
      title: "t",
      messages: [{ who: "me", html: '<p>a &amp; b&nbsp;<img src="data:x">  &lt;c&gt;</p>', ev: "<b>foot</b>" }],
      hist: [{ role: "user", content: [{ type: "text", text: "see" }, { type: "image_url", image_url: { url: "data:x" } }] }],
      chart: "EURUSD M15",
    },
    at: "2026-03-04T05:06:07.890Z",
  });
  assert.equal(pkg.what.length, 2000);
  assert.deepEqual(pkg.conversation.shown, [{ who: "me", text: "a & b [picture] <c>", note: "foot" }]);
  assert.deepEqual(pkg.conversation.sent_to_model[0].content[1], { type: "text", text: "[picture]" });
  assert.deepEqual(pkg.tool_steps, [{ name: "get_quote" }]);
  assert.ok(!("model_picked" in pkg));
  assert.equal(feedbackFileName(pkg.at), "tovik-feedback-2026-03-04-05-06-07.tovikfeedback");
  assert.equal(plainText("<div>x</div>\n\n<span>y</span>"), "x y");
});
