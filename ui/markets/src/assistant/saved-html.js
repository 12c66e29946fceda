// Saved chats come back from browser storage and from the host's UI-state file, both of which can
// be edited outside the program: their HTML passes the sanitizer with only the chat's own tags,
// classes and attributes, no handlers, and pictures only as data: addresses.
import DOMPurify from "../../vendor/purify.es.mjs";

const TAGS = ["p", "br", "ul", "ol", "li", "b", "strong", "i", "em", "code", "pre", "div", "span", "button", "details", "summary", "table", "thead", "tbody", "tr", "th", "td", "img", "figure", "figcaption", "svg", "path", "circle", "rect"];
const ATTRS = ["class", "type", "data-copy-code", "data-use-code", "data-k", "src", "alt", "title", "viewBox", "aria-hidden", "d", "cx", "cy", "r", "x", "y", "width", "height", "rx"];

let purifier = null;

function make() {
  const p = DOMPurify(window);
  p.addHook("uponSanitizeElement", (node, data) => {
    if (data.tagName !== "img") return;
    const src = node.getAttribute("src") || "";
    if (!/^data:image\/(png|jpeg|webp|gif);base64,/i.test(src)) node.remove();
  });
  return p;
}

export function cleanSavedHtml(html) {
  purifier ||= make();
  return purifier.sanitize(String(html ?? ""), {
    ALLOWED_TAGS: TAGS,
    ALLOWED_ATTR: ATTRS,
    ALLOW_DATA_ATTR: false,
    ALLOWED_URI_REGEXP: /^data:image\/(png|jpeg|webp|gif);base64,/i,
  });
}
