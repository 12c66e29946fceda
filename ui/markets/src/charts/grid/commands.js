// The grid's commands in the command bar, and its keys (until the command bar takes them over).
import { S, emit } from "../../store.js";
import { closeMenu } from "../../kit/pop.js";
import { go } from "../../app/nav.js";
import { addEscape, keyState, setKey } from "../../app/keys.js";
import * as R from "../rules.js";
import { savePicture } from "../picture.js";
import { free, grid, st } from "./state.js";
import { focus, replayOf } from "./panes.js";
import { arrange, openFloat } from "./floats.js";
import { setLayout } from "./layout.js";
import { closeTab, newTab, showTab } from "./tabs.js";
import { loadWorkspace } from "./workspaces.js";

const inField = (t) => !!t && (t.isContentEditable || /^(INPUT|TEXTAREA|SELECT)$/.test(t.tagName));

// The grid's commands in the command bar.
const WINDOW_MODES = [
  ["cascade", "Cascade"],
  ["tile", "Tile"],
  ["cols", "Tile side by side"],
  ["rows", "Tile stacked"],
];

export function chartCommands() {
  const out = R.TFS.map((tf) => ({ icon: "candles", label: `Timeframe ${tf}`, grp: "Chart", run: () => grid.setTf(tf) }));
  for (const id of R.LAYOUT_ORDER) {
    const l = R.layoutOf(id);
    out.push({ icon: l.icon, label: `Layout: ${l.name}`, grp: "Charts", run: () => setLayout(id) });
  }
  return out;
}

export function gridCommands() {
  const active = grid.activePane;
  const out = [{ icon: "plus", label: "New chart tab", grp: "Charts", run: () => newTab() }];
  if (active) out.push({ icon: "windows", label: "Open the active chart in a floating window", grp: "Charts", run: () => floatActive() });
  for (const t of st.tabs) out.push({ icon: "markets", label: `Chart: ${t.symbol} ${t.tf}`, grp: "Tab", run: () => (go("markets"), showTab(t.id)) });
  for (const w of grid.workspaces()) out.push({ icon: "file", label: `Workspace: ${w.name}`, grp: "Charts", run: () => loadWorkspace(w.name) });
  out.push({ icon: "file", label: "Save this setup as a workspace…", grp: "Charts", run: () => emit("ws:save") });
  for (const [mode, name] of WINDOW_MODES) {
    out.push({
      icon: "windows",
      label: `Windows: ${name}`,
      grp: "Charts",
      run: () => {
        go("markets");
        if (!free()) setLayout("free");
        arrange(mode);
      },
    });
  }
  if (active) {
    out.push({ icon: "replay", label: "Bar replay on the active chart", grp: "Chart", run: () => (go("markets"), grid.pickReplay(grid.activePane)) });
    out.push({ icon: "camera", label: "Save a picture of the active chart", grp: "Chart", run: () => grid.activePane && savePicture(grid.activePane) });
  }
  return out;
}

function floatActive() {
  const pane = grid.activePane;
  if (!pane) return;
  go("markets");
  if (pane.floating) return focus(pane);
  openFloat(pane.cfg.id);
}

// The grid's rules of the window's key handler.
export function wireKeys() {
  setKey("layout", (e, n) => {
    closeMenu();
    go("markets");
    setLayout(R.LAYOUT_ORDER[n - 1]);
  });
  setKey("closeTab", (e) => {
    if (S.page !== "markets" || inField(e.target) || !grid.activePane) return false;
    const target = st.active && !st.active.floating ? st.active : st.gridPanes[0];
    if (!target) return false;
    closeTab(target.cfg.id);
  });
  keyState.floatingActive = () => !!(st.active && st.active.floating && grid.all.includes(st.active));
  addEscape(() => {
    for (const p of grid.all) if (p.replay && p.replay.picking) replayOf(p).cancelPick();
  });
  setKey("end", () => {
    const pane = grid.activePane;
    if (!pane) return false;
    pane.chart.goLive();
  });
  setKey("replay", (e) => {
    const pane = grid.activePane;
    return !!(pane && pane.replay && !pane.replay.picking && replayOf(pane).key(e));
  });
}
