// "Save a picture of this chart": the canvas as a PNG named for the chart. Inside the program the
// host writes the bytes through its save dialog; a plain browser downloads the file.
import { sample } from "../store.js";
import { toast } from "../kit/pop.js";
import { pictureName } from "./rules.js";

export async function savePicture(pane, now = new Date()) {
  const name = pictureName(pane.cfg.symbol, pane.cfg.tf, now);
  const url = pane.chart.snapshot();
  const done = () => toast(`Saved ${name}${sample() ? " (sample data, watermarked)" : ""}.`, "ok", 3500);
  const bridge = globalThis.__TOVIK_HOST__;
  if (!bridge) {
    const a = document.createElement("a");
    a.href = url;
    a.download = name;
    document.body.append(a);
    a.click();
    a.remove();
    done();
    return { name };
  }
  let reply = null;
  let error = "";
  try {
    reply = await bridge.post("/api/save-file", { name, b64: url.slice(url.indexOf(",") + 1) });
  } catch (e) {
    error = e instanceof Error ? e.message : String(e ?? "");
  }
  if (reply && reply.ok) done();
  else if (!(reply && reply.cancelled)) toast(`Could not save: ${error || (reply && reply.error) || "no answer"}`, "warn", 4000);
  return reply;
}
