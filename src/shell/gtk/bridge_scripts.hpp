// The two user scripts of the window's page bridge. The native handler lives only in the isolated
// world, so page code (and any frame of another origin) never holds it; the main-world half talks
// to it through DOM events whose details are plain strings, the only values that cross worlds as
// is.
#pragma once

namespace tovik::shell::gtk {

// The isolated world the native handler is registered in.
inline constexpr const char* kBridgeWorld = "tovik-bridge";
// The name of the native handler inside that world.
inline constexpr const char* kBridgeHandler = "tovik";

// Isolated world, top frame: forwards "tovik:invoke" (detail "ID JSON") to the native handler and
// answers with "tovik:reply" (detail "ID 1 JSON" or "ID 0 error text").
inline constexpr const char* kIsolatedBridgeScript = R"js((() => {
  const handler = window.webkit.messageHandlers.tovik;
  const reply = (id, ok, text) =>
    document.dispatchEvent(new CustomEvent("tovik:reply", { detail: id + (ok ? " 1 " : " 0 ") + text }));
  document.addEventListener("tovik:invoke", (e) => {
    const detail = String(e.detail);
    const cut = detail.indexOf(" ");
    const id = detail.slice(0, cut);
    handler.postMessage(detail.slice(cut + 1)).then(
      (value) => reply(id, true, value),
      (err) => reply(id, false, err && err.message !== undefined ? err.message : String(err)));
  });
})();)js";

// Main world, top frame: window.__TOVIK_SHELL__ with invoke and listen. Events arrive as
// "tovik:event" with detail "NAME JSON", dispatched from the isolated world by the host.
inline constexpr const char* kMainWorldShellScript = R"js((() => {
  if (window.__TOVIK_SHELL__) return;
  const pending = new Map();
  const listeners = new Map();
  let next = 1;
  document.addEventListener("tovik:reply", (e) => {
    const detail = String(e.detail);
    const a = detail.indexOf(" ");
    const id = Number(detail.slice(0, a));
    const call = pending.get(id);
    if (!call) return;
    pending.delete(id);
    const ok = detail.charAt(a + 1) === "1";
    const text = detail.slice(a + 3);
    if (!ok) return call.reject(text);
    let value;
    try { value = JSON.parse(text); } catch (err) { return call.reject(String(err)); }
    call.resolve(value);
  });
  document.addEventListener("tovik:event", (e) => {
    const detail = String(e.detail);
    const cut = detail.indexOf(" ");
    const set = listeners.get(detail.slice(0, cut));
    if (!set || set.size === 0) return;
    const payload = JSON.parse(detail.slice(cut + 1));
    for (const handler of [...set]) {
      try { handler(payload); } catch (err) { console.error(err); }
    }
  });
  const invoke = (command, args) => new Promise((resolve, reject) => {
    let text;
    try { text = JSON.stringify({ command, args }); } catch (err) { return reject(String(err)); }
    const id = next++;
    pending.set(id, { resolve, reject });
    document.dispatchEvent(new CustomEvent("tovik:invoke", { detail: id + " " + text }));
  });
  const listen = (event, handler) => {
    const name = String(event);
    if (!listeners.has(name)) listeners.set(name, new Set());
    const entry = (payload) => handler(payload);
    listeners.get(name).add(entry);
    return Promise.resolve(() => { listeners.get(name).delete(entry); });
  };
  Object.defineProperty(window, "__TOVIK_SHELL__", {
    value: Object.freeze({ invoke, listen }), writable: false, configurable: false, enumerable: false,
  });
})();)js";

}  // namespace tovik::shell::gtk
