// The first-run setup's step "Connect MetaTrader 5": what this PC has (the Python check, the MT5
// installs and the terminals running now), the three ways to link an account, and the add.
import { api as defaultApi } from "../api.js";
import { html } from "../kit/markup.js";
import { patch } from "../kit/patch.js";
import * as R from "./account-rules.js";

export const CONNECT_TITLE = "Connect MetaTrader 5";
export const CONNECT_INTRO = "Tovik reads prices and your positions from MT5. Trading on that account stays off until you switch it on yourself in Risk.";

const WAYS = [
  {
    id: "signin",
    title: "Sign in with my account details",
    tag: "recommended",
    text: "Tovik makes its own copy of your broker's MT5 for this account and signs it in, so the MT5 you use stays exactly as it is.",
  },
  { id: "running", title: "Use the MT5 I'm signed in to", text: "Tovik links to MetaTrader 5 as it runs now, on the account it is signed in to." },
  { id: "later", title: "Not now", text: "Connect any time from Settings. Charts and Tovik wait for live prices." },
];

const PYTHON_PAGE = "https://www.python.org/downloads/";

async function attempt(fn) {
  try {
    return { value: await fn() };
  } catch (e) {
    return { error: e && e.message ? e.message : String(e) };
  }
}

// `el` is the step's element; `openLink` opens an address in the browser.
export function connectStep({ el, api = defaultApi, openLink = (url) => api.openLink(url) }) {
  const st = {
    loading: true,
    supported: true,
    installs: [],
    running: [],
    check: null,
    chosen: 0,
    way: "signin",
    login: "",
    server: "",
    password: "",
    error: "",
    installing: false,
    busy: false,
    added: null,
  };

  const install = () => st.installs[st.chosen] || null;

  // The running terminal of the chosen install fills the fields of "Use the MT5 I'm signed in to".
  const prefill = () => {
    const r = R.runningOf(install(), st.running);
    if (st.way === "running" && r) {
      st.login = String(r.login ?? "");
      st.server = String(r.server ?? "");
    }
  };

  const paintFound = () => {
    if (st.loading) return html`<p class="muted">Looking for MetaTrader 5 on this computer…</p>`;
    if (!st.supported) return html`<p class="muted">Finding MT5 installs works in the Tovik Markets app.</p>`;
    if (!st.installs.length) return html`<p class="muted">No MetaTrader 5 found in Program Files. You can still sign in below, or skip for now.</p>`;
    return html`<h4>Found on this computer</h4><div class="ob-tiles">${st.installs.map(
      (t, i) => html`<button type="button" class="ob-tile${i === st.chosen ? " on" : ""}" data-install="${i}"><b>${t.broker}</b><span class="muted">${R.installLine(t, st.running)}</span></button>`,
    )}</div>`;
  };

  const paintPython = () => {
    const need = st.way === "later" ? null : R.pythonNeed(st.check);
    if (!need) return "";
    const again = html`<button type="button" class="btn" data-act="recheck">Check again</button>`;
    if (need === "package") {
      return html`<div class="ob-python"><p>MT5 accounts need the MetaTrader5 package for Python on this PC.</p><button type="button" class="btn primary" data-act="install"${st.installing ? html` disabled` : ""}>${st.installing ? "Installing… (up to a few minutes)" : "Install it now"}</button>${again}</div>`;
    }
    return html`<div class="ob-python"><p>MT5 accounts need Python 3 (64-bit) on this PC: install it from the Python web site, then press Check again.</p><button type="button" class="btn" data-act="python">Get Python 3</button>${again}</div>`;
  };

  const field = (name, label, type = "text") =>
    html`<label>${label} <input name="${name}" type="${type}" autocomplete="off" value="${name === "password" ? "" : st[name]}"></label>`;

  const paintWay = (w) => {
    const on = st.way === w.id;
    let fields = "";
    if (on && w.id === "signin") {
      fields = html`<div class="ob-fields">${field("login", "Account number")}${field("server", "Server")}${field("password", "Password", "password")}<p class="small muted">Your password goes straight to the desktop's keyring on this computer. Tovik never shows it, never sends it to us, and never stores it anywhere else.</p></div>`;
    } else if (on && w.id === "running") {
      fields = html`<div class="ob-fields">${field("login", "Account number")}${field("server", "Server")}</div>`;
    }
    return html`<div class="ob-way${on ? " on" : ""}"><label class="check"><input type="radio" name="way" value="${w.id}"${on ? html` checked` : ""}> <b>${w.title}</b>${w.tag ? html` <span class="tag">${w.tag}</span>` : ""}</label><p class="muted">${w.text}</p>${fields}</div>`;
  };

  const paint = () => {
    patch(
      el,
      html`<p>${CONNECT_INTRO}</p>${paintFound()}${paintPython()}<div class="ob-ways">${WAYS.map(paintWay)}</div>${st.error ? html`<p class="ob-error" role="alert">${st.error}</p>` : ""}`,
    );
    // The password stays out of the markup; a repaint hands the field back what was typed.
    const pw = el.querySelector("input[name=password]");
    if (pw && pw.value !== st.password) pw.value = st.password;
  };

  el.addEventListener("input", (e) => {
    const name = e.target && e.target.name;
    if (name === "login" || name === "server" || name === "password") st[name] = e.target.value;
  });
  el.addEventListener("change", (e) => {
    if (e.target && e.target.name === "way") {
      st.way = e.target.value;
      st.error = "";
      prefill();
      paint();
    }
  });
  el.addEventListener("click", async (e) => {
    const b = e.target.closest("button");
    if (!b) return;
    if (b.dataset.install !== undefined) {
      st.chosen = Number(b.dataset.install);
      prefill();
      paint();
    } else if (b.dataset.act === "recheck") {
      const got = await attempt(() => api.system());
      st.check = got.value || null;
      paint();
    } else if (b.dataset.act === "python") {
      openLink(PYTHON_PAGE);
    } else if (b.dataset.act === "install" && !st.installing) {
      st.installing = true;
      paint();
      const got = await attempt(() => api.systemInstall());
      st.installing = false;
      if (got.value && got.value.check) st.check = got.value.check;
      if (!got.value || got.value.ok !== true) st.error = (got.value && got.value.error) || got.error || "Could not install.";
      paint();
    }
  });

  return {
    // Everything is asked at once when the step opens.
    async enter() {
      st.loading = true;
      paint();
      const [check, scan, found] = await Promise.all([attempt(() => api.system()), attempt(() => api.scanTerminals()), attempt(() => api.mt5Terminals())]);
      st.check = check.value || null;
      st.running = scan.value && Array.isArray(scan.value.running) ? scan.value.running : [];
      st.supported = !found.error && !(found.value && found.value.supported === false);
      st.installs = R.setupInstalls(found.value);
      st.chosen = 0;
      st.loading = false;
      prefill();
      paint();
    },
    // Continue: {ok: true, account} (account null for "Not now"), or {ok: false} with the error
    // shown under the form.
    async next() {
      if (st.busy) return { ok: false };
      if (st.way === "later") return { ok: true, account: null };
      if (st.added) return { ok: true, account: st.added };
      st.busy = true;
      st.error = "";
      try {
        if (st.way === "signin") {
          const saved = await attempt(() => api.mt5Save({ login: st.login.trim(), server: st.server.trim(), password: st.password }));
          if (saved.error || !saved.value || saved.value.ok !== true) {
            st.error = R.signinSaveError(saved.error || (saved.value && saved.value.error));
            return { ok: false };
          }
        }
        const chosen = install();
        if (!chosen) {
          st.error = "Pick your broker's MT5 above.";
          return { ok: false };
        }
        const body = R.setupAddRequest(chosen, st.login, st.server, st.way);
        const got = await attempt(() => api.addAccount(body));
        const reply = got.value;
        const id = reply && (reply.ok === true || (reply.exists && reply.id)) ? reply.id : null;
        if (!id) {
          st.error = (reply && reply.error) || got.error || "Could not add the account.";
          return { ok: false };
        }
        st.added = { id, broker: chosen.broker, login: body.login, way: st.way };
        return { ok: true, account: st.added };
      } finally {
        st.busy = false;
        paint();
      }
    },
    state: st,
  };
}
