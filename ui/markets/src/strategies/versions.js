// Saved versions of a strategy's code, kept in the store key "versions": one list per strategy id,
// oldest first. The lab's honesty card and the editor window both write here, so a version is
// `{code, at, by, ...}` with whatever else the writer knows (inputs, stats, market).

export const MAX_VERSIONS = 40;

const sameInputs = (a, b) => JSON.stringify(a || {}) === JSON.stringify(b || {});

function allLists(store) {
  const all = store.get("versions", {});
  return all && typeof all === "object" && !Array.isArray(all) ? all : {};
}

export function listVersions(store, id) {
  const list = allLists(store)[id];
  return Array.isArray(list) ? list.filter((v) => v && typeof v.code === "string") : [];
}

// The same code (and inputs) as the newest replaces it, so repeated runs of unchanged code keep
// one version. `saved`: a new entry was added and the store took it; `stored`: the store took the
// write (a full browser storage refuses it).
export function saveVersion(store, id, { code, by = "you", at = Date.now(), ...rest } = {}) {
  const all = allLists(store);
  const list = listVersions(store, id);
  const entry = { ...rest, code: String(code ?? ""), at, by };
  const newest = list[list.length - 1];
  const same = newest && newest.code === entry.code && sameInputs(newest.inputs, entry.inputs);
  if (same) list[list.length - 1] = entry;
  else list.push(entry);
  const kept = list.slice(-MAX_VERSIONS);
  const stored = store.set("versions", { ...all, [id]: kept }) !== false;
  return { saved: !same && stored, stored, list: kept };
}
