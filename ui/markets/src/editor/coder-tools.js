// The page actions Tovik Coder's tools call in this window: indicators on the chat's chart (its own,
// written ones among them), a picture of the Editor chart and the trader's drawings as data. Each
// works on the chat the turn runs in; the page hands in what it owns, so this runs without one.
import { placeWritten, saveWritten } from "../indworker/write.js";
import { drawingsData } from "./chart-tools.js";

export const MIN_BARS = 50;
export const OTHER_CHAT = "the Editor chart shows another chat now";
export const NO_PICTURE = { error: "the Editor chart is not on screen yet, so no picture was taken", hint: "Use get_bars or get_drawings for the data instead." };
export const SAVED_NOTE = "Saved with the trader's indicators, so it shows in the trading window too (Navigator > Indicators).";
const WAITS = 25;
const WAIT_MS = 80;

const plain = (s) => String(s ?? "").toLowerCase().replace(/[^a-z0-9]/g, "");
const sameParams = (a, b) => {
  const keys = new Set([...Object.keys(a || {}), ...Object.keys(b || {})]);
  return [...keys].every((k) => Number((a || {})[k]) === Number((b || {})[k]));
};

// deps: getChat(id), changeChat(id, f), openId(), bars(symbol, tf), save (the indicator runner's),
// studyDef(type), log(kind, text), showChart(), chartReady(), picture(), sleep(ms), newId().
export function createPageTools(deps) {
  const sleep = deps.sleep || ((ms) => new Promise((r) => setTimeout(r, ms)));
  const log = (kind, text) => deps.log && deps.log(kind, text);
  const nameOf = (type) => (deps.studyDef(type) || {}).name || type;

  return function pageTools(chatId) {
    const here = () => deps.getChat(chatId);
    const chartName = () => `Editor chart ${here().symbol} ${here().tf}`;
    const onChart = () => (here().inds || []).map((r) => nameOf(r.type));
    const setInds = (f) => deps.changeChat(chatId, (c) => ({ ...c, inds: f(Array.isArray(c.inds) ? c.inds : []) }));
    const shown = () => (deps.openId() === chatId ? deps.showChart() : null);

    async function writeIndicator({ name, code, overlay, params, desc }) {
      const c = here();
      let bars = [];
      try {
        bars = (await deps.bars(c.symbol, c.tf)) || [];
      } catch (_) {
        bars = [];
      }
      if (bars.length < MIN_BARS) return { error: `only ${bars.length} bars of ${c.symbol} ${c.tf} to check the indicator on` };
      const out = await saveWritten({ name, code, overlay, params, desc }, bars, { save: deps.save });
      if (out.error) {
        log("err", `Indicator ${name} did not run: ${out.reason}`);
        return { error: out.error, hint: out.hint };
      }
      const saved = out.saved;
      setInds((list) => placeWritten(list, saved.type, params, deps.newId).list);
      await shown();
      log("ok", `${saved.updated ? "Updated" : "Made"} indicator ${name}`);
      return { done: true, chart: chartName(), indicator: name, ...saved, on_chart: onChart(), note: SAVED_NOTE };
    }

    async function addIndicator({ id, params }) {
      const def = deps.studyDef(id) || {};
      const want = { ...(def.params || {}), ...(params || {}) };
      const same = (here().inds || []).find((r) => r.type === id && sameParams({ ...(def.params || {}), ...(r.params || {}) }, want));
      if (same) return { done: true, already_on: true, on_chart: onChart() };
      setInds((list) => [...list, { id: deps.newId(), type: id, params: { ...(params || {}) } }]);
      await shown();
      log("info", `Tovik Coder added ${nameOf(id)} to the chart`);
      return { done: true, already_on: false, on_chart: onChart() };
    }

    async function removeIndicator({ id, name }) {
      const list = here().inds || [];
      const want = plain(name);
      const byName = want ? list.filter((r) => r.id === name || plain(nameOf(r.type)) === want || plain(r.type) === want) : [];
      const gone = byName.length ? byName : list.filter((r) => id && r.type === id);
      const ids = new Set(gone.map((r) => r.id));
      if (gone.length) {
        setInds((l) => l.filter((r) => !ids.has(r.id)));
        await shown();
        log("info", `Tovik Coder removed ${gone.map((r) => nameOf(r.type)).join(", ")} from the chart`);
      }
      return { done: true, removed: gone.map((r) => nameOf(r.type)), on_chart: onChart() };
    }

    async function snapshot() {
      if (deps.openId() !== chatId) return { error: OTHER_CHAT };
      await deps.showChart();
      for (let i = 0; i < WAITS && !deps.chartReady(); i++) await sleep(WAIT_MS);
      const image = deps.chartReady() ? deps.picture() : null;
      if (!image) return { ...NO_PICTURE };
      return { chart: chartName(), image, drawings: drawingsData(here().drawings).drawings.length };
    }

    return { writeIndicator, addIndicator, removeIndicator, snapshot, drawings: () => drawingsData(here().drawings) };
  };
}
