// The assistant's answers as the phone shows them: plain text with a few marks kept, the steps
// as titles, and the last two small inline pictures.
const cut = (v, n) => String(v ?? "").slice(0, n);
const blank = (s) => s.replace(/\s+/g, " ").trim();
const decode = (s) =>
  s
    .replace(/&nbsp;/g, " ")
    .replace(/&lt;/g, "<")
    .replace(/&gt;/g, ">")
    .replace(/&quot;/g, '"')
    .replace(/&#39;|&apos;/g, "'")
    .replace(/&amp;/g, "&");

export function plainText(html) {
  let s = String(html ?? "");
  s = s.replace(/<p\b[^>]*class="[^"]*\brev(?:iew)?\b[^"]*"[^>]*>([\s\S]*?)<\/p>/gi, (_, t) => `\n\n[[rev]] ${blank(t.replace(/<[^>]*>/g, ""))}\n\n`);
  s = s.replace(/<(details|script|style)\b[\s\S]*?<\/\1>/gi, "");
  s = s.replace(/<br\s*\/?>/gi, "\n");
  s = s.replace(/<\/li>\s*(?=<li\b)/gi, "");
  s = s.replace(/<li\b[^>]*>/gi, "\n• ");
  s = s.replace(/<\/(p|div|h[1-6]|li|ul|ol|pre|tr|table|blockquote)>/gi, "\n");
  s = s.replace(/<\/?(b|strong)\b[^>]*>/gi, "**");
  s = s.replace(/<\/?code\b[^>]*>/gi, "`");
  s = s.replace(/<[^>]*>/g, "");
  s = decode(s);
  s = s.replace(/[ \t]+\n/g, "\n").replace(/\n{3,}/g, "\n\n");
  return s.trim();
}

// `steps`: {title, error} of each working step; `pics`: {src, cap}.
export const answerSteps = (steps) =>
  (Array.isArray(steps) ? steps : [])
    .slice(0, 30)
    .map((st) => ({ t: cut(plainText(st?.title), 120), err: !!st?.error }));

export const answerPics = (pics) =>
  (Array.isArray(pics) ? pics : [])
    .filter((p) => typeof p?.src === "string" && p.src.startsWith("data:image/jpeg") && p.src.length < 60000)
    .slice(-2)
    .map((p) => ({ src: p.src, cap: cut(String(p.cap ?? "").replace(/&[#a-z0-9]+;/gi, " "), 80) }));
