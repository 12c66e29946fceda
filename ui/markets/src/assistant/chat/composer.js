// The composer: the input that grows, Enter to send, Up to bring back a sent text, and the slash
// command menu.
import { html } from "../../kit/markup.js";
import { menuMatches, shownHelp, takesArg } from "../chat-rules.js";
import { addFiles, addPicture, atts, paintAtts, setAtts } from "./attachments.js";
import { COMMANDS, send } from "./sending.js";
import { byId, conv, hook, isBusy } from "./state.js";

const sentTexts = [];
let recallAt = -1;
let recalled = "";
let menuState = { items: [], at: 0 };

export function wireComposer() {
  const input = byId("chatInput");
  input.addEventListener("input", () => {
    grow(input);
    paintMenu();
    if (input.value !== recalled) recallAt = -1;
  });
  input.addEventListener("keydown", onInputKey);
  input.addEventListener("paste", (e) => {
    const files = [...(e.clipboardData?.files || [])];
    if (!files.length) return;
    e.preventDefault();
    addFiles(files);
  });
  byId("chatSend").addEventListener("click", () => {
    if (isBusy() && !input.value.trim() && !atts.length) hook("stop", conv.id);
    else submit();
  });
  byId("chatAttach").addEventListener("click", () => byId("chatFile").click());
  byId("chatFile").addEventListener("change", (e) => {
    addFiles([...e.target.files]);
    e.target.value = "";
  });
  byId("chatShot").addEventListener("click", async () => {
    const pic = await hook("chartPicture");
    if (pic) addPicture(pic);
  });
  byId("chatAtts").addEventListener("click", (e) => {
    const x = e.target.closest("[data-drop]");
    if (!x) return;
    setAtts(atts.filter((a) => a.id !== x.dataset.drop));
    paintAtts();
  });
}

function grow(input) {
  input.style.height = "auto";
  input.style.height = `${Math.min(220, input.scrollHeight)}px`;
}

function submit() {
  const input = byId("chatInput");
  const text = input.value;
  if (!text.trim() && !atts.length) return;
  const list = atts;
  setAtts([]);
  input.value = "";
  grow(input);
  closeCommandMenu();
  paintAtts();
  if (text.trim()) sentTexts.push(text);
  recallAt = -1;
  send(text, list);
}

function onInputKey(e) {
  const input = e.currentTarget;
  const open = !byId("chatMenu").hidden && menuState.items.length;
  if (e.isComposing) return;
  if (open && (e.key === "ArrowDown" || e.key === "ArrowUp")) {
    e.preventDefault();
    const n = menuState.items.length;
    menuState.at = (menuState.at + (e.key === "ArrowDown" ? 1 : -1) + n) % n;
    paintMenuItems();
    return;
  }
  if (open && (e.key === "Tab" || e.key === "Enter")) {
    e.preventDefault();
    pickCommand(menuState.items[menuState.at], e.key === "Enter");
    return;
  }
  if (open && e.key === "Escape") {
    e.preventDefault();
    e.stopPropagation();
    closeCommandMenu();
    return;
  }
  if (e.key === "Enter" && !e.shiftKey) {
    e.preventDefault();
    submit();
    return;
  }
  if (e.key === "ArrowUp" && (input.value === "" || (recallAt >= 0 && input.value === recalled)) && sentTexts.length) {
    e.preventDefault();
    recallAt = recallAt < 0 ? sentTexts.length - 1 : Math.max(0, recallAt - 1);
    recalled = sentTexts[recallAt];
    input.value = recalled;
  }
}

export function paintMenu() {
  const input = byId("chatInput");
  const items = menuMatches(COMMANDS, input.value);
  menuState = { items, at: 0 };
  byId("chatMenu").hidden = !items.length;
  paintMenuItems();
}

function paintMenuItems() {
  const box = byId("chatMenu");
  box.innerHTML = html`${menuState.items.map(
    (name, i) =>
      html`<button type="button" class="cc-cmd${i === menuState.at ? " on" : ""}" data-cmd="${name}" role="option"><b>${name}</b><span>${shownHelp(name, COMMANDS[name][0])}</span></button>`,
  )}`.html;
  for (const b of box.querySelectorAll("[data-cmd]")) {
    b.addEventListener("mousedown", (e) => {
      e.preventDefault();
      pickCommand(b.dataset.cmd, false);
    });
  }
}

function closeCommandMenu() {
  menuState = { items: [], at: 0 };
  const box = byId("chatMenu");
  if (box) box.hidden = true;
}

function pickCommand(name, withEnter) {
  const input = byId("chatInput");
  closeCommandMenu();
  if (withEnter && !takesArg(name, COMMANDS[name][0])) {
    input.value = name;
    submit();
    return;
  }
  input.value = `${name} `;
  input.focus();
}
