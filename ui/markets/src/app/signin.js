// The top bar's sign-in chip and the page side of the browser sign-in: every control whose action
// is "signin" starts it; the page asks the host every 2 s until the browser has finished.
import { api } from "../api.js";
import { html } from "../kit/markup.js";
import { dialog, menu, toast } from "../kit/pop.js";
import { addSyncRow } from "../sync/start.js";

const POLL_MS = 2000;
const GIVE_UP_MS = 300000;

export const auth = { signedIn: false, masked: null };
let waiting = false;
// The sign-in page's address while the browser sign-in waits, shown as a link in a browser page.
let waitingAt = "";
const inWindow = () => !!globalThis.__TOVIK_HOST__;
let onChange = () => {};

const byId = (id) => document.getElementById(id);

export async function readAuth() {
  try {
    const a = await api.auth();
    auth.signedIn = !!(a && a.signed_in);
    auth.masked = a && typeof a.masked === "string" ? a.masked : null;
  } catch (_) {
    auth.signedIn = false;
    auth.masked = null;
  }
  return auth;
}

export function paintChip() {
  const chip = byId("signChip");
  if (!chip) return;
  if (auth.signedIn) {
    chip.dataset.action = "account";
    chip.className = "chip sign on";
    chip.innerHTML = html`<span class="dot ok"></span><span>${auth.masked || "Signed in"}</span>`.html;
    chip.title = "Your Tovik account";
  } else {
    chip.dataset.action = "signin";
    chip.className = "chip sign";
    chip.textContent = waiting ? "Waiting for the browser…" : "Sign in with Tovik";
    chip.title = "Sign in to use the Tovik assistant";
  }
  for (const c of document.querySelectorAll('[data-action="signin"]')) {
    if (c !== chip) c.textContent = waiting ? "Waiting for the browser…" : "Sign in with Tovik";
  }
  let link = byId("signLink");
  if (!waiting || !waitingAt) return link?.remove();
  if (!link) {
    link = document.createElement("a");
    link.id = "signLink";
    link.className = "sign-link";
    link.target = "_blank";
    link.rel = "noopener noreferrer";
    chip.after(link);
  }
  link.href = waitingAt;
  link.textContent = waitingAt;
}

const sleep = (ms) => new Promise((r) => setTimeout(r, ms));

export async function startSignIn({ reload = () => location.reload() } = {}) {
  if (waiting) return;
  let started = null;
  try {
    started = await api.signIn();
  } catch (_) {
    started = null;
  }
  if (!started || started.ok !== true) {
    toast("Could not start the sign-in. Try again.", "err", 3000);
    return;
  }
  toast("Finish signing in in your browser. This window updates by itself.", "", 6000);
  waiting = true;
  waitingAt = !inWindow() && typeof started.address === "string" && /^https?:\/\//.test(started.address) ? started.address : "";
  paintChip();
  const end = Date.now() + GIVE_UP_MS;
  try {
    while (Date.now() < end) {
      await sleep(POLL_MS);
      let a = null;
      try {
        a = await api.auth();
      } catch (_) {
        continue;
      }
      if (a && a.signed_in) {
        toast("Signed in. Tovik is connected.", "ok", 2500);
        setTimeout(reload, 900);
        return;
      }
      if (a && a.signin && typeof a.signin === "object" && a.signin.ok === false) {
        toast(String(a.signin.error ?? "The sign-in did not finish."), "err", 4000);
        break;
      }
    }
  } finally {
    waiting = false;
    waitingAt = "";
  }
  await readAuth();
  paintChip();
  onChange(auth);
}

export async function signOut({ reload = () => location.reload() } = {}) {
  const yes = await dialog({
    title: "Sign out of Tovik",
    body: html`<p>The assistant stops working here until you sign in again.</p>`,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Sign out", value: true, style: "danger" },
    ],
  });
  if (yes !== true) return false;
  try {
    await api.signOut();
  } catch (e) {
    toast(`Could not sign out: ${e && e.message ? e.message : e}`, "err");
    return false;
  }
  toast("Signed out of Tovik.", "", 2000);
  setTimeout(reload, 600);
  return true;
}

function accountMenu(chip) {
  const r = chip.getBoundingClientRect();
  const box = menu(r.left, r.bottom + 4, [{ label: "Sign out", danger: true, action: () => signOut() }]);
  addSyncRow(box, () => accountMenu(chip));
}

export async function startSignChip(changed = () => {}) {
  onChange = changed;
  document.addEventListener("click", (e) => {
    const c = e.target.closest && e.target.closest("[data-action]");
    if (!c) return;
    if (c.dataset.action === "signin") startSignIn();
    else if (c.id === "signChip" && c.dataset.action === "account") accountMenu(c);
  });
  await readAuth();
  paintChip();
  return auth;
}
