// Update notices inside the program: the "updated to" toast, the background check and download,
// the ready banner, the required-update cover, the settings rows and the What's new list.
import { api } from "../api.js";
import { store } from "../store.js";
import { dismiss, placePop, toast } from "../kit/pop.js";
import { addSettings, buttonControl, isSettingsOpen } from "./settings.js";
import { DOWNLOAD_PAGE } from "./control-rules.js";
import { BUILT_IN_RELEASES, gotAction, mergeReleases, newer, releaseTag, sentences, shortDate, updateStatus } from "./update-rules.js";

const inside = () => !!globalThis.__TOVIK_HOST__;
const byId = (id) => document.getElementById(id);
const el = (tag, cls, content) => {
  const e = document.createElement(tag);
  if (cls) e.className = cls;
  if (content != null) e.textContent = content;
  return e;
};
const errorText = (e) => (e instanceof Error ? e.message : String(e));

// In memory for the page's life.
const st = {
  downloaded: "",
  downloading: false,
  deferred: "",
  check: null,
  busy: "",
  installed: "",
  changelog: [],
  latest: [],
  coverShown: false,
};
let rerenderRow = null;

function userButton(label, run, id) {
  const b = el("button", "btn", label);
  b.type = "button";
  if (id) b.id = id;
  b.addEventListener("click", (e) => {
    if (e.isTrusted) run(b);
  });
  return b;
}

// ---- install (banner, cover, settings)

async function install(b, label) {
  if (b) {
    b.disabled = true;
    b.textContent = "Installing…";
  }
  let reply = null;
  try {
    reply = await api.updateInstall();
  } catch (e) {
    reply = { ok: false, error: errorText(e) };
  }
  if (reply && reply.ok === true) return true;
  if (b) {
    b.disabled = false;
    b.textContent = label || "Try again";
  }
  toast((reply && reply.error) || "The update did not install.", "warn", 6000);
  return false;
}

// ---- the banner and the cover

function showBanner(release) {
  const old = byId("updBanner");
  if (old) old.remove();
  const banner = el("div", "upd-banner");
  banner.id = "updBanner";
  banner.setAttribute("role", "status");
  banner.append(el("strong", "", `Tovik Markets ${release.version} is ready`));
  const notes = typeof release.notes === "string" && release.notes ? release.notes.slice(0, 140) : "It installs when you restart or quit the app.";
  banner.append(el("p", "", notes));
  const row = el("div", "dlg-buttons");
  row.append(
    userButton("Restart now", (b) => install(b, "Try again"), "updRestart"),
    userButton("When I quit", () => {
      st.deferred = release.version;
      banner.remove();
      toast("It installs when you quit Tovik Markets.", "ok", 2500);
    }, "updLater"),
  );
  banner.append(row);
  document.body.append(banner);
}

function showCover(release) {
  if (st.coverShown) return;
  st.coverShown = true;
  const cover = el("div", "ctl-cover");
  cover.id = "updCover";
  cover.setAttribute("role", "alertdialog");
  const card = el("div", "ctl-card");
  card.append(el("h2", "", `Update required: Tovik Markets ${release.version}`));
  card.append(el("p", "", typeof release.notes === "string" && release.notes ? release.notes : "This update fixes something that cannot wait."));
  card.append(el("p", "", "Your positions and orders stay at your broker with their stops and targets."));
  const row = el("div", "dlg-buttons");
  row.append(userButton("Update now", (b) => install(b, "Try again"), "updNow"));
  const a = el("a", "btn", "Download page");
  a.href = DOWNLOAD_PAGE;
  a.target = "_blank";
  a.rel = "noopener";
  row.append(a);
  card.append(row);
  cover.append(card);
  document.body.append(cover);
}

// ---- a found release

export async function got(release) {
  if (!release || typeof release.version !== "string") return;
  const action = gotAction(st, release);
  if (action === "cover") {
    showCover(release);
    return;
  }
  if (action === "none") return;
  st.downloading = true;
  let reply = null;
  try {
    reply = await api.updateDownload();
  } catch (_) {
    reply = null;  // a failed download shows nothing; the next one tries again
  }
  st.downloading = false;
  if (!reply || reply.ok !== true || reply.ready !== true) return;
  st.downloaded = reply.version;
  if (typeof release.notes === "string") store.set("lastNotes", release.notes.slice(0, 200));
  if (st.deferred !== reply.version) showBanner({ ...release, version: reply.version });
}

async function check() {
  let reply;
  try {
    reply = await api.update();
  } catch (e) {
    reply = { ok: false, error: errorText(e) };
  }
  st.check = reply && typeof reply === "object" ? reply : { ok: false };
  if (st.check.ok === true && st.check.available === true) got({ version: st.check.version, notes: st.check.notes, current: st.check.current });
  return st.check;
}

// ---- What's new

const releases = () => mergeReleases(BUILT_IN_RELEASES, st.changelog, st.latest);
const seen = () => store.get("whatsNewSeen", "0.0.0");

function paintChip() {
  let chip = byId("newsChip");
  if (store.get("whatsNewHidden", false)) {
    if (chip) chip.remove();
    return;
  }
  if (!chip) {
    chip = el("button", "chip news");
    chip.type = "button";
    chip.id = "newsChip";
    chip.title = "What’s new in Tovik Markets";
    chip.append(el("span", "", "What’s new"));
    chip.addEventListener("click", () => openNews(chip));
    const sign = byId("signChip");
    if (sign && sign.parentNode) sign.parentNode.insertBefore(chip, sign);
    else (byId("nav") || document.body).append(chip);
  }
  const list = releases();
  const unseen = list.length > 0 && newer(list[0].version, seen());
  let dot = chip.querySelector(".dot");
  if (unseen && !dot) {
    dot = el("i", "dot");
    chip.append(dot);
  } else if (!unseen && dot) dot.remove();
}

function openNews(chip) {
  const old = byId("newsPop");
  if (old) {
    old.remove();
    return;
  }
  const list = releases();
  const seenBefore = seen();
  const pop = el("div", "pop news-pop");
  pop.id = "newsPop";
  pop.setAttribute("role", "dialog");
  pop.setAttribute("aria-label", "What’s new");
  const head = el("div", "news-head");
  head.append(el("h3", "", "What’s new"));
  if (st.installed) head.append(el("span", "news-have", `You have ${st.installed}`));
  pop.append(head);
  const items = el("div", "news-list");
  for (const rel of list) {
    const item = el("div", "news-item");
    item.dataset.version = rel.version;
    const top = el("div", "news-top");
    top.append(el("strong", "", rel.version));
    const tag = releaseTag(rel.version, st.installed, seenBefore);
    if (tag) top.append(el("span", "news-tag", tag));
    top.append(el("span", "news-date", shortDate(rel.date)));
    item.append(top);
    const parts = sentences(rel.notes);
    if (parts.length > 1) {
      const ul = el("ul");
      for (const s of parts) ul.append(el("li", "", s));
      item.append(ul);
    } else item.append(el("p", "", rel.notes));
    items.append(item);
  }
  pop.append(items);
  const foot = el("div", "news-foot");
  const status = el("span", "news-status");
  if (inside()) {
    const b = el("button", "btn", "Check for updates");
    b.type = "button";
    b.addEventListener("click", async () => {
      status.textContent = "Checking…";
      let reply;
      try {
        reply = await api.update();
      } catch (_) {
        status.textContent = "Could not check";
        return;
      }
      if (reply && reply.ok === true && reply.available === true) {
        status.textContent = `${reply.version} is downloading`;
        got({ version: reply.version, notes: reply.notes, current: reply.current });
      } else if (reply && reply.ok === true) status.textContent = "You have the latest version";
      else status.textContent = (reply && reply.error) || "Could not check";
    });
    foot.append(b);
  }
  foot.append(status);
  const hide = el("button", "btn ghost", "Hide this button");
  hide.type = "button";
  hide.title = "Settings › App and data brings it back";
  foot.append(hide);
  pop.append(foot);
  document.body.append(pop);
  placePop(pop, chip);
  const stop = dismiss(pop, () => pop.remove(), chip);
  hide.addEventListener("click", () => {
    stop();
    store.set("whatsNewHidden", true);
    pop.remove();
    paintChip();
  });
  if (list.length) store.set("whatsNewSeen", list[0].version);
  paintChip();
}

// `show` brings the button back.
export function show() {
  store.set("whatsNewHidden", false);
  paintChip();
}

// ---- settings rows

function updateRow() {
  return {
    title: "Updates",
    text: () => updateStatus({ busy: st.busy, check: st.check, current: st.installed || (st.check && st.check.current) || "" }),
    inside: true,
    control(box, rerender) {
      rerenderRow = rerender;
      const again = () => {
        if (isSettingsOpen() && rerenderRow) rerenderRow();
      };
      if (st.busy) {
        buttonControl(box, st.busy === "check" ? "Checking…" : "Installing…", () => {}).disabled = true;
        return;
      }
      if (st.check && st.check.ok === true && st.check.available === true) {
        buttonControl(box, "Install and restart", async () => {
          st.busy = "install";
          rerender();
          const done = await install(null);
          if (!done) {
            st.busy = "";
            again();
          }
        });
        return;
      }
      buttonControl(box, "Check for updates", async () => {
        st.busy = "check";
        rerender();
        await check();
        st.busy = "";
        again();
      });
    },
  };
}

function newsRow() {
  return {
    title: "What’s new",
    text: "The top bar’s button lists every release with its notes.",
    inside: true,
    control: (box, rerender) => {
      const b = buttonControl(box, "Show the button", () => {
        show();
        rerender();
      });
      b.disabled = !store.get("whatsNewHidden", false);
    },
  };
}

// ---- start

async function readChangelog() {
  try {
    const reply = await api.gw("changelog");
    if (reply && Array.isArray(reply.releases)) {
      st.changelog = reply.releases.slice(0, 60);
      paintChip();
    }
  } catch (_) {
    // the built-in list stays
  }
}

// Inside the program only: a plain browser has no host to update.
export function startUpdates() {
  if (!inside() || typeof api.update !== "function") return;
  addSettings("app", () => [updateRow(), newsRow()]);
  paintChip();
  (async () => {
    try {
      const about = await api.about();
      const version = about && typeof about.version === "string" ? about.version : "";
      if (version) {
        st.installed = version;
        const last = store.get("lastVersion", "");
        store.set("lastVersion", version);
        if (last && newer(version, last)) toast(`Tovik Markets updated to ${version}. ${store.get("lastNotes", "")}`, "ok", 7000);
        paintChip();
      }
    } catch (_) {
      // the check's reply names the version too
    }
  })();
  readChangelog();
  setTimeout(check, 20000);
  document.addEventListener("tovik:latest", (e) => {
    const rel = e.detail && typeof e.detail === "object" ? e.detail : null;
    if (!rel || typeof rel.version !== "string") return;
    const running = st.installed || rel.current || "";
    if (rel.version === running && typeof rel.notes === "string" && rel.notes) store.set("lastNotes", rel.notes.slice(0, 200));
    st.latest = mergeReleases(st.latest, [{ version: rel.version, notes: rel.notes, date: new Date().toISOString() }]);
    paintChip();
    if (running && newer(rel.version, running)) got(rel);
  });
}

