// The trading window's side of coder jobs: handing a brief to Tovik Coder, filling the editor's
// tester, and bringing finished jobs back into the main chat. The page hands in its dialog, chat
// and opener, so the rules run without a page.

export const ASK_TITLE = "Let Tovik ask Tovik Coder?";
export const ON_IT =
  "Tovik Coder is on it in the Tovik Editor. Its report comes back into this chat when it is done: tell the trader that in one line, do not wait for it, and do not build it yourself.";
export const SAID_NO = "The trader said no: nothing went to Tovik Coder. Do not ask again in this turn; offer to explain the idea instead.";
export const LINK_OFF = "The trader turned off the link to Tovik Coder. Tell them they can open the Tovik Editor (F4) and ask it there.";
export const FROM_EDITOR = "From the Tovik Editor. Results are past bars, not a promise.";

// deps: link, jobs, ask(brief) → "once" | "always" | anything else, openEditor, current() →
// {symbol, tf}.
export async function askCoder({ brief, symbol = null, timeframe = null, strategy = null }, deps) {
  const text = String(brief ?? "").trim();
  if (!text) return { error: "empty brief: say what Tovik Coder should build" };
  const mode = deps.link.get();
  if (mode === "off") return { error: LINK_OFF };
  if (mode === "ask") {
    const answer = await deps.ask(text);
    if (answer === "always") deps.link.set("on");
    else if (answer !== "once") return { denied: true, note: SAID_NO };
  }
  const here = deps.current() || {};
  const job = deps.jobs.add({ brief: text, symbol: symbol || here.symbol || null, timeframe: timeframe || here.tf || null, strategy: strategy || null });
  const r = await deps.openEditor(null);
  if (!r || r.ok !== true) {
    const error = (r && r.error) || "the window did not open";
    deps.jobs.update(job.id, { status: "failed", summary: error });
    return { error: `The Tovik Editor did not open: ${error}` };
  }
  return { sent: true, job: job.id, note: ON_IT };
}

// Every finished job not yet delivered, marked delivered; returns what the chat shows for each.
export function deliverJobs(jobs, now = Date.now()) {
  const out = [];
  for (const j of jobs.list()) {
    if ((j.status !== "done" && j.status !== "failed") || j.delivered) continue;
    jobs.update(j.id, { delivered: now });
    const head = j.status === "done" ? "finished" : "could not finish";
    out.push({ head, summary: j.summary || "no summary", strategy: j.strategy || null, toast: `Tovik Coder ${head}. The report is in the Tovik chat.` });
  }
  return out;
}

// The editor's tester filled from the assistant's arguments: the strategy by id or by name, else
// the current one. Writes only the members it was given.
export function testerRequest({ strategy = null, symbol = null, timeframe = null, ...settings }, { strategies = [], current = null } = {}) {
  const want = String(strategy ?? "").toLowerCase();
  const s = (want && strategies.find((x) => x.id === strategy || String(x.name).toLowerCase() === want)) || strategies.find((x) => x.id === current) || null;
  const fields = {};
  for (const k of ["model", "balance", "visual"]) if (settings[k] != null && settings[k] !== "") fields[k] = settings[k];
  return { strategy: s ? s.id : null, symbol: symbol || null, timeframe: timeframe || null, fields };
}
