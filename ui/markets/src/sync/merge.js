// The merges of cloud sync: a three-way merge of keyed items against the last agreed copy, and the
// library's own merge of strategies, file versions, grants, memory and folders.

// JSON with the keys of every object sorted: the host's replies come back sorted, so insertion
// order must not make equal items look changed.
export function canonical(value) {
  if (Array.isArray(value)) return `[${value.map(canonical).join(",")}]`;
  if (value && typeof value === "object") {
    return `{${Object.keys(value)
      .filter((k) => value[k] !== undefined)
      .sort()
      .map((k) => `${JSON.stringify(k)}:${canonical(value[k])}`)
      .join(",")}}`;
  }
  return JSON.stringify(value ?? null);
}
const same = (a, b) => canonical(a) === canonical(b);

// kind → how its items are keyed and timed; `list` false for an object of entries.
export const KINDS = {
  strategies: { list: true, key: (i) => i.id, time: (i) => i.updated || 0 },
  indicators: { list: true, key: (i) => i.id, time: (i) => i.updated || i.at || 0 },
  memory: { list: true, key: (i) => String(i.text ?? "").toLowerCase(), time: (i) => i.at || 0 },
  journal: { list: false, time: (i) => (i && i.at) || 0 },
  layouts: { list: false, time: (i) => (i && i.at) || 0 },
};

function toMap(data, kind) {
  const m = new Map();
  if (data === null || data === undefined) return m;
  if (Array.isArray(data)) {
    for (const item of data) {
      const k = item && typeof item === "object" ? kind.key(item) : "";
      if (k === undefined || k === null || k === "") continue;
      m.set(String(k), item);
    }
  } else if (typeof data === "object") {
    for (const [k, v] of Object.entries(data)) m.set(k, v);
  }
  return m;
}

export function mergeThreeWay(kindName, base, local, cloud) {
  const kind = KINDS[kindName];
  const b = toMap(base, kind);
  const l = toMap(local, kind);
  const c = toMap(cloud, kind);
  const out = new Map();
  for (const k of new Set([...l.keys(), ...c.keys()])) {
    const inL = l.has(k);
    const inC = c.has(k);
    if (inL && inC) {
      const lv = l.get(k);
      const cv = c.get(k);
      if (same(lv, cv)) out.set(k, lv);
      else {
        const localChanged = !b.has(k) || !same(b.get(k), lv);
        const cloudChanged = !b.has(k) || !same(b.get(k), cv);
        if (localChanged && !cloudChanged) out.set(k, lv);
        else if ((cloudChanged && !localChanged) || kind.time(cv) > kind.time(lv)) out.set(k, cv);
        else out.set(k, lv);
      }
    } else {
      const v = inL ? l.get(k) : c.get(k);
      if (b.has(k) && same(b.get(k), v)) continue;
      out.set(k, v);
    }
  }
  return kind.list ? [...out.values()] : Object.fromEntries(out);
}

const entryId = (e) => `${e.at}|${e.by}|${String(e.text ?? "").length}|${String(e.text ?? "").slice(0, 40)}`;

export function mergeEntries(a = [], b = []) {
  const seen = new Map();
  for (const e of [...(a || []), ...(b || [])]) if (e && !seen.has(entryId(e))) seen.set(entryId(e), e);
  return [...seen.values()].sort((x, y) => (x.at || 0) - (y.at || 0)).map((e, i) => ({ ...e, n: i + 1 }));
}

const byKey = (list, key) => {
  const m = new Map();
  for (const x of Array.isArray(list) ? list : []) if (x && typeof x === "object") m.set(key(x), x);
  return m;
};

// Keyed items of the two sides: `both` picks for a key on both sides; one side's item stays unless
// it equals the base's (the other side deleted it).
function mergeKeyed(base, local, cloud, key, both) {
  const b = byKey(base, key);
  const l = byKey(local, key);
  const c = byKey(cloud, key);
  const out = [];
  for (const k of new Set([...l.keys(), ...c.keys()])) {
    if (l.has(k) && c.has(k)) out.push(both(l.get(k), c.get(k), b.get(k)));
    else {
      const v = l.has(k) ? l.get(k) : c.get(k);
      if (!(b.has(k) && same(b.get(k), v))) out.push(v);
    }
  }
  return out;
}

function mergeFiles(base = {}, local = {}, cloud = {}) {
  const out = {};
  const l = local || {};
  const c = cloud || {};
  const b = base || {};
  for (const name of new Set([...Object.keys(l), ...Object.keys(c)])) {
    if (name in l && name in c) out[name] = mergeEntries(l[name], c[name]);
    else {
      const v = name in l ? l[name] : c[name];
      if (!(name in b && same(b[name], v))) out[name] = v;
    }
  }
  return out;
}

export function mergeLibrary(base, local, cloud) {
  if (!cloud) return local;
  if (!local) return cloud;
  const bs = (base && base.strats) || [];
  const bFiles = new Map(bs.map((s) => [s.id, s.files]));
  const strats = mergeKeyed(bs, local.strats, cloud.strats, (s) => s.id, (l, c) => {
    const gone = Math.max(l.gone || 0, c.gone || 0) || undefined;
    const at = Math.max(l.at || 0, c.at || 0);
    if (gone && gone >= at) {
      const side = l.gone ? l : c;
      return { ...side, gone, at: gone, files: {} };
    }
    const newer = (c.at || 0) > (l.at || 0) ? c : l;
    const out = { id: l.id, name: newer.name };
    if (newer.folder) out.folder = newer.folder;
    out.at = at;
    out.files = mergeFiles(bFiles.get(l.id), l.files, c.files);
    return out;
  });
  const live = new Set(strats.filter((s) => !s.gone).map((s) => s.id));
  const props = mergeKeyed(base && base.props, local.props, cloud.props, (p) => p.id, (l) => l).filter((p) => live.has(p.sid));
  const grants = mergeKeyed(base && base.grants, local.grants, cloud.grants, (g) => `${g.sid}|${g.scope}`, (l, c) => ((l.at || 0) >= (c.at || 0) ? l : c));
  const mem = {};
  const lm = local.mem || {};
  const cm = cloud.mem || {};
  for (const k of new Set([...Object.keys(lm), ...Object.keys(cm)])) mem[k] = mergeEntries(lm[k], cm[k]);
  const bf = new Set((base && base.folders) || []);
  const lf = new Set(local.folders || []);
  const cf = new Set(cloud.folders || []);
  const folders = [...new Set([...lf, ...cf])].filter((f) => !(bf.has(f) && (!lf.has(f) || !cf.has(f))));
  return { v: 1, strats, props, grants, mem, folders };
}

export function mergeKind(kind, base, local, cloud) {
  return kind === "library" ? mergeLibrary(base, local, cloud) : mergeThreeWay(kind, base, local, cloud);
}
