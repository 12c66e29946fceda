// Prints each failed test of a TAP file in a few lines: its name, where it is, its error, and the
// first frame of the stack inside the test files. The end of `make test` shows these, so a failure
// can be read from the last lines of a long run.
import { readFileSync } from 'node:fs';

const lines = readFileSync(process.argv[2], 'utf8').split('\n');
// eslint-disable-next-line no-control-regex
const plain = (s) => s.replace(/\u001b\[[0-9;]*m/g, '');
const cut = (t) => {
  const s = plain(t);
  return s.length > 700 ? `${s.slice(0, 697)}...` : s;
};
const out = [];
for (let i = 0; i < lines.length; i++) {
  const head = /^(\s*)not ok \d+ - (.*)$/.exec(lines[i]);
  if (!head) continue;
  const pad = head[1];
  const block = [];
  for (let j = i + 1; j < lines.length && lines[j].startsWith(`${pad}  `); j++) block.push(lines[j].slice(pad.length + 2));
  const field = (name) => block.find((l) => l.startsWith(`${name}: `))?.slice(name.length + 2) ?? '';
  if (field('type') === "'suite'" || field('failureType') === "'subtestsFailed'") continue;
  if (/\.test\.mjs( #.*)?$/.test(head[2])) continue;
  const where = field('location').replace(/^'|'$/g, '').replace(/^.*\/(tests\/)/, '$1');
  out.push(`✖ ${cut(head[2])}  [${where}]`);
  let error = field('error');
  const at = block.findIndex((l) => l.startsWith('error: '));
  if (error === '|-' || error === '>-') {
    const body = [];
    for (let k = at + 1; k < block.length && (block[k].startsWith('  ') || !block[k].trim()); k++) body.push(block[k].trim());
    error = body.filter(Boolean).slice(0, 3).join(' / ');
  }
  out.push(`    ${cut(error.replace(/^'|'$/g, ''))}`);
  const s = block.findIndex((l) => l.startsWith('stack: '));
  const frame = s < 0 ? undefined : block.slice(s + 1).find((l) => /tests\/.*\.m?js:\d+/.test(l) && !/harness\.mjs/.test(l));
  if (frame) out.push(`    at ${cut(frame.trim().replace(/file:\/\/\S*?\/(tests\/)/, '$1'))}`);
}
process.stdout.write(out.length ? `${out.join('\n')}\n` : '');
