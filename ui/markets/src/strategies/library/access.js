// Who may read what: a strategy named in a message, the grants, and the answer for an author.
import { lower } from "./text.js";

// The names in `names` that `message` names as whole words: no letter or digit of any script
// right before or after, letter case ignored.
export function namedIn(names, message) {
  const said = String(message ?? "");
  return (names || []).filter((name) => {
    const n = String(name ?? "");
    if (!n) return false;
    const re = new RegExp(`(?<![\\p{L}\\p{N}])${n.replace(/[.*+?^${}()|[\]\\]/g, "\\$&")}(?![\\p{L}\\p{N}])`, "iu");
    return re.test(said);
  });
}

// "granted", "auto", "ask" or "no" for an author reading `strategy`.
export function accessOf(strategy, { scope = "chat", mode = "build", said = "", hired = null, person = true } = {}, grants = []) {
  if (!strategy) return "no";
  if (hired && lower(hired) === lower(strategy.name)) return "granted";
  if ((grants || []).some((g) => g.sid === strategy.id && (g.scope === scope || g.scope === "always"))) return "granted";
  if (mode === "auto" && namedIn([strategy.name], said).length) return "auto";
  return person ? "ask" : "no";
}

export const scopeText = (scope) => (scope === "always" ? "always" : String(scope).startsWith("rig:") ? "for its job" : "for one conversation");
