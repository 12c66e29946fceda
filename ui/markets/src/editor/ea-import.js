// An MT4 / MT5 EA imported as a new chat: a first strategy read from its files, then Tovik Coder
// rebuilds it.
import { budgetFiles, importMessage, importSummary, readDashboard, readInputs, skeleton, titleOf } from "./ea-reader.js";
import { saveStrategy } from "./workbench.js";
import { coder } from "./page-coder.js";
import { render } from "./frame.js";
import { changeChat, ed, logLine, saveChats, startChat } from "./state.js";

export async function importEa(fileList) {
  const read = await Promise.all([...fileList].map(async (f) => ({ name: f.name, text: await f.text() })));
  const { taken, left, main } = budgetFiles(read);
  if (!main) return null;
  const base = main.name.replace(/\.[^.]+$/, "");
  const c = startChat({ title: `${base} (EA import)` });
  let dash;
  try {
    const { title, version } = titleOf(main.name, main.text);
    const all = taken.map((f) => f.text).join("\n");
    const inputs = readInputs(all);
    dash = readDashboard(all, inputs);
    const made = skeleton({ title, version, files: taken, inputs, dash });
    const { strategy } = saveStrategy(c, made.code, "import", made.name);
    changeChat(c.id, (x) => ({ ...x, strategyId: strategy.id }));
    logLine("ok", `EA import: ${made.name}\n${importSummary(inputs, dash).join("\n")}`);
  } catch (e) {
    logLine("err", `EA import: the dashboard and inputs could not be read (${e instanceof Error ? e.message : String(e)}); Tovik Coder builds them from the code instead`);
  }
  const kb = Math.round(read.reduce((n, f) => n + f.text.length, 0) / 1024);
  const note = `Import the EA ${base}: ${read.length} file${read.length === 1 ? "" : "s"}, ${kb} KB${left.length ? `, ${left.length} too long to include` : ""}. Rebuild it as one rig with its strategies and dashboard, then test it.`;
  ed.codeDirty = false;
  const text = importMessage({ taken, left, dash, symbol: c.symbol, tf: c.tf });
  coder.send(c.id, { text, display: note }).finally(render);
  saveChats();
  render();
  return c;
}
