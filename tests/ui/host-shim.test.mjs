import { test } from "node:test";
import assert from "node:assert/strict";
import { readFileSync } from "node:fs";
import vm from "node:vm";

// host-shim.js is a classic script; load it the way a page does, with a `module` to receive its parts.
const shimPath = new URL("../../ui/markets/host-shim.js", import.meta.url);
function loadShim() {
  const source = readFileSync(shimPath, "utf8");
  const run = new vm.Script(`(function (module) {\n${source}\n})`, { filename: shimPath.pathname, lineOffset: -1 });
  const module = { exports: {} };
  run.runInThisContext()(module);
  return module.exports;
}
const shim = loadShim();

// A link element (or an element inside one) as far as the capture looks at it.
function fakeLink({ href, target, inside = false }) {
  const link = {
    href,
    getAttribute: (name) => (name === "target" ? (target ?? null) : null),
    closest: (selector) => (selector.includes("[href]") && href !== undefined ? link : null),
  };
  return inside ? { closest: (s) => link.closest(s) } : link;
}

function fakeShell() {
  const calls = [];
  const listeners = [];
  const shell = {
    invoke(command, args) {
      calls.push({ command, args });
      return shell.reply(command, args);
    },
    reply: () => Promise.resolve({ ok: true }),
    listen(event, handler) {
      const entry = { event, handler, ended: 0 };
      listeners.push(entry);
      let resolve;
      const p = new Promise((r) => (resolve = r));
      entry.settle = () => resolve(() => entry.ended++);
      if (!shell.holdListen) entry.settle();
      return p;
    },
    holdListen: false,
    emit(event, payload) {
      for (const l of listeners) if (l.event === event) l.handler(payload);
    },
  };
  return { shell, calls, listeners };
}

const tick = () => new Promise((r) => setImmediate(r));

test("link capture decision", () => {
  const cases = [
    [{ href: "https://example.com/a", target: "_blank" }, "https://example.com/a"],
    [{ href: "http://example.com/", target: "_blank" }, "http://example.com/"],
    [{ href: "HTTPS://Example.com/", target: "_blank" }, "HTTPS://Example.com/"],
    [{ href: "HtTp://example.com/", target: "_blank", inside: true }, "HtTp://example.com/"],
    [{ href: "mailto:someone@example.com", target: "_blank" }, ""],
    [{ href: "javascript:alert(1)", target: "_blank" }, ""],
    [{ href: "https:example.com", target: "_blank" }, ""],
    [{ href: "https://example.com/", target: null }, ""],
    [{ href: "https://example.com/", target: "_self" }, ""],
    [{ href: undefined, target: "_blank" }, ""],
  ];
  for (const [link, expected] of cases) {
    assert.equal(shim.externalLinkAddress(fakeLink(link)), expected, JSON.stringify(link));
  }
  assert.equal(shim.externalLinkAddress(null), "");
  assert.equal(shim.externalLinkAddress({ nodeType: 3 }), "", "a text node has no closest()");
});

test("bridge requests map onto markets_call", async () => {
  const { shell, calls } = fakeShell();
  const bridge = shim.createBridge(shell);
  assert.deepEqual(Object.keys(bridge).sort(), ["get", "onAi", "post", "stream"]);
  await bridge.get("/api/about");
  await bridge.post("/api/quit");
  await bridge.post("/api/desk", { cmd: "x" });
  await bridge.post("/api/desk", null);
  assert.deepEqual(calls, [
    { command: "markets_call", args: { method: "GET", path: "/api/about", body: null } },
    { command: "markets_call", args: { method: "POST", path: "/api/quit", body: null } },
    { command: "markets_call", args: { method: "POST", path: "/api/desk", body: { cmd: "x" } } },
    { command: "markets_call", args: { method: "POST", path: "/api/desk", body: null } },
  ]);
  shell.reply = () => Promise.reject("unknown call GET /api/nothing");
  await assert.rejects(bridge.get("/api/nothing"), (e) => e === "unknown call GET /api/nothing");
});

test("onAi passes every payload and resolves to the end of the subscription", async () => {
  const { shell, listeners } = fakeShell();
  const bridge = shim.createBridge(shell);
  const seen = [];
  const end = await bridge.onAi((p) => seen.push(p));
  shell.emit("markets:ai", { req: "a", delta: "x" });
  shell.emit("markets:event", { type: "tick", data: 1 });
  assert.deepEqual(seen, [{ req: "a", delta: "x" }]);
  end();
  assert.equal(listeners[0].ended, 1);
});

test("stream dispatches by type, calls up once subscribed, and stops", async () => {
  const { shell, listeners } = fakeShell();
  shell.holdListen = true;
  const bridge = shim.createBridge(shell);
  const seen = [];
  const handlers = { tick: (d) => seen.push(["tick", d]), desk: (d) => seen.push(["desk", d]), up: () => seen.push(["up"]) };
  const stop = bridge.stream(handlers);
  assert.equal(typeof stop, "function", "returns at once");
  assert.equal(listeners[0].event, "markets:event");
  await tick();
  assert.deepEqual(seen, [], "up waits for the subscription");
  listeners[0].settle();
  await tick();
  shell.emit("markets:event", { type: "tick", data: { p: 1 } });
  shell.emit("markets:event", { type: "update", data: {} }); // no handler: dropped
  shell.emit("markets:event", { type: "toString", data: {} }); // not an own handler
  shell.emit("markets:event", "tick");
  shell.emit("markets:event", null);
  shell.emit("markets:event", { type: "desk" });
  assert.deepEqual(seen, [["up"], ["tick", { p: 1 }], ["desk", undefined]]);
  stop();
  stop();
  assert.equal(listeners[0].ended, 1);
  shell.emit("markets:event", { type: "tick", data: 2 });
  assert.equal(seen.length, 3);
});

test("stream stopped before the subscription is in place ends it and never calls up", async () => {
  const { shell, listeners } = fakeShell();
  shell.holdListen = true;
  let ups = 0;
  const stop = shim.createBridge(shell).stream({ up: () => ups++ });
  stop();
  listeners[0].settle();
  await tick();
  assert.equal(listeners[0].ended, 1);
  assert.equal(ups, 0);
});

function fakeWindow(shell) {
  const listeners = [];
  const fetched = [];
  const win = {
    __TOVIK_SHELL__: shell,
    fetch: (...args) => {
      fetched.push(args);
      return win.fetchReply();
    },
    fetchReply: () => Promise.resolve({ ok: true }),
    document: { addEventListener: (type, fn, capture) => listeners.push({ type, fn, capture }) },
  };
  const click = (target) => {
    const event = { target, prevented: false, preventDefault() { this.prevented = true; } };
    for (const l of listeners) if (l.type === "click") l.fn(event);
    return event.prevented;
  };
  return { win, listeners, fetched, click };
}

test("install with the shell: the bridge and a capturing click listener", async () => {
  const { shell, calls } = fakeShell();
  const { win, listeners, click } = fakeWindow(shell);
  shim.install(win);
  assert.deepEqual(Object.keys(win.__TOVIK_HOST__).sort(), ["get", "onAi", "post", "stream"]);
  assert.deepEqual(listeners.map((l) => [l.type, l.capture]), [["click", true]]);
  assert.equal(click(fakeLink({ href: "https://example.com/x", target: "_blank" })), true);
  assert.equal(click(fakeLink({ href: "mailto:a@b.c", target: "_blank" })), false);
  assert.equal(click(fakeLink({ href: "https://example.com/y" })), false);
  assert.deepEqual(calls, [
    { command: "markets_call", args: { method: "POST", path: "/api/open", body: { url: "https://example.com/x" } } },
  ]);
  // A refused or failed open is ignored (an unhandled rejection would fail this file).
  shell.reply = () => Promise.reject("no");
  assert.equal(click(fakeLink({ href: "https://example.com/z", target: "_blank" })), true);
  shell.invoke = () => {
    throw new Error("gone");
  };
  assert.equal(click(fakeLink({ href: "https://example.com/z", target: "_blank" })), true);
  await tick();
});

test("install without the shell: no bridge, links go over plain HTTP", async () => {
  for (const shell of [undefined, { invoke() {} }, { listen() {} }]) {
    const { win, fetched, click } = fakeWindow(shell);
    shim.install(win);
    assert.equal("__TOVIK_HOST__" in win, false);
    assert.equal(click(fakeLink({ href: "http://example.com/", target: "_blank", inside: true })), true);
    assert.deepEqual(fetched, [
      [
        "/api/open",
        { method: "POST", headers: { "content-type": "application/json" }, body: '{"url":"http://example.com/"}' },
      ],
    ]);
    win.fetchReply = () => Promise.reject(new TypeError("network"));
    assert.equal(click(fakeLink({ href: "https://example.com/", target: "_blank" })), true);
  }
  await tick();
});

test("the token leaves the address at install; the rest of the address stays as written", () => {
  const cases = [
    // search, hash, the address after (null: left alone)
    ["?token=abc", "", "/p.html"],
    ["?token=abc", "#x", "/p.html#x"],
    ["?a=1&token=abc&b=%20+", "", "/p.html?a=1&b=%20+"],
    ["?token=abc&token=def", "", "/p.html"],
    ["?tokens=1&xtoken=2", "", null],
    ["", "", null],
  ];
  for (const [search, hash, want] of cases) {
    const replaced = [];
    const win = {
      location: { pathname: "/p.html", search, hash },
      history: { state: { kept: 1 }, replaceState: (...a) => replaced.push(a) },
    };
    shim.install(win);
    assert.deepEqual(replaced, want === null ? [] : [[{ kept: 1 }, "", want]], search);
  }
});
