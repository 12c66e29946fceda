// The fake cloud's sync store: one document and revision per kind and per account (the bearer key),
// so two hosts signed in to one account share it. A write under a revision that is no longer the
// current one answers 409, as the maker's store does.
//
//   GET  /api/markets/sync/<kind>           {ok, rev, data}; a kind never written is rev 1, data null
//   PUT  /api/markets/sync/<kind>           {base_rev, data} -> {ok, rev} or 409 {ok: false, error, rev}
//   GET  /__fake/sync                       every account's documents {key: {kind: {rev, data}}}
//   POST /__fake/sync {key?, kind, data}    stores a document as another PC would (key: the only
//                                           account, when one has synced)
export function createSyncStore() {
  const accounts = new Map(); // bearer key -> Map(kind -> {rev, data})

  const keyOf = (authorization) => String(authorization ?? "").replace(/^Bearer\s+/i, "");
  const docs = (key) => {
    if (!accounts.has(key)) accounts.set(key, new Map());
    return accounts.get(key);
  };
  const doc = (key, kind) => docs(key).get(kind) ?? { rev: 1, data: null };

  function http(method, path, body, authorization) {
    if (!path.startsWith("/api/markets/sync/")) return null;
    const kind = path.slice("/api/markets/sync/".length);
    const key = keyOf(authorization);
    const now = doc(key, kind);
    if (method === "GET") return { status: 200, json: { ok: true, rev: now.rev, data: now.data } };
    if (method !== "PUT") return null;
    if (Number(body?.base_rev) !== now.rev) return { status: 409, json: { ok: false, error: "stale revision", rev: now.rev } };
    const next = { rev: now.rev + 1, data: body?.data ?? null };
    docs(key).set(kind, next);
    return { status: 200, json: { ok: true, rev: next.rev } };
  }

  function control(method, path, body) {
    if (path !== "/__fake/sync") return null;
    if (method === "GET") {
      const all = {};
      for (const [key, m] of accounts) all[key] = Object.fromEntries(m);
      return { status: 200, json: all };
    }
    if (method !== "POST" || !body || typeof body.kind !== "string") return { status: 400, json: { ok: false, error: "kind is needed" } };
    const key = typeof body.key === "string" ? body.key : [...accounts.keys()][0] ?? "";
    docs(key).set(body.kind, { rev: doc(key, body.kind).rev + 1, data: body.data ?? null });
    return { status: 200, json: { ok: true, rev: doc(key, body.kind).rev } };
  }

  return { http, control, reset: () => accounts.clear(), accounts };
}
