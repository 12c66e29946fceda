// Saving a file for the user, and the short alert tone.
import { toast } from "./pop.js";

export async function download(name, content, type = "text/plain") {
  const bridge = globalThis.__TOVIK_HOST__;
  if (bridge) {
    let reply = null;
    let error = "";
    try {
      reply = await bridge.post("/api/save-file", { name, text: String(content ?? "") });
    } catch (e) {
      error = e instanceof Error ? e.message : String(e ?? "");
    }
    if (reply && reply.ok) toast(`Saved ${reply.path}`, "ok", 3500);
    else if (!(reply && reply.cancelled)) {
      toast(`Could not save: ${error || (reply && reply.error) || "no answer"}`, "warn", 4000);
    }
    return reply;
  }
  const text = String(content ?? "");
  const isData = text.startsWith("data:");
  const href = isData ? text : URL.createObjectURL(new Blob([text], { type }));
  const a = document.createElement("a");
  a.href = href;
  a.download = name;
  document.body.append(a);
  a.click();
  a.remove();
  if (!isData) setTimeout(() => URL.revokeObjectURL(href), 1000);
  return null;
}

let audio = null;

export function beep(frequency = 880) {
  try {
    audio = audio || new AudioContext();
    const t = audio.currentTime;
    const osc = audio.createOscillator();
    const gain = audio.createGain();
    osc.frequency.value = frequency;
    gain.gain.setValueAtTime(0.08, t);
    gain.gain.exponentialRampToValueAtTime(0.0001, t + 0.35);
    osc.connect(gain).connect(audio.destination);
    osc.start(t);
    osc.stop(t + 0.36);
  } catch (_) {
    // no sound device: nothing to tell
  }
}
