// The strategy library of a window without its page: the document on the shared store, the
// assistant's library tools with their approval cards, and the view's data. The trading window's
// Library page and the editor's Library pane both stand on it.
import { emit, store } from "../store.js";
import { Markup } from "../kit/markup.js";
import { dialog } from "../kit/pop.js";
import * as D from "./library-doc.js";
import { view } from "./library-view.js";

// The approval cards of every library tool of this window.
export const libAsk = D.createAsk();

// The kit's dialog reads its body as markup only when it is Markup.
const askDialog = (d) => dialog({ ...d, body: new Markup(d.body) });

const doc = D.createLibrary({ store, emit });
export const library = { ...doc, env: (opts = {}) => D.makeEnv(doc, { ask: libAsk, dialog: askDialog, ...opts }) };

// The lab's coded strategies worth listing: named, and not left as "Untitled".
export function codedStrategies() {
  const list = store.get("strategies", []);
  return (Array.isArray(list) ? list : []).filter((s) => s && typeof s.name === "string" && s.name.trim());
}

view.lib = library;
view.coded = codedStrategies;

// A part that hires rigs sets this; until then the view offers no "Hire a rig for it".
export function setHire(fn) {
  view.hire = typeof fn === "function" ? fn : null;
}
