// The side chat with one agent in Chromium against the real host: opened from the chat's who-menu,
// it shows the agent's level, next check and job, answers over the model (faked in the browser),
// lists its notes, and closes with Escape or when the card's Open takes the user to its room.
import { after, before, describe, test } from "node:test";
import assert from "node:assert/strict";
import { fakeHostCall, openApp } from "./harness.mjs";
import { ready } from "./trading_kit.mjs";

describe("the side chat with one agent", () => {
  let app;
  let page;
  let id;
  const asked = [];
  before(async () => {
    app = await openApp({ contextOptions: { viewport: { width: 1480, height: 920 } } });
    page = app.page;
    await ready(page);
    await fakeHostCall(app, page, "POST", "/api/ai", (body) => {
      asked.push(body);
      return { value: { ok: true, text: "The range holds; I wait for the break above 1.1050.", model: "m" } };
    });
    id = await page.evaluate(async () => {
      const { agents } = await import("/src/agents/boot.js");
      return agents.create({ name: "Euro rig", goal: "Trade EURUSD breakouts.", symbols: "EURUSD" }).agent.id;
    });
    await page.evaluate(async () => (await import("/src/app/nav.js")).go("bots"));
  });
  after(async () => {
    if (app) await app.close();
  });

  test("opened from the who-menu it shows the agent, talks, lists its notes and closes", async () => {
    await page.evaluate(async () => (await import("/src/assistant/chat.js")).setMode("dock"));
    await page.locator("#chatWho").click();
    await page.locator(".menu-item", { hasText: "Euro rig" }).click();
    const chat = page.locator("#agChat");
    await chat.waitFor();
    assert.equal(await chat.locator("[data-level]").textContent(), "AI agent · Ideas only");
    assert.equal(await chat.locator("[data-next]").textContent(), "paused");
    assert.match(await chat.locator(".ag-chat-job").textContent(), /Trade EURUSD breakouts\./);
    assert.equal(await chat.locator("#agChatIn").getAttribute("placeholder"), "Talk to Euro rig: change its plan, ask what it sees");
    assert.match(await chat.textContent(), /AI can be wrong\. Stop all stops every rig at once\./);

    await chat.locator("#agChatIn").fill("What do you see?");
    await chat.locator("#agChatIn").press("Enter");
    await chat.locator(".ag-chat-msg", { hasText: "The range holds; I wait for the break above 1.1050." }).waitFor();
    assert.equal(asked[0].task, "agentbot_core");
    assert.equal(await chat.locator(".ag-chat-msg.me", { hasText: "What do you see?" }).count(), 1);

    await chat.locator('[data-c="notes"]').click();
    await page.locator(".dlg", { hasText: "Euro rig's notes" }).getByText("No notes yet. It keeps what you tell it about the job, and what its results teach it.").waitFor();
    await page.locator(".dlg button", { hasText: "Close" }).click();

    await chat.locator("#agChatIn").press("Escape");
    await chat.waitFor({ state: "hidden" });

    // The card's Open goes to the room and leaves no side chat behind.
    await page.evaluate(async (rig) => (await import("/src/agents/rigs-view.js")).agentUi.openChat(rig), id);
    await chat.waitFor();
    await page.locator('#p-bots [data-tab="ai"]').click();
    await page.locator(`.ag-card[data-agent="${id}"] [data-a="open"].btn`).click();
    await chat.waitFor({ state: "hidden" });
    await page.locator("#p-rig").waitFor();
    assert.deepEqual(app.problems, []);
  });
});
