// Text goes into the page as text. Markup is only what the caller built with `html` (every value
// escaped) or took from a trusted builder such as `svg`; a plain string never becomes markup.
import { esc } from "../store.js";

export class Markup {
  constructor(text) {
    this.html = String(text);
  }
  toString() {
    return this.html;
  }
}

function part(value) {
  if (value === null || value === undefined || value === false) return "";
  if (value instanceof Markup) return value.html;
  if (Array.isArray(value)) return value.map(part).join("");
  return esc(value);
}

// html`<b>${name}</b>`: the values are escaped unless they are Markup themselves.
export function html(strings, ...values) {
  let out = strings[0];
  for (let i = 0; i < values.length; i++) out += part(values[i]) + strings[i + 1];
  return new Markup(out);
}

// Fills `el` with a text, a Markup or a DOM node.
export function setContent(el, content) {
  if (content instanceof Markup) el.innerHTML = content.html;
  else if (content && typeof content === "object" && typeof content.nodeType === "number") el.replaceChildren(content);
  else el.textContent = content === null || content === undefined ? "" : String(content);
}
