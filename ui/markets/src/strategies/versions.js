// Saved versions of a strategy's code, kept in the store key "versions": one list per strategy id,
// oldest first. The lab's honesty card and the editor window both write here, so a version is
// `{at, source, by, ...}` with whatever else the writer knows (inputs, stats, market).
// Builds before this one wrote the code under `code`: such entries read as their `source` and are
// rewritten in the stored form the next time their list is saved.

export const MAX_VERSIONS = 40;

const sameInputs = (a, b) => JSON.stringify(a || {}) === JSON.stringify(b || {});

function allLists(store) {
  const all = store.get("versions", {});
  return all && typeof all === "object" && !Array.isArray(all) ? all : {};
}

// The code of a stored version, from either form; null when it holds none.
export function versionSource(v) {
  if (!v || typeof v !== "object") return null;
  if (typeof v.source === "string") return v.source;
  return typeof v.code === "string" ? v.code : null;
}

// A version in the stored form: `source`, never `code`.
function storedForm(v) {
  const { code: _old, ...rest } = v;
  return { ...rest, source: versionSource(v) };
}

export function listVersions(store, id) {
  const list = allLists(store)[id];
  return Array.isArray(list) ? list.filter((v) => versionSource(v) !== null).map(storedForm) : [];
}

// The same code (and inputs) as the newest replaces it, so repeated runs of unchanged code keep
// one version. `saved`: a new entry was added and the store took it; `stored`: the store took the
// write (a full browser storage refuses it).
export function saveVersion(store, id, { source, code, by = "you", at = Date.now(), ...rest } = {}) {
  const all = allLists(store);
  const list = listVersions(store, id);
  const entry = { ...rest, at, source: String(source ?? code ?? ""), by };
  const newest = list[list.length - 1];
  const same = newest && newest.source === entry.source && sameInputs(newest.inputs, entry.inputs);
  if (same) list[list.length - 1] = entry;
  else list.push(entry);
  const kept = list.slice(-MAX_VERSIONS);
  const stored = store.set("versions", { ...all, [id]: kept }) !== false;
  return { saved: !same && stored, stored, list: kept };
}
