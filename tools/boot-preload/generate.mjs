#!/usr/bin/env node
// Writes a page with a modulepreload link for every module its module scripts import statically,
// so the browser asks for the whole graph at once instead of one import level per round trip.
// The page in the tree stays as written; the program carries the copy made here.
//   node tools/boot-preload/generate.mjs IN.html OUT.html [DEPFILE]
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";

const [input, output, depfile] = process.argv.slice(2);
if (!input || !output) {
  console.error("usage: generate.mjs IN.html OUT.html [DEPFILE]");
  process.exit(2);
}
const root = path.dirname(path.resolve(input));
const html = readFileSync(input, "utf8");

// Static imports and re-exports only: what `import()` loads is not needed to start.
const IMPORT = /(?:^|[;\n}])\s*(?:import|export)\s+(?:[\w*{}\s,$]+?\s+from\s+)?["']([^"']+)["']/g;
const stripComments = (src) => src.replace(/\/\*[\s\S]*?\*\//g, "").replace(/^\s*\/\/.*$/gm, "");

function importsOf(file) {
  const src = stripComments(readFileSync(file, "utf8"));
  const out = [];
  for (const m of src.matchAll(IMPORT)) {
    const spec = m[1];
    if (!spec.startsWith(".") && !spec.startsWith("/")) continue;
    const target = spec.startsWith("/") ? path.join(root, spec) : path.resolve(path.dirname(file), spec);
    if (existsSync(target)) out.push(target);
  }
  return out;
}

const entries = [...html.matchAll(/<script\s+type="module"\s+src="([^"]+)"\s*><\/script>/g)].map((m) => path.resolve(root, m[1]));
const seen = new Set(entries);
const order = [];
// Breadth first: the modules nearest the entry are asked for first.
const queue = [...entries];
while (queue.length) {
  const file = queue.shift();
  for (const dep of importsOf(file)) {
    if (seen.has(dep)) continue;
    seen.add(dep);
    order.push(dep);
    queue.push(dep);
  }
}

const links = order.map((f) => `<link rel="modulepreload" href="${path.relative(root, f).split(path.sep).join("/")}">`).join("\n");
const last = [...html.matchAll(/<script\s+type="module"[^>]*><\/script>\n?/g)].pop();
const page = last ? html.slice(0, last.index + last[0].length) + links + "\n" + html.slice(last.index + last[0].length) : html;
writeFileSync(output, page);
if (depfile) {
  const esc = (p) => p.replace(/ /g, "\\ ");
  writeFileSync(depfile, `${esc(output)}: ${[path.resolve(input), ...entries, ...order].map(esc).join(" ")}\n`);
}
