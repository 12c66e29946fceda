// A file's versions: each change a new numbered version with its author and message, the last
// ones kept.
import { LIMITS, clean, cleanAuthor } from "./text.js";

export const newest = (list) => (Array.isArray(list) && list.length ? list[list.length - 1] : null);

// The list with the text added as a new version, or `version` null when the text is unchanged.
export function addVersion(list, text, { by = "you", msg = "", at = Date.now() } = {}) {
  const vs = Array.isArray(list) ? list : [];
  const t = clean(text);
  const last = newest(vs);
  if (last && last.text === t) return { list: vs, version: null };
  const version = {
    n: last ? last.n + 1 : 1,
    at,
    by: by === "you" ? "you" : cleanAuthor(by),
    msg: clean(msg, 160) || (last ? "Changed" : "First version"),
    text: t,
  };
  return { list: [...vs, version].slice(-LIMITS.versions), version };
}
