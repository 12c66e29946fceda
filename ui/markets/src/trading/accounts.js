// The page's list of trading accounts (read side): the paper account and the MT5 accounts the
// host lists, from GET "/api/accounts" and the "accounts" stream event. Every change is told on
// the bus as "accounts".
import { api } from "../api.js";
import { emit, money, S } from "../store.js";

const list = (v) => (Array.isArray(v) ? v : []);

export const accountList = {
  list: { active: "demo", accounts: [], demo: null, autostart: [] },
  // False when the first GET "/api/accounts" failed or answered without a list.
  supported: true,
  // The write side (adding and switching accounts) is set by the accounts part when it exists.
  add: null,
  select: null,

  async load() {
    try {
      const reply = await api.accounts();
      this.supported = !!reply && typeof reply === "object" && !(reply.ok === false && !Array.isArray(reply.accounts));
      this.set(reply);
    } catch (_) {
      // the list stays as it was; the stream brings the next one
      this.supported = false;
    }
    return this.list;
  },

  // A list as the host sends it; the stream's has no paper summary, so the last one stays.
  set(next) {
    if (!next || typeof next !== "object") return;
    this.list = {
      active: typeof next.active === "string" && next.active ? next.active : "demo",
      accounts: list(next.accounts).filter((a) => a && typeof a.id === "string"),
      demo: next.demo && typeof next.demo === "object" ? next.demo : this.list.demo,
      autostart: Array.isArray(next.autostart) ? next.autostart.filter((id) => typeof id === "string") : this.list.autostart,
    };
    emit("accounts", this.list);
  },

  active() {
    if (this.list.active === "demo") return null;
    return this.list.accounts.find((a) => a.id === this.list.active) || null;
  },

  byId(id) {
    if (id === "demo") {
      const fromDesk = this.list.active === "demo" && S.account && typeof S.account.equity === "number";
      const equity = fromDesk ? S.account.equity : this.list.demo ? this.list.demo.equity : null;
      return { id: "demo", label: "Tovik Demo", demo: true, status: "connected", equity };
    }
    return this.list.accounts.find((a) => a.id === id) || null;
  },

  tradable() {
    return [this.byId("demo"), ...this.list.accounts.filter((a) => a.status === "connected")];
  },

  line(account) {
    if (!account) return "";
    const label = String(account.label ?? "");
    return typeof account.equity === "number" && Number.isFinite(account.equity) ? `${label} · ${money(account.equity)}` : label;
  },
};

// A host account as its Settings row: the label; broker, login, real or demo and status; the dot.
export function accountRow(a) {
  const text = `${String(a.broker ?? "")} · #${String(a.login ?? "")} · ${a.demo === false ? "real" : "demo"} · ${String(a.status ?? "")}`;
  const dot = a.status === "connected" ? "ok" : a.status === "starting" ? "warn" : "bad";
  return { title: String(a.label ?? a.id), text, dot };
}
