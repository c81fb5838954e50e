// Journeys through the built overlay page in headless Chromium, under the application's
// content-security policy, with a scripted stand-in for the shell that records every command.
// Screenshots of the overlay's states go to tests/browser/artifacts/ (not committed).
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { PAGE_CSP } from "./policy.mjs";

const dist = join(import.meta.dirname, "../../dist");
const artifacts = join(import.meta.dirname, "artifacts");
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".woff": "font/woff", ".ttf": "font/ttf" };
assert.ok(existsSync(join(dist, "index.html")), "build the pages first (npm run build)");
mkdirSync(artifacts, { recursive: true });
for (const m of readFileSync(join(dist, "index.html"), "utf8").matchAll(/<script\b([^>]*)>/gi))
  assert.match(m[1], /\bsrc=/, "inline script in index.html");

const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
  const file = join(dist, path === "/" ? "index.html" : path);
  if (!file.startsWith(dist) || !existsSync(file)) return void res.writeHead(404).end();
  const headers = { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" };
  if (file.endsWith(".html")) headers["Content-Security-Policy"] = PAGE_CSP;
  res.writeHead(200, headers).end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

const profile = mkdtempSync(join(tmpdir(), "tulor-overlay-"));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  viewport: { width: 560, height: 640 },
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

// The shell: every command is recorded in window.__calls and answered by window.__answer[cmd]
// (a value, or a function of the arguments that may return a promise or throw). Events sent by the
// page come back to it, as the application does for an event sent to all windows.
function shell() {
  const LIVE = { running: true, paused: false, mic_ok: true, loopback_ok: true, error: null, warming_up: false };
  const STOPPED = { ...LIVE, running: false };
  window.__calls = [];
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) => window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`));
  window.__LIVE = LIVE;
  // A journey's own init script may have set these already (the order of init scripts is open).
  // The stored quick settings outlive a reload of the page, as the application's file does.
  window.__qs ??= JSON.parse(sessionStorage.getItem("__qs") ?? "null");
  window.__pending ??= null;
  window.__answer = {
    __ready: null,
    get_status: STOPPED,
    take_pending_autostart: () => {
      const p = window.__pending;
      window.__pending = null;
      return p;
    },
    start_capture: LIVE,
    stop_capture: STOPPED,
    pause_capture: { ...LIVE, paused: true },
    resume_capture: LIVE,
    set_mic_muted: null,
    set_loopback_muted: null,
    current_meeting_id: "m-1",
    finish_current_meeting: null,
    close_overlay_window: null,
    show_home_window: null,
    toggle_home_window: null,
    get_quick_settings: () => window.__qs,
    patch_quick_settings: (a) => {
      window.__qs = { ...(window.__qs ?? {}), ...a.patch };
      sessionStorage.setItem("__qs", JSON.stringify(window.__qs));
      return window.__qs;
    },
    get_stealth_mode: true,
    set_stealth_mode: null,
    capture_screen_base64: () => Promise.reject("не поддерживается"),
    cancel_coach_stream: null,
    meetings_api_request: (a) => (a.path === "/api/profiles" ? [] : Promise.reject(`HTTP 404: ${a.path}`)),
    "plugin:window|outer_size": { width: 560, height: 640 },
    "plugin:window|outer_position": { x: 680, y: 12 },
    "plugin:window|current_monitor": { position: { x: 0, y: 0 }, size: { width: 1920, height: 1080 }, scaleFactor: 1 },
  };
  window.__emit = (name, payload) => window.__TULOR__.onEvent(name, payload);
  window.webkit = {
    messageHandlers: {
      invoke: {
        postMessage(text) {
          const msg = JSON.parse(text);
          window.__calls.push(msg);
          if (msg.cmd === "plugin:event|emit") {
            setTimeout(() => window.__emit(msg.args.event, msg.args.payload), 0);
            return Promise.resolve(null);
          }
          const table = { ...window.__answer, ...(window.__override ?? {}) };
          const a = msg.cmd in table ? table[msg.cmd] : msg.cmd.startsWith("plugin:window|") ? null : undefined;
          if (a === undefined) return Promise.reject(`unknown command ${msg.cmd}`);
          return Promise.resolve().then(() => (typeof a === "function" ? a(msg.args, msg) : a));
        },
      },
    },
  };
}
await browser.addInitScript(shell);

let failures = 0;
async function journey(name, fn, { clock = false, before, beforeArg } = {}) {
  if (process.env.ONLY && !name.includes(process.env.ONLY)) return;
  const page = await browser.newPage();
  const problems = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  try {
    if (clock) await page.clock.install({ time: new Date("2026-12-17T10:00:00Z") });
    if (before) await page.addInitScript(before, beforeArg);
    const response = await page.goto(base + "/index.html");
    assert.equal(response.headers()["content-security-policy"], PAGE_CSP);
    await page.getByTestId("overlay-root").waitFor();
    await fn(page);
    assert.deepEqual(problems, []);
    assert.deepEqual(await page.evaluate(() => window.__violations), []);
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}\n${e.stack ?? e}`);
    await page.screenshot({ path: join(artifacts, `FAIL-${name.replace(/\W+/g, "-")}.png`) }).catch(() => {});
  } finally {
    await page.close();
  }
}

const calls = (page, filter) => page.evaluate((f) => window.__calls.filter((c) => !f || new RegExp(f).test(c.cmd)), filter ?? null);
const cmds = async (page, filter) => (await calls(page, filter)).map((c) => c.cmd);
const emit = (page, name, payload = null) => page.evaluate(([n, p]) => window.__emit(n, p), [name, payload]);
const until = (page, fn, arg) => page.waitForFunction(fn, arg, { timeout: 10000 });
const untilCalled = (page, cmd, count = 1) =>
  until(page, ([c, n]) => window.__calls.filter((x) => x.cmd === c).length >= n, [cmd, count]);
// Pictures only, never assertions: let fades and word animations settle first.
const shot = async (page, name) => {
  await page.waitForTimeout(400);
  await page.screenshot({ path: join(artifacts, `${name}.png`) });
};

// A backdrop like a desktop behind the transparent window, light or dark.
async function backdrop(page, dark) {
  await page.emulateMedia({ colorScheme: dark ? "dark" : "light" });
  await page.evaluate((d) => {
    document.documentElement.style.setProperty(
      "background",
      d ? "linear-gradient(135deg,#1d2430,#0b0f14)" : "linear-gradient(135deg,#e9eef6,#c9d6ea)",
      "important",
    );
  }, dark);
}

const frame = (channel, tokens, session_seq = 1) => ({ channel, session_seq, tokens, final_audio_proc_ms: 0, total_audio_proc_ms: 0 });
const fin = (text, start_ms, speaker) => ({ text, is_final: true, start_ms, end_ms: start_ms + 200, ...(speaker ? { speaker } : {}) });
const part = (text, start_ms) => ({ text, is_final: false, start_ms, end_ms: start_ms + 200 });
const END = { text: "<end>", is_final: true };

async function startMeeting(page, ctx = { elapsedSec: 0, capSeconds: 10800 }) {
  await page.evaluate((c) => (window.__pending = c), ctx);
  await emit(page, "start-meeting");
  await untilCalled(page, "start_capture");
}

// ---- start, frames, end ----------------------------------------------------------------------

await journey("a meeting started by start-meeting captures, shows frames and ends with the finish", async (page) => {
  await startMeeting(page);
  const start = (await calls(page, "start_capture"))[0];
  assert.deepEqual(start.args, { micName: null, loopbackName: null, capSeconds: 10800 });
  // Starting capture clears the application's mute flags: the buttons' states follow it.
  await untilCalled(page, "set_loopback_muted");
  const afterStart = (await cmds(page)).slice((await cmds(page)).indexOf("start_capture"));
  assert.deepEqual(afterStart.slice(0, 3).sort(), ["set_loopback_muted", "set_mic_muted", "start_capture"]);

  await page.getByTestId("overlay-tab-transcript").click();
  await emit(page, "tone-transcript-delta", frame("K", []));
  await emit(page, "tone-transcript-delta", frame("K", [fin("Добрый день,", 0, "1"), fin(" начнём?", 300, "1"), part(" да", 600)]));
  await emit(page, "tone-transcript-delta", frame("K", [END]));
  await emit(page, "tone-transcript-delta", frame("M", [fin("Да, давайте", 0), part(" начнём", 400)]));
  await until(page, () => document.querySelectorAll("[data-testid=transcript-row]").length === 2);
  const rows = await page.getByTestId("transcript-row").allInnerTexts();
  assert.match(rows[0], /Собеседник[\s\S]*Добрый день, начнём\?/);
  assert.match(rows[1], /Я[\s\S]*Да, давайте начнём/);
  assert.equal(await page.getByTestId("transcript-row").nth(1).getAttribute("data-partial"), "true");
  await backdrop(page, false);
  await shot(page, "transcript-light");
  await backdrop(page, true);
  await shot(page, "transcript-dark");

  await until(page, () => document.querySelector("[data-testid=overlay-timer] .tul-time").innerText === "00:02");
  // Tooltips open after a short hover inside the overlay's root, so its colours apply.
  await page.getByTestId("overlay-end").hover();
  await page.locator(".tul-root .tul-tip").filter({ hasText: "Завершить встречу — транскрипт и сводка сохранятся" }).waitFor();
  await shot(page, "tooltip-end");
  await page.getByTestId("overlay-end").click();
  await page.getByTestId("confirm-end").waitFor();
  await shot(page, "confirm-end");
  await page.getByTestId("confirm-ok").click();
  await untilCalled(page, "close_overlay_window");
  const end = await calls(page, "stop_capture|finish_current_meeting|close_overlay_window");
  assert.deepEqual(end.map((c) => c.cmd), ["stop_capture", "finish_current_meeting", "close_overlay_window"]);
  // The duration is the timer's whole seconds when the end was confirmed.
  assert.ok(end[1].args.durationSec >= 2 && Number.isInteger(end[1].args.durationSec), JSON.stringify(end[1].args));
  await until(page, () => document.querySelectorAll("[data-testid=transcript-row]").length === 0);
});

await journey(
  "a start recorded before the page listened is taken up at mount",
  async (page) => {
    await untilCalled(page, "start_capture");
    assert.deepEqual((await cmds(page, "take_pending_autostart")).length, 1);
    assert.equal((await calls(page, "start_capture"))[0].args.capSeconds, 10800);
    await until(page, () => document.querySelector("[data-testid=overlay-timer]")?.getAttribute("data-live") === "true");
    await backdrop(page, true);
    await shot(page, "empty-live-dark");
    await backdrop(page, false);
    await shot(page, "empty-live-light");
  },
  { before: () => (window.__pending = { elapsedSec: 0, capSeconds: 10800 }) },
);

await journey("a resumed meeting shows its time, loads its history and restarts with the rest of the budget", async (page) => {
  const base = 1_765_000_000_000;
  await page.evaluate((b) => {
    window.__answer.meetings_api_request = (a) => {
      if (a.path === "/api/profiles") return [];
      if (a.path === "/api/meetings/m-1/turns") return [{ id: 5, button: "recap", question: null, response: "**Итог**\n- цена согласована", ts_ms: b + 600_000 }];
      if (a.path === "/api/meetings/m-1/transcript")
        return [
          { id: 1, channel: "K", text: "Сколько стоит монтаж?<end>", ts_ms: b },
          { id: 2, channel: "M", text: "<end>", ts_ms: b + 1000 },
          { id: 3, channel: "M", text: " Зависит от этажа", ts_ms: b + 65_000 },
        ];
      return Promise.reject(`HTTP 404: ${a.path}`);
    };
  }, base);
  await startMeeting(page, { elapsedSec: 4000, capSeconds: 6800 });
  assert.equal((await calls(page, "start_capture"))[0].args.capSeconds, 6800);
  assert.match(await page.getByTestId("overlay-timer").locator(".tul-time").innerText(), /^1:06:4\d$/);
  await page.getByTestId("answer-card").waitFor();
  assert.equal(await page.getByTestId("answer-card").getAttribute("data-kind"), "recap");
  assert.match(await page.getByTestId("answer-card").innerText(), /10:00[\s\S]*Итог[\s\S]*цена согласована/);
  await page.getByTestId("overlay-tab-transcript").click();
  const rows = await page.getByTestId("transcript-row").allInnerTexts();
  assert.equal(rows.length, 2);
  assert.match(rows[0], /Собеседник[\s\S]*00:00[\s\S]*Сколько стоит монтаж\?/);
  assert.match(rows[1], /Я[\s\S]*01:05[\s\S]*Зависит от этажа/);

  // The application stops capture (a lost source); the pill restarts it with the rest of the budget.
  await emit(page, "capture-status", { running: false, paused: false, mic_ok: false, loopback_ok: true, error: "Микрофон отключился — перезапустите захват", warming_up: false });
  await page.getByTestId("overlay-error").waitFor();
  await backdrop(page, true);
  await shot(page, "stopped-error-dark");
  const elapsed = await page.evaluate(() => document.querySelector("[data-testid=overlay-timer] .tul-time").innerText);
  await page.getByTestId("overlay-timer").click();
  await untilCalled(page, "start_capture", 2);
  const [, restart] = await calls(page, "start_capture");
  const [h, m, s] = elapsed.split(":").map(Number);
  assert.equal(restart.args.capSeconds, 10800 - (h * 3600 + m * 60 + s));
  // The mute states go again after this start too.
  await untilCalled(page, "set_mic_muted", 2);
  await untilCalled(page, "set_loopback_muted", 2);
});

await journey("a history that arrives after a newer start is dropped", async (page) => {
  await page.evaluate(() => {
    window.__answer.meetings_api_request = (a) => {
      if (a.path === "/api/profiles") return [];
      return new Promise((resolve) => {
        window.__releaseHistory = window.__releaseHistory ?? [];
        window.__releaseHistory.push(() =>
          resolve(a.path.endsWith("/turns") ? [{ id: 1, button: "help", question: null, response: "старый ответ", ts_ms: 1 }] : [{ id: 1, channel: "M", text: "старая реплика", ts_ms: 1 }]),
        );
      });
    };
  });
  await startMeeting(page, { elapsedSec: 600, capSeconds: 10200 });
  await until(page, () => (window.__releaseHistory ?? []).length === 2);
  await page.evaluate(() => (window.__pending = { elapsedSec: 0, capSeconds: 10800 }));
  await emit(page, "start-meeting");
  await untilCalled(page, "start_capture", 2);
  await page.evaluate(() => window.__releaseHistory.forEach((f) => f()));
  await page.waitForTimeout(200);
  assert.equal(await page.getByTestId("answer-card").count(), 0);
  await page.getByTestId("overlay-tab-transcript").click();
  assert.equal(await page.getByTestId("transcript-row").count(), 0);
  assert.equal(await page.getByTestId("overlay-timer").locator(".tul-time").innerText(), "00:00");
});

await journey("the window is placed, dragged and resized; clearing empties the meeting and stops capture", async (page) => {
  // Placed at the top centre of its monitor at mount (1920 wide, window 560 wide, scale 1).
  await untilCalled(page, "plugin:window|set_position");
  assert.deepEqual((await calls(page, "plugin:window\\|set_position"))[0].args, { x: 680, y: 12 });
  await startMeeting(page);

  // A press on the bar drags; a press on a button does not; a double click places again.
  const gap = await page.locator(".tul-topbar > .tul-spacer").boundingBox();
  const bar = { x: gap.x + gap.width / 2 - 300, y: gap.y + gap.height / 2 - 20 };
  await page.mouse.move(bar.x + 300, bar.y + 20);
  await page.mouse.down();
  await page.mouse.up();
  await untilCalled(page, "plugin:window|start_dragging");
  await page.getByTestId("overlay-mic").click();
  assert.equal((await cmds(page, "start_dragging")).length, 1);
  await page.mouse.dblclick(bar.x + 300, bar.y + 20);
  await untilCalled(page, "plugin:window|set_position", 2);

  // The right edge, 100 CSS px to the right: 660 physical pixels at scale 1, within the monitor.
  const edge = await page.getByTestId("resize-E").boundingBox();
  await page.mouse.move(edge.x + 4, edge.y + 200);
  await page.mouse.down();
  await page.waitForTimeout(100);
  await page.mouse.move(edge.x + 104, edge.y + 200, { steps: 4 });
  await page.mouse.up();
  const sizes = (await calls(page, "plugin:window\\|set_size")).map((c) => c.args);
  assert.deepEqual(sizes.at(-1), { width: 660, height: 640, physical: true });

  // Clearing: answers and transcript emptied, capture stopped, the size reset.
  await emit(page, "tone-transcript-delta", frame("M", [fin("Проверка", 0), END]));
  await page.getByTestId("overlay-settings").click();
  await page.getByTestId("qs-clear").click();
  await page.getByTestId("confirm-clear").waitFor();
  await backdrop(page, true);
  await shot(page, "confirm-clear-dark");
  await page.getByTestId("confirm-ok").click();
  await untilCalled(page, "stop_capture");
  await until(page, () => window.__calls.some((c) => c.cmd === "plugin:window|set_size" && c.args.width === 560 && c.args.height === 400));
  await page.getByTestId("overlay-tab-transcript").click();
  await page.getByTestId("transcript-empty").waitFor();
  assert.equal(await page.getByTestId("overlay-timer").locator(".tul-time").innerText(), "00:00");
  // The rest of the budget stays: a restart from the pill asks for the whole budget less nothing used.
  await page.getByTestId("overlay-timer").click();
  await untilCalled(page, "start_capture", 2);
  assert.equal((await calls(page, "start_capture"))[1].args.capSeconds, 10800);
});

// ---- AI answers ------------------------------------------------------------------------------

// coach_stream answers through its channel, step by step from the test: window.__stream(msg) sends
// one message on the latest call's channel, window.__endStream(error?) settles the call.
function scriptedCoach() {
  window.__streams = [];
  window.__answer.coach_stream = (args, msg) =>
    new Promise((resolve, reject) => window.__streams.push({ args, channel: msg.channel, resolve, reject }));
  window.__stream = (m, i = window.__streams.length - 1) => window.__TULOR__.onChannel(window.__streams[i].channel, m);
  window.__endStream = (err, i = window.__streams.length - 1) => (err ? window.__streams[i].reject(err) : window.__streams[i].resolve(null));
}

await journey("an answer streams into a card, with a screenshot when one comes in time", async (page) => {
  await page.evaluate(scriptedCoach);
  await startMeeting(page);
  await emit(page, "tone-transcript-delta", frame("K", [fin("Какие сроки?", 0), END]));
  await page.getByTestId("action-help").click();
  await untilCalled(page, "coach_stream");
  const [req] = await page.evaluate(() => window.__streams.map((s) => s.args));
  assert.equal(req.button, "help");
  assert.equal(req.imageB64, "/9j/4AAQSkZJRg==");
  assert.equal(req.transcript, "Собеседник: Какие сроки?");
  assert.equal(req.smart, true);
  assert.equal(await page.getByTestId("action-help").getAttribute("aria-pressed"), "true");
  assert.equal(await page.getByTestId("action-say").isDisabled(), true);
  await shot(page, "answer-waiting");
  await page.evaluate(() => {
    window.__stream({ kind: "chunk", text: "**Сроки**\n- замер в четверг\n- монтаж через " });
    window.__stream({ kind: "chunk", text: "две недели\n\n| этап | дни |\n| --- | --- |\n| замер | 1 |\n\nИтого $t = 1 + \\frac{28}{2} = 15$ дней" });
  });
  await until(page, () => document.querySelector("[data-testid=answer-body]")?.innerText.includes("две недели"));
  await backdrop(page, true);
  await shot(page, "answer-streaming-dark");
  await page.evaluate(() => {
    window.__stream({ kind: "done" });
    window.__endStream();
  });
  await until(page, () => document.querySelector("[data-testid=answer-card]")?.dataset.streaming === "false");
  // A finished answer with a table is drawn by the full renderer at once.
  await page.locator(".tul-md-table").waitFor();
  // …and its formula once the typesetter, loaded with the first formula, is there.
  await page.locator("[data-testid=answer-body] .katex").waitFor();
  assert.equal(await page.locator(".tul-md-math-pending").count(), 0);
  assert.equal(await page.getByTestId("screenshot-preview").count(), 1);
  assert.equal(await page.getByTestId("action-say").isDisabled(), false);
  await backdrop(page, false);
  await shot(page, "answer-done-light");
  await backdrop(page, true);
  await shot(page, "answer-done-dark");
}, { before: () => {
  window.__qs = { smart: true, screenshots_master: true };
  window.__override = { capture_screen_base64: "/9j/4AAQSkZJRg==" };
} });

await journey("without a screenshot in time the request goes alone and the notice shows", async (page) => {
  await page.evaluate(scriptedCoach);
  await startMeeting(page);
  await page.getByTestId("ask-input").fill("Что ответить про скидку?");
  await page.getByTestId("ask-input").press("Enter");
  await untilCalled(page, "coach_stream");
  const [req] = await page.evaluate(() => window.__streams.map((s) => s.args));
  assert.equal(req.button, "freeform");
  assert.equal(req.freeformText, "Что ответить про скидку?");
  assert.equal(req.imageB64, null);
  assert.equal(await page.locator(".tul-notice-text").innerText(), "Снимок экрана недоступен — запрос отправлен без изображения");
  assert.equal(await page.getByTestId("ask-input").inputValue(), "");
  await page.evaluate(() => {
    window.__stream({ kind: "chunk", text: "Предложите рассрочку." });
    window.__stream({ kind: "done" });
    window.__endStream();
  });
  await until(page, () => document.querySelector("[data-testid=answer-card]")?.dataset.streaming === "false");
  assert.match(await page.getByTestId("answer-card").innerText(), /Запрос[\s\S]*Что ответить про скидку\?[\s\S]*Предложите рассрочку\./);
  await shot(page, "answer-freeform-notice");
}, { before: () => {
  window.__qs = { screenshots_master: true };
  window.__override = { capture_screen_base64: () => new Promise((r) => setTimeout(() => r("late"), 800)) };
} });

await journey("pausing stops a streaming answer, a failing stream shows its error, an unsent request disappears", async (page) => {
  await page.evaluate(scriptedCoach);
  await startMeeting(page);
  await page.getByTestId("action-say").click();
  await untilCalled(page, "coach_stream");
  await page.evaluate(() => window.__stream({ kind: "chunk", text: "Первый ответ" }));
  await until(page, () => document.querySelector("[data-testid=answer-body]")?.innerText.includes("Первый ответ"));
  // While busy the buttons and the question field are disabled.
  assert.equal(await page.getByTestId("action-help").isDisabled(), true);
  assert.equal(await page.getByTestId("ask-input").isDisabled(), true);
  // Pausing cancels the running answer; its card keeps the text so far.
  await page.getByTestId("overlay-timer").click();
  await untilCalled(page, "cancel_coach_stream");
  await page.evaluate(() => window.__endStream(undefined, 0));
  await until(page, () => document.querySelector("[data-testid=answer-card]")?.dataset.streaming === "false");
  assert.equal(await page.getByTestId("answer-body").innerText(), "Первый ответ");
  assert.equal(await page.getByTestId("action-help").isDisabled(), false);
  await page.getByTestId("overlay-timer").click(); // resume
  await untilCalled(page, "resume_capture");

  // A stream that fails after some text shows the failure as the card's body.
  await page.getByTestId("action-ask").click();
  await untilCalled(page, "coach_stream", 2);
  await page.evaluate(() => {
    window.__stream({ kind: "chunk", text: "Вопросы: раз, " });
    window.__stream({ kind: "error", message: "ошибка стрима: соединение прервано" });
    window.__endStream();
  });
  await until(page, () => [...document.querySelectorAll("[data-testid=answer-card]")].at(-1)?.dataset.streaming === "false");
  const last = page.getByTestId("answer-card").last();
  assert.equal(await last.getByTestId("answer-body").innerText(), "ошибка стрима: соединение прервано");
  assert.equal(await last.evaluate((el) => el.classList.contains("is-failed")), true);
  await shot(page, "answer-failed");

  // A newer request cancels one still in its short wait: that one is never sent and its card
  // disappears. (Two presses in one task: the buttons are disabled from the next render on.)
  await page.evaluate(() => {
    document.querySelector("[data-testid=action-help]").click();
    document.querySelector("[data-testid=action-recap]").click();
  });
  await untilCalled(page, "coach_stream", 3);
  await page.evaluate(() => {
    window.__stream({ kind: "done" });
    window.__endStream();
  });
  await until(page, () => [...document.querySelectorAll("[data-testid=answer-card]")].at(-1)?.dataset.streaming === "false");
  assert.deepEqual(await page.evaluate(() => window.__streams.map((s) => s.args.button)), ["say", "ask", "recap"]);
  const kinds = await page.getByTestId("answer-card").evaluateAll((els) => els.map((e) => e.dataset.kind));
  assert.deepEqual(kinds, ["say", "ask", "recap"]);

  // The newest answer is pinned with its top at the top of the pane; scrolling up by hand offers
  // the way back down.
  await until(page, () => {
    const pane = document.querySelector("[data-testid=answers-pane]").getBoundingClientRect();
    const card = [...document.querySelectorAll("[data-testid=answer-card]")].at(-1).getBoundingClientRect();
    const gap = card.top - pane.top;
    return gap >= 0 && gap <= 12;
  }).catch(async (e) => {
    throw new Error(`the newest answer is not pinned to the pane's top: ${e.message}`);
  });
  await page.getByTestId("answers-pane").hover();
  await page.mouse.wheel(0, -400);
  await page.getByTestId("scroll-to-end").waitFor();
  await shot(page, "answers-scrolled-up");
});

// ---- quick settings --------------------------------------------------------------------------

await journey(
  "older keys are migrated once, a burst of toggles is one write, and Все настройки hands over",
  async (page) => {
    await untilCalled(page, "patch_quick_settings");
    const [migration] = await calls(page, "patch_quick_settings");
    assert.deepEqual(migration.args.patch, {
      smart: true,
      overlay_always_on_top: false,
      screenshots_master: false,
      mic_name: "USB Mic",
      loopback_name: "",
      user_mode: "Коротко",
    });
    assert.equal(await page.evaluate(() => localStorage.getItem("tulor-assistant.user_mode")), "Коротко");
    // Once stored, a new page load reads the record and writes nothing.
    await page.reload();
    await untilCalled(page, "get_quick_settings");
    await page.waitForTimeout(500);
    assert.equal((await calls(page, "patch_quick_settings")).length, 0);
    await page.getByTestId("overlay-settings").click();
    await page.getByTestId("qs-popover").waitFor();
    await backdrop(page, true);
    await shot(page, "quick-settings-dark");
    await backdrop(page, false);
    await shot(page, "quick-settings-light");
    // Умнее off, on, off and screenshots on within 300 ms: one write with what differs in the end.
    await page.getByTestId("qs-smart-switch").click();
    await page.getByTestId("qs-smart").click();
    await page.getByTestId("qs-smart-switch").click();
    await page.getByTestId("qs-screenshots").click();
    await page.waitForTimeout(700);
    const patches = (await calls(page, "patch_quick_settings")).map((c) => c.args.patch);
    assert.deepEqual(patches, [{ smart: false, screenshots_master: true }]);
    assert.equal(await page.getByTestId("qs-smart-switch").getAttribute("aria-checked"), "false");

    await page.getByTestId("qs-all-settings").click();
    await untilCalled(page, "plugin:event|emit");
    await until(page, () => window.__calls.some((c) => c.args?.event === "open-settings"));
    const handover = (await calls(page, "show_home_window|plugin:event\\|emit")).filter((c) => c.cmd === "show_home_window" || c.args.event === "open-settings");
    assert.deepEqual(handover.map((c) => c.cmd), ["show_home_window", "plugin:event|emit"]);
    assert.deepEqual(handover[1].args, { event: "open-settings", payload: { returnToMeeting: true } });
    assert.equal(await page.getByTestId("qs-popover").count(), 0);
  },
  {
    before: () => {
      if (!localStorage.getItem("velmora.user_mode")) {
        localStorage.setItem("velmora.user_mode", "Коротко");
        localStorage.setItem("tulor-assistant.quick.smart", "1");
        localStorage.setItem("tulor-assistant.audio.mic_name", "USB Mic");
      }
    },
  },
);

// Missing fields take their defaults, as every record the page receives does.
const STORED_QS = { schema_version: 3, smart: true, mic_name: "Встроенный", screenshots_master: true };
const checked = (page, id) => page.getByTestId(`qs-${id}-switch`).getAttribute("aria-checked");
const untilChecked = (page, id, on) =>
  until(page, ([i, v]) => document.querySelector(`[data-testid=qs-${i}-switch]`)?.getAttribute("aria-checked") === v, [id, String(on)]);

await journey(
  "a failed first read is retried; a toggle made meanwhile survives the late read and a burst is one write",
  async (page) => {
    await page.getByTestId("overlay-settings").click();
    await page.getByTestId("qs-popover").waitFor();
    // The second read hangs until released, and then answers with the record as it was when asked.
    await untilCalled(page, "get_quick_settings", 2);
    await page.getByTestId("qs-on-top-switch").click();
    await untilCalled(page, "patch_quick_settings");
    assert.deepEqual((await calls(page, "patch_quick_settings"))[0].args.patch, { overlay_always_on_top: true });
    await page.evaluate(() => window.__releaseRead());
    await untilChecked(page, "smart", true);
    assert.equal(await checked(page, "on-top"), "true");
    assert.equal(await checked(page, "screenshots"), "true");

    // Умнее off and on, screenshots off: one write with what differs in the end.
    await page.getByTestId("qs-smart-switch").click();
    await page.getByTestId("qs-smart-switch").click();
    await page.getByTestId("qs-screenshots-switch").click();
    await untilCalled(page, "patch_quick_settings", 2);
    await page.waitForTimeout(700);
    const patches = (await calls(page, "patch_quick_settings")).map((c) => c.args.patch);
    assert.deepEqual(patches, [{ overlay_always_on_top: true }, { screenshots_master: false }]);
    const stored = await page.evaluate(() => window.__qs);
    assert.deepEqual([stored.smart, stored.overlay_always_on_top, stored.screenshots_master], [true, true, false]);
  },
  {
    before: (qs) => {
      localStorage.clear();
      window.__qs = qs;
      let reads = 0;
      window.__override = {
        get_quick_settings: () => {
          reads++;
          if (reads === 1) return Promise.reject("настройки не прочитались: Input/output error");
          const then = { ...window.__qs };
          return reads === 2 ? new Promise((r) => (window.__releaseRead = () => r(then))) : then;
        },
      };
    },
    beforeArg: STORED_QS,
  },
);

await journey(
  "another window's change that arrives while a save waits or is being written is kept",
  async (page) => {
    await untilCalled(page, "get_quick_settings");
    await page.getByTestId("overlay-settings").click();
    await untilChecked(page, "smart", true);
    // Waiting for its pause: the click and the other window's stored change in one go.
    await page.evaluate(() => {
      document.querySelector("[data-testid=qs-smart-switch]").click();
      window.__qs = { ...window.__qs, screenshots_master: false, mic_name: "Гарнитура" };
      window.__emit("quick-settings-changed", window.__qs);
    });
    await untilCalled(page, "patch_quick_settings");
    await page.waitForTimeout(500);
    assert.deepEqual((await calls(page, "patch_quick_settings")).map((c) => c.args.patch), [{ smart: false }]);
    assert.equal(await checked(page, "smart"), "false");
    assert.equal(await checked(page, "screenshots"), "false");

    // Being written: the other window's record does not know the new value yet.
    await page.evaluate(() => {
      const store = window.__answer.patch_quick_settings;
      window.__override = { patch_quick_settings: (a) => new Promise((r) => (window.__releasePatch = () => r(store(a)))) };
    });
    await page.getByTestId("qs-on-top-switch").click();
    await untilCalled(page, "patch_quick_settings", 2);
    await page.evaluate(() => {
      window.__qs = { ...window.__qs, screenshots_master: true };
      window.__emit("quick-settings-changed", window.__qs);
    });
    await untilChecked(page, "screenshots", true);
    assert.equal(await checked(page, "on-top"), "true");
    await page.evaluate(() => window.__releasePatch());
    await page.waitForTimeout(500);
    assert.deepEqual((await calls(page, "patch_quick_settings")).map((c) => c.args.patch), [{ smart: false }, { overlay_always_on_top: true }]);
    assert.equal(await checked(page, "on-top"), "true");
    assert.equal(await checked(page, "screenshots"), "true");
    const stored = await page.evaluate(() => window.__qs);
    assert.deepEqual(
      [stored.smart, stored.screenshots_master, stored.mic_name, stored.overlay_always_on_top],
      [false, true, "Гарнитура", true],
    );
  },
  {
    before: (qs) => {
      localStorage.clear();
      window.__qs = qs;
    },
    beforeArg: STORED_QS,
  },
);

await journey("a new device from another window switches capture once and sends the mutes again", async (page) => {
  await startMeeting(page);
  await page.getByTestId("overlay-mic").click();
  await until(page, () => document.querySelector("[data-testid=overlay-mic]").getAttribute("aria-pressed") === "true");
  const mark = (await cmds(page)).length;
  // The switch holds its stop until released, so that two more changes arrive meanwhile.
  await page.evaluate(() => {
    window.__answer.stop_capture = () => new Promise((r) => (window.__releaseStop = () => r({ ...window.__LIVE, running: false })));
  });
  await emit(page, "quick-settings-changed", { mic_name: "Гарнитура", loopback_name: "" });
  await page.getByTestId("overlay-notice").waitFor();
  assert.equal(await page.locator(".tul-notice-text").innerText(), "Переключаю звук…");
  await emit(page, "quick-settings-changed", { mic_name: "Камера", loopback_name: "" });
  await emit(page, "quick-settings-changed", { mic_name: "Гарнитура 2", loopback_name: "Наушники" });
  await page.evaluate(() => {
    window.__answer.stop_capture = { ...window.__LIVE, running: false };
    window.__releaseStop();
  });
  await until(page, () => window.__calls.filter((c) => c.cmd === "start_capture").length === 3);
  await page.waitForTimeout(200);
  const after = (await calls(page)).slice(mark).filter((c) => !c.cmd.startsWith("plugin:"));
  const starts = after.filter((c) => c.cmd === "start_capture").map((c) => c.args.micName);
  assert.deepEqual(starts, ["Гарнитура", "Гарнитура 2"]);
  const micSets = after.filter((c) => c.cmd === "set_mic_muted").map((c) => c.args.muted);
  assert.deepEqual(micSets, [true, true]);
  assert.equal(await page.getByTestId("overlay-mic").getAttribute("aria-pressed"), "true");
  assert.equal(await page.getByTestId("overlay-notice").count(), 0);

  // A mute that cannot be sent after a start shows the error and the button as the application has it.
  await page.evaluate(() => (window.__answer.set_mic_muted = () => Promise.reject("мост занят")));
  await emit(page, "quick-settings-changed", { mic_name: "Встроенный", loopback_name: "Наушники" });
  await page.getByTestId("overlay-error").waitFor();
  assert.equal(await page.locator(".tul-error-text").innerText(), "Не удалось выключить микрофон: мост занят");
  assert.equal(await page.getByTestId("overlay-mic").getAttribute("aria-pressed"), "false");
});

await journey("a capture-hiding switch that fails returns to its old state", async (page) => {
  await page.evaluate(() => (window.__answer.set_stealth_mode = () => Promise.reject("не удалось сохранить режим невидимки")));
  await page.getByTestId("overlay-settings").click();
  assert.equal(await page.getByTestId("qs-stealth-switch").getAttribute("aria-checked"), "true");
  await page.getByTestId("qs-stealth-switch").click();
  await untilCalled(page, "set_stealth_mode");
  await until(page, () => document.querySelector("[data-testid=qs-stealth-switch]").getAttribute("aria-checked") === "true");
  assert.deepEqual((await calls(page, "set_stealth_mode"))[0].args, { enabled: false });
  // The popover closes on Escape.
  await page.keyboard.press("Escape");
  assert.equal(await page.getByTestId("qs-popover").count(), 0);
});

// ---- silence watchdog ------------------------------------------------------------------------

await journey(
  "the silence watchdog warns at 18 minutes and ends the meeting at 20",
  async (page) => {
    await page.clock.runFor(50);
    await startMeeting(page);
    await page.clock.runFor(1000);
    await emit(page, "tone-transcript-delta", frame("M", [fin("Алло", 0)]));
    await page.clock.runFor(17 * 60_000 + 30_000);
    assert.equal(await page.getByTestId("overlay-notice").count(), 0);
    await page.clock.runFor(60_000);
    await page.getByTestId("overlay-notice").waitFor();
    assert.match(await page.getByTestId("overlay-notice").innerText(), /Тишина почти 20 минут — встреча скоро завершится автоматически\./);
    await backdrop(page, true);
    await shot(page, "silence-warning-dark");
    // "Я здесь" postpones the end by another 20 minutes.
    await page.getByTestId("notice-action").click();
    assert.equal(await page.getByTestId("overlay-notice").count(), 0);
    await page.clock.runFor(19 * 60_000);
    assert.equal(await cmds(page, "finish_current_meeting").then((c) => c.length), 0);
    await page.clock.runFor(60_000 + 30_000);
    await untilCalled(page, "stop_capture");
    await page.clock.runFor(100);
    await untilCalled(page, "close_overlay_window");
    assert.deepEqual(await cmds(page, "stop_capture|finish_current_meeting|close_overlay_window"), ["stop_capture", "finish_current_meeting", "close_overlay_window"]);
  },
  { clock: true },
);

await journey(
  "three failed finishes tell the user the meeting stays open, then the overlay closes",
  async (page) => {
    await page.clock.runFor(50);
    await startMeeting(page);
    await page.evaluate(() => (window.__answer.finish_current_meeting = () => new Promise(() => {})));
    const CONTROLS = "start_capture|resume_capture|pause_capture|set_mic_muted|set_loopback_muted";
    await untilCalled(page, "set_loopback_muted");
    const controlCalls = (await cmds(page, CONTROLS)).length;
    await page.getByTestId("overlay-end").click();
    await page.getByTestId("confirm-ok").click();
    await untilCalled(page, "finish_current_meeting");
    // While the end runs, the pill and the mute buttons cannot restart capture or change the mutes.
    const frozen = ["overlay-timer", "overlay-mic", "overlay-sys"];
    for (const id of frozen) assert.ok(await page.getByTestId(id).isDisabled(), `${id} acts during the end`);
    await page.evaluate((ids) => ids.forEach((id) => document.querySelector(`[data-testid=${id}]`).click()), frozen);
    await page.clock.runFor(6000 + 500);
    await untilCalled(page, "finish_current_meeting", 2);
    await page.clock.runFor(6000 + 900);
    await untilCalled(page, "finish_current_meeting", 3);
    await page.clock.runFor(6100);
    await page.getByTestId("overlay-error").waitFor();
    assert.match(await page.getByTestId("overlay-error").innerText(), /останется открытой и будет завершена позже/);
    await shot(page, "finish-failed");
    assert.equal((await cmds(page, "close_overlay_window")).length, 0);
    for (const id of frozen) assert.ok(await page.getByTestId(id).isDisabled(), `${id} acts during the notice`);
    await page.clock.runFor(4000);
    await untilCalled(page, "close_overlay_window");
    assert.equal((await cmds(page, CONTROLS)).length, controlCalls);
    await until(page, () => !document.querySelector("[data-testid=overlay-timer]").disabled);
    for (const id of frozen) assert.ok(await page.getByTestId(id).isEnabled(), `${id} stays frozen after the end`);
  },
  { clock: true },
);

// ---- confirmations ---------------------------------------------------------------------------

await journey("Enter on a confirmation as it opens keeps the meeting: the safe button has focus", async (page) => {
  await startMeeting(page);
  await untilCalled(page, "set_loopback_muted");
  const openers = {
    end: async () => page.getByTestId("overlay-end").click(),
    clear: async () => {
      await page.getByTestId("overlay-settings").click();
      await page.getByTestId("qs-clear").click();
    },
  };
  for (const [kind, open] of Object.entries(openers)) {
    await open();
    await page.getByTestId(`confirm-${kind}`).waitFor();
    assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("data-testid")), "confirm-cancel", kind);
    await page.keyboard.press("Enter");
    await page.getByTestId(`confirm-${kind}`).waitFor({ state: "detached" });
  }
  assert.deepEqual(await cmds(page, "stop_capture|finish_current_meeting|close_overlay_window"), []);
  assert.equal(await page.getByTestId("overlay-timer").getAttribute("data-live"), "true");
});

await browser.close();
server.close();
rmSync(profile, { recursive: true, force: true });
if (failures) {
  console.log(`${failures} overlay journey(s) failed`);
  process.exit(1);
}
