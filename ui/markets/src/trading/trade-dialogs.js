// The dialogs of trading: a position's plan by hand, the trade manager that turns the user's
// words into a plan, and the hotkeys editor.
import { api } from "../api.js";
import { S, store, utc } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog, toast } from "../kit/pop.js";
import { trade } from "./trade.js";
import { closePrice, digitsOf, dirOf, pipOf, planSummary, vol } from "./figures.js";
import { manualPlan, tradeLine } from "./plans.js";
import { createTradeManager } from "./trade-manager.js";
import { ACTIONS, bindings, boundTwice, keyText } from "./hotkeys.js";

const list = (v) => (Array.isArray(v) ? v : []);
const num = (v) => typeof v === "number" && Number.isFinite(v);

// ---- by hand

export async function managePos(p) {
  const m = p.manage || {};
  const a = trade.settings.auto;
  const pip = pipOf(p.symbol);
  const digits = digitsOf(p.symbol);
  const R = p.risk0 > 0 ? p.risk0 : null;
  const off = R ? "" : "disabled";
  const steps = list(m.scale);
  const scaleRow = (i) => {
    const st = steps[i] || null;
    const done = !!(st && st.done);
    const rAt = st && R ? ` (${(((st.price - p.entry) * dirOf(p.side)) / R).toFixed(2)}R)` : "";
    return html`<label class="mp-row"><input type="checkbox" data-f="sc${i}" ${st ? "checked" : ""} ${done ? "disabled" : ""}> Close <input type="number" data-f="scp${i}" step="5" min="1" max="100" value="${st ? Math.round(st.fraction * 100) : 50}" ${done ? "disabled" : ""}> % at <input type="number" data-f="scx${i}" step="${pip / 10}" value="${st ? st.price.toFixed(digits) : ""}" ${done ? "disabled" : ""}>${rAt}${done ? " · done" : ""}</label>`;
  };
  const first = R
    ? `1 R = ${(R / pip).toFixed(1)} pips (the stop when it was first set). Steps only tighten the stop or reduce the size.`
    : "This position has no stop, so R-based steps are off. Add a stop first.";
  const body = html`<p>${first}</p>
    <label class="mp-row"><input type="checkbox" data-f="be" ${num(m.be_at_r) ? "checked" : ""} ${off}> Move the stop to entry at <input type="number" data-f="beR" step="0.1" value="${num(m.be_at_r) ? m.be_at_r : a.beR}" ${off}> R, plus <input type="number" data-f="beOff" step="0.1" value="${num(m.be_offset) ? (m.be_offset / pip).toFixed(1) : a.beOff}"> pips${m.be_done ? " · done" : ""}</label>
    <label class="mp-row"><input type="checkbox" data-f="tr" ${num(m.trail) ? "checked" : ""}> Trail the stop by <input type="number" data-f="trP" step="0.1" value="${num(m.trail) ? (m.trail / pip).toFixed(1) : a.trailPips}"> pips, from <input type="number" data-f="trR" step="0.1" value="${num(m.trail_from_r) ? m.trail_from_r : R ? a.trailR : 0}" ${off}> R</label>
    <div class="mp-scale">Scale out${[0, 1, 2].map(scaleRow)}</div>`;
  const read = (dlg) => {
    const f = (k) => dlg.querySelector(`[data-f="${k}"]`);
    return {
      be: { on: f("be").checked, r: f("beR").value, pips: f("beOff").value },
      trail: { on: f("tr").checked, pips: f("trP").value, r: f("trR").value },
      scale: [0, 1, 2].map((i) => {
        const st = steps[i];
        return st && st.done ? { done: true, price: st.price, fraction: st.fraction } : { on: f(`sc${i}`).checked, pct: f(`scp${i}`).value, price: f(`scx${i}`).value };
      }),
    };
  };
  const choice = await dialog({
    title: `Manage ${p.side} ${vol(p.volume)} ${p.symbol}`,
    body,
    buttons: [
      { label: "Clear plan", value: () => ({ clear: true }) },
      { label: "Cancel", value: null },
      { label: "Save plan", value: (dlg) => manualPlan(read(dlg), p, { pip, digits }), style: "primary" },
    ],
  });
  if (!choice) return null;
  const reply = await trade.desk({ cmd: "manage", ticket: p.ticket, ...choice }, true);
  if (reply.ok === true) toast(choice.clear ? "Plan cleared." : `Plan set: ${planSummary(reply.manage || choice, p.symbol)}.`, "ok", 3000);
  else if (reply.unknown) trade.explain(reply);
  else toast(reply.error || "Plan refused.", "err", 5000);
  return reply;
}

// ---- the trade manager

// The page's trade manager: the dialog below and the phone's plan commands share its chats.
export const tradeMgr = createTradeManager({
  store,
  ai: (task, vars, messages, options) => api.ai(task, vars, messages, options),
  desk: (command) => trade.desk(command, true),
  account: () => S.account,
  digits: digitsOf,
  pip: pipOf,
  price: closePrice,
});

export async function tradeManager(p) {
  const digits = digitsOf(p.symbol);
  const chat = tradeMgr.chatOf(p.ticket);
  Object.assign(chat, { symbol: p.symbol, side: p.side });
  let run = null;
  let hand = false;
  const opening = chat.ran
    ? `This plan runs on the desk since ${utc(chat.ran, false)} UTC. Tell me what to change.`
    : "What's the plan for this one? Say it like you'd tell a trader next to you: where to lock it in, where to take some off, when to get out.";
  await dialog({
    title: `Manage #${p.ticket}`,
    wide: true,
    body: html`<p class="tm-trade">${tradeLine(p, digits, closePrice(p.side, p.symbol))}</p><div class="tm-log"></div>
      <div class="tm-ask"><textarea class="tm-in" maxlength="600" rows="2" placeholder="Trail it once it hits 1.0860, half off at 1.0880, and at 1.0910 flip it short"></textarea><span class="tm-model" data-models-slot="manager"></span><button type="button" class="btn primary tm-send">Send</button><button type="button" class="btn tm-stop" hidden>Stop</button></div>`,
    buttons: [
      { label: "Set it by hand", value: () => (hand = true) },
      { label: "Close", value: null },
    ],
    onOpen(dlg) {
      // The chip of the manager's model, painted by the model picker with every other chip.
      import("../assistant/picker.js").then((m) => m.paintChips()).catch(() => {});
      const log = dlg.querySelector(".tm-log");
      const input = dlg.querySelector(".tm-in");
      const send = dlg.querySelector(".tm-send");
      const stop = dlg.querySelector(".tm-stop");
      const say = (who, content) => {
        const row = document.createElement("div");
        row.className = `tm-msg ${who}`;
        if (typeof content === "string") row.textContent = content;
        else row.append(content);
        log.append(row);
        log.scrollTop = log.scrollHeight;
        return row;
      };
      say("a", opening);
      for (const l of list(chat.log)) say(l.who, l.text);
      const offer = (got) => {
        const box = document.createElement("div");
        box.className = "tm-plan";
        const running = p.manage && Object.keys(p.manage).length > 0;
        box.innerHTML = html`<div>The desk will run this on every price tick</div><ol>${got.lines.map((l) => html`<li>${l}</li>`)}</ol>${running ? html`<div class="small">It replaces the plan this trade has now.</div>` : ""}<button type="button" class="btn primary tm-run">Run this plan</button>`.html;
        say("a", box);
        box.querySelector(".tm-run").addEventListener("click", async (e) => {
          e.target.disabled = true;
          const reply = await trade.desk(got.command, true);
          if (reply.ok !== true) {
            say("a", `The desk did not take it: ${reply.error || "no answer"}.`);
            e.target.disabled = false;
            return;
          }
          say("a", "Running it on the desk now.");
          chat.ran = Date.now();
          chat.log.push({ who: "a", text: "Running it on the desk now." });
          tradeMgr.saveChat(p.ticket, chat);
          toast(`#${p.ticket}: the desk runs your plan now. You can step away.`, "ok", 3200);
          dlg.closest(".veil")?.querySelector(".dlg-buttons .btn:last-child")?.click();
        });
      };
      const ask = async () => {
        const text = input.value.trim().slice(0, 600);
        if (!text || run) return;
        input.value = "";
        say("me", text);
        chat.log.push({ who: "me", text });
        chat.msgs.push({ role: "user", content: text });
        tradeMgr.saveChat(p.ticket, chat);
        run = {};
        const mine = run;
        send.hidden = true;
        stop.hidden = false;
        const { reply, answer } = await tradeMgr.askModel(p, chat.msgs, { run });
        if (run !== mine) return;
        run = null;
        send.hidden = false;
        stop.hidden = true;
        if (answer.kind !== "fail") chat.msgs.push({ role: "assistant", content: String(reply.text ?? "") });
        if (answer.kind === "plan") {
          chat.plan = answer;
          chat.log.push({ who: "a", text: answer.summary || "Here is the plan." });
          offer(answer);
        } else {
          chat.log.push({ who: "a", text: answer.text });
          say("a", answer.text);
        }
        tradeMgr.saveChat(p.ticket, chat);
      };
      send.addEventListener("click", ask);
      input.addEventListener("keydown", (e) => {
        if (e.key === "Enter" && !e.shiftKey) {
          e.preventDefault();
          ask();
        }
      });
      stop.addEventListener("click", () => {
        if (!run) return;
        api.aiStop(run.req);
        run = null;
        send.hidden = false;
        stop.hidden = true;
        say("a", "Stopped. Say it again or change it.");
      });
    },
  });
  if (hand) return managePos(p);
  return null;
}

// ---- hotkeys

export async function editHotkeys() {
  const now = bindings();
  const rows = ACTIONS.map((a) => html`<tr><td>${a.text}</td><td><input class="hk-key" data-id="${a.id}" readonly placeholder="none" value="${now[a.id]}"></td></tr>`);
  let saved = null;
  await dialog({
    title: "Hotkeys",
    wide: true,
    body: html`<p>Click a field and press the keys. Backspace clears it. Keys that open a trade arm on the first press and send on the second (or at once with one-click trading on). Every order passes the risk gate.</p><table class="hk-table">${rows}</table>`,
    buttons: [
      {
        label: "Defaults",
        value: () => {
          store.set("hotkeys", {});
          toast("Hotkeys back to the defaults.", "ok");
          return true;
        },
      },
      { label: "Cancel", value: null },
      {
        label: "Save",
        style: "primary",
        value: (dlg) => {
          const map = {};
          for (const f of dlg.querySelectorAll(".hk-key")) map[f.dataset.id] = f.value;
          const twice = boundTwice(map);
          if (twice) {
            toast(`${twice} is set twice. Each key can do one thing.`, "err");
            return new Promise(() => {}); // the dialog stays open
          }
          store.set("hotkeys", map);
          saved = map;
          toast("Hotkeys saved.", "ok");
          return true;
        },
      },
    ],
    onOpen(dlg) {
      for (const f of dlg.querySelectorAll(".hk-key")) {
        f.addEventListener(
          "keydown",
          (e) => {
            if (e.key === "Escape" || e.key === "Tab") return;
            e.preventDefault();
            e.stopPropagation();
            if (e.key === "Backspace" || e.key === "Delete") f.value = "";
            else {
              const t = keyText(e);
              if (t) f.value = t;
            }
          },
          true,
        );
      }
    },
  });
  return saved;
}

