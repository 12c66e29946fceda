// Findings: the file an author writes one into, and a strategy's findings newest first.
import { clean, cleanAuthor, slug } from "./text.js";
import { newest } from "./versions.js";

const day = (ms) => new Date(ms).toISOString().slice(0, 10);

export function findingFile(who, topic, text, evidence, at = Date.now()) {
  const title = clean(topic, 80).trim() || "Finding";
  const lines = [`# ${title}`, `By ${cleanAuthor(who)}, ${day(at)}`, "", clean(text, 6000)];
  const ev = clean(evidence, 4000);
  if (ev.trim()) lines.push("", "## How it was found", ev);
  return { path: `findings/${slug(cleanAuthor(who))}/${day(at)}-${slug(title)}.md`, text: lines.join("\n") + "\n", title };
}

// A strategy's findings, newest first.
export function findingsOf(s) {
  return Object.entries(s.files || {})
    .filter(([p]) => p.startsWith("findings/"))
    .map(([path, list]) => ({ path, ...newest(list) }))
    .sort((a, b) => b.at - a.at);
}
