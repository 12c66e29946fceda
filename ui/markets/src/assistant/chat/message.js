// A message as the chat keeps it, and what other parts read of the open conversation: the last
// message, the thread for the model and the marks pinned on the charts.
import { esc, uid } from "../../store.js";
import { Markup } from "../../kit/markup.js";
import { conv, hook, hooks, isBusy } from "./state.js";

export function makeMsg(body, o, sid) {
  // A Markup body is the message's HTML; a plain text is shown as text.
  const htmlText = body instanceof Markup ? body.html : `<p>${esc(body ?? "")}</p>`;
  return {
    id: uid(),
    who: o.who || "tovik",
    html: htmlText,
    text: o.text !== undefined ? String(o.text) : plainOf(htmlText),
    ev: o.ev ?? null,
    t: o.t ?? null,
    sym: o.sym ?? null,
    at: Date.now(),
    sid,
    fresh: o.stream !== false && (o.who || "tovik") !== "me",
    welcome: !!o.welcome,
    queued: false,
  };
}

export function textOf(m) {
  if (m.textStale) {
    m.text = plainOf(m.html);
    m.textStale = false;
  }
  return m.text;
}

function plainOf(htmlText) {
  if (typeof document === "undefined") return String(htmlText).replace(/<[^>]*>/g, "");
  const t = document.createElement("template");
  t.innerHTML = htmlText;
  return t.content.textContent || "";
}

export function last(who = "tovik") {
  for (let i = conv.msgs.length - 1; i >= 0; i--) {
    if (conv.msgs[i].who === who) {
      textOf(conv.msgs[i]);
      return conv.msgs[i];
    }
  }
  return null;
}

export function thread({ steps, pics } = {}) {
  return {
    thread: "tovik",
    id: conv.id,
    busy: isBusy(),
    queued: conv.queue.length,
    msgs: conv.msgs
      .filter((m) => m.who === "me" || m.who === "tovik")
      .slice(-30)
      .map((m) => ({
        id: m.id,
        who: m.who,
        text: String(textOf(m)).slice(0, 6000),
        ev: m.ev ? String(m.ev).slice(0, 200) : null,
        ...(m.who === "tovik" && steps ? { steps: steps(m) } : {}),
        ...(m.who === "tovik" && pics ? { pics: pics(m) } : {}),
      })),
  };
}

// Messages tied to a bar are pinned on the charts of their symbol, with the hook's marks.
export function pinMarks() {
  const grid = hooks.grid && hooks.grid();
  if (!grid) return;
  const pins = conv.msgs.filter((m) => m.t && m.sym).map((m) => ({ t: m.t, sym: m.sym, text: String(textOf(m)).slice(0, 120) }));
  const extra = hook("marks") || [];
  for (const pane of grid.all || []) {
    if (!pane.chart || typeof pane.chart.setMarks !== "function") continue;
    pane.chart.setMarks([...pins, ...extra].filter((p) => p.sym === pane.cfg.symbol).map((p) => ({ t: p.t, text: p.text })));
  }
}
