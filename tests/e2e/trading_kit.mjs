// Helpers of the trading tests in the browser: the desk state, toasts, and orders by hotkey.
import { booted } from "./harness.mjs";

export const account = (page) => page.evaluate(async () => (await import("/src/store.js")).S.account);
export const toastSeen = (page, text, timeout = 10000) => page.locator(".toast", { hasText: text }).first().waitFor({ timeout });
export const positions = async (page) => ((await account(page)) || {}).positions || [];

export async function untilPositions(page, n, timeout = 10000) {
  await page.waitForFunction((want) => window.__S.account && window.__S.account.positions.length === want, n, { timeout });
}

// Both presses of the two-click confirm, with the page's focus on the document.
export async function buyByKeys(page) {
  await page.locator("#status").click();
  await page.keyboard.press("Shift+B");
  await page.keyboard.press("Shift+B");
}

export async function ready(page) {
  await booted(page);
  await page.locator("#acctPanel .ap-tab").first().waitFor();
  // The page's state, for the waits below (their predicates cannot be async).
  await page.evaluate(async () => {
    window.__S = (await import("/src/store.js")).S;
  });
  await page.waitForFunction(() => window.__S.account !== null);
}
