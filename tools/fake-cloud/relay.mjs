// The fake cloud's phone relay: rooms opened and closed by the PC, single-use socket tickets,
// commands numbered as the phone posts them, and the PC's socket with "hello", "phones", "cmds"
// and "pong". The phone's side is plain HTTP under /__fake/phone/; tests script the PC socket's
// faults (frames, closes, drops, silence, a handshake that never answers) under /__fake/relay/.
import { randomBytes } from "node:crypto";
import { WebSocketServer } from "ws";

const ROOM = /^\/api\/markets\/pair\/([A-Za-z0-9_-]{22})\/([a-z]+)$/;

export function createRelay() {
  const rooms = new Map(); // room -> { seq, cmds, state, out, phones, poll, sockets, tickets }
  const frames = []; // every text the PC sent on a socket: { room, text }
  const tickets = new Map(); // ticket -> room, until used
  const wss = new WebSocketServer({ noServer: true });
  let mode = { hang: false, refuse: 0 };

  const notPaired = { status: 404, json: { error: "not paired: this pairing is not known to the relay" } };
  const pending = (r) => r.cmds.map((c) => ({ ...c }));
  const phonesOf = (r) => ({ phones: r.phones, poll: r.poll });
  function push(r, msg) {
    const text = JSON.stringify(msg);
    for (const ws of r.sockets) if (!ws.silent) ws.send(text);
  }
  function take(r, after) {
    if (Number.isInteger(after) && after > 0) r.cmds = r.cmds.filter((c) => c.seq > after);
  }

  // The PC's HTTP paths (reached through the gateway with its key); null for any other path.
  function http(method, path, body, query) {
    const m = ROOM.exec(path);
    if (!m) return null;
    const [, id, what] = m;
    const r = rooms.get(id);
    if (method === "POST" && what === "open") {
      rooms.set(id, { seq: 0, cmds: [], state: null, out: [], phones: 0, poll: false, sockets: new Set(), beats: 0 });
      return { status: 200, json: { ok: true } };
    }
    if (!r) return notPaired;
    if (method === "POST" && what === "close") {
      rooms.delete(id);
      for (const ws of r.sockets) ws.close(4404, "unpaired");
      return { status: 200, json: { ok: true } };
    }
    if (method === "POST" && what === "ticket") {
      if (mode.refuse > 0) {
        mode.refuse -= 1;
        return { status: 503, json: { error: "the relay is busy" } };
      }
      const t = randomBytes(18).toString("base64url");
      tickets.set(t, id);
      return { status: 200, json: { ticket: t } };
    }
    if (method === "POST" && what === "sync") {
      if (body?.state) r.state = body.state;
      if (body?.beat) r.beats += 1;
      if (Array.isArray(body?.out)) r.out.push(...body.out);
      take(r, body?.after);
      return { status: 200, json: { ok: true, ...phonesOf(r), cmds: pending(r) } };
    }
    if (method === "POST" && what === "state") {
      r.state = { iv: body?.iv ?? null, c: body?.c ?? null };
      return { status: 200, json: { ok: true } };
    }
    if (method === "GET" && what === "cmds") {
      take(r, Number(new URLSearchParams(query).get("after")));
      return { status: 200, json: { ok: true, cmds: pending(r) } };
    }
    return null;
  }

  // The PC's socket; true when the path is the relay's.
  function upgrade(req, socket, head) {
    const url = new URL(req.url, "http://fake");
    const m = /^\/api\/markets\/pair\/([A-Za-z0-9_-]{22})\/pcws$/.exec(url.pathname);
    if (!m) return false;
    if (mode.hang) return true; // accepted and never answered
    const t = url.searchParams.get("t");
    const id = t ? tickets.get(t) : undefined;
    const r = rooms.get(m[1]);
    if (id !== m[1] || !r) {
      socket.end("HTTP/1.1 401 Unauthorized\r\ncontent-length: 0\r\nconnection: close\r\n\r\n");
      return true;
    }
    tickets.delete(t);
    wss.handleUpgrade(req, socket, head, (ws) => {
      r.sockets.add(ws);
      ws.on("close", () => r.sockets.delete(ws));
      ws.on("message", (data) => {
        if (ws.silent) return;
        const text = data.toString();
        frames.push({ room: m[1], text });
        if (text === "ping") return ws.send(JSON.stringify({ type: "pong" }));
        let msg = null;
        try {
          msg = JSON.parse(text);
        } catch {
          return;
        }
        if (msg?.type === "state") r.state = { iv: msg.iv, c: msg.c };
        else if (msg?.type === "out") r.out.push({ iv: msg.iv, c: msg.c });
        else if (msg?.type === "beat") r.beats += 1;
        else if (msg?.type === "done") take(r, msg.after);
      });
      ws.send(JSON.stringify({ type: "hello", ...phonesOf(r), cmds: pending(r) }));
    });
    return true;
  }

  // The phone's side and the socket faults, under /__fake/.
  function control(method, path, body) {
    let m = /^\/__fake\/phone\/([A-Za-z0-9_-]{22})(?:\/([a-z]+))?$/.exec(path);
    if (m) {
      const r = rooms.get(m[1]);
      if (!r) return { status: 404, json: { error: "not paired" } };
      const what = m[2] ?? "";
      if (method === "GET" && what === "") return { status: 200, json: { state: r.state, out: r.out, cmds: pending(r), beats: r.beats } };
      if (method === "POST" && (what === "join" || what === "leave")) {
        r.phones = Math.max(0, r.phones + (what === "join" ? 1 : -1));
        r.poll = what === "join" && body?.poll === true;
        push(r, { type: "phones", ...phonesOf(r) });
        return { status: 200, json: { ok: true } };
      }
      if (method === "POST" && what === "cmd") {
        const cmd = { seq: ++r.seq, iv: body?.iv ?? null, c: body?.c ?? null };
        r.cmds.push(cmd);
        push(r, { type: "cmds", cmds: [cmd] });
        return { status: 200, json: { ok: true, seq: cmd.seq } };
      }
      return null;
    }
    m = /^\/__fake\/relay\/([a-z]+)$/.exec(path);
    if (!m || method !== "POST") return null;
    const every = (fn) => {
      for (const r of rooms.values()) for (const ws of r.sockets) fn(ws);
    };
    if (m[1] === "frames") every((ws) => (body?.texts ?? []).forEach((t) => ws.send(t)));
    else if (m[1] === "close") every((ws) => (body?.code ? ws.close(body.code) : ws.close()));
    else if (m[1] === "drop") every((ws) => ws.terminate());
    else if (m[1] === "silent") every((ws) => (ws.silent = true));
    else if (m[1] === "mode") mode = { hang: !!body?.hang, refuse: Number(body?.refuse) || 0 };
    else return null;
    return { status: 200, json: { ok: true } };
  }

  function reset() {
    for (const r of rooms.values()) for (const ws of r.sockets) ws.terminate();
    rooms.clear();
    tickets.clear();
    frames.length = 0;
    mode = { hang: false, refuse: 0 };
  }

  return {
    http,
    upgrade,
    control,
    reset,
    frames,
    rooms,
    connected: (room) => rooms.get(room)?.sockets.size ?? 0,
    close: () => {
      reset();
      wss.close();
    },
  };
}
