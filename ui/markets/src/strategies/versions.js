// A strategy's versions: one list per strategy id under the store key "versions", oldest first,
// at most 40. Saving the code the newest version already holds updates that version instead.
export const VERSIONS_KEPT = 40;

const all = (store) => {
  const v = store.get("versions", {});
  return v && typeof v === "object" && !Array.isArray(v) ? v : {};
};

export function listVersions(store, id) {
  const list = all(store)[id];
  return Array.isArray(list) ? list.filter((x) => x && typeof x.code === "string") : [];
}

// {saved: whether the store took it, list: the strategy's versions after the save}.
export function saveVersion(store, id, { code, by = "you", at = Date.now(), ...extra } = {}) {
  const list = listVersions(store, id);
  const entry = { ...extra, code: String(code ?? ""), at, by };
  const last = list[list.length - 1];
  if (last && last.code === entry.code) list[list.length - 1] = { ...last, ...entry };
  else list.push(entry);
  const kept = list.slice(-VERSIONS_KEPT);
  const saved = store.set("versions", { ...all(store), [id]: kept }) !== false;
  return { saved, list: kept };
}
