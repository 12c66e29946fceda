// Syntax colours for the Code pane: a small tokenizer for the strategy languages (JavaScript,
// Python) and the MQL of an imported EA. It only ever splits the text into runs, and every run
// goes into the page escaped, so code is shown as written and never becomes markup.
import { esc } from "../store.js";

const words = (s) => new Set(s.split(" "));
const KEYWORDS = {
  js: words(
    "async await break case catch class const continue debugger default delete do else export extends false finally for function if import in instanceof let new null of return static super switch this throw true try typeof undefined var void while with yield",
  ),
  py: words(
    "False None True and as assert async await break class continue def del elif else except finally for from global if import in is lambda nonlocal not or pass raise return try while with yield",
  ),
  mql: words(
    "bool break case char class color const continue datetime default delete double else enum extern false float for if input int long new return short sinput static string struct switch this true uchar uint ulong ushort void while",
  ),
};

// The language a strategy is written in, as the Overview names it.
export const langOf = (code) => (/def on_bar/.test(String(code)) ? "py" : "js");

const COMMENT = { js: /\/\/[^\n]*|\/\*[\s\S]*?(?:\*\/|$)/y, py: /#[^\n]*/y, mql: /\/\/[^\n]*|\/\*[\s\S]*?(?:\*\/|$)/y };
const STRING = {
  js: /`(?:[^`\\]|\\[\s\S])*(?:`|$)|"(?:[^"\\\n]|\\.)*(?:"|$)|'(?:[^'\\\n]|\\.)*(?:'|$)/y,
  py: /[rbfuRBFU]{0,2}(?:"""[\s\S]*?(?:"""|$)|'''[\s\S]*?(?:'''|$)|"(?:[^"\\\n]|\\.)*(?:"|$)|'(?:[^'\\\n]|\\.)*(?:'|$))/y,
  mql: /"(?:[^"\\\n]|\\.)*(?:"|$)|'(?:[^'\\\n]|\\.)*(?:'|$)/y,
};
const NUMBER = /(?:0[xX][0-9a-fA-F]+|(?:\d+\.?\d*|\.\d+)(?:[eE][-+]?\d+)?)[lLuUn]*/y;
const WORD = /[A-Za-z_$][\w$]*/y;
const PLAIN = /[^A-Za-z_$0-9"'`#/.]+|[\s\S]/y;

function at(re, text, i) {
  re.lastIndex = i;
  const m = re.exec(text);
  return m && m.index === i && m[0] ? m[0] : null;
}

// Runs {k, s} whose texts join back into the code; k is "" for plain text, else "com", "str",
// "num", "ctx", "fn" or "kw".
export function tokens(code, lang = "js") {
  const text = String(code ?? "");
  const L = KEYWORDS[lang] ? lang : "js";
  const out = [];
  const push = (k, s) => {
    const last = out[out.length - 1];
    if (last && last.k === k) last.s += s;
    else out.push({ k, s });
  };
  for (let i = 0; i < text.length; ) {
    let s = at(COMMENT[L], text, i);
    if (s) {
      push("com", s);
      i += s.length;
      continue;
    }
    s = at(STRING[L], text, i);
    // A Python prefix alone is a name, not a string.
    if (s && /["'`]/.test(s)) {
      push("str", s);
      i += s.length;
      continue;
    }
    const prev = i ? text[i - 1] : "";
    s = /[\w$]/.test(prev) ? null : at(NUMBER, text, i);
    if (s) {
      push("num", s);
      i += s.length;
      continue;
    }
    s = at(WORD, text, i);
    if (s) {
      const next = text.slice(i + s.length).match(/^\s*\(/);
      const k = s === "ctx" ? "ctx" : KEYWORDS[L].has(s) ? "kw" : next ? "fn" : "";
      push(k, s);
      i += s.length;
      continue;
    }
    s = at(PLAIN, text, i);
    push("", s);
    i += s.length;
  }
  return out;
}

// The code as escaped markup with a span per coloured run; a final newline keeps the last empty
// line as tall as the text area's.
export function highlightHtml(code, lang = "js") {
  let out = "";
  for (const t of tokens(code, lang)) out += t.k ? `<span class="hl-${t.k}">${esc(t.s)}</span>` : esc(t.s);
  return `${out}\n`;
}
