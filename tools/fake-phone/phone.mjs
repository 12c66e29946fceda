// A phone paired with the PC through the fake relay: it reads the pairing link, seals commands
// and opens the state and messages with Node's own AES-256-GCM, apart from the page's WebCrypto
// module, so the two check each other.
import { createCipheriv, createDecipheriv, randomBytes } from "node:crypto";

export const b64 = (bytes) => Buffer.from(bytes).toString("base64url");
export const unb64 = (text) => Buffer.from(String(text).replace(/-/g, "+").replace(/_/g, "/"), "base64");

export function seal(key, payload) {
  const iv = randomBytes(12);
  const cipher = createCipheriv("aes-256-gcm", unb64(key), iv);
  const c = Buffer.concat([cipher.update(JSON.stringify(payload), "utf8"), cipher.final(), cipher.getAuthTag()]);
  return { iv: b64(iv), c: b64(c) };
}

// The payload, or null when the envelope does not open with this key.
export function open(key, env) {
  try {
    const bytes = unb64(env.c);
    const decipher = createDecipheriv("aes-256-gcm", unb64(key), unb64(env.iv));
    decipher.setAuthTag(bytes.subarray(bytes.length - 16));
    const text = Buffer.concat([decipher.update(bytes.subarray(0, bytes.length - 16)), decipher.final()]).toString("utf8");
    return JSON.parse(text);
  } catch {
    return null;
  }
}

export function parseLink(link) {
  const hash = new URLSearchParams(String(link).split("#")[1] ?? "");
  return { room: hash.get("r"), key: hash.get("k") };
}

export class FakePhone {
  // `relay`: the fake cloud's address; `link`: the pairing link the PC showed.
  constructor(relay, link) {
    this.relay = relay;
    Object.assign(this, parseLink(link));
    this.n = 0;
  }

  async call(method, what, body) {
    const res = await fetch(`${this.relay}/__fake/phone/${this.room}${what ? "/" + what : ""}`, {
      method,
      headers: { "content-type": "application/json" },
      body: body === undefined ? undefined : JSON.stringify(body),
    });
    return res.json();
  }

  join(poll = false) {
    return this.call("POST", "join", { poll });
  }
  leave() {
    return this.call("POST", "leave", {});
  }

  // The command as the companion app makes it; `env` posts a ready envelope instead.
  command(op, args = {}, extra = {}) {
    this.n += 1;
    return { op, args, t: Date.now(), n: `fake-${this.n}-${randomBytes(6).toString("hex")}`, rid: `r${this.n}`, ...extra };
  }
  post(env) {
    return this.call("POST", "cmd", env);
  }
  send(op, args, extra) {
    const cmd = this.command(op, args, extra);
    return this.post(seal(this.key, cmd)).then((r) => ({ ...r, rid: cmd.rid, env: cmd }));
  }

  // What the relay holds for the phone, opened: the state and every message in order.
  async read() {
    const box = await this.call("GET");
    return {
      state: box.state ? open(this.key, box.state) : null,
      messages: (box.out ?? []).map((e) => open(this.key, e)),
      sealed: box,
    };
  }

  // Polls until `pred(read)` holds (bounded), returning the last read.
  async until(pred, { timeout = 15000, every = 50 } = {}) {
    const end = Date.now() + timeout;
    for (;;) {
      const r = await this.read();
      if (pred(r)) return r;
      if (Date.now() > end) throw new Error("the phone never saw it: " + JSON.stringify(r.messages.slice(-3)));
      await new Promise((ok) => setTimeout(ok, every));
    }
  }

  async result(rid, opts) {
    const r = await this.until((x) => x.messages.some((m) => m && m.k === "res" && m.rid === rid), opts);
    return r.messages.find((m) => m && m.k === "res" && m.rid === rid);
  }
}
