// The strategy library of this window: the document on the page's store, the assistant's library
// tools with their approval cards, the view, and the Library page.
import { onStoreSet } from "../store.js";
import { html } from "../kit/markup.js";
import { svg } from "../kit/icons.js";
import { addPage } from "../app/nav.js";
import { navSection } from "../charts/navigator.js";
import { workspace } from "../workspace/workspace.js";
import { open as openInLab } from "./lab.js";
import { codedStrategies, libAsk, library, setHire } from "./library-core.js";
import { libraryClick, libraryHtml, libKey, moreItems, mountLibrary, openLibrary, startViews, view } from "./library-view.js";
import { menu } from "../kit/pop.js";

export { TEMPLATE, accessOf, addVersion, diffCount, diffLines, docMd, mdToNotes, namedIn, notesToMd } from "./library-doc.js";
export { libKey, libraryClick, libraryHtml, mountLibrary, openLibrary };
export { codedStrategies, libAsk, library, setHire };

view.openCoded = (id) => openInLab(id);
view.workspace = workspace;

// ---- the Library page

let pageView = null;

function render() {
  let sec = document.getElementById("p-library");
  if (!sec) {
    sec = document.createElement("section");
    sec.id = "p-library";
    sec.className = "page";
    document.querySelector(".pages")?.append(sec);
  }
  if (!pageView || !sec.contains(pageView.el)) {
    sec.innerHTML = html`<div class="lib-page">
      <header class="lib-top"><div><h2>Library</h2><p class="muted">Your strategies in plain words, with every version, what your rigs found and what Tovik remembers.</p></div>
        <div class="lib-acts"><button type="button" class="btn primary" data-act="new">${svg("plus")}<span>New strategy</span></button><button type="button" class="btn" data-act="fromcode">${svg("code")}<span>From code</span></button><button type="button" class="btn lib-pagemore" aria-label="More" title="More">${svg("dots")}</button></div></header>
      <div class="lib-mount"></div></div>`.html;
    const mount = sec.querySelector(".lib-mount");
    pageView = mountLibrary(mount, { page: true });
    sec.querySelector(".lib-top").addEventListener("click", (e) => {
      const more = e.target.closest(".lib-pagemore");
      if (more) {
        const r = more.getBoundingClientRect();
        return menu(r.left, r.bottom + 4, moreItems(pageView));
      }
      libraryClick(e, pageView);
    });
  } else pageView.paint();
}

startViews(onStoreSet);
addPage("library", { render });

navSection("lib", () => [
  ...library.strategies().slice(0, 12).map((s) => ({ icon: "note", label: s.name, sub: `${library.proposals(s.id).length || ""}`, click: () => openLibrary(libKey(s.id)) })),
  { icon: "folder", label: "Open the library", click: () => openLibrary() },
]);
