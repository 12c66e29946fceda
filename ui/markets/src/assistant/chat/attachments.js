// The message's attachments: pictures scaled down, files read here or by the host, and files
// dropped anywhere on the page.
import { api } from "../../api.js";
import { uid } from "../../store.js";
import { svg } from "../../kit/icons.js";
import { html } from "../../kit/markup.js";
import { toast } from "../../kit/pop.js";
import { fileKind, FILE_BYTES_MAX, FILE_MAX, FILES_MAX, PICTURES_MAX } from "../chat-rules.js";
import { reveal } from "./placements.js";
import { byId } from "./state.js";

export let atts = [];

// The composer takes them when it sends, or drops one.
export function setAtts(list) {
  atts = list;
}

export function paintAtts() {
  const box = byId("chatAtts");
  if (!box) return;
  box.innerHTML = html`${atts.map((a) =>
    a.file
      ? html`<span class="cc-att file">${svg("file")}<span>${a.name}</span><i>${a.loading ? "reading…" : `${a.chars.toLocaleString("en-US")} characters${a.truncated ? ", first 40,000 sent" : ""}`}</i><button type="button" data-drop="${a.id}" title="Remove">${svg("x")}</button></span>`
      : html`<span class="cc-att pic"><img src="${a.src}" alt="Picture"><button type="button" data-drop="${a.id}" title="Remove">${svg("x")}</button></span>`,
  )}`.html;
}

export function addPicture(src) {
  if (atts.filter((a) => !a.file).length >= PICTURES_MAX) {
    toast("Four pictures per message at most.", "err");
    return false;
  }
  atts.push({ id: uid(), src });
  paintAtts();
  return true;
}

function readAs(file, how) {
  return new Promise((resolve, reject) => {
    const r = new FileReader();
    r.onload = () => resolve(r.result);
    r.onerror = () => reject(r.error || new Error("read failed"));
    r[how](file);
  });
}

// Scaled to 1600 px on its longer side; PNG unless that is 900,000 characters or more.
async function pictureOf(file) {
  const url = await readAs(file, "readAsDataURL");
  const img = new Image();
  await new Promise((resolve, reject) => {
    img.onload = resolve;
    img.onerror = reject;
    img.src = url;
  });
  const k = Math.min(1, 1600 / Math.max(img.naturalWidth, img.naturalHeight));
  const c = document.createElement("canvas");
  c.width = Math.max(1, Math.round(img.naturalWidth * k));
  c.height = Math.max(1, Math.round(img.naturalHeight * k));
  c.getContext("2d").drawImage(img, 0, 0, c.width, c.height);
  const png = c.toDataURL("image/png");
  return png.length >= 900000 ? c.toDataURL("image/jpeg", 0.86) : png;
}

const b64Of = async (file) => {
  const url = await readAs(file, "readAsDataURL");
  return String(url).slice(String(url).indexOf(",") + 1);
};

export async function addFiles(files) {
  for (const file of files) {
    if (/^image\//.test(file.type)) {
      if (atts.filter((a) => !a.file).length >= PICTURES_MAX) {
        toast("Four pictures per message at most.", "err");
        continue;
      }
      try {
        addPicture(await pictureOf(file));
      } catch (_) {
        toast("That picture could not be read.", "err");
      }
      continue;
    }
    const kind = fileKind(file.name);
    if (!kind) {
      toast(`${file.name}: Tovik reads pictures, PDF, Excel and text files (md, txt, csv, json, mq5, pine, py, js).`, "err", 4200);
      continue;
    }
    if (atts.filter((a) => a.file).length >= FILES_MAX) {
      toast("Four files per message at most.", "err");
      continue;
    }
    if (file.size > FILE_BYTES_MAX) {
      toast(`${file.name} is larger than 20 MB.`, "err");
      continue;
    }
    const a = { id: uid(), file: true, name: file.name, kind, text: "", chars: 0, truncated: false, sheets: null, loading: true };
    atts.push(a);
    paintAtts();
    try {
      if (kind === "text") {
        const text = new TextDecoder("utf-8").decode(await file.arrayBuffer());
        Object.assign(a, { kind: "text", text: text.slice(0, FILE_MAX), chars: text.length, truncated: text.length > FILE_MAX });
      } else {
        const r = await api.extract({ name: file.name, b64: await b64Of(file) });
        if (!r || r.ok === false) throw new Error((r && r.error) || "could not read it");
        Object.assign(a, { kind: r.kind || kind, text: String(r.text ?? ""), chars: Number(r.chars) || String(r.text ?? "").length, truncated: !!r.truncated, sheets: r.sheets ?? null });
      }
      a.loading = false;
    } catch (error) {
      atts = atts.filter((x) => x !== a);
      toast(`${file.name}: ${error && error.message ? error.message : String(error)}`, "err");
    }
    paintAtts();
  }
}

// Files dropped anywhere on the page join the message.
export function wireDrop() {
  let lit = null;
  const light = (el) => {
    if (lit === el) return;
    lit?.classList.remove("drop-on");
    lit = el;
    lit?.classList.add("drop-on");
  };
  addEventListener("dragover", (e) => {
    if (![...(e.dataTransfer?.types || [])].includes("Files")) return;
    e.preventDefault();
    light(e.target.closest?.(".cpane, #dock, #focus, .askbar") || null);
  });
  addEventListener("dragleave", (e) => {
    if (!e.relatedTarget) light(null);
  });
  addEventListener("drop", (e) => {
    const files = [...(e.dataTransfer?.files || [])].slice(0, 6);
    if (!files.length) return;
    e.preventDefault();
    const where = lit;
    light(null);
    const inChat = !!(where && (where.id === "dock" || where.id === "focus"));
    reveal();
    addFiles(files);
    if (!inChat) toast(`${files.length > 1 ? "Files" : "File"} added to your Tovik message.`, "", 1800);
  });
}
