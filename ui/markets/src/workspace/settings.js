// The Settings sections "Workspace" and "App and data" (its row "This PC"), rendered into an
// element the Settings window gives. Every text from the host or the user is escaped.
import { api as defaultApi } from "../api.js";
import { esc, store } from "../store.js";
import { STEPS, WS_MODES, tovikSteps, workspace as defaultWorkspace } from "./workspace.js";

const row = (title, explain, controls) =>
  `<div class="set-row"><div class="set-title">${esc(title)}</div><div class="set-explain">${esc(explain)}</div>` +
  `<div class="set-controls">${controls}</div></div>`;

const hasBridge = () => !!globalThis.__TOVIK_HOST__;

export async function renderWorkspaceSettings(el, { workspace = defaultWorkspace, kit = null } = {}) {
  const k = kit || (await import("../kit/pop.js"));
  await workspace.load();
  const p = workspace.projects;
  const open = p.active();
  const draw = () => {
    const folders = workspace.folders();
    const mode = workspace.mode();
    const notes = workspace.notes();
    el.innerHTML =
      row(
        "Project",
        `Each project keeps its own Tovik memory, chats, strategy sessions, skills and folders. Open now: ${open.name}.`,
        `<select data-act="switch">${p
          .list()
          .map((x) => `<option value="${esc(x.id)}"${x.id === open.id ? " selected" : ""}>${esc(x.name)}</option>`)
          .join("")}</select><button data-act="new">New project</button>` +
          (open.id !== "default" ? `<button data-act="rename">Rename</button><button data-act="delete">Delete</button>` : ""),
      ) +
      row(
        "Folders Tovik can work in",
        "Tovik lists, reads and searches files here, and writes files or runs Python and commands here when you allow it. Nothing outside these folders.",
        (folders.length
          ? folders
              .map(
                (f) =>
                  `<div class="ws-folder"><b>${esc(f.name || f.path)}</b> <span>${esc(f.path)}${f.exists ? "" : " · missing"}</span>` +
                  `<button data-act="remove" data-path="${esc(f.path)}" title="Remove">×</button></div>`,
              )
              .join("")
          : `<div class="ws-none">No folders yet.</div>`) +
          `<button data-act="pick"${hasBridge() ? "" : ' disabled title="In the desktop app"'}>Add folder</button>`,
      ) +
      row(
        "When Tovik writes or runs",
        WS_MODES[mode].desc,
        Object.entries(WS_MODES)
          .map(([key, m]) => `<button data-act="mode" data-mode="${key}" class="${key === mode ? "on" : ""}">${esc(m.label)}</button>`)
          .join(""),
      ) +
      row(
        "Steps per request",
        "How far Tovik may go on one request before it stops and reports: more steps for long jobs like research, data work and strategy tuning.",
        STEPS.map((n) => `<button data-act="steps" data-steps="${n}" class="${n === tovikSteps() ? "on" : ""}">${n}</button>`).join(""),
      ) +
      row(
        "Python",
        workspace.state.python
          ? `Tovik runs scripts with ${workspace.state.python}.`
          : "No Python was found on this PC. Install Python 3 from python.org so that Tovik can run scripts.",
        "",
      ) +
      row(
        `Tovik's notes about you · ${notes.length}`,
        "What Tovik remembers between conversations, kept on this PC. Remove anything you do not want it to keep.",
        notes.length
          ? notes
              .map((n, i) => `<div class="ws-note"><i>${esc(n.topic)}</i> ${esc(n.text)} <button data-act="forget" data-i="${i}">Forget</button></div>`)
              .join("")
          : "Nothing yet. Tell Tovik how you trade and it keeps the important parts.",
      );
  };
  draw();
  el.onclick = async (e) => {
    const b = e.target.closest("[data-act]");
    if (!b || b.tagName === "SELECT") return;
    const act = b.dataset.act;
    if (act === "pick") await workspace.pick();
    else if (act === "remove") await workspace.remove(b.dataset.path);
    else if (act === "mode") store.set("wsMode", b.dataset.mode);
    else if (act === "steps") store.set("tovikSteps", Number(b.dataset.steps));
    else if (act === "forget") workspace.forget(Number(b.dataset.i));
    else if (act === "new") {
      const name = await k.dialog({
        title: "New project",
        body: "Its own Tovik memory, chats, sessions, skills and folders.",
        buttons: [
          { label: "Cancel", value: null },
          { label: "Create and open", value: (d) => d.querySelector("input")?.value ?? "", style: "primary" },
        ],
        onOpen: (d) => {
          const input = document.createElement("input");
          input.maxLength = 60;
          input.placeholder = "Gold study";
          d.querySelector(".dlg-body")?.append(input);
        },
      });
      if (name !== null && name !== undefined) p.switch(p.create(name).id);
      return;
    } else if (act === "rename") {
      const name = await k.dialog({
        title: "Rename project",
        body: "",
        buttons: [
          { label: "Cancel", value: null },
          { label: "Rename", value: (d) => d.querySelector("input")?.value ?? "", style: "primary" },
        ],
        onOpen: (d) => {
          const input = document.createElement("input");
          input.maxLength = 60;
          input.value = open.name;
          d.querySelector(".dlg-body")?.append(input);
        },
      });
      if (name) p.rename(open.id, name);
    } else if (act === "delete") {
      const yes = await k.dialog({
        title: `Delete “${open.name}”?`,
        body: "Its Tovik memory, chats, sessions and skills on this PC go. Strategies, the journal and the files in its folders stay.",
        buttons: [
          { label: "Cancel", value: null },
          { label: "Delete project", value: true, style: "danger" },
        ],
      });
      if (yes) {
        p.remove(open.id);
        p.switch("default");
      }
      return;
    }
    draw();
  };
  el.onchange = (e) => {
    if (e.target.dataset.act === "switch") p.switch(e.target.value);
  };
}

// The row "This PC" of "App and data": the Python check, held until "Check again".
export async function renderThisPc(el, { api = defaultApi, kit = null } = {}) {
  const k = kit || (await import("../kit/pop.js"));
  let installing = false;
  const draw = (c) => {
    let body;
    if (!c) {
      body = "Checking this PC…";
    } else {
      const py = c.python
        ? `<div class="pc-line ok">✓ Python ${esc(c.version)}${c.bits === 32 ? " (32-bit)" : ""}<div class="pc-sub">${esc(c.python)}</div></div>`
        : `<div class="pc-line no">✗ No Python 3<div class="pc-sub">needed for MT5 accounts and Python scripts</div></div>`;
      const pk = (c.packages || [])
        .map((p) => `<div class="pc-line ${p.ok ? "ok" : "no"}">${p.ok ? "✓" : "✗"} ${esc(p.name)} <span>${esc(p.for)}${p.ok ? "" : " · not installed"}</span></div>`)
        .join("");
      const missing = (c.packages || []).some((p) => !p.ok);
      let buttons = "";
      if (c.python && missing) {
        buttons += `<button class="primary" data-act="install"${installing || !hasBridge() ? " disabled" : ""}>${installing ? "Installing… (up to a few minutes)" : "Install what is missing"}</button>`;
      }
      if (!c.python) buttons += `<button data-act="get">Get Python 3</button>`;
      buttons += `<button data-act="again">Check again</button>`;
      body = py + pk + (c.note ? `<div class="pc-note">${esc(c.note)}</div>` : "") + `<div class="pc-buttons">${buttons}</div>`;
    }
    el.innerHTML = row(
      "This PC",
      "What Tovik needs for MT5 accounts and Python: Python 3 (64-bit) and three packages. Charts, the demo desk, JavaScript strategies and Tovik chat work without them.",
      body,
    );
  };
  const check = async () => {
    renderThisPc.last = null;
    draw(null);
    await readSystem(api);
    draw(renderThisPc.last);
  };
  renderThisPc.check = check;
  el.onclick = async (e) => {
    const act = e.target.closest("[data-act]")?.dataset.act;
    if (act === "again") await check();
    else if (act === "get") globalThis.open?.("https://www.python.org/downloads/", "_blank");
    else if (act === "install") {
      installing = true;
      draw(renderThisPc.last);
      let r;
      try {
        r = await api.systemInstall();
      } catch (_) {
        r = null;
      }
      installing = false;
      if (r && r.check) renderThisPc.last = r.check;
      draw(renderThisPc.last);
      if (r && r.ok) k.toast("Installed. MT5 accounts and Python scripts are ready.", "ok", 5000);
      else k.toast((r && r.error) || "Could not install.", "err", 5000);
    }
  };
  if (renderThisPc.last) draw(renderThisPc.last);
  else if (renderThisPc.pending) {
    draw(null);
    await renderThisPc.pending;
    draw(renderThisPc.last);
  } else await check();
}

// One GET "/api/system" at a time; its answer is kept for the row.
function readSystem(api) {
  if (!renderThisPc.pending) {
    renderThisPc.pending = (async () => {
      try {
        renderThisPc.last = await api.system();
      } catch (_) {
        renderThisPc.last = null;
      }
      renderThisPc.pending = null;
    })();
  }
  return renderThisPc.pending;
}

const WS_ROWS = [
  ["Project", "Each project keeps its own Tovik memory, chats, strategy sessions, skills and folders."],
  ["Folders Tovik can work in", "Tovik lists, reads and searches files here, and writes files or runs Python and commands here when you allow it."],
  ["When Tovik writes or runs", Object.values(WS_MODES).map((m) => m.label).join(" ")],
  ["Steps per request", "How far Tovik may go on one request before it stops and reports."],
  ["Python", "Tovik runs scripts with Python."],
  ["Tovik's notes about you", "What Tovik remembers between conversations, kept on this PC."],
];

// The section "Workspace" and the row "This PC" of the Settings window, through its `addSettings`.
// Opening the window reloads the workspace and asks for this PC's check when it was never read.
export function workspaceSettings(addSettings, { workspace = defaultWorkspace, api = defaultApi } = {}) {
  const onOpen = () => {
    workspace.load();
    if (!renderThisPc.last) readSystem(api);
  };
  addSettings(
    "workspace",
    () => [{ block: true, title: WS_ROWS.map((r) => r[0]).join(" · "), text: WS_ROWS.map((r) => r[1]).join(" "), control: (box) => renderWorkspaceSettings(box, { workspace }) }],
    { onOpen },
  );
  addSettings("app", () => [
    {
      block: true,
      title: "This PC",
      text: "What Tovik needs for MT5 accounts and Python: Python 3 (64-bit) and three packages. Charts, the demo desk, JavaScript strategies and Tovik chat work without them.",
      control: (box) => renderThisPc(box, { api }),
    },
  ]);
}
