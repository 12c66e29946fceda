// The chat's keys, hooked by the window's one key handler: Ctrl J, Ctrl Shift J, Escape and "/".
import { chat as place } from "../../app/layout.js";
import { focusAskBar } from "./ask-bar.js";
import { paintMenu } from "./composer.js";
import { cycle, setMode, toggle } from "./placements.js";
import { byId, inField } from "./state.js";

// Returns true when the key was the chat's.
export function chatKey(e) {
  const k = e.key;
  if ((e.ctrlKey || e.metaKey) && !e.altKey && (k === "j" || k === "J")) {
    e.preventDefault();
    if (e.shiftKey) cycle();
    else toggle();
    return true;
  }
  if (k === "Escape" && place.open && place.place === "focus" && !e.defaultPrevented) {
    setMode("dock");
    return true;
  }
  if (k === "/" && !e.ctrlKey && !e.metaKey && !e.altKey && !inField(e.target)) {
    e.preventDefault();
    if (place.open && place.place === "chart" && focusAskBar()) return true;
    if (!place.open || ["chart", "mini"].includes(place.place)) setMode(["chart", "mini"].includes(place.place) ? "dock" : place.place);
    const input = byId("chatInput");
    if (input) {
      input.value = "/";
      input.focus();
      paintMenu();
    }
    return true;
  }
  return false;
}
