// The library's limits and the cleaning every text, name and path gets before it is kept, and
// the escaping of text shown as markup.

export const LIMITS = { strats: 60, text: 16000, versions: 60, files: 120, props: 10, grants: 200, notes: 80 };

const UNSEEN = /[\u0000-\u0008\u000B\u000C\u000E-\u001F\u200B-\u200F\u202A-\u202E\u2060-\u2069\uFEFF]/g;

// Cuts to `n` UTF-16 units without leaving half of a surrogate pair behind.
export function cut(text, n) {
  const s = String(text ?? "");
  if (s.length <= n) return s;
  const code = s.charCodeAt(n - 1);
  return s.slice(0, code >= 0xd800 && code <= 0xdbff ? n - 1 : n);
}

export function clean(text, limit = LIMITS.text) {
  return cut(String(text ?? "").replace(UNSEEN, ""), limit);
}

export function cleanName(text) {
  const s = String(text ?? "")
    .replace(UNSEEN, "")
    .replace(/[\\/:*?"<>|#]/g, "")
    .replace(/\s+/g, " ")
    .trim();
  return cut(s, 60).trim();
}

export const cleanAuthor = (text) => cleanName(text) || "Tovik";

export function slug(text) {
  const s = cut(
    String(text ?? "")
      .toLowerCase()
      .replace(/[^a-z0-9]+/g, "-")
      .replace(/^-+|-+$/g, ""),
    40,
  ).replace(/-+$/, "");
  return s || "note";
}

// A file path inside a strategy: plain segments only, never a step up or an absolute path.
export function cleanPath(path) {
  const parts = String(path ?? "")
    .replace(UNSEEN, "")
    .split(/[\\/]+/)
    .map((p) => p.replace(/[:*?"<>|]/g, "").trim())
    .filter((p) => p && p !== "." && p !== "..");
  return cut(parts.join("/"), 200);
}

export const lower = (s) => String(s ?? "").toLowerCase();

const ESC = { "&": "&amp;", "<": "&lt;", ">": "&gt;", '"': "&quot;", "'": "&#39;" };
export const escHtml = (s) => String(s ?? "").replace(/[&<>"']/g, (c) => ESC[c]);
