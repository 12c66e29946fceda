// The maker's control document: version order, the refusal rule and the cover state. No DOM
// here, so node:test covers it.

export const FEATURES = {
  chat: "Tovik chat",
  sessions: "Strategy sessions",
  bots: "Starting rigs",
  backtests: "Backtests",
  workspace: "Writing and running in your workspace",
  trading: "New orders",
  feedback: "Sending feedback",
};

export const DOWNLOAD_PAGE = "https://tovik.app/markets/download";

const obj = (v) => (v && typeof v === "object" && !Array.isArray(v) ? v : {});
const text = (v) => (typeof v === "string" && v ? v : "");

// A part that is missing or not a number counts as 0.
function parts(version) {
  return String(version ?? "")
    .split(".")
    .slice(0, 3)
    .map((p) => {
      const n = Number.parseInt(p, 10);
      return Number.isFinite(n) ? n : 0;
    });
}

export function olderThan(version, than) {
  const a = parts(version);
  const b = parts(than);
  for (let i = 0; i < 3; i++) {
    const x = a[i] || 0;
    const y = b[i] || 0;
    if (x !== y) return x < y;
  }
  return false;
}

const tooOld = (doc, running) => {
  const min = obj(doc.min_version);
  return text(min.version) !== "" && olderThan(running, min.version);
};

// The text a guarded operation answers with, or "" when it is allowed.
export function refusal(document, feature, running) {
  const doc = obj(document);
  const closed = obj(doc.closed);
  if (closed.on === true) return text(closed.message) || "Tovik Markets is closed right now.";
  const maint = obj(doc.maintenance);
  if (maint.on === true) return text(maint.message) || "Tovik Markets is under maintenance. Please try again soon.";
  if (tooOld(doc, running)) {
    const min = obj(doc.min_version);
    return text(min.message) || `Please update Tovik Markets to ${min.version} or later.`;
  }
  const f = obj(obj(doc.features)[feature]);
  if (f.off === true) return text(f.message) || `${FEATURES[feature] || feature} is switched off for now.`;
  return "";
}

export function coverState(document, running) {
  const doc = obj(document);
  if (obj(doc.closed).on === true) return "closed";
  if (obj(doc.maintenance).on === true) return "maintenance";
  if (tooOld(doc, running)) return "update";
  return "";
}

// The features switched off by their own entry.
export function featuresOff(document) {
  const f = obj(obj(document).features);
  return Object.keys(FEATURES).filter((id) => obj(f[id]).off === true);
}

// Which feature an API call or desk command falls under, or "".
export function apiFeature(name, args) {
  if (name === "backtest" || name === "sweep") return "backtests";
  if (name === "feedback") return "feedback";
  if (name === "ai") {
    const task = args[0] && typeof args[0] === "object" ? args[0].task : args[0];
    return typeof task === "string" && task.startsWith("strategist") ? "sessions" : "chat";
  }
  if (name === "wsCall") return /\/api\/ws\/(write|run)$/.test(String(args[0] ?? "")) ? "workspace" : "";
  return "";
}

export function deskFeature(command) {
  const cmd = command && command.cmd;
  if (cmd === "order" || cmd === "reverse" || cmd === "confirm") return "trading";
  if (cmd === "bot_start" || cmd === "resume" || cmd === "bot_level") return "bots";
  return "";
}

// The dismissed notice ids, the newest 50 kept.
export function seenWith(seen, id) {
  const list = (Array.isArray(seen) ? seen : []).filter((x) => x !== id);
  list.push(id);
  return list.slice(-50);
}
