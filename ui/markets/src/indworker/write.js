// An indicator written by an assistant's write_indicator: checked and kept over a chart's last
// bars, then put on that chart, or its copy there given the new inputs. The trading window's tool
// environment and the editor's both stand on it; the save itself is the runner's (passed in).
import { CHECK_BARS } from "./checks.js";

export const RUN_HINT = "Fix the code and call write_indicator again with the same name.";

// {saved: the save's answer} or {error: "the indicator did not run: …", hint, reason}.
export async function saveWritten({ name, code, overlay, params, desc }, bars, { save, hint = RUN_HINT } = {}) {
  let out;
  try {
    out = await save(name, code, overlay, params, desc, (Array.isArray(bars) ? bars : []).slice(-CHECK_BARS));
  } catch (e) {
    out = { error: e && typeof e.message === "string" ? e.message : String(e) };
  }
  if (!out || out.error) {
    const reason = String((out && out.error) || "no answer from the indicator worker");
    return { error: `the indicator did not run: ${reason}`, hint, reason };
  }
  return { saved: out };
}

// The chart's indicator list with the written one on it: the first copy of that type takes the
// inputs, else a new copy is added. {list, added}.
export function placeWritten(list, type, params, newId) {
  const refs = Array.isArray(list) ? list : [];
  const at = refs.findIndex((r) => r && r.type === type);
  const inputs = params && typeof params === "object" ? { ...params } : {};
  if (at >= 0) return { list: refs.map((r, i) => (i === at ? { ...r, params: inputs } : r)), added: false };
  return { list: [...refs, { id: newId(), type, params: inputs }], added: true };
}
