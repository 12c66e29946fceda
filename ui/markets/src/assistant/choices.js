// Choice cards: the assistant's closing block of questions read from its text, drawn as a card
// answered one question at a time, and the "Your choices" box that shows such an answer. The
// questions and options are the model's text, so every one of them goes in escaped.
import { html } from "../kit/markup.js";
import { svg } from "../kit/icons.js";

const LETTERS = "ABCDE";
const QUESTION = /^\s*(?:[-*•]\s*)?([^:|\n]{2,60}?)\s*:\s*(.*\|.*)$/;

export function readChoices(text) {
  const src = String(text ?? "");
  const m = /^[ \t]*CHOICES:[ \t]*\n?/m.exec(src);
  if (!m) return { text: src, questions: [] };
  const before = src.slice(0, m.index).replace(/\s+$/, "");
  const lines = src.slice(m.index + m[0].length).split("\n");
  const questions = [];
  let i = 0;
  while (i < lines.length && !lines[i].trim()) i++;
  for (; i < lines.length; i++) {
    const line = lines[i];
    if (!line.trim()) {
      i++;
      break;
    }
    const q = QUESTION.exec(line);
    if (!q) break;
    let opts = q[2].split("|").map((o) => o.trim()).filter(Boolean).slice(0, 4);
    let pick = 0;
    opts = opts.map((o, k) => {
      const starred = /\s*\*$/.test(o);
      if (starred) pick = k;
      return (starred ? o.replace(/\s*\*$/, "") : o).slice(0, 80);
    });
    if (opts.length < 2 || questions.length >= 4) continue;
    questions.push({ q: q[1].trim(), opts, pick: Math.min(pick, opts.length - 1) });
  }
  const after = lines.slice(i).join("\n").trim();
  return { text: (after ? `${before}\n\n${after}` : before).trim(), questions };
}

export function choiceAnswer(questions, answers) {
  return [...questions.map((q, i) => `${q.q}: ${answers[i]}`), "Go with these."].join("\n");
}

export function choiceBrief(text) {
  const lines = String(text ?? "").trim().split("\n");
  if (lines.length < 2 || lines[lines.length - 1].trim() !== "Go with these.") return null;
  const rows = [];
  for (const l of lines.slice(0, -1)) {
    const m = /^([^:]{1,60}):\s*(.*)$/.exec(l);
    if (!m) return null;
    rows.push([m[1], m[2]]);
  }
  return html`<div class="ch-brief"><div class="ch-head">${svg("check")}<b>Your choices</b></div>${rows.map(
    ([k, v]) => html`<div class="ch-row"><span>${k}</span><b>${v}</b></div>`,
  )}<div class="ch-foot">Sent to Tovik</div></div>`;
}

// ---- the card

const cards = new Map();

function stateOf(key, questions) {
  if (!cards.has(key)) {
    cards.set(key, { questions, picks: questions.map((q) => q.pick), other: questions.map(() => ""), rec: questions.map((q) => q.pick), step: 0, sent: false });
  }
  return cards.get(key);
}

function questionHtml(s, qi, off) {
  const q = s.questions[qi];
  const pick = s.picks[qi];
  return html`<div class="ch-q" data-q="${qi}"><div class="ch-label">${q.q}</div>${q.opts.map(
    (o, k) =>
      html`<button type="button" class="ch-opt${pick === k ? " on" : ""}" data-opt="${k}" ${off ? html`disabled` : ""}><span class="ch-key">${LETTERS[k]}</span><span>${o}</span>${
        s.rec[qi] === k ? html`<i>Recommended</i>` : ""
      }</button>`,
  )}<button type="button" class="ch-opt${pick === -1 ? " on" : ""}" data-opt="-1" ${off ? html`disabled` : ""}><span class="ch-key">${LETTERS[q.opts.length]}</span><span>Other…</span></button>${
    pick === -1 && !off ? html`<input class="ch-other" type="text" maxlength="200" placeholder="Your own answer" value="${s.other[qi]}">` : ""
  }</div>`;
}

function cardInner(s, key, live) {
  const off = !live || s.sent;
  const n = s.questions.length;
  const one = n > 1 && !off;
  const shown = one ? [s.step] : s.questions.map((_, i) => i);
  const last = s.step === n - 1;
  let foot = "";
  if (s.sent) foot = html`<div class="ch-foot">${svg("check")}Answered</div>`;
  else if (!off) {
    foot = html`<div class="ch-foot">${s.step > 0 ? html`<button type="button" class="btn" data-ch="back">Back</button>` : ""}${
      last
        ? html`<button type="button" class="btn primary" data-ch="go">${n > 1 ? "Go with these" : "Go with this"} <kbd>Enter</kbd></button>`
        : html`<button type="button" class="btn" data-ch="skip" title="Keep the recommended answer (Esc)">Skip</button><button type="button" class="btn primary" data-ch="next">Continue <kbd>Enter</kbd></button>`
    }</div>`;
  }
  return html`${one ? html`<div class="ch-top"><b>A few questions first</b><span>${s.step + 1} of ${n}</span></div>` : ""}${shown.map((i) => questionHtml(s, i, off))}${foot}`;
}

export function choiceCard(questions, key, target, live = true) {
  if (!Array.isArray(questions) || !questions.length) return html``;
  const s = stateOf(key, questions);
  s.target = target;
  return html`<div class="ch-card${!live || s.sent ? " off" : ""}" data-card="${key}" data-live="${live ? "1" : ""}">${cardInner(s, key, live)}</div>`;
}

function repaint(key) {
  const s = cards.get(key);
  for (const el of document.querySelectorAll(`.ch-card[data-card="${CSS.escape(key)}"]`)) {
    const live = el.dataset.live === "1";
    el.classList.toggle("off", !live || s.sent);
    el.innerHTML = cardInner(s, key, live).html;
  }
  const field = document.querySelector(`.ch-card[data-card="${CSS.escape(key)}"] .ch-other`);
  if (field && !s.sent) field.focus();
}

function answer(key) {
  const s = cards.get(key);
  if (!s || s.sent) return;
  const answers = s.questions.map((q, i) => (s.picks[i] === -1 ? s.other[i].trim() || q.opts[0] : q.opts[s.picks[i]]));
  s.sent = true;
  repaint(key);
  document.dispatchEvent(new CustomEvent("tovik:choices", { detail: { to: s.target, text: choiceAnswer(s.questions, answers) } }));
}

function move(key, by) {
  const s = cards.get(key);
  s.step = Math.max(0, Math.min(s.questions.length - 1, s.step + by));
  repaint(key);
}

function choose(key, k) {
  const s = cards.get(key);
  const qi = s.step;
  const shownOne = s.questions.length > 1;
  s.picks[qi] = k;
  repaint(key);
  if (k !== -1 && shownOne && qi < s.questions.length - 1) setTimeout(() => move(key, 1), 220);
}

const liveCard = (el) => {
  const card = el && el.closest && el.closest(".ch-card");
  if (!card || card.dataset.live !== "1") return null;
  const s = cards.get(card.dataset.card);
  return s && !s.sent ? card.dataset.card : null;
};

function onClick(e) {
  if (!e.isTrusted) return;
  const key = liveCard(e.target);
  if (!key) return;
  const opt = e.target.closest("[data-opt]");
  if (opt) return choose(key, Number(opt.dataset.opt));
  const act = e.target.closest("[data-ch]");
  if (!act) return;
  const what = act.dataset.ch;
  if (what === "go") answer(key);
  else if (what === "back") move(key, -1);
  else move(key, 1);
}

function onInput(e) {
  const key = liveCard(e.target);
  if (!key || !e.target.classList.contains("ch-other")) return;
  cards.get(key).other[cards.get(key).step] = e.target.value;
}

// The keys of the last live card on screen; true when the key was the card's.
export function choiceKey(e) {
  if (e.ctrlKey || e.metaKey || e.altKey) return false;
  const t = e.target;
  if (t && t.classList && t.classList.contains("ch-other")) {
    if (e.key === "Enter" && !e.shiftKey) {
      const key = liveCard(t);
      if (key) {
        e.preventDefault();
        answer(key);
        return true;
      }
    }
    return false;
  }
  if (t && t.matches && t.matches("input, textarea, select, [contenteditable]") && (t.value || t.textContent)) return false;
  const live = [...document.querySelectorAll('.ch-card[data-live="1"]:not(.off)')].filter((c) => {
    const r = c.getBoundingClientRect();
    return r.height > 0 && r.bottom > 0 && r.top < innerHeight;
  });
  const card = live[live.length - 1];
  if (!card) return false;
  const key = card.dataset.card;
  const s = cards.get(key);
  if (!s || s.sent) return false;
  const letter = LETTERS.indexOf(e.key.toUpperCase());
  const n = s.questions[s.step].opts.length;
  if (e.key.length === 1 && letter >= 0 && letter <= n) {
    e.preventDefault();
    choose(key, letter === n ? -1 : letter);
    return true;
  }
  const last = s.step === s.questions.length - 1;
  if (e.key === "Enter" && !e.shiftKey) {
    e.preventDefault();
    if (last) answer(key);
    else move(key, 1);
    return true;
  }
  if (e.key === "Escape" && s.questions.length > 1 && !last) {
    e.preventDefault();
    move(key, 1);
    return true;
  }
  return false;
}

// Cards drawn again for an answered key are turned off as they enter the page.
export function installChoices() {
  document.addEventListener("click", onClick);
  document.addEventListener("input", onInput);
  new MutationObserver(() => {
    for (const el of document.querySelectorAll('.ch-card[data-live="1"]:not(.off)')) {
      const s = cards.get(el.dataset.card);
      if (s && s.sent) {
        el.classList.add("off");
        el.innerHTML = cardInner(s, el.dataset.card, true).html;
      }
    }
  }).observe(document.body, { childList: true, subtree: true });
}
