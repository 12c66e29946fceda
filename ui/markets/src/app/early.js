// The boot's first reads, sent as soon as this small module runs while the page's other modules
// are still arriving, so that the host's start (its engine starts on the first call) overlaps
// their loading. They go out early only when the boot will make them next: the terms accepted
// today and no restore of the settings' copy to come. Each boot step still takes its answer in
// its own turn.
import { api } from "../api.js";
import { store } from "../store.js";
import { mirror } from "./mirror.js";
import { termsAccepted } from "./terms-rules.js";

let sent = false;

// The boot's reads that wait on nothing, in the boot's order; once per page.
export function bootReads() {
  if (sent) return;
  sent = true;
  api.ahead((a) => [a.info(), a.account(), a.accounts(), a.examples(), a.control(), a.about(), a.about(), a.about(), a.auth(), a.lens()]);
}

export async function sendEarly({ reads = bootReads, restoring = () => mirror.readAhead(), accepted = () => termsAccepted(store.get("terms", null)) } = {}) {
  if (!accepted()) return false;
  if (await restoring()) return false;
  reads();
  return true;
}

sendEarly().catch(() => {});
