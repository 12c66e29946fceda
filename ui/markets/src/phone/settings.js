// Settings > Phone: pairing, the pairing dialog with its code, and the trading switch, rendered
// into an element the Settings window gives. Rebuilt on "companion" while open.
import { esc, on } from "../store.js";

const PAIR_TEXT =
  "Tovik Markets on your phone, connected to this PC: your account, live charts, Tovik chat, agents and rigs, and trading through your risk gate. Scan a code once; messages are encrypted on this PC and the phone, so not even Tovik can read them.";
const PAIRED_TEXT = "Tovik Markets on your phone works with this PC: your account, charts, Tovik chat, agents and rigs. Everything it does runs here, through your risk gate.";
const TRADE_ON =
  "On: the phone can place orders, change stops and targets, confirm ideas, resume after Stop all and start agents and rigs (at Ideas only or Ask first). Auto, limits and accounts stay on this PC.";
const TRADE_OFF = "Off: the phone shows everything, chats, and can only lower risk (close, Stop all, dismiss, pause).";

// The Settings window lies above ordinary dialogs; these open from inside it.
const above = (dlg) => {
  if (dlg.parentElement) dlg.parentElement.style.zIndex = "113";
};

const row = (title, explain, controls) =>
  `<div class="set-row"><div class="set-title">${esc(title)}</div><div class="set-explain">${esc(explain)}</div><div class="set-controls">${controls}</div></div>`;

export function pairedText(rec, phones) {
  let t = PAIRED_TEXT + " ";
  if (phones > 0) t += "Your phone is connected now.";
  else if (rec.last) t += ` Last sync ${new Date(rec.last).toLocaleString()}; the phone is not open.`;
  if (rec.error) t += " " + rec.error;
  return t;
}

// The dialog's code: the host's SVG, its error, or "No code here." when the call fails.
export async function pairingCode(api, link) {
  try {
    const r = await api.qr(link);
    if (r && r.ok === true && typeof r.svg === "string") return { svg: r.svg };
    return { error: (r && r.error) || "No code here." };
  } catch (_) {
    return { error: "No code here." };
  }
}

export async function showPairing(link, { api, kit }) {
  const url = await link.pairingLink();
  if (!url) return;
  const code = await pairingCode(api, url);
  const body = document.createElement("div");
  body.className = "pair-dlg";
  body.innerHTML =
    `<div class="pair-code">${code.svg ? code.svg.replace(/^<\?xml[^>]*\?>/, "") : esc(code.error)}</div>` +
    `<ol><li>Open the camera on your phone and point it at the code.</li><li>Open the link it shows: Tovik Markets opens in the browser.</li><li>Add it to your home screen to use it like an app.</li></ol>` +
    `<details><summary>Show the link instead</summary><input class="pair-link" readonly value="${esc(url)}"><p>Keep it private: anyone with this link can see this account and act on it until you unpair.</p></details>`;
  body.querySelector(".pair-link").addEventListener("click", (e) => e.target.select());
  return kit.dialog({ title: "Pair your phone", body, buttons: [{ label: "Done", value: true, style: "primary" }], onOpen: above });
}

export function renderPhoneSettings(el, { link, api, kit }) {
  const draw = () => {
    const rec = link.pairing;
    if (!rec) {
      el.innerHTML = row("Pair a phone", PAIR_TEXT, `<button data-act="pair">Pair a phone</button>`);
      return;
    }
    el.innerHTML =
      row("Paired phone", pairedText(rec, link.phones), `<button data-act="show">Show the code again</button><button data-act="unpair">Unpair</button>`) +
      row("Trading from the phone", link.canTrade ? TRADE_ON : TRADE_OFF, `<label class="switch"><input type="checkbox" data-act="trade"${link.canTrade ? " checked" : ""}><span></span></label>`);
  };
  el.addEventListener("click", async (e) => {
    const act = e.target.closest?.("[data-act]")?.dataset.act;
    if (!act || !e.isTrusted) return; // a real click only
    if (act === "pair") {
      const r = await link.pair();
      if (r.ok) showPairing(link, { api, kit });
      else kit.toast(esc(r.error), "err", 4500);
    } else if (act === "show") {
      showPairing(link, { api, kit });
    } else if (act === "unpair") {
      const sure = await kit.dialog({
        title: "Unpair the phone?",
        body: "It stops showing this account at once. Pair again any time; the new code will not work with the old one.",
        buttons: [{ label: "Cancel", value: null }, { label: "Unpair", value: true, style: "primary" }],
        onOpen: above,
      });
      if (sure) await link.unpair();
    }
  });
  el.addEventListener("change", (e) => {
    if (e.target.dataset?.act === "trade" && e.isTrusted) link.setTrade(e.target.checked);
  });
  const off = on("companion", () => (el.isConnected ? draw() : off()));
  draw();
}
