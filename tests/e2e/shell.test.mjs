// The page shell in Chromium with the real host (shell interface): the kit's DOM pieces,
// navigation, themes, the daily terms, the UI state mirror and bad storage.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { booted, fakeHostCall, openApp } from "./harness.mjs";

let app;
before(async () => {
  app = await openApp({ shell: true });
  await booted(app.page);
});
after(async () => {
  if (app) await app.close();
});

// The host paths the page invoked, in order, from the moment of the call on.
function watchCalls(page) {
  const paths = [];
  const onRequest = (r) => {
    if (!r.url().endsWith("/__shell/invoke")) return;
    try {
      const call = JSON.parse(r.postData() || "null");
      paths.push({ path: call.args.path, body: call.args.body });
    } catch (_) {}
  };
  page.on("request", onRequest);
  return { paths, stop: () => page.off("request", onRequest) };
}

const kit = (page, f, arg) => page.evaluate(f, arg);

describe("kit", () => {
  test("toasts: plain texts stay text, markup only from html, at most four, a click removes one", async () => {
    const got = await kit(app.page, async () => {
      const K = await import("/src/kit/index.js");
      document.querySelectorAll(".toast").forEach((t) => t.remove());
      K.toast('<b id="t-inj">x</b>', "warn");
      K.toast(K.html`<b class="mine">${"<i id=t-inj2>"}</b>`, "ok");
      for (let i = 3; i <= 5; i++) K.toast(`t${i}`, "nonsense");
      const shown = [...document.querySelectorAll("#toasts .toast")];
      const texts = shown.map((t) => [t.textContent, t.className]);
      const mine = document.querySelectorAll(".toast .mine").length;
      shown[0].click();
      return { texts, injected: document.querySelectorAll("#t-inj, #t-inj2").length, mine, left: document.querySelectorAll(".toast").length };
    });
    assert.deepEqual(got.texts, [
      ["<i id=t-inj2>", "toast ok"],
      ["t3", "toast"],
      ["t4", "toast"],
      ["t5", "toast"],
    ]);
    assert.deepEqual([got.injected, got.mine, got.left], [0, 1, 3]);
    const out = await kit(app.page, async () => {
      const K = await import("/src/kit/index.js");
      const t = K.toast("short", "ok", 50);
      await new Promise((r) => setTimeout(r, 120));
      const faded = t.classList.contains("out") && t.isConnected;
      await new Promise((r) => setTimeout(r, 300));
      return [faded, t.isConnected];
    });
    assert.deepEqual(out, [true, false]);
  });

  test("dialog: Escape and the backdrop give null, a button its value or its function's result; focus and onOpen", async () => {
    const page = app.page;
    const open = (opts) =>
      kit(
        page,
        async (o) => {
          const K = await import("/src/kit/index.js");
          const spec = { title: "<b id=d-inj>T</b>", body: o.field ? K.html`<input id="dIn" value="7">` : "<i>text</i>", onOpen: (d) => (window.__opened = d.className) };
          if (o.buttons) spec.buttons = [{ label: "Cancel", value: "cancelled" }, { label: "Go", value: (d) => d.querySelector("#dIn").value + "!", style: "primary" }];
          window.__dlg = K.dialog(spec);
          await new Promise((r) => setTimeout(r, 60));
          return { focus: document.activeElement.id || document.activeElement.textContent, opened: window.__opened, title: document.querySelector(".dlg-title").textContent, inj: document.querySelectorAll("#d-inj").length };
        },
        opts,
      );
    const first = await open({ buttons: true, field: true });
    assert.deepEqual(first, { focus: "dIn", opened: "dlg", title: "<b id=d-inj>T</b>", inj: 0 });
    await page.keyboard.press("Escape");
    assert.equal(await page.evaluate(() => window.__dlg), null);

    await open({ buttons: true, field: true });
    await page.locator(".dlg .btn.primary").click();
    assert.equal(await page.evaluate(() => window.__dlg), "7!");

    // A field chosen before the dialog's own focus comes keeps it.
    const chosen = await kit(page, async () => {
      const K = await import("/src/kit/index.js");
      window.__dlg = K.dialog({ title: "Two", body: K.html`<input id="dA"><input id="dB">` });
      document.getElementById("dB").focus();
      await new Promise((r) => setTimeout(r, 60));
      return document.activeElement.id;
    });
    assert.equal(chosen, "dB");
    await page.keyboard.press("Escape");

    const plain = await open({});
    assert.equal(plain.focus, "OK");
    assert.equal(await page.locator(".dlg-body").textContent(), "<i>text</i>");
    await page.mouse.click(5, 5);
    assert.equal(await page.evaluate(() => window.__dlg), null);
    assert.equal(await page.locator(".veil").count(), 0);
  });

  test("menu: one at a time, kept 6 px inside, an item runs its action and closes; a disabled one does nothing", async () => {
    const page = app.page;
    const box = await kit(page, async () => {
      const K = await import("/src/kit/index.js");
      window.__picked = [];
      K.menu(10, 10, [{ label: "first" }]);
      const m = K.menu(innerWidth - 2, innerHeight - 2, [
        { label: "<b>Copy</b>", icon: "copy", key: "Ctrl+C", action: () => window.__picked.push("copy") },
        "-",
        { label: "Off", disabled: true, action: () => window.__picked.push("off") },
        { label: "Delete", danger: true, action: () => window.__picked.push("del") },
      ]);
      const r = m.getBoundingClientRect();
      return { menus: document.querySelectorAll(".menu").length, right: innerWidth - r.right, bottom: innerHeight - r.bottom, label: m.querySelector(".menu-label").textContent, seps: m.querySelectorAll(".menu-sep").length };
    });
    assert.deepEqual(box, { menus: 1, right: 6, bottom: 6, label: "<b>Copy</b>", seps: 1 });
    await page.locator(".menu-item", { hasText: "Off" }).click({ force: true });
    assert.equal(await page.locator(".menu").count(), 1);
    await page.locator(".menu-item.danger").click();
    assert.deepEqual(await page.evaluate(() => window.__picked), ["del"]);
    assert.equal(await page.locator(".menu").count(), 0);
  });

  test("dismiss: a press outside or Escape closes; a closing press on the anchor swallows its click", async () => {
    const page = app.page;
    await kit(page, async () => {
      const K = await import("/src/kit/index.js");
      window.__log = [];
      const anchor = document.createElement("button");
      anchor.id = "dAnchor";
      anchor.textContent = "open";
      anchor.style.cssText = "position:fixed;left:400px;top:300px;z-index:999";
      anchor.addEventListener("click", () => window.__log.push("anchor click"));
      const pop = document.createElement("div");
      pop.id = "dPop";
      pop.textContent = "pop";
      pop.style.cssText = "position:fixed;left:400px;top:400px;width:80px;height:40px;z-index:999;background:#333";
      document.body.append(anchor, pop);
      window.__open = () => K.dismiss(pop, () => window.__log.push("closed"), anchor);
      window.__open();
      await new Promise((r) => setTimeout(r, 10));
    });
    await page.click("#dPop");
    assert.deepEqual(await page.evaluate(() => window.__log), []);
    await page.click("#dAnchor");
    assert.deepEqual(await page.evaluate(() => window.__log), ["closed"]);
    await page.click("#dAnchor");
    assert.deepEqual(await page.evaluate(() => window.__log), ["closed", "anchor click"]);
    await page.evaluate(async () => {
      window.__open();
      await new Promise((r) => setTimeout(r, 10));
    });
    await page.keyboard.press("Escape");
    assert.deepEqual(await page.evaluate(() => window.__log), ["closed", "anchor click", "closed"]);
    await page.evaluate(() => ["dAnchor", "dPop"].forEach((id) => document.getElementById(id).remove()));
  });

  test("patch: only what differs changes, focused and opened state stays, and patches wait for the release", async () => {
    const page = app.page;
    const got = await kit(page, async () => {
      const K = await import("/src/kit/index.js");
      const box = document.createElement("div");
      box.id = "pBox";
      box.style.cssText = "position:fixed;left:600px;top:200px;z-index:999";
      document.body.append(box);
      K.patch(box, '<p id="keep">a</p><details><summary>s</summary>x</details><input id="pIn" value="1"><input id="pCb" type="checkbox"><textarea id="pTa">t</textarea><span>gone</span>');
      const keep = box.querySelector("#keep");
      box.querySelector("details").open = true;
      box.querySelector("#pTa").value = "typed";
      box.querySelector("#pIn").focus();
      box.querySelector("#pIn").value = "typing";
      K.patch(box, '<p id="keep" class="c">b</p><details><summary>s</summary>y</details><input id="pIn" value="2"><input id="pCb" type="checkbox" checked><textarea id="pTa">new</textarea>');
      return {
        same: box.querySelector("#keep") === keep,
        text: keep.textContent,
        cls: keep.className,
        open: box.querySelector("details").open,
        input: box.querySelector("#pIn").value,
        checked: box.querySelector("#pCb").checked,
        area: box.querySelector("#pTa").value,
        count: box.children.length,
      };
    });
    assert.deepEqual(got, { same: true, text: "b", cls: "c", open: true, input: "typing", checked: true, area: "typed", count: 5 });

    await page.mouse.move(5, 300);
    await page.mouse.down();
    await page.evaluate(async () => {
      const K = await import("/src/kit/index.js");
      const box = document.getElementById("pBox");
      K.patch(box, "<b>one</b>");
      K.patch(box, "<b>two</b>");
      window.__during = box.textContent.startsWith("b");
    });
    assert.equal(await page.evaluate(() => window.__during), true, "held while pressed");
    await page.mouse.up();
    assert.equal(await page.locator("#pBox").innerHTML(), "<b>two</b>");
    await page.evaluate(() => document.getElementById("pBox").remove());
  });

  test("patchPieces: unchanged pieces keep their nodes untouched, a changed one is patched in place, a body drawn by patch is redrawn whole", async () => {
    const got = await kit(app.page, async () => {
      const K = await import("/src/kit/index.js");
      const box = document.createElement("div");
      document.body.append(box);
      const group = (cls, row) => `<details class="${cls}" data-k="g"><summary>s</summary><p>${row}</p></details>`;
      K.patchPieces(box, ["<p>a</p>", group("g", "x"), "<p>t</p>"]);
      const [p, g, t] = box.children;
      // Something a full redraw would take away: it stays only while its piece is not walked.
      g.append(document.createElement("hr"));
      g.open = true;
      K.patchPieces(box, ["<p>a</p>", group("g", "x"), "<p>t u</p><p>v</p>", ""]);
      const kept = [box.children[0] === p, box.children[1] === g, !!g.querySelector("hr"), box.children[2] === t, t.textContent, box.children.length];
      K.patchPieces(box, ["<p>a</p>", group("g bad", "y"), "<p>t u</p>"]);
      const changed = [box.children[1] === g, g.className, g.open, !!g.querySelector("hr"), box.textContent];
      K.patch(box, "<p>other</p><p>b</p>");
      K.patchPieces(box, ["<p>a</p>", "<p>c</p>"]);
      const whole = box.innerHTML;
      box.remove();
      return { kept, changed, whole };
    });
    assert.deepEqual(got, { kept: [true, true, true, true, "t u", 4], changed: [true, "g bad", true, false, "asyt u"], whole: "<p>a</p><p>c</p>" });
  });

  test("keepState: no render while a field inside has the focus; open details and scroll come back", async () => {
    const got = await kit(app.page, async () => {
      const K = await import("/src/kit/index.js");
      const box = document.createElement("div");
      box.style.cssText = "position:fixed;left:0;top:0;height:50px;overflow:auto;z-index:999";
      document.body.append(box);
      const draw = () => (box.innerHTML = `<input id="kIn"><details data-key="a"><summary>a</summary>${"<p>row</p>".repeat(30)}</details>`);
      draw();
      box.querySelector("details").open = true;
      box.scrollTop = 40;
      let renders = 0;
      K.keepState(box, () => {
        renders++;
        draw();
      });
      const after = [box.querySelector("details").open, box.scrollTop];
      box.querySelector("#kIn").focus();
      K.keepState(box, () => renders++);
      box.remove();
      return { renders, after };
    });
    assert.deepEqual(got, { renders: 1, after: [true, 40] });
  });

  test("placePop and splitter", async () => {
    const page = app.page;
    const placed = await kit(page, async () => {
      const K = await import("/src/kit/index.js");
      const a = document.createElement("button");
      a.style.cssText = "position:fixed;left:1200px;top:100px;width:60px;height:20px";
      const pop = document.createElement("div");
      pop.style.cssText = "position:fixed;width:200px;height:100px";
      document.body.append(a, pop);
      K.placePop(pop, a);
      const below = [pop.style.left, pop.style.top];
      K.placePop(pop, a, true);
      const beside = [pop.style.left, pop.style.top, pop.style.maxHeight];
      a.remove();
      pop.remove();
      return { below, beside, w: innerWidth, h: innerHeight };
    });
    assert.deepEqual(placed.below, [`${placed.w - 208}px`, "126px"]);
    assert.deepEqual(placed.beside, ["992px", "60px", `${placed.h - 68}px`]);

    await kit(page, async () => {
      const K = await import("/src/kit/index.js");
      const h = document.createElement("div");
      h.id = "spl";
      h.style.cssText = "position:fixed;left:500px;top:500px;width:10px;height:10px;z-index:999";
      document.body.append(h);
      window.__size = 200;
      window.__done = [];
      K.splitter(h, { get: () => window.__size, set: (v) => (window.__size = v), min: 150, max: 260, invert: true, done: (r) => window.__done.push(r ?? "end") });
    });
    await page.mouse.move(505, 505);
    await page.mouse.down();
    await page.mouse.move(485, 505);
    const during = await page.evaluate(() => [window.__size, document.body.classList.contains("resizing-x"), document.getElementById("spl").classList.contains("drag")]);
    await page.mouse.move(300, 505);
    await page.mouse.up();
    await page.dblclick("#spl");
    const end = await page.evaluate(() => [window.__size, document.body.classList.contains("resizing-x"), window.__done]);
    assert.deepEqual(during, [220, true, true]);
    assert.deepEqual(end, [260, false, ["end", "end", "end", true]]);
    await page.evaluate(() => document.getElementById("spl").remove());
  });

  test("download through the bridge: saved, cancelled and failed outcomes as toasts", async () => {
    const page = await app.newPage("/");
    await booted(page);
    const replies = [{ value: { ok: true, path: "/tmp/<x>.csv" } }, { value: { ok: false, cancelled: true } }, { value: { ok: false, error: "disk full" } }, { error: "no door" }];
    const bodies = [];
    await fakeHostCall(app, page, "POST", "/api/save-file", (body) => {
      bodies.push(body);
      return replies.shift();
    });
    const toasts = await page.evaluate(async () => {
      const K = await import("/src/kit/index.js");
      document.querySelectorAll(".toast").forEach((t) => t.remove());
      const seen = [];
      for (let i = 0; i < 4; i++) {
        await K.download("a.csv", i === 0 ? "x,y\n" : 5);
        seen.push([...document.querySelectorAll(".toast")].map((t) => `${t.className}: ${t.textContent}`));
        document.querySelectorAll(".toast").forEach((t) => t.remove());
      }
      return seen;
    });
    assert.deepEqual(bodies[0], { name: "a.csv", text: "x,y\n" });
    assert.deepEqual(bodies[1], { name: "a.csv", text: "5" });
    assert.deepEqual(toasts, [["toast ok: Saved /tmp/<x>.csv"], [], ["toast warn: Could not save: disk full"], ["toast warn: Could not save: no door"]]);
    await page.close();
  });

  test("download without the bridge is the browser's own, a data: text its own address", async () => {
    const page = await app.newPage("/");
    await booted(page);
    const saved = [];
    for (const [name, content, type] of [
      ["notes.txt", "<b>plain</b>\n", undefined],
      ["table.csv", "a,b\n1,2\n", "text/csv"],
      ["shot.png", "data:image/png;base64,aGk=", undefined],
    ]) {
      const [file] = await Promise.all([
        page.waitForEvent("download"),
        page.evaluate(
          async ([n, c, t]) => {
            const K = await import("/src/kit/index.js");
            const bridge = window.__TOVIK_HOST__;
            delete window.__TOVIK_HOST__;
            try {
              return await K.download(n, c, t);
            } finally {
              window.__TOVIK_HOST__ = bridge;
            }
          },
          [name, content, type],
        ),
      ]);
      const chunks = [];
      for await (const chunk of await file.createReadStream()) chunks.push(chunk);
      saved.push([file.suggestedFilename(), Buffer.concat(chunks).toString()]);
    }
    assert.deepEqual(saved, [
      ["notes.txt", "<b>plain</b>\n"],
      ["table.csv", "a,b\n1,2\n"],
      ["shot.png", "hi"],
    ]);
    await page.close();
  });

  test("beep: 880 Hz unless asked, gain 0.08 falling to 0.0001 over 0.35 s; a failing sound device is ignored", async () => {
    const tones = await kit(app.page, async () => {
      const K = await import("/src/kit/index.js");
      const calls = [];
      const spied = [
        [AudioParam.prototype, "setValueAtTime"],
        [AudioParam.prototype, "exponentialRampToValueAtTime"],
        [AudioScheduledSourceNode.prototype, "start"],
        [AudioScheduledSourceNode.prototype, "stop"],
        [AudioContext.prototype, "createOscillator"],
      ];
      const real = spied.map(([proto, name]) => proto[name]);
      const oscillators = [];
      spied.forEach(([proto, name], i) => {
        proto[name] = function (...args) {
          const out = real[i].apply(this, args);
          if (name === "createOscillator") oscillators.push(out);
          else calls.push([name, ...args]);
          return out;
        };
      });
      const out = [];
      try {
        for (const frequency of [undefined, 440]) {
          calls.length = 0;
          K.beep(frequency);
          out.push({ frequency: oscillators.at(-1).frequency.value, calls: calls.slice() });
        }
        AudioContext.prototype.createOscillator = () => {
          throw new Error("no sound device");
        };
        K.beep(); // must not throw
      } finally {
        spied.forEach(([proto, name], i) => (proto[name] = real[i]));
      }
      return out;
    });
    const relative = ({ frequency, calls }) => {
      const t = calls[0][2];
      const at = (x) => Math.round((x - t) * 1000) / 1000;
      return [frequency, calls.map(([name, ...a]) => (a.length === 2 ? [name, a[0], at(a[1])] : [name, at(a[0])]))];
    };
    const envelope = [
      ["setValueAtTime", 0.08, 0],
      ["exponentialRampToValueAtTime", 0.0001, 0.35],
      ["start", 0],
      ["stop", 0.36],
    ];
    assert.deepEqual(tones.map(relative), [
      [880, envelope],
      [440, envelope],
    ]);
  });
});

describe("navigation and style", () => {
  // Two more pages with sections, as their parts will add them.
  const addPages = (page) =>
    page.evaluate(async () => {
      const nav = await import("/src/app/nav.js");
      for (const id of ["journal", "risk"]) {
        if (document.getElementById(`p-${id}`)) continue;
        const s = document.createElement("section");
        s.id = `p-${id}`;
        s.className = "page";
        s.hidden = true;
        s.textContent = id;
        document.querySelector(".pages").append(s);
        nav.addPage(id);
      }
    });
  const shown = (page) =>
    page.evaluate(async () => {
      const { S } = await import("/src/store.js");
      return { page: S.page, visible: [...document.querySelectorAll(".pages > .page")].filter((s) => !s.hidden).map((s) => s.id), crumb: document.getElementById("crumb").textContent, stored: localStorage.getItem("tovik.markets.page") };
    });

  test("go: the strategy pages hand off and stay, unknown ids show markets, the later of two quick calls wins", async () => {
    const page = app.page;
    await addPages(page);
    await page.evaluate(async () => {
      const nav = await import("/src/app/nav.js");
      window.__handoff = [];
      nav.setEditorHandOff((id) => (window.__handoff.push(id), { ok: true }));
      nav.go("journal", true);
      nav.go("strategies");
    });
    assert.deepEqual(await shown(page), { page: "journal", visible: ["p-journal"], crumb: "Journal", stored: '"journal"' });
    assert.deepEqual(await page.evaluate(() => window.__handoff), ["strategies"]);
    await page.evaluate(async () => (await import("/src/store.js")).emit("go", "nowhere"));
    await page.waitForFunction(() => !document.getElementById("p-markets").hidden);
    assert.equal((await shown(page)).page, "markets");

    const dir = await page.evaluate(async () => {
      const nav = await import("/src/app/nav.js");
      nav.go("risk");
      const d = document.documentElement.dataset.dir;
      nav.go("journal");
      return [d, typeof document.startViewTransition];
    });
    assert.deepEqual(dir, ["fwd", "function"]);
    await page.waitForFunction(() => !document.documentElement.dataset.dir);
    assert.deepEqual((await shown(page)).visible, ["p-journal"]);
    assert.deepEqual(await page.locator("#navItems [data-page].on").evaluateAll((els) => els.map((e) => e.dataset.page)), ["journal"]);

    // Back to the page still shown before the transition to another has applied.
    await page.evaluate(async () => {
      const nav = await import("/src/app/nav.js");
      nav.go("risk");
      nav.go("journal");
    });
    await page.waitForTimeout(400);
    assert.deepEqual(await shown(page), { page: "journal", visible: ["p-journal"], crumb: "Journal", stored: '"journal"' });
    assert.deepEqual(await page.locator("#navItems [data-page].on").evaluateAll((els) => els.map((e) => e.dataset.page)), ["journal"]);

    // A busy browser that has not run the transition in time: it is skipped, the page applied, and
    // the skip's rejections are no page error.
    const before = app.problems.length;
    await page.evaluate(async () => {
      const nav = await import("/src/app/nav.js");
      const real = document.startViewTransition;
      document.startViewTransition = () => {
        let skip;
        let done;
        const ready = new Promise((_, reject) => (skip = reject));
        const finished = new Promise((resolve) => (done = resolve));
        const skipTransition = () => (skip(new DOMException("Transition was skipped", "AbortError")), done());
        return { ready, finished, updateCallbackDone: finished, skipTransition };
      };
      nav.go("risk");
      document.startViewTransition = real;
    });
    await page.waitForFunction(() => !document.getElementById("p-risk").hidden, null, { timeout: 3000 });
    await page.evaluate(() => new Promise((resolve) => setTimeout(resolve, 100)));
    assert.deepEqual(app.problems.slice(before), []);
  });

  test("reduced motion: no transition, no entry animation; the rail below 1280 px", async () => {
    const page = app.page;
    await addPages(page);
    const got = await page.evaluate(async () => {
      const nav = await import("/src/app/nav.js");
      document.body.classList.add("reduce-motion");
      let started = 0;
      const real = document.startViewTransition;
      document.startViewTransition = (f) => {
        started++;
        return real.call(document, f);
      };
      nav.go("risk");
      const now = [document.getElementById("p-risk").hidden, document.getElementById("p-risk").classList.contains("pg-enter")];
      document.body.classList.remove("reduce-motion");
      nav.go("journal");
      const entry = document.documentElement.dataset.dir;
      document.startViewTransition = real;
      return { started, now, entry };
    });
    assert.deepEqual(got, { started: 1, now: [false, false], entry: "back" });
    await page.waitForFunction(() => !document.documentElement.dataset.dir);
    for (const [width, rail] of [
      [1279, true],
      [1280, false],
    ]) {
      await page.setViewportSize({ width, height: 800 });
      await page.waitForFunction((w) => innerWidth === w, width);
      await page.waitForFunction((on) => document.body.classList.contains("rail") === on, rail, { timeout: 3000 }).catch(() => {});
      assert.equal(await page.evaluate(() => document.body.classList.contains("rail")), rail, `${width} px on journal`);
    }
    await page.evaluate(async () => (await import("/src/app/nav.js")).go("markets"));
    await page.waitForFunction(() => document.body.dataset.page === "markets");
    assert.equal(await page.evaluate(() => document.body.classList.contains("rail")), true, "markets always folds");
    await page.setViewportSize({ width: 1280, height: 720 });
  });

  test("themes: light brings the light colour scheme; a gone id becomes black; dark turns Tovik candles classic", async () => {
    const got = await app.page.evaluate(async () => {
      const T = await import("/src/app/theme.js");
      const { LOOKS } = await import("/src/chart/model.js");
      const { store } = await import("/src/store.js");
      T.setCandleLooks(LOOKS);
      const scheme = () => getComputedStyle(document.documentElement).colorScheme;
      const out = {};
      T.applyTheme("light");
      out.light = [document.documentElement.dataset.theme, scheme(), getComputedStyle(document.documentElement).getPropertyValue("--bg0").trim()];
      T.applyTheme("no-longer");
      out.gone = [document.documentElement.dataset.theme, store.get("theme"), scheme()];
      T.applyTheme("tovik");
      out.tovik = [document.documentElement.hasAttribute("data-theme"), T.chartColors().background];
      store.set("candles", "tovik-hollow");
      T.applyTheme("dark");
      out.dark = [store.get("candles"), getComputedStyle(document.documentElement).getPropertyValue("--up").trim()];
      T.applyTheme("black");
      T.applyCandles("tovik");
      return out;
    });
    assert.deepEqual(got, {
      light: ["light", "light", "#f4f6fa"],
      gone: ["black", "black", "dark"],
      tovik: [false, "#07080f"],
      dark: ["classic", "#34d399"],
    });
  });
});

describe("terms, UI state and storage", () => {
  test("the terms of another day ask again with the later wording; declining closes and asks the host to quit", async () => {
    const context = await app.browser.newContext();
    try {
      await context.addInitScript(() => {
        if (!sessionStorage.getItem("seeded")) {
          sessionStorage.setItem("seeded", "1");
          localStorage.setItem("tovik.markets.terms", JSON.stringify({ v: 2, day: "2000-01-01", at: 1 }));
          localStorage.setItem("tovik.markets._savedAt", String(Date.now() + 3600000)); // newer than any host copy
        }
      });
      const page = await context.newPage();
      const calls = watchCalls(page);
      const quits = [];
      await fakeHostCall(app, page, "POST", "/api/quit", (b) => {
        quits.push([b, Date.now()]);
        return { value: { ok: true } };
      });
      await page.goto(`${app.host.origin}/?token=${app.host.token}`);
      await page.locator("#termsDecline").waitFor();
      assert.equal(await page.locator("#terms h1").textContent(), "Good to see you. One thing first");
      assert.equal(await page.locator(".terms-lead").textContent(), "Every day before the app opens, a short reminder of how Tovik works with your account.");
      assert.equal(await page.evaluate(() => document.activeElement.id), "termsAccept");
      const text = await page.locator("#terms").textContent();
      assert.ok(text.includes("Your broker password never leaves the desktop's keyring, the Secret Service."), text);
      assert.ok(text.includes("Terms version 2 · accepted once a day"));
      const t0 = Date.now();
      await page.click("#termsDecline");
      assert.equal(await page.locator("#terms h1").textContent(), "Tovik Markets is closing");
      const deadline = Date.now() + 5000;
      while (!quits.length && Date.now() < deadline) await new Promise((r) => setTimeout(r, 50));
      assert.equal(quits.length, 1);
      assert.ok(quits[0][1] - t0 >= 1300, `quit after ${quits[0][1] - t0} ms`);
      assert.equal(await page.locator("body[data-ready]").count(), 0);
      // The boot's reads wait for the terms, even those sent ahead of the boot.
      assert.ok(!calls.paths.some((c) => c.path === "/api/info"), JSON.stringify(calls.paths.map((c) => c.path)));
    } finally {
      await context.close();
    }
  });

  test("store writes reach the host in one save 2 s after the last; a fresh profile restores it and reloads once", async () => {
    const page = app.page;
    const calls = watchCalls(page);
    const t0 = await page.evaluate(async () => {
      const { store } = await import("/src/store.js");
      for (let i = 0; i < 50; i++) store.set("wsName", `W${i}`);
      store.set("theme", "ocean");
      return Date.now();
    });
    // The save's own stamp tells when it was made: a loaded machine may wake this test late.
    await new Promise((r) => setTimeout(r, 3000));
    calls.stop();
    // Saves from before these writes, or from another page's writes after them, are not theirs:
    // the first save after them holds the last write and came 2 s after it.
    const saves = calls.paths.filter((c) => c.path === "/api/ui-state" && c.body.saved_at >= t0);
    assert.ok(saves.length >= 1, "no save after the writes");
    assert.equal(saves[0].body.data["tovik.markets.wsName"], '"W49"');
    assert.equal(saves[0].body.data["tovik.markets._savedAt"], undefined);
    assert.ok(saves[0].body.saved_at >= t0 + 1900, "about 2 s after the last write");

    const context = await app.browser.newContext();
    try {
      const fresh = await context.newPage();
      let loads = 0;
      fresh.on("load", () => loads++);
      await fresh.goto(`${app.host.origin}/?token=${app.host.token}`);
      await fresh.locator("body[data-ready='1']").waitFor({ timeout: 15000 });
      const state = await fresh.evaluate(() => ({
        theme: document.documentElement.dataset.theme,
        ws: localStorage.getItem("tovik.markets.wsName"),
        flag: sessionStorage.getItem("tovik.restored"),
        terms: !!document.getElementById("terms"),
      }));
      assert.deepEqual(state, { theme: "ocean", ws: '"W49"', flag: null, terms: false });
      assert.equal(loads, 2, "the first load and the one reload");
    } finally {
      await context.close();
    }

    // With today's terms accepted in an older local copy, the page that restores and reloads has
    // asked the host only for its copy; the reloaded page boots.
    const older = await app.browser.newContext();
    try {
      await older.addInitScript((day) => {
        if (sessionStorage.getItem("seeded")) return;
        sessionStorage.setItem("seeded", "1");
        localStorage.setItem("tovik.markets.terms", JSON.stringify({ v: 2, day, at: 1 }));
        localStorage.setItem("tovik.markets._savedAt", "1");
      }, new Date().toLocaleDateString("en-CA"));
      const page = await older.newPage();
      const seen = [];
      page.on("framenavigated", (f) => f === page.mainFrame() && seen.push("(load)"));
      page.on("request", (r) => {
        if (!r.url().endsWith("/__shell/invoke")) return;
        try {
          seen.push(JSON.parse(r.postData()).args.path);
        } catch (_) {}
      });
      await page.goto(`${app.host.origin}/?token=${app.host.token}`);
      await page.locator("body[data-ready='1']").waitFor({ timeout: 15000 });
      // (A same-page address change, the token leaving it, counts as a load here too.)
      const info = seen.indexOf("/api/info");
      assert.deepEqual(seen.slice(0, info).filter((x) => x !== "(load)"), ["/api/ui-state"], JSON.stringify(seen));
      assert.ok(seen.slice(seen.indexOf("/api/ui-state"), info).includes("(load)"), JSON.stringify(seen));
    } finally {
      await older.close();
    }
  });

  test("quit saves the UI state first", async () => {
    const page = await app.newPage("/");
    await booted(page);
    await fakeHostCall(app, page, "POST", "/api/quit", () => ({ value: { ok: true } }));
    const calls = watchCalls(page);
    await page.evaluate(async () => (await import("/src/api.js")).api.quit());
    calls.stop();
    // The page's own polling (the gateway's status) may fall in between; it is not the quit's.
    assert.deepEqual(
      calls.paths.map((c) => c.path).filter((p) => p === "/api/ui-state" || p === "/api/quit"),
      ["/api/ui-state", "/api/quit"],
    );
    await page.close();
  });

  test("an unreadable stored value reads as absent; a full storage fails the write with a notice", async () => {
    const context = await app.browser.newContext();
    try {
      await context.addInitScript(() => {
        if (sessionStorage.getItem("seeded")) return;
        sessionStorage.setItem("seeded", "1");
        localStorage.setItem("tovik.markets.page", "{not json");
        localStorage.setItem("tovik.markets.theme", "'light");
        localStorage.setItem("tovik.markets._savedAt", String(Date.now() + 3600000));
      });
      const page = await context.newPage();
      await page.goto(`${app.host.origin}/?token=${app.host.token}`);
      await booted(page);
      const state = await page.evaluate(() => [document.body.dataset.page, document.documentElement.dataset.theme]);
      assert.deepEqual(state, ["markets", "black"]);
      const got = await page.evaluate(async () => {
        const { store } = await import("/src/store.js");
        const chunk = "x".repeat(512 * 1024);
        try {
          for (let i = 0; i < 100; i++) localStorage.setItem(`fill${i}`, chunk);
        } catch (_) {}
        const ok = store.set("wsName", "y".repeat(1024 * 1024));
        const again = store.set("wsName", "z".repeat(1024 * 1024));
        return { ok, again, notices: [...document.querySelectorAll(".toast.err")].map((t) => t.textContent) };
      });
      assert.deepEqual(got, { ok: false, again: false, notices: ["Your change could not be saved: the browser storage is full."] });
    } finally {
      await context.close();
    }
  });
});
