// The page's three reporters, started with the page: crash reports, self-check verdicts and usage.
import { api } from "../api.js";
import { S, store } from "../store.js";
import { toast } from "../kit/pop.js";
import { diag } from "../app/diagnostics.js";
import { createCrashReporter, createReviewReporter, createUsageReporter } from "./reporters.js";

function askToSend() {
  const box = document.createElement("div");
  box.append("Tovik Markets hit an error. Send crash reports so we can fix it? Only the error and the app version, never your chat or account.");
  const row = document.createElement("div");
  row.className = "toast-acts";
  let t = null;
  for (const [label, yes] of [["Send reports", true], ["No", false]]) {
    const b = document.createElement("button");
    b.type = "button";
    b.className = yes ? "btn primary small" : "btn small";
    b.textContent = label;
    b.addEventListener("click", (e) => {
      e.stopPropagation();
      if (t) t.remove();
      crashReporter.answer(yes);
      if (yes) toast("Thank you.", "ok", 2500);
    });
    row.append(b);
  }
  box.append(row);
  t = toast(box, "warn", 15000);
}

export const crashReporter = createCrashReporter({ store, post: (path, body) => api.crash(body), ask: askToSend, page: () => S.page });
export const reviewReporter = createReviewReporter({ store, post: (path, body) => api.reviews(body), present: () => !!globalThis.__TOVIK_HOST__ });

function facts() {
  const acc = S.account || {};
  const bots = Array.isArray(acc.bots) ? acc.bots : [];
  const autonomy = { suggest: 0, confirm: 0, mandate: 0, full_auto: 0 };
  for (const b of bots) if (b && b.level in autonomy) autonomy[b.level]++;
  return {
    style: store.get("obStyle", null),
    theme: store.get("theme", "black"),
    surface: globalThis.__TOVIK_HOST__ ? "studio" : "web",
    sample: !!(S.info && S.info.sample !== false),
    bots: bots.length,
    bots_running: bots.filter((b) => b && b.running).length,
    positions: (acc.positions || []).length,
    autonomy,
    onboarded: store.get("onboarded", null),
  };
}
export const usageReporter = createUsageReporter({ store, post: (path, body) => api.usage(body), facts, ready: () => !!S.info });

// Counts what the page asks of the host, wrapping the client's calls.
function count(name, pick) {
  const call = api[name];
  if (typeof call !== "function") return;
  api[name] = async (...args) => {
    const reply = await call(...args);
    pick(args, reply);
    return reply;
  };
}

export function startReports() {
  diag.onError = (where, msg, stack) => crashReporter.add({ kind: where === "promise" || where === "window" ? where : "app", msg, stack: stack ?? null });
  setTimeout(() => crashReporter.pending(() => api.crashPending()), 4000);
  for (const name of ["backtest", "sweep", "check"]) count(name, () => usageReporter.add(name));
  count("desk", ([cmd], reply) => {
    const c = cmd && cmd.cmd;
    if (c === "order") {
      usageReporter.add("trade");
      if (reply && reply.ok === false) usageReporter.add("gate_block");
    } else if (c === "close" || c === "close_all") usageReporter.add("trade_close");
  });
  addEventListener("error", (e) => usageReporter.err(e.message));
  addEventListener("unhandledrejection", (e) => usageReporter.err(e.reason && e.reason.message ? e.reason.message : String(e.reason)));
  const send = () => usageReporter.send().catch(() => {});
  setTimeout(send, 60000);
  setInterval(send, 600000);
  document.addEventListener("visibilitychange", () => document.visibilityState === "hidden" && send());
}
