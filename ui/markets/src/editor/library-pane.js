// The editor's Library pane: the trading window's library view on the shared store. Rigs are
// hired in the trading window, and a coded strategy opens as this window's chat.
import { onStoreSet } from "../store.js";
import { toast } from "../kit/pop.js";
import "../strategies/library-core.js";
import { mountLibrary, startViews, view } from "../strategies/library-view.js";

export const HIRE_TEXT = "Hire a rig for it from the Rigs page in the main window.";

let mounted = null;

// Mounts the view into the pane box once, and repaints it when it is already there.
export function showLibrary(box, { openStrategy }) {
  view.hire = () => toast(HIRE_TEXT, "ok", 6000);
  view.openCoded = openStrategy;
  startViews(onStoreSet);
  if (mounted && box.contains(mounted.el)) return mounted.paint();
  box.replaceChildren();
  const el = document.createElement("div");
  el.className = "ed-lib";
  box.append(el);
  mounted = mountLibrary(el, { compact: true });
  return undefined;
}
