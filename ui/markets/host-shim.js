// The page's one door to the host. A classic script, loaded first by every page, so that the bridge
// is in place before any page module runs. It builds `__TOVIK_HOST__` on the shell's script
// interface when the shell gave us one; in a plain browser it installs nothing and the API client
// speaks plain HTTP instead. The link capture is installed in both cases.
(function (root) {
  "use strict";

  // The address a click on `target` must hand to the user's browser, or "" when the click goes on
  // as usual. The web view opens no windows of its own, so new-window web links go to the host.
  function externalLinkAddress(target) {
    if (!target || typeof target.closest !== "function") return "";
    const link = target.closest("a[href], area[href]");
    if (!link || link.getAttribute("target") !== "_blank") return "";
    const address = typeof link.href === "string" ? link.href : "";
    return /^https?:\/\//i.test(address) ? address : "";
  }

  // Hands one "markets:event" payload to the handler of its type; other payloads are dropped.
  function dispatchMarketsEvent(handlers, payload) {
    if (!payload || typeof payload !== "object") return;
    const type = payload.type;
    if (typeof type !== "string" || !Object.prototype.hasOwnProperty.call(handlers, type)) return;
    const handler = handlers[type];
    if (typeof handler === "function") handler(payload.data);
  }

  function hasShell(shell) {
    return !!shell && typeof shell.invoke === "function" && typeof shell.listen === "function";
  }

  function createBridge(shell) {
    const call = (method, path, body) => shell.invoke("markets_call", { method, path, body });
    return {
      get: (path) => call("GET", path, null),
      post: (path, body) => call("POST", path, body === undefined ? null : body),
      onAi: (handler) => shell.listen("markets:ai", (payload) => handler(payload)),
      stream(handlers) {
        let stopped = false;
        let unlisten = null;
        shell
          .listen("markets:event", (payload) => {
            if (!stopped) dispatchMarketsEvent(handlers, payload);
          })
          .then(
            (end) => {
              if (stopped) {
                end();
                return;
              }
              unlisten = end;
              if (typeof handlers.up === "function") handlers.up();
            },
            () => {},
          );
        return () => {
          if (stopped) return;
          stopped = true;
          if (unlisten) unlisten();
          unlisten = null;
        };
      },
    };
  }

  // Posts "/api/open" through the bridge, or over HTTP in a plain browser. Failures are ignored:
  // the click has already been cancelled and there is nobody to tell.
  function openExternally(address, bridge, fetchFn) {
    try {
      const body = { url: address };
      const sent = bridge
        ? bridge.post("/api/open", body)
        : fetchFn("/api/open", {
            method: "POST",
            headers: { "content-type": "application/json" },
            body: JSON.stringify(body),
          });
      if (sent && typeof sent.catch === "function") sent.catch(() => {});
    } catch (_) {
      // ignored, as above
    }
  }

  // The `?token=` visit has left the session cookie behind; the token leaves the address (and so
  // the history, bookmarks and shared links) before anything else runs. Other parameters stay as
  // they were written.
  function dropAddressToken(win) {
    const loc = win.location;
    const hist = win.history;
    if (!loc || typeof loc.search !== "string" || !hist || typeof hist.replaceState !== "function") return false;
    const pairs = loc.search.replace(/^\?/, "").split("&");
    const kept = pairs.filter((p) => p.split("=")[0] !== "token");
    if (kept.length === pairs.length) return false;
    const search = kept.filter(Boolean).join("&");
    hist.replaceState(hist.state, "", loc.pathname + (search ? "?" + search : "") + (loc.hash || ""));
    return true;
  }

  function install(win) {
    dropAddressToken(win);
    const bridge = hasShell(win.__TOVIK_SHELL__) ? createBridge(win.__TOVIK_SHELL__) : null;
    if (bridge) win.__TOVIK_HOST__ = bridge;
    if (win.document && typeof win.document.addEventListener === "function") {
      win.document.addEventListener(
        "click",
        (event) => {
          const address = externalLinkAddress(event.target);
          if (!address) return;
          event.preventDefault();
          openExternally(address, bridge, (...args) => win.fetch(...args));
        },
        true,
      );
    }
    return bridge;
  }

  const parts = { externalLinkAddress, dispatchMarketsEvent, createBridge, openExternally, dropAddressToken, install };
  // The page-module tests load this file as a plain script with a `module` to fill in.
  if (typeof module === "object" && module && typeof module.exports === "object") {
    module.exports = parts;
  } else if (root && typeof root === "object") {
    install(root);
  }
})(typeof window === "object" ? window : undefined);
