// The quit confirmation, from the command bar and the settings.
import { api } from "../api.js";
import { dialog } from "../kit/pop.js";

// Running rigs are counted by the rigs part when it exists.
export const quitInfo = { rigs: () => 0 };

export function quitText(rigs) {
  const n = Number.isFinite(rigs) && rigs > 0 ? Math.floor(rigs) : 0;
  const first = n ? `${n} rig${n > 1 ? "s" : ""} and your alerts stop until you open the app again.` : "Alerts and Tovik sessions stop until you open the app again.";
  return [`${first} Open positions stay at the broker with their stops and targets.`, "To keep them running, close the window instead: the app stays in the tray."];
}

export async function askQuit() {
  const body = document.createElement("div");
  for (const line of quitText(quitInfo.rigs())) body.append(Object.assign(document.createElement("p"), { textContent: line }));
  const ok = await dialog({
    title: "Quit Tovik Markets?",
    body,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Quit", value: true, style: "danger" },
    ],
  });
  if (ok) await api.quit();
}
