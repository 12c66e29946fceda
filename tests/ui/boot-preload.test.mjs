import { test } from "node:test";
import assert from "node:assert/strict";
import { spawnSync } from "node:child_process";
import { mkdtempSync, mkdirSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";

const tool = path.resolve(path.dirname(fileURLToPath(import.meta.url)), "../../tools/boot-preload/generate.mjs");

// A page folder with `files`; runs the generator on its index.html with the sheets joined.
function run(files) {
  const dir = mkdtempSync(path.join(tmpdir(), "boot-preload-"));
  try {
    for (const [name, text] of Object.entries(files)) {
      mkdirSync(path.dirname(path.join(dir, name)), { recursive: true });
      writeFileSync(path.join(dir, name), text);
    }
    const out = path.join(dir, "out.html");
    const css = path.join(dir, "out.css");
    const r = spawnSync(process.execPath, [tool, path.join(dir, "index.html"), out, "--styles", "styles/index.all.css", css], { encoding: "utf8" });
    return { status: r.status, stderr: r.stderr, page: r.status === 0 ? readFileSync(out, "utf8") : "", css: r.status === 0 ? readFileSync(css, "utf8") : "" };
  } finally {
    rmSync(dir, { recursive: true, force: true });
  }
}

const page = (links) => `<head>\n${links.map((h) => `<link rel="stylesheet" href="${h}">\n`).join("")}<script type="module" src="src/main.js"></script>\n</head>\n`;

test("the page's sheets become one, in their order, linked where the first stood, next to the preloads", () => {
  const r = run({
    "index.html": page(["styles/a.css", "styles/b.css", "styles/c.css"]),
    "styles/a.css": ".x { color: red; }\n",
    "styles/b.css": ".x { color: blue; }",
    "styles/c.css": "@font-face { src: url(\"../vendor/f.woff2\"); }\n",
    "src/main.js": 'import "./dep.js";\n',
    "src/dep.js": "",
  });
  assert.equal(r.status, 0, r.stderr);
  assert.equal(r.page, '<head>\n<link rel="stylesheet" href="styles/index.all.css">\n<script type="module" src="src/main.js"></script>\n<link rel="modulepreload" href="src/dep.js">\n</head>\n');
  // Later rules still win, and addresses stay relative to the same folder.
  assert.equal(r.css, '/* styles/a.css */\n.x { color: red; }\n/* styles/b.css */\n.x { color: blue; }\n/* styles/c.css */\n@font-face { src: url("../vendor/f.woff2"); }\n');
});

test("a sheet the join would change fails the build", () => {
  for (const [files, why] of [
    [{ "index.html": page(["styles/a.css", "other/b.css"]), "styles/a.css": "", "other/b.css": "" }, /other\/b\.css/],
    [{ "index.html": page(["styles/a.css"]), "styles/a.css": '@import "b.css";\n' }, /@import/],
    [{ "index.html": page([]) }, /no style sheets/],
  ]) {
    const r = run({ "src/main.js": "", ...files });
    assert.equal(r.status, 1);
    assert.match(r.stderr, why);
  }
});
