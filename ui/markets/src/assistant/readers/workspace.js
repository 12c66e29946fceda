// The readers of the workspace: the lens readings, the workspace's summary, the notes and the
// drawings on the charts.
import { NOT_HERE } from "../tool-rules.js";
import { symbolArg } from "./read-env.js";

export const WORKSPACE_READERS = {
  async get_lens(args, env) {
    if (!env.lens || typeof env.lens.read !== "function") return { error: NOT_HERE.lens };
    return env.lens.read(args.symbol ? String(args.symbol).slice(0, 20) : null);
  },

  async get_workspace(args, env) {
    if (typeof env.workspace !== "function") return { error: NOT_HERE.workspace };
    return env.workspace();
  },

  async recall(args, env) {
    if (typeof env.notes !== "function") return { error: NOT_HERE.notes };
    return { notes: await env.notes(String(args.topic ?? "").trim()) };
  },

  async get_drawings(args, env) {
    if (!env.ui || typeof env.ui.drawings !== "function") return { error: NOT_HERE.drawings };
    const symbol = args.symbol ? symbolArg(env, args.symbol) : null;
    return env.ui.drawings({ symbol });
  },
};
