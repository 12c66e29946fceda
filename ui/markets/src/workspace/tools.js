// The assistant's six workspace tools. Each takes the tool's arguments and the tool context, whose
// `ws` is a `workspace.env`; the three that change something ask `approve` first.
const num = (v, low, high, fallback) => {
  if (v === undefined || v === null || v === "") return fallback;
  const n = Number(v);
  if (!Number.isFinite(n)) return fallback;
  return Math.min(high, Math.max(low, Math.round(n)));
};
const text = (v) => (typeof v === "string" ? v : v === undefined || v === null ? "" : String(v));
const first = (args, keys) => keys.map((k) => args[k]).find((v) => v !== undefined && v !== null);

export const unfence = (code) =>
  text(code)
    .replace(/^\s*```[\w+-]*[ \t]*\n/, "")
    .replace(/\n?```\s*$/, "");

export function denial(kind, given) {
  const says = typeof given === "string" ? given.trim() : "";
  const verb = kind === "write" ? "write" : "run";
  const done = kind === "write" ? "written" : "run";
  let note = `The trader said no: nothing was ${done}. They did not say they will do it themselves; do not say or assume that. Do not ${verb} it again in another way.`;
  note += says
    ? " They told you what to do instead (trader_says): follow that."
    : ` Tell them in one short line that you did not ${verb} it, and ask how they want to go on.`;
  const r = { denied: true, done: false, trader_clicked: "Don't allow", note };
  if (says) r.trader_says = says;
  return r;
}

async function approved(ws, request) {
  const answer = await ws.approve(request);
  return answer === true ? null : denial(request.kind, answer && answer.says);
}

function run(kind, empty, fallback) {
  return async (args = {}, ctx = {}) => {
    const ws = ctx.ws;
    if (!ws) return { error: "the workspace is not available here" };
    let code = unfence(first(args, kind === "python" ? ["code", "script", "command", "source"] : ["command", "cmd", "code", "script"]));
    if (kind === "shell") code = code.trim();
    if (!code.trim()) return { error: empty };
    const cwd = text(args.cwd);
    const title = text(args.why).slice(0, 120) || fallback;
    const refused = await approved(ws, { kind, title, code, cwd });
    if (refused) return refused;
    return ws.call("/api/ws/run", { kind, code, cwd, timeout_s: num(args.timeout_s, 1, 600, 60) });
  };
}

export const TOOLS = {
  async ws_list(args = {}, { ws } = {}) {
    if (!ws) return { error: "the workspace is not available here" };
    return ws.call("/api/ws/list", { path: text(args.path), depth: num(args.depth, 1, 4, 1) });
  },
  async ws_read(args = {}, { ws } = {}) {
    if (!ws) return { error: "the workspace is not available here" };
    const path = text(first(args, ["path", "file", "filename"])).trim();
    if (!path) return { error: "path is required" };
    return ws.call("/api/ws/read", { path, offset: num(args.offset, 0, 10000000, 0), limit: num(args.limit, 1, 4000, 400) });
  },
  async ws_search(args = {}, { ws } = {}) {
    if (!ws) return { error: "the workspace is not available here" };
    if (!text(args.text)) return { error: "text is required" };
    return ws.call("/api/ws/search", { text: text(args.text), path: text(args.path), ext: text(args.ext) });
  },
  async ws_write(args = {}, { ws } = {}) {
    if (!ws) return { error: "the workspace is not available here" };
    const path = text(first(args, ["path", "file", "filename"])).trim();
    if (!path) return { error: "path is required" };
    const content = text(first(args, ["content", "text", "code"]));
    if (content.length > 60000) {
      return {
        error: `content is ${content.length.toLocaleString("en-US")} characters; ws_write takes 60,000 at most. Never paste bars or other data into a file or a script: call export_bars to save bars as a CSV, then read that file from your script.`,
      };
    }
    const append = args.append === true;
    const refused = await approved(ws, { kind: "write", title: (append ? "Add to " : "Write ") + path, code: content, path });
    if (refused) return refused;
    return ws.call("/api/ws/write", { path, content, append });
  },
  run_python: run("python", "code is empty", "Run Python"),
  run_shell: run("shell", "command is empty", "Run a command"),
};
