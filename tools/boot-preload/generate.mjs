#!/usr/bin/env node
// Writes a page with a modulepreload link for every module its module scripts import statically,
// so the browser asks for the whole graph at once instead of one import level per round trip.
// With --styles, its style sheets are joined, in their order, into one file the page links
// instead: one request where there were many, before anything of the page can run.
// The page in the tree stays as written; the program carries the copies made here.
//   node tools/boot-preload/generate.mjs IN.html OUT.html [DEPFILE] [--styles HREF OUT.css]
import { existsSync, readFileSync, writeFileSync } from "node:fs";
import path from "node:path";

const args = process.argv.slice(2);
const at = args.indexOf("--styles");
const [stylesHref, stylesOut] = at >= 0 ? args.splice(at, 3).slice(1) : [];
const [input, output, depfile] = args;
if (!input || !output || (at >= 0 && !stylesOut)) {
  console.error("usage: generate.mjs IN.html OUT.html [DEPFILE] [--styles HREF OUT.css]");
  process.exit(2);
}
const root = path.dirname(path.resolve(input));
let html = readFileSync(input, "utf8");
const fail = (why) => {
  console.error(`generate.mjs: ${why}`);
  process.exit(1);
};

const sheets = [];
if (stylesOut) {
  const LINK = /<link rel="stylesheet" href="([^"]+)">\n?/g;
  const dir = path.dirname(stylesHref);
  const parts = [];
  for (const m of html.matchAll(LINK)) {
    const href = m[1];
    // Relative addresses inside a sheet stay right only from the same folder.
    if (href.startsWith("/") || href.includes(":") || path.dirname(href) !== dir) fail(`${href} is not a sheet of ${dir}/`);
    const file = path.resolve(root, href);
    const text = readFileSync(file, "utf8");
    if (/@(import|charset)\b/.test(text)) fail(`${href}: @import and @charset do not survive the join`);
    sheets.push(file);
    parts.push(`/* ${href} */\n${text}${text.endsWith("\n") ? "" : "\n"}`);
  }
  if (!parts.length) fail("no style sheets to join");
  let first = true;
  html = html.replace(LINK, () => {
    if (!first) return "";
    first = false;
    return `<link rel="stylesheet" href="${stylesHref}">\n`;
  });
  writeFileSync(stylesOut, parts.join(""));
}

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
  const inputs = [path.resolve(input), ...entries, ...order, ...sheets].map(esc).join(" ");
  writeFileSync(depfile, `${esc(output)}: ${inputs}\n`);
}
