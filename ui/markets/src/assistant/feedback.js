// The feedback dialog: the package shown as it would leave, then sent to the maker's service or
// saved as a file. Nothing is sent before the user presses Send.
import { api } from "../api.js";
import { S, sample } from "../store.js";
import { html } from "../kit/markup.js";
import { dialog, toast } from "../kit/pop.js";
import { download } from "../kit/files.js";
import { accountList } from "../trading/accounts.js";
import { diag } from "../app/diagnostics.js";
import { buildPackage, cleanPackage, feedbackFileName, sizeKb } from "./feedback-core.js";
import { SUPPORT_ADDRESS } from "./settings.js";

const PLACE_ROW = { chat: "This chat", session: "This strategy session", editor: "This Tovik Coder chat" };
const plural = (n, word) => `${n} ${word}${n === 1 ? "" : "s"}`;

function knownLogins() {
  const list = accountList.list && Array.isArray(accountList.list.accounts) ? accountList.list.accounts : [];
  const out = list.map((a) => a && a.login);
  if (S.info && S.info.account) out.push(S.info.account.login);
  if (S.account) out.push(S.account.login);
  return out.filter((l) => l !== undefined && l !== null);
}

async function save(pkg) {
  await download(feedbackFileName(pkg.at), JSON.stringify(pkg, null, 2), "application/json");
  toast(`Feedback saved as a file. Send it to ${SUPPORT_ADDRESS}.`, "", 5000);
  return "saved";
}

export async function openFeedback(note, where, ctx) {
  let about = null;
  try {
    about = await api.about();
  } catch (_) {
    about = null;
  }
  const raw = buildPackage({
    note,
    where,
    about,
    screen: { w: screen.width, h: screen.height, window: `${innerWidth}x${innerHeight}`, scale: devicePixelRatio },
    page: S.page ?? null,
    diag,
    account: { sample: sample(), demo: S.account ? S.account.demo ?? null : null, connected: !!(S.info && S.info.status && S.info.status.connected) },
    ctx,
  });
  const { value: pkg, removed, masked } = cleanPackage(raw, { logins: knownLogins() });
  const c = pkg.conversation;
  const rows = [
    ["Your note", pkg.what ? pkg.what.slice(0, 160) : "none (you can add one: /feedback what went wrong)"],
    [PLACE_ROW[where] || "This chat", `${c.shown.length} messages as shown, ${c.sent_to_model.length} as sent to the model · ${sizeKb(c)}`],
    ["Tovik's tool steps", `${pkg.tool_steps.length} (name, short arguments and results)`],
    ["Model calls", `${pkg.model_calls.length} (model asked for, model that answered, time, error)`],
    ...(pkg.rig_runs.length ? [["Rig runs", `${pkg.rig_runs.length} recent agent-rig runs (what each was shown, its tool steps, what it said and did, what price did after)`]] : []),
    ["Errors", String(pkg.errors.length)],
    ["App and PC", `Tovik Markets ${pkg.version ?? ""} · ${String(pkg.os ?? "").slice(0, 60)} · screen ${pkg.screen.w}x${pkg.screen.h}`],
    ["Not included", "passwords and keys (never in the app window), pictures, your balance and positions"],
    ["Cleaned", `${plural(removed, "secret")} removed, ${plural(masked, "account number")} masked`],
  ];
  const body = html`<p>This goes to the Tovik team to fix what went wrong. Nothing is sent until you press Send.</p><table class="fb-table">${rows.map(
    ([k, v]) => html`<tr><th>${k}</th><td>${v}</td></tr>`,
  )}</table><details class="fb-all"><summary>See everything (${sizeKb(pkg)})</summary><pre>${JSON.stringify(pkg, null, 2).slice(0, 200000)}</pre></details>`;
  const choice = await dialog({
    title: "Send feedback",
    wide: true,
    body,
    buttons: [
      { label: "Cancel", value: null },
      { label: "Save as file", value: "save" },
      { label: "Send to Tovik", value: "send", style: "primary" },
    ],
  });
  if (choice === "save") return save(pkg);
  if (choice !== "send") return undefined;
  let reply;
  try {
    reply = await api.feedback(pkg);
  } catch (e) {
    reply = { ok: false, error: e && e.message ? e.message : String(e) };
  }
  if (reply && reply.ok) {
    toast(`Feedback sent (${reply.id}). Thank you.`, "ok", 4500);
    return "sent";
  }
  const again = await dialog({
    title: "Feedback not sent",
    body: html`<p>${(reply && reply.error) || "The Tovik Gateway did not take it."}</p><p>You can save it as a file and send it by email instead.</p>`,
    buttons: [
      { label: "Close", value: null },
      { label: "Save as file", value: "save", style: "primary" },
    ],
  });
  return again === "save" ? save(pkg) : undefined;
}
