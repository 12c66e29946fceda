// Saving a file for the user, and the short alert tone.
import { toast } from "./pop.js";

// The bytes of a "data:" address as standard base64: a base64 payload as it is, any other one
// percent-decoded and written as UTF-8.
export function dataBase64(address) {
  const comma = address.indexOf(",");
  const meta = address.slice(5, comma < 0 ? address.length : comma);
  const payload = comma < 0 ? "" : address.slice(comma + 1);
  if (/;base64$/i.test(meta)) return payload.replace(/\s+/g, "");
  const bytes = new TextEncoder().encode(decodeURIComponent(payload));
  let bin = "";
  for (let i = 0; i < bytes.length; i += 0x8000) bin += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
  return btoa(bin);
}

export async function download(name, content, type = "text/plain") {
  const bridge = globalThis.__TOVIK_HOST__;
  if (bridge) {
    let reply = null;
    let error = "";
    const text = String(content ?? "");
    // A picture goes as its bytes; `text` would write the address itself.
    const body = text.startsWith("data:") ? { name, b64: dataBase64(text) } : { name, text };
    try {
      reply = await bridge.post("/api/save-file", body);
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
