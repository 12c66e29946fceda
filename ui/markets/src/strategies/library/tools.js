// The assistant's library tools over a library: list, read, propose, save, findings and memory,
// each read behind the trader's approval.
import { accessOf } from "./access.js";
import { ASK_TEXT as ASK, createAsk } from "./ask.js";
import { findingsOf } from "./findings.js";
import { clean, cleanAuthor, cleanName, cut, escHtml, lower } from "./text.js";
import { newest } from "./versions.js";

const EXT = { mql5: "mq5", mq5: "mq5", mql4: "mq4", javascript: "js", js: "js", python: "py", py: "py", pine: "pine", pinescript: "pine" };
export const codeExt = (language) => EXT[lower(language).trim()] || "txt";

export function makeEnv(lib, { who = "Tovik", scope = "chat", mode = "build", said = () => "", hired = null, show = null, person = true, ask = null, dialog = null } = {}) {
  const author = cleanAuthor(who);
  const cards = ask || createAsk();
  const message = () => String((typeof said === "function" ? said() : said) ?? "");

  async function approval(kind, title, body) {
    if (typeof show === "function") return cards.request({ kind, title, body, who: author }, show);
    if (typeof dialog !== "function") return { says: "" };
    const k = ASK[kind];
    const yes = await dialog({
      title: k.title,
      body: `<p>${escHtml(title)}</p><pre class="libask-b">${escHtml(cut(body, 4000))}</pre>`,
      buttons: [
        { label: "Not now", value: null },
        { label: k.yes, value: true, style: "primary" },
      ],
    });
    return yes === true ? true : { says: "" };
  }

  // Checks the author may read `s`: null when it may, else the refusal to return.
  async function gate(s) {
    const access = accessOf(s, { scope, mode, said: message(), hired, person }, lib.grants(s.id));
    if (access === "granted") return { opened: null };
    if (access === "auto") {
      lib.grant(s.id, author, scope);
      return { opened: `Opened ${s.name}` };
    }
    if (access === "no") {
      return {
        refused: { ok: false, error: `the trader has not let you read ${s.name}`, hint: "Nobody is here to ask now. Work from your job and your notes; the trader can allow it in the Library." },
      };
    }
    const n = findingsOf(s).length;
    const yes = await approval("read", `${author} wants to read ${s.name} and its findings`, `${s.name}/strategy.md and ${n} findings`);
    if (yes === true) {
      lib.grant(s.id, author, scope);
      return { opened: `Opened ${s.name}` };
    }
    return { refused: { ok: false, denied: true, error: `the trader said not now to ${s.name}`, says: (yes && yes.says) || "" } };
  }

  // A change to `s` once the author may read it, waiting for the trader.
  async function proposeAs(s, text, msg, note) {
    const g = await gate(s);
    if (g.refused) return g.refused;
    const r = lib.propose({ name: s.name, text, by: author, msg });
    if (!r.ok) return r;
    return { proposed: true, opened: g.opened, strategy: s.name, version_now: r.proposal.base, note };
  }

  const missing = (name) => ({ ok: false, error: `no strategy called ${String(name ?? "")}`, have: lib.strategies().map((s) => s.name) });
  const waitingOf = (s) => lib.proposals(s.id).length;

  return {
    list() {
      const grants = lib.grants();
      return {
        strategies: lib.strategies().map((s) => {
          const v = newest(s.files["strategy.md"]);
          const granted = accessOf(s, { scope, mode: "build", hired, person: false }, grants) === "granted";
          return {
            name: s.name,
            version: v ? v.n : 0,
            findings: findingsOf(s).length,
            code: Object.keys(s.files).filter((p) => p.startsWith("code/")),
            access: granted ? "yes" : "ask the trader (read_strategy shows them a card)",
            waiting_changes: waitingOf(s),
          };
        }),
        note: "Names only. read_strategy opens one (the trader allows it).",
      };
    },

    async read({ name, findings = true } = {}) {
      const s = lib.get(name);
      if (!s) return missing(name);
      const g = await gate(s);
      if (g.refused) return g.refused;
      const v = newest(s.files["strategy.md"]);
      const all = findingsOf(s);
      return {
        name: s.name,
        opened: g.opened,
        file: `${s.name}/strategy.md`,
        version: v ? v.n : 0,
        text: v ? v.text : "",
        code: Object.entries(s.files)
          .filter(([p]) => p.startsWith("code/"))
          .map(([path, list]) => ({ path, text: cut((newest(list) || {}).text || "", 6000) })),
        findings: findings ? all.slice(0, 12).map((f) => ({ path: f.path, by: f.by, text: cut(f.text, 2500) })) : all.map((f) => f.path),
        waiting_changes: waitingOf(s),
      };
    },

    async propose({ name, text, message: msg = "" } = {}) {
      const s = lib.get(name);
      if (!s) return missing(name);
      return proposeAs(s, text, msg, "It waits for the trader in the Library (Accept or Reject); the current version is unchanged.");
    },

    async save({ name, text, code = "", language = "", message: msg = "" } = {}) {
      const clear = cleanName(name);
      if (!clear) return { ok: false, error: "name is required" };
      const existing = lib.get(clear);
      if (existing) {
        const note = `${existing.name} already exists, so this is a proposed new version: the trader accepts or rejects it in the Library.`;
        return proposeAs(existing, text, msg || "Rewritten", note);
      }
      if (clean(text).trim().length < 20) return { ok: false, error: "text is the strategy in plain English: a few lines at least" };
      if (mode !== "auto") {
        const yes = await approval("save", `Save “${clear}” to your library?`, text);
        if (yes !== true) return { saved: false, denied: true, says: (yes && yes.says) || "", note: "the trader did not save it" };
      }
      const r = lib.saveText({ name: clear, text, by: author, msg: msg || (code ? "Written in plain English from your code" : "From your words") });
      if (!r.ok) return r;
      if (code) lib.saveText({ id: r.strategy.id, name: r.strategy.name, text: code, by: "you", msg: "Your code, as you gave it", path: `code/original.${codeExt(language)}` });
      lib.grant(r.strategy.id, author, scope);
      return { saved: true, strategy: r.strategy.name, file: `${r.strategy.name}/strategy.md`, version: r.version ? r.version.n : null };
    },

    async finding({ strategy, topic = "", text = "", evidence = "" } = {}) {
      const s = lib.get(strategy);
      if (!s) return missing(strategy);
      const g = await gate(s);
      if (g.refused) return g.refused;
      if (clean(text).trim().length < 10) return { ok: false, error: "text is what you found, with its numbers" };
      const r = lib.finding({ strategy: s.id, who: author, topic, text, evidence });
      if (!r.ok) return r;
      return { saved: true, file: `${s.name}/${r.path}` };
    },

    async remember({ note, text, topic } = {}) {
      const n = note && typeof note === "object" ? note : { text, topic };
      const yes = await approval("remember", "Remember this about you?", String(n.text ?? ""));
      if (yes !== true) return { saved: false, denied: true, says: (yes && yes.says) || "", note: "the trader said not now; do not save it again unless they ask" };
      return lib.rememberApproved(n, author);
    },
  };
}
