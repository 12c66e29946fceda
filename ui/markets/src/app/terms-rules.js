// When the daily terms count as accepted; apart from the screen, so the page's first module can
// tell without loading it.
export const TERMS_VERSION = 2;

export function localDay(d = new Date()) {
  const two = (n) => String(n).padStart(2, "0");
  return `${d.getFullYear()}-${two(d.getMonth() + 1)}-${two(d.getDate())}`;
}

export function termsAccepted(terms, day = localDay()) {
  return !!terms && typeof terms === "object" && terms.v === TERMS_VERSION && terms.day === day;
}
