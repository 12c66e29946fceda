// Clicks in the log: the suggested questions, code copied or made a strategy, the messages' own
// buttons, the queue's "Send now", pins shown on the chart and pictures enlarged.
import { emit, store, uid } from "../../store.js";
import { codeName } from "../chat-rules.js";
import { send, sendNow } from "./sending.js";
import { hook } from "./state.js";
import { paintLog } from "./log.js";

const actions = new Map();

export function action(handler) {
  const id = uid();
  actions.set(id, handler);
  return id;
}

async function copyText(text) {
  try {
    await navigator.clipboard.writeText(text);
    return true;
  } catch (_) {
    return false;
  }
}

export function onLogClick(e) {
  const t = e.target;
  const ask = t.closest("[data-ask]");
  if (ask) return send(ask.dataset.ask, []);
  const rig = t.closest("[data-rig]");
  if (rig) return hook("openRig", rig.dataset.rig);
  if (t.closest("[data-rigs-all]")) return emit("go", "bots");
  const heat = t.closest("[data-heat]");
  if (heat) {
    store.set("cwHeat", heat.dataset.heat);
    return paintLog();
  }
  const copy = t.closest("[data-copy-code]");
  if (copy) {
    const code = copy.closest(".md-code")?.querySelector("code")?.textContent ?? "";
    copyText(code);
    const was = copy.textContent;
    copy.textContent = "Copied.";
    setTimeout(() => (copy.textContent = was), 1200);
    return;
  }
  const use = t.closest("[data-use-code]");
  if (use) {
    const code = use.closest(".md-code")?.querySelector("code")?.textContent ?? "";
    hook("newStrategy", code, codeName(code));
    return;
  }
  const act = t.closest("[data-msg-act]");
  if (act) {
    const fn = actions.get(act.dataset.msgAct);
    actions.delete(act.dataset.msgAct);
    if (fn) fn(act);
    return;
  }
  const now = t.closest("[data-now]");
  if (now) return sendNow(now.dataset.now);
  const pin = t.closest("[data-show]");
  if (pin) return emit("show", pin.dataset.show, Number(pin.dataset.t));
  const img = t.closest(".cm-body img");
  if (img) return enlarge(img.src);
}

function enlarge(src) {
  const veil = document.createElement("div");
  veil.className = "cm-zoom";
  const img = document.createElement("img");
  img.src = src;
  veil.append(img);
  const shut = () => {
    veil.remove();
    removeEventListener("keydown", onKey, true);
  };
  const onKey = (e) => {
    if (e.key === "Escape") {
      e.stopPropagation();
      shut();
    }
  };
  veil.addEventListener("click", shut);
  addEventListener("keydown", onKey, true);
  document.body.append(veil);
}
