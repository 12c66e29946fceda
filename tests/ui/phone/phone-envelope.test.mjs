// The phone envelope: the page's WebCrypto module and the fake phone's Node crypto both match the
// fixed vector (also checked against OpenSSL), and each opens what the other sealed.
import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import { open, randomText, seal, unb64url } from "../../../ui/markets/src/phone/envelope.js";
import * as phone from "../../../tools/fake-phone/phone.mjs";

const vector = JSON.parse(readFileSync(new URL("../../fixtures/phone-envelope.json", import.meta.url), "utf8"));

test("the fixed vector opens in the page and on the fake phone", async () => {
  const want = JSON.parse(vector.payload);
  assert.deepEqual(await open(vector.key, vector), want);
  assert.deepEqual(phone.open(vector.key, vector), want);
});

test("sealed by one side, opened by the other; a foreign key or one changed byte opens nothing", async () => {
  const key = randomText(32);
  const other = randomText(32);
  assert.equal(unb64url(key).length, 32);
  assert.equal(unb64url(randomText(16)).length, 16);
  const payload = { op: "order", args: { sym: "EURUSD" }, note: "ü€" };
  const env = await seal(key, payload);
  assert.equal(env.iv.length, 16);
  assert.deepEqual(phone.open(key, env), payload);
  assert.deepEqual(await open(key, phone.seal(key, payload)), payload);
  await assert.rejects(open(other, env));
  const flipped = { ...env, c: (env.c[0] === "A" ? "B" : "A") + env.c.slice(1) };
  await assert.rejects(open(key, flipped));
  assert.equal(phone.open(key, flipped), null);
});
