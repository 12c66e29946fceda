// The feedback package and its cleaning: secrets removed and account numbers masked in every
// text, with counts of both. Nothing here touches the page.
import { KEY_PREFIX } from "./settings.js";

const escRe = (s) => String(s).replace(/[.*+?^${}()|[\]\\]/g, "\\$&");

function secretPatterns(prefix) {
  return [
    /MT5_PW\s*[=:]\s*\S+/gi,
    /password\s*[=:]\s*["']?[^"'\s,}]{2,}/gi,
    /\b[a-z]{2}-[A-Za-z0-9_-]{16,}/g,
    /\bghp_[A-Za-z0-9]{30,}/g,
    /-----BEGIN [A-Z ]*PRIVATE KEY-----[\s\S]*?-----END [A-Z ]*PRIVATE KEY-----/g,
    /Bearer\s+[A-Za-z0-9._-]{16,}/gi,
    new RegExp(`\\b${escRe(prefix)}[a-z]?_[A-Za-z0-9]{16,}`, "g"),
  ];
}

export const maskDigits = (d) => (d.length <= 3 ? "***" : "*".repeat(d.length - 3) + d.slice(-3));

// A copy of `value` with every text cleaned; `removed` and `masked` count what changed.
export function cleanPackage(value, { logins = [], prefix = KEY_PREFIX } = {}) {
  const patterns = secretPatterns(prefix);
  const known = [...new Set(logins.map((l) => String(l ?? "")).filter((l) => /^\d{5,}$/.test(l)))].sort((a, b) => b.length - a.length);
  const knownRe = known.length ? new RegExp(`(?<!\\d)(${known.map(escRe).join("|")})(?!\\d)`, "g") : null;
  const counts = { removed: 0, masked: 0 };
  const text = (s) => {
    let out = s;
    for (const re of patterns) {
      out = out.replace(re, () => {
        counts.removed++;
        return "[removed]";
      });
    }
    if (knownRe) {
      out = out.replace(knownRe, (d) => {
        counts.masked++;
        return maskDigits(d);
      });
    }
    return out.replace(/\b(login|account|acct)("?\s*[:#=]?\s*#?\s*)(\d{5,12})\b/gi, (_, word, mid, digits) => {
      counts.masked++;
      return word + mid + maskDigits(digits);
    });
  };
  const walk = (v) => {
    if (typeof v === "string") return text(v);
    if (Array.isArray(v)) return v.map(walk);
    if (v && typeof v === "object") {
      const out = {};
      for (const [k, x] of Object.entries(v)) {
        const member = /^(login|account_login)$/i.test(k);
        if (member && (typeof x === "number" || typeof x === "string") && /^\d{5,}$/.test(String(x))) {
          counts.masked++;
          out[k] = maskDigits(String(x));
        } else out[k] = walk(x);
      }
      return out;
    }
    return v;
  };
  const cleaned = walk(value);
  return { value: cleaned, ...counts };
}

export function plainText(htmlText) {
  return String(htmlText ?? "")
    .replace(/<img\b[^>]*>/gi, "[picture]")
    .replace(/<[^>]*>/g, " ")
    .replace(/&nbsp;/g, " ")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&amp;/g, "&")
    .replace(/\s+/g, " ")
    .trim();
}

export const feedbackFileName = (at) => `tovik-feedback-${String(at).slice(0, 19).replace(/[:T]/g, "-")}.tovikfeedback`;

const sentPart = (p) => (p && (p.type === "image_url" || p.type === "image") ? { type: "text", text: "[picture]" } : p);

// The package before cleaning, from what the page knows.
export function buildPackage({ note, where, about, screen, page, diag, account, ctx, rigRuns = [], at = new Date().toISOString() }) {
  const c = ctx || {};
  return {
    kind: "tovik-feedback",
    v: 1,
    what: String(note ?? "").slice(0, 2000),
    where,
    at,
    app: "tovik-markets",
    version: (about && about.version) ?? null,
    os: (about && about.os) || (typeof navigator !== "undefined" ? navigator.userAgent : null),
    arch: (about && about.arch) ?? null,
    screen,
    page: page ?? null,
    session_started: diag.started,
    account,
    chart: c.chart || null,
    conversation: {
      title: c.title || null,
      shown: (c.messages || []).slice(-60).map((m) => {
        const o = { who: m.who, text: plainText(m.html ?? m.text).slice(0, 4000) };
        if (m.ev) o.note = plainText(m.ev).slice(0, 300);
        return o;
      }),
      sent_to_model: (c.hist || []).slice(-30).map((m) => ({
        role: m.role,
        content: Array.isArray(m.content) ? m.content.map(sentPart) : m.content,
        tool_calls: m.tool_calls ?? null,
      })),
    },
    model_calls: structuredClone(diag.calls),
    tool_steps: structuredClone(c.steps || diag.steps),
    errors: structuredClone(diag.errors),
    rig_runs: rigRuns.slice(-30),
    ...(c.model ? { model_picked: c.model } : {}),
  };
}

export const sizeKb = (v) => `${Math.max(1, Math.round(JSON.stringify(v).length / 1024))} KB`;
