// The placeholder main page: shows what GET "/api/about" answers. Every text from outside goes in
// as text, never as markup.
import { api } from "./api.js";

const ROWS = [
  ["version", "Version"],
  ["os", "System"],
  ["arch", "Architecture"],
];

function showAbout(box, reply) {
  const list = document.createElement("dl");
  for (const [key, label] of ROWS) {
    const term = document.createElement("dt");
    term.textContent = label;
    const value = document.createElement("dd");
    value.dataset.key = key;
    value.textContent = reply && reply[key] != null ? String(reply[key]) : "";
    list.append(term, value);
  }
  box.replaceChildren(list);
  box.dataset.state = "ready";
}

function showFailure(box, error) {
  const text = error instanceof Error ? error.message : String(error);
  box.textContent = `The host did not answer: ${text}`;
  box.dataset.state = "error";
}

const box = document.getElementById("about");
if (box) {
  api.about().then(
    (reply) => showAbout(box, reply),
    (error) => showFailure(box, error),
  );
}
