// Journeys through the built home window in headless Chromium, under the application's content
// policy, with a scripted bridge (homeFake.mjs) that records every command. Screenshots of the
// screens go to tests/browser/artifacts/home/ (not committed).
import { createServer } from "node:http";
import { existsSync, mkdirSync, readFileSync, rmSync } from "node:fs";
import { extname, join, normalize } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { installFake } from "./homeFake.mjs";
import { PAGE_CSP } from "./policy.mjs";

const dist = join(import.meta.dirname, "../../dist");
const shots = join(import.meta.dirname, "artifacts/home");
rmSync(shots, { recursive: true, force: true });
mkdirSync(shots, { recursive: true });
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml", ".woff2": "font/woff2", ".ttf": "font/ttf" };
assert.ok(existsSync(join(dist, "home.html")), "build the pages first (npm run build)");

const server = createServer((req, res) => {
  if (req.url === "/favicon.ico") return res.writeHead(204).end();
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
  const file = join(dist, path);
  if (!file.startsWith(dist) || !existsSync(file)) return res.writeHead(404).end();
  const headers = { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" };
  if (file.endsWith(".html")) headers["Content-Security-Policy"] = PAGE_CSP;
  res.writeHead(200, headers).end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

const browser = await chromium.launch({
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

const USER = { name: "Анна Петрова", email: "anna@example.ru", sub: "u-anna" };
const words = (n, w = "слово") => Array.from({ length: n }, () => w).join(" ");

/// Opens the home window with the fake in place. `time` installs a controllable clock.
async function open(config = {}, { time, paused, timezoneId = "Europe/Moscow", colorScheme = "light", hash = "", noWebGL = false, before } = {}) {
  const context = await browser.newContext({ timezoneId, colorScheme, locale: "ru-RU", viewport: { width: 1200, height: 780 } });
  await context.grantPermissions(["clipboard-read", "clipboard-write"], { origin: base });
  const page = await context.newPage();
  const problems = [];
  page.log = [];
  page.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  page.on("console", (m) => {
    page.log.push(m.text());
    if (m.type() === "error" && !/\[home\] set_stealth_mode|\[home\] start meeting|\[meeting\] patch|\[home\] delete meeting|\[auth\]|permission/.test(m.text())) problems.push(`console: ${m.text()}`);
  });
  page.problems = problems;
  if (noWebGL)
    await page.addInitScript(() => {
      const orig = HTMLCanvasElement.prototype.getContext;
      HTMLCanvasElement.prototype.getContext = function (kind, ...rest) {
        return kind === "webgl2" ? null : orig.call(this, kind, ...rest);
      };
    });
  await page.addInitScript(installFake, config);
  // Rules that must be in place before the page's first requests.
  if (before) await page.addInitScript(before);
  if (time) {
    // A paused clock is installed a little earlier, so that pausing at `time` never has to go back
    // (the installed clock runs meanwhile, for as long as a loaded machine takes).
    await page.clock.install({ time: new Date(new Date(time).getTime() - (paused ? 10_000 : 0)) });
    if (paused) await page.clock.pauseAt(new Date(time));
  }
  await page.goto(`${base}/home.html${hash}`);
  return page;
}

const calls = (page, pattern) =>
  page.evaluate((src) => window.__calls.filter((c) => new RegExp(src).test(window.__fake.key(c))), pattern);
async function until(fn, what, ms = 8000) {
  const end = Date.now() + ms;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 40));
  }
}
const shot = (page, name) => page.screenshot({ path: join(shots, `${name}.png`) });

let failures = 0;
async function journey(name, fn) {
  if (process.env.ONLY && !name.includes(process.env.ONLY)) return;
  let page;
  try {
    await fn((p) => (page = p));
    if (page) assert.deepEqual(page.problems, []);
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}\n${e.stack ?? e}`);
    if (page) await shot(page, `FAIL-${name.replace(/\W+/g, "-")}`).catch(() => {});
  } finally {
    await page?.context().close();
  }
}

// ---- sign-in -------------------------------------------------------------------------------------

await journey("sign-in: one flow, hints at 3 s and 20 s, 'Открыть снова' replaces it, 90 s time-out, late success signs in", async (keep) => {
  const page = keep(await open({}, { time: "2025-06-10T07:00:00Z", paused: true }));
  await page.clock.runFor(100);
  await page.getByRole("button", { name: "Войти" }).waitFor();
  assert.deepEqual((await calls(page, "^home_set_resizable$")).map((c) => c.args), [{ resizable: false }]);
  await page.evaluate(() => {
    window.__fake.on("^keycloak_login$", () =>
      new Promise((resolve, reject) => {
        window.__failFirst ??= reject;
        window.__finishLogin = resolve;
      }),
    );
  });
  await page.getByTestId("sign-in").click();
  await page.getByTestId("sign-in").click({ force: true });
  await page.getByText("Открываем браузер…").waitFor();
  assert.equal((await calls(page, "^keycloak_login$")).length, 1);
  await page.clock.runFor(2900);
  assert.equal(await page.getByTestId("sign-in-hint").count(), 0);
  await page.clock.runFor(100);
  await page.getByText("Не видите вкладку браузера?").waitFor();
  await shot(page, "signed-out-hint");
  await page.clock.runFor(17_000);
  await page.getByText("Долго не отвечает — попробовать заново?").waitFor();
  await page.getByRole("button", { name: "Открыть снова" }).click();
  await page.clock.runFor(10);
  await page.getByText("Открываем браузер…").waitFor();
  assert.equal(await page.getByTestId("sign-in-hint").count(), 0, "hints start again from level 0");
  // A fresh flow (the native side ends the one still waiting and opens the browser again); the
  // replaced flow's failure shows nothing.
  assert.equal((await calls(page, "^keycloak_login$")).length, 2, "the browser flow is started again");
  await page.evaluate(() => window.__failFirst?.("login superseded"));
  await page.clock.runFor(10);
  assert.equal(await page.getByTestId("sign-in-error").count(), 0);
  await page.clock.runFor(90_000);
  await page.getByText("Не удалось войти за 90 секунд. Закройте вкладку браузера и попробуйте снова.").waitFor();
  // The browser flow finishes after all: the user is signed in and the window may be resized.
  await page.evaluate((u) => window.__finishLogin(u), USER);
  await page.getByTestId("home-page").waitFor();
  assert.deepEqual((await calls(page, "^home_set_resizable$")).map((c) => c.args.resizable), [false, true]);
});

await journey("sign-in: failure texts hide addresses and paths", async (keep) => {
  const page = keep(await open());
  await page.evaluate(() =>
    window.__fake.on("^keycloak_login$", () => Promise.reject("redirect https://id.example.ru/cb?code=SECRET then /home/anna/.cache/x broke")),
  );
  await page.getByTestId("sign-in").click();
  const text = await page.getByTestId("sign-in-error").innerText();
  assert.equal(text, "Не удалось войти: redirect [url] then [path] broke");
  await page.evaluate(() => window.__fake.on("^keycloak_login$", () => Promise.reject("bind: ADDRESS IN USE")));
  await page.getByTestId("sign-in").click();
  await page.getByText("Не удалось запустить локальный сервер входа. Закройте другие приложения и попробуйте снова.").waitFor();
});

await journey("sign-in screen without WebGL2: static background, no error", async (keep) => {
  const page = keep(await open({}, { noWebGL: true }));
  const warned = page.waitForEvent("console", (m) => m.text().includes("[Aurora] WebGL2 недоступен"));
  await page.getByTestId("sign-in-screen").waitFor();
  await warned;
  assert.equal(await page.locator("[data-testid=aurora] canvas").count(), 0);
  await page.waitForTimeout(300);
  await shot(page, "signed-out");
});

await journey("sign-in screen: the aurora is taken down while the page is hidden and drawn again when shown", async (keep) => {
  const page = keep(await open({}));
  await page.getByTestId("sign-in-screen").waitFor();
  const canvas = page.locator("[data-testid=aurora] canvas");
  await canvas.waitFor();
  const setVisibility = (state) =>
    page.evaluate((s) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => s });
      document.dispatchEvent(new Event("visibilitychange"));
    }, state);
  await setVisibility("hidden");
  await until(async () => (await canvas.count()) === 0, "no aurora canvas while hidden");
  await setVisibility("visible");
  await canvas.waitFor();
  assert.equal(await canvas.count(), 1);
  assert.equal(await canvas.evaluate((c) => c.getContext("webgl2")?.getContextAttributes()?.antialias), false);
});

await journey("sign-in screen: Tab stays on the sign-in controls; the overlay demo is a picture, not controls", async (keep) => {
  const page = keep(await open({}));
  await page.getByTestId("sign-in").waitFor();
  const stops = [];
  for (let i = 0; i < 6; i++) {
    await page.keyboard.press("Tab");
    stops.push(
      await page.evaluate(() => {
        const a = document.activeElement;
        if (!a || a === document.body) return null;
        return a.closest("[data-testid=sign-in-demo]") ? "demo" : (a.dataset.testid ?? a.textContent.trim());
      }),
    );
  }
  assert.deepEqual([...new Set(stops.filter(Boolean))].sort(), ["sign-in", "О записи собеседников"], stops.join(" | "));
  // Nothing of the demo is offered to assistive technology, and a press on its timer changes nothing.
  const cdp = await page.context().newCDPSession(page);
  const { nodes } = await cdp.send("Accessibility.getFullAXTree");
  const buttons = (name) => nodes.filter((n) => !n.ignored && n.role?.value === "button" && n.name?.value === name).length;
  assert.equal(buttons("Войти"), 1);
  assert.equal(buttons("Завершить встречу"), 0);
  assert.equal(await page.getByRole("heading", { level: 1 }).count(), 1);
  await page.getByTestId("overlay-timer").click({ force: true });
  await page.waitForTimeout(300);
  assert.equal(await page.getByTestId("overlay-timer").getAttribute("data-live"), "false");
});

// ---- meetings list -------------------------------------------------------------------------------

const NOW = "2025-06-10T07:00:00Z"; // 10:00 in Moscow, 14:00 in Novosibirsk
const LIST = [
  { id: "m-today", title: "Созвон с клиентом", started_at: "2025-06-10T06:00:00Z", duration_sec: 2520 },
  { id: "m-late", title: "Поздний разговор", started_at: "2025-06-09T20:30:00Z", duration_sec: 300 }, // 23:30 Moscow
  { id: "m-old", title: "Планёрка", started_at: "2025-06-08T09:00:00Z", duration_sec: 3700 },
];

await journey("list: grouped by day in the user's zone, not the computer's", async (keep) => {
  const page = keep(await open({ user: USER, meetings: LIST }, { time: NOW, timezoneId: "Asia/Novosibirsk" }));
  await page.getByTestId("meetings-list").waitFor();
  await until(async () => (await page.locator("[data-testid=day-group] time").allInnerTexts()).join("|") === "Сегодня|Вчера|8 июня", "Moscow grouping");
  const late = page.locator('[data-meeting-id="m-late"]');
  assert.match(await late.innerText(), /23:30/);
  assert.match(await late.innerText(), /05:00/);
  assert.deepEqual(await page.locator("[data-testid=day-group] time").evaluateAll((els) => els.map((e) => e.getAttribute("datetime"))), [
    "2025-06-10",
    "2025-06-09",
    "2025-06-08",
  ]);
  await page.waitForTimeout(400);
  await shot(page, "list");
});

async function deleteRow(page, id) {
  await page.locator(`[data-meeting-id="${id}"]`).getByRole("button", { name: "Действия со встречей" }).click();
  await page.getByRole("menuitem", { name: "Удалить" }).click();
  await page.getByTestId("delete-dialog").getByRole("button", { name: "Удалить" }).click();
}
const rowIds = (page) => page.locator("[data-testid=meeting-row]").evaluateAll((els) => els.map((e) => e.dataset.meetingId));

await journey("list: delete and 'Вернуть' within 6 s sends nothing and restores the row in place", async (keep) => {
  const page = keep(await open({ user: USER, meetings: LIST }, { time: NOW }));
  await page.getByTestId("meetings-list").waitFor();
  await deleteRow(page, "m-late");
  await page.getByText("Встреча удалена").waitFor();
  assert.deepEqual(await rowIds(page), ["m-today", "m-old"]);
  await page.getByRole("button", { name: "Вернуть" }).click();
  await until(async () => (await rowIds(page)).join() === "m-today,m-late,m-old", "row back in place");
  await page.clock.fastForward(7000);
  assert.equal((await calls(page, "^DELETE ")).length, 0);
});

await journey("list: a deletion is sent once after 6 s, also when the page was left meanwhile", async (keep) => {
  const page = keep(await open({ user: USER, meetings: LIST }, { time: NOW, paused: true }));
  await page.clock.runFor(500);
  await page.getByTestId("meetings-list").waitFor();
  await deleteRow(page, "m-today");
  await page.clock.runFor(5000);
  assert.equal((await calls(page, "^DELETE ")).length, 0);
  // Leaving for another meeting's card unmounts the list; the deletion still goes out.
  await page.locator('[data-meeting-id="m-old"]').click();
  await page.getByTestId("meeting-card").waitFor();
  await page.clock.runFor(1100);
  await until(async () => (await calls(page, "^DELETE ")).length === 1, "one DELETE");
  assert.equal((await calls(page, "^DELETE "))[0].args.path, "/api/meetings/m-today");
  await page.clock.runFor(10_000);
  assert.equal((await calls(page, "^DELETE ")).length, 1);
  // Back on the list the meeting stays gone.
  await page.getByRole("button", { name: "Назад" }).click();
  await page.getByTestId("meetings-list").waitFor();
  assert.deepEqual(await rowIds(page), ["m-late", "m-old"]);
});

await journey("list: a deletion keeps the wall clock while the window is hidden; an exit sends what still waits", async (keep) => {
  const page = keep(await open({ user: USER, meetings: LIST }, { time: NOW, paused: true }));
  await page.clock.runFor(500);
  await page.getByTestId("meetings-list").waitFor();
  // The toast library stops its timers while the document is hidden; the deletion must not.
  const setHidden = (hidden) =>
    page.evaluate((h) => {
      Object.defineProperty(document, "visibilityState", { configurable: true, get: () => (h ? "hidden" : "visible") });
      Object.defineProperty(document, "hidden", { configurable: true, get: () => h });
      document.dispatchEvent(new Event("visibilitychange"));
    }, hidden);
  // A dismissed toast leaves after a timer of the paused clock: it counts once marked removed.
  const undoButtons = () => page.locator('[data-sonner-toast]:not([data-removed="true"])').getByRole("button", { name: "Вернуть" }).count();
  await deleteRow(page, "m-today");
  await page.clock.runFor(100); // the toaster shows a toast from a timer
  await page.getByText("Встреча удалена").waitFor();
  await setHidden(true);
  await page.clock.runFor(4900);
  assert.equal((await calls(page, "^DELETE ")).length, 0, "sent before its time");
  await page.clock.runFor(1100);
  await until(async () => (await calls(page, "^DELETE ")).length === 1, "the DELETE while hidden");
  await setHidden(false);
  await page.clock.runFor(500);
  await until(async () => (await undoButtons()) === 0, "no undo offered for a deletion already sent");

  // The application announces its exit: a deletion still in its undo time goes out at once, and
  // the page answers once it has.
  await deleteRow(page, "m-late");
  await page.clock.runFor(100);
  await page.getByText("Встреча удалена").waitFor();
  await page.evaluate(() => window.__fake.on("^DELETE /api/meetings/m-late$", () => new Promise((r) => (window.__deleted = r))));
  await page.evaluate(() => window.__fake.emit("app-exiting", null));
  await until(() => page.evaluate(() => !!window.__deleted), "the waiting deletion sent at the exit");
  assert.equal((await calls(page, "^exit_ready$")).length, 0, "answered before the deletion ended");
  await page.evaluate(() => window.__deleted(null));
  await until(async () => (await calls(page, "^exit_ready$")).length === 1, "exit_ready");
  assert.deepEqual((await calls(page, "^DELETE ")).map((c) => c.args.path), ["/api/meetings/m-today", "/api/meetings/m-late"]);
  await page.clock.runFor(500);
  await until(async () => (await undoButtons()) === 0, "the toast of the sent deletion closed");
});

await journey("list: a failing deletion puts the row back and says so", async (keep) => {
  const page = keep(await open({ user: USER, meetings: LIST }, { time: NOW }));
  await page.evaluate(() => window.__fake.on("^DELETE /api/meetings/m-old$", () => Promise.reject('HTTP 500: {"detail":"boom"}')));
  await page.getByTestId("meetings-list").waitFor();
  await deleteRow(page, "m-old");
  assert.deepEqual(await rowIds(page), ["m-today", "m-late"]);
  await page.clock.fastForward(6100);
  await page.getByText("Не удалось удалить встречу").waitFor();
  await until(async () => (await rowIds(page)).join() === "m-today,m-late,m-old", "row restored");
  await until(async () => (await page.getByText("Встреча удалена").count()) === 0, "the success toast no longer claims the deletion");
});

await journey("list: focus refreshes quietly, visibility with the progress line; an empty list says so", async (keep) => {
  const page = keep(await open({ user: USER, meetings: [] }));
  await page.getByTestId("list-empty").getByText("Пока нет встреч").waitFor();
  const lists = () => calls(page, "^GET /api/meetings\\?limit=50&offset=0$");
  const before = (await lists()).length;
  await page.evaluate(() => window.__state.meetings.push({ id: "m-new", title: "Новая", started_at: new Date().toISOString(), duration_sec: 61 }));
  await page.evaluate(() => window.dispatchEvent(new Event("focus")));
  await until(async () => (await lists()).length === before + 1, "quiet refresh on focus");
  await page.locator('[data-meeting-id="m-new"]').waitFor();
  assert.equal((await calls(page, "^meeting_active$")).length >= 2, true, "the active meeting is read again");
});

await journey("list: a 401 signs the user out instead of showing an error", async (keep) => {
  const page = keep(
    await open({ user: USER, meetings: LIST }, { before: () => window.__fake.on("^GET /api/meetings\\?", () => Promise.reject('HTTP 401: {"detail":"Not authenticated"}')) }),
  );
  await page.getByTestId("sign-in-screen").waitFor();
  assert.equal(await page.getByTestId("list-error").count(), 0);
  assert.equal((await calls(page, "^keycloak_logout$")).length, 1);
  assert.deepEqual((await calls(page, "^home_set_resizable$")).map((c) => c.args.resizable), [true, false]);
});

await journey("list: another failure shows the back end's text and 'Повторить' loads again", async (keep) => {
  const page = keep(
    await open({ user: USER, meetings: LIST }, { before: () => window.__fake.on("^GET /api/meetings\\?", () => Promise.reject('HTTP 503: {"detail":{"message":"Сервис на обслуживании"}}')) }),
  );
  await page.getByTestId("list-error").getByText("Сервис на обслуживании").waitFor();
  await page.evaluate(() => window.__fake.on("^GET /api/meetings\\?", () => window.__state.meetings));
  await page.getByRole("button", { name: "Повторить" }).click();
  await page.getByTestId("meetings-list").waitFor();
});

await journey("home: permission card only when the system sound is not ready; stealth rolls back on failure", async (keep) => {
  const notReady = { microphone: "authorized", system_audio: "unavailable", screen_recording: true, ready: false };
  const page = keep(await open({ user: USER, meetings: LIST, permissions: notReady }));
  const card = page.getByTestId("permissions-card");
  await card.waitFor();
  assert.equal(await page.getByTestId("start-meeting").isDisabled(), true);
  // The card says what is missing in this system's terms, in plain sight (no consent to ask for).
  const said = await card.getByTestId("permissions-missing").textContent();
  assert.match(said, /звуковой сервер \(PulseAudio или PipeWire\)/);
  assert.doesNotMatch(await card.textContent(), /разрешени|Privacy|macOS/i);
  await card.getByText("Недоступен").waitFor();
  await page.evaluate(() => (window.__state.permissions = { microphone: "authorized", system_audio: "authorized", screen_recording: true, ready: true }));
  await card.getByRole("button", { name: "Проверить снова" }).click();
  await card.waitFor({ state: "detached" });
  assert.equal(await page.getByTestId("start-meeting").isEnabled(), true);
  // Capture hiding: a failing switch returns to the old state with a toast; a second press meanwhile is ignored.
  await page.evaluate(() => window.__fake.on("^set_stealth_mode$", () => new Promise((_, reject) => (window.__failStealth = () => reject("x11: no")))));
  const stealth = page.getByTestId("stealth");
  assert.equal(await stealth.getAttribute("aria-pressed"), "true");
  await stealth.click();
  assert.equal(await stealth.getAttribute("aria-pressed"), "false");
  await stealth.click();
  assert.equal((await calls(page, "^set_stealth_mode$")).length, 1);
  await page.evaluate(() => window.__failStealth());
  await page.getByText("Не удалось переключить невидимку").waitFor();
  assert.equal(await stealth.getAttribute("aria-pressed"), "true");
  await page.evaluate(() => window.__fake.emit("stealth-changed", false));
  await until(async () => (await stealth.getAttribute("aria-pressed")) === "false", "follows the shell's event");
});

// ---- search --------------------------------------------------------------------------------------

await journey("search: Tab walks through the title bar; the palette lets Tab and Escape out of it", async (keep) => {
  const page = keep(await open({ user: USER, meetings: LIST }, { time: NOW }));
  await page.getByTestId("meetings-list").waitFor();
  await until(async () => page.getByTestId("start-meeting").isEnabled(), "«Начать» enabled");
  // A meeting row is two buttons side by side; the one that opens the meeting stands for the row.
  const focused = () =>
    page.evaluate(() => {
      const el = document.activeElement;
      if (el?.closest("[data-testid=meeting-row]") && !el.getAttribute("aria-label")) return "meeting-row";
      return el?.dataset.testid ?? el?.getAttribute("aria-label") ?? el?.tagName;
    });
  // The palette hands focus on one task after it has left the page (the dialog library moves focus
  // out of a closed dialog from a timer), so focus is waited for, not read at once.
  const focusOn = async (want) => {
    let last;
    try {
      await until(async () => (last = await focused()) === want, `focus on ${want}`);
    } catch {
      assert.equal(last, want);
    }
  };
  const palette = page.getByTestId("search-palette");
  // Tab onto the field opens the palette; Tab again leaves it for "Начать" and closes it.
  await page.getByRole("button", { name: "Вперёд" }).focus();
  await page.keyboard.press("Tab");
  await palette.waitFor();
  await focusOn("search-input");
  await page.keyboard.press("Tab");
  await palette.waitFor({ state: "detached" });
  await focusOn("start-meeting");
  // Shift+Tab back onto the field opens it again; Shift+Tab out of it lands before the field.
  await page.keyboard.press("Shift+Tab");
  await palette.waitFor();
  await focusOn("search-input");
  await page.keyboard.press("Shift+Tab");
  await palette.waitFor({ state: "detached" });
  await focusOn("Вперёд");
  // Escape closes it with focus on the field, and Tab from there moves on without reopening it.
  await page.keyboard.press("Tab");
  await palette.waitFor();
  await focusOn("search-input");
  await page.keyboard.type("со");
  await page.keyboard.press("Escape");
  await palette.waitFor({ state: "detached" });
  await focusOn("search-field");
  assert.equal(await page.getByTestId("search-field").inputValue(), "");
  await page.waitForTimeout(100);
  assert.equal(await palette.count(), 0, "focus back on the field reopened the palette");
  await shot(page, "search-escaped");
  await page.evaluate(() => window.__fake.emit("quick-settings-changed", { theme: "dark" }));
  await page.waitForFunction(() => document.documentElement.classList.contains("dark"));
  await shot(page, "search-escaped-dark");
  assert.equal(await focused(), "search-field");
  const order = [];
  for (let i = 0; i < 5; i++) {
    await page.keyboard.press("Tab");
    order.push(await focused());
  }
  assert.equal(await palette.count(), 0);
  assert.deepEqual(order.slice(0, 3), ["start-meeting", "stealth", "account-menu-button"]);
  assert.ok(order.slice(3).includes("meeting-row"), order.join());
  // Typing in the field, or a click on it, opens the palette again.
  await page.getByTestId("search-field").click();
  await palette.waitFor();
  await page.keyboard.press("Escape");
  await palette.waitFor({ state: "detached" });
  await page.getByTestId("search-field").click();
  await palette.waitFor();
});

await journey("search: '/' opens, short queries ask nothing, 350 ms debounce, stale answers dropped, 5 recent searches", async (keep) => {
  const page = keep(await open({ user: USER, meetings: LIST }, { time: NOW, paused: true }));
  await page.clock.runFor(300);
  await page.getByTestId("meetings-list").waitFor();
  await page.locator("body").click({ position: { x: 600, y: 700 } });
  await page.keyboard.press("/");
  const input = page.getByTestId("search-input");
  await input.waitFor();
  assert.equal(await input.inputValue(), "", "the slash is not typed");
  await page.keyboard.press("Escape");
  await page.getByTestId("search-palette").waitFor({ state: "detached" });
  // Inside a text field "/" is just a character.
  await page.locator('[data-meeting-id="m-today"]').click();
  await page.getByTestId("ask-input").waitFor();
  await page.getByTestId("ask-input").press("/");
  assert.equal(await page.getByTestId("ask-input").inputValue(), "/");
  assert.equal(await page.getByTestId("search-palette").count(), 0);
  await page.keyboard.press("Control+Alt+KeyF");
  await input.waitFor();
  await input.fill("с");
  await page.clock.runFor(1000);
  assert.equal((await calls(page, "^GET /api/meetings/search")).length, 0);
  assert.equal(await page.getByTestId("search-group").count(), 0);
  // Hold the first answer; it must not be shown after the query changed.
  await page.evaluate(() => window.__fake.on("^GET /api/meetings/search\\?q=%D1%81%D0%BE$", () => new Promise((r) => (window.__lateSearch = r))));
  await input.fill("СО ");
  await page.clock.runFor(349);
  assert.equal((await calls(page, "^GET /api/meetings/search")).length, 0);
  await page.clock.runFor(1);
  await until(async () => (await calls(page, "^GET /api/meetings/search")).length === 1, "first search");
  assert.equal((await calls(page, "^GET /api/meetings/search"))[0].args.path, "/api/meetings/search?q=%D1%81%D0%BE");
  await page.getByText("Ищу по содержимому…").waitFor();
  await input.fill("поздн");
  await page.clock.runFor(350);
  await page.getByTestId("search-result").filter({ hasText: "Поздний разговор" }).waitFor();
  await page.evaluate(() => window.__lateSearch([{ id: "stale", title: "Устаревший ответ", started_at: "2025-06-01T10:00:00Z" }]));
  await page.clock.runFor(50);
  assert.equal(await page.getByText("Устаревший ответ").count(), 0);
  await shot(page, "search");
  // Remembered searches: newest first, at most five.
  await page.getByTestId("search-result").first().click();
  await page.getByTestId("meeting-card").waitFor();
  for (const q of ["план", "созвон", "клиент", "разговор", "планёрка"]) {
    await page.getByTestId("search-field").focus();
    await page.getByTestId("search-input").fill(`  ${q}  `);
    await page.clock.runFor(400);
    await page.getByTestId("search-result").first().click().catch(async () => page.keyboard.press("Escape"));
    await page.clock.runFor(50);
  }
  const stored = await page.evaluate(() => JSON.parse(localStorage.getItem("tulorvane-recent-searches")));
  assert.equal(stored.length, 5);
  assert.equal(stored[0], "планёрка");
  assert.ok(!stored.includes("поздн"), "the oldest is dropped");
  // Signing out forgets them.
  await page.getByTestId("account-menu-button").click();
  await page.getByTestId("menu-sign-out").click();
  await page.clock.runFor(100);
  await page.getByRole("alertdialog").getByRole("button", { name: "Выйти" }).click();
  await page.clock.runFor(100);
  await page.getByTestId("sign-in-screen").waitFor();
  assert.equal(await page.evaluate(() => localStorage.getItem("tulorvane-recent-searches")), null);
});

// ---- meeting card --------------------------------------------------------------------------------

const LONG = [{ id: "t1", channel: "K", speaker: "1", text: words(25, "цена"), ts_ms: 1749538800000 }, { id: "t2", channel: "M", speaker: null, text: words(15, "понятно"), ts_ms: 1749538810000 }];

await journey("card: automatic summary at 40 words with one retry on 503; title poll of at most 8", async (keep) => {
  const page = keep(
    await open(
      { user: USER, meetings: [{ id: "m1", title: null, started_at: NOW, duration_sec: 600, summary: null }], transcripts: { m1: LONG } },
      {
        time: NOW,
        paused: true,
        hash: "#/meetings/m1",
        before: () => {
          let n = 0;
          const summary = JSON.stringify({ overview: "Итог встречи.", highlights: [], discussed: ["Цена"], decisions: [], open_questions: [], tasks: [] });
          window.__fake.on("^POST /api/meetings/m1/regenerate-summary$", () =>
            n++ === 0 ? Promise.reject("HTTP 503: Service Unavailable") : Promise.resolve({ summary, remaining_today: 2 }),
          );
        },
      },
    ),
  );
  await page.clock.runFor(200);
  await page.getByRole("status", { name: "Готовим название" }).waitFor();
  await until(async () => (await calls(page, "regenerate-summary")).length === 1, "automatic summary");
  assert.equal((await calls(page, "regenerate-summary"))[0].args.body.initial, true);
  await until(() => page.log.some((t) => t.includes("[meeting] auto-summary transient failure; retry 1:")), "retry planned");
  await page.clock.runFor(1500);
  await until(async () => (await calls(page, "regenerate-summary")).length === 2, "one retry");
  await page.getByText("Итог встречи.").waitFor();
  await page.clock.runFor(2500 * 12);
  assert.equal((await calls(page, "^GET /api/meetings/m1$")).length, 1 + 8, "first load and eight polls");
  assert.equal((await calls(page, "regenerate-summary")).length, 2, "one retry only");
  await page.getByText("Без названия").waitFor();
});

await journey("card: too short for a summary; 404 goes home without a history entry", async (keep) => {
  const page = keep(
    await open(
      { user: USER, meetings: [{ id: "m2", title: "Короткая", started_at: NOW, duration_sec: 30, summary: null }], transcripts: { m2: [{ id: "x", channel: "M", text: words(39), ts_ms: 0 }] } },
      { hash: "#/meetings/m2" },
    ),
  );
  await page.getByTestId("summary-too-short").waitFor();
  assert.equal(await page.getByTestId("regenerate").count(), 0);
  assert.equal((await calls(page, "regenerate-summary")).length, 0);
  await page.evaluate(() => (location.hash = "#/meetings/gone"));
  await page.evaluate(() => window.dispatchEvent(new HashChangeEvent("hashchange")));
  await page.goto(`${page.url().split("#")[0]}#/meetings/gone`);
  await page.getByTestId("home-page").waitFor();
  assert.equal(new URL(page.url()).hash, "#/");
});

await journey("card: edits are saved and rolled back on failure; 429 text; e-mail keys", async (keep) => {
  const summary = JSON.stringify({ overview: "Обсудили цену.", highlights: ["Клиент сравнивает."], discussed: ["Цена", "Сроки"], decisions: [], open_questions: [], tasks: [{ text: "Прислать разбивку", done: false, assignee: "Анна" }] });
  const page = keep(
    await open(
      {
        user: USER,
        meetings: [{ id: "m3", title: "Созвон", started_at: "2025-03-05T11:07:00Z", duration_sec: 2520, summary, summary_remaining_today: 2 }],
        transcripts: { m3: LONG },
        turns: { m3: [{ id: "u1", button: "help", question: null, response: "**Реплика:** покажите разбивку. $a^2$", ts_ms: 1749538815000 }] },
      },
      { hash: "#/meetings/m3" },
    ),
  );
  await page.getByTestId("meeting-date").getByText("5 марта 2025, 14:07 · 42 мин").waitFor();
  // Title: saved with PATCH.
  const title = page.getByTestId("meeting-title");
  await title.click();
  await page.keyboard.press("Control+A");
  await page.keyboard.type("Созвон с Ромашкой");
  await page.keyboard.press("Enter");
  await until(async () => (await calls(page, "^PATCH /api/meetings/m3$")).length === 1, "title PATCH");
  assert.deepEqual((await calls(page, "^PATCH /api/meetings/m3$"))[0].args.body, { title: "Созвон с Ромашкой" });
  // A failing save of the summary rolls back.
  await page.evaluate(() => window.__fake.on("^PATCH /api/meetings/m3$", () => Promise.reject("HTTP 500: x")));
  await page.getByText("Сроки").click();
  await page.keyboard.press("Control+A");
  await page.keyboard.type("Бюджет");
  await page.keyboard.press("Enter");
  await page.getByText("Не удалось сохранить сводку").waitFor();
  await page.getByText("Сроки").waitFor();
  // A save that fails after a later edit was made leaves that later edit (which carries it) alone.
  await page.evaluate(() => {
    let n = 0;
    window.__fake.on("^PATCH /api/meetings/m3$", () => (++n === 1 ? new Promise((_, no) => (window.__failFirst = () => no("HTTP 500: x"))) : Promise.resolve({ ok: true })));
  });
  for (const [from, to] of [["Сроки", "Бюджет"], ["Цена", "Стоимость"]]) {
    await page.getByText(from, { exact: true }).click();
    await page.keyboard.press("Control+A");
    await page.keyboard.type(to);
    await page.keyboard.press("Enter");
  }
  await until(async () => (await calls(page, "^PATCH /api/meetings/m3$")).length === 4, "both saves sent");
  assert.deepEqual((await calls(page, "^PATCH /api/meetings/m3$"))[3].args.body.summary.discussed, ["Стоимость", "Бюджет"]);
  await page.evaluate(() => window.__failFirst());
  await until(async () => page.log.filter((l) => l.startsWith("[meeting] patch summary:")).length === 2, "the first save failed");
  await page.getByText("Стоимость", { exact: true }).waitFor();
  await page.getByText("Бюджет", { exact: true }).waitFor();
  await shot(page, "card");
  // A manual regeneration refused with 429.
  await page.evaluate(() => window.__fake.on("regenerate-summary", () => Promise.reject('HTTP 429: {"detail":"Лимит обновлений итога на сегодня исчерпан."}')));
  await page.getByTestId("regenerate").click();
  await page.getByTestId("regenerate-dialog").getByRole("button", { name: "Короче" }).click();
  await page.getByTestId("regenerate-dialog").getByRole("button", { name: "Подробнее" }).click();
  await page.getByTestId("regenerate-dialog").getByRole("button", { name: "Обновить", exact: true }).click();
  await page.getByText("Лимит обновлений сводки — 3 в день").waitFor();
  assert.equal((await calls(page, "regenerate-summary")).at(-1).args.body.instruction, "разверни подробнее, каждый существенный момент отдельным пунктом");
  // E-mail: a delivery failure makes a new key, any other failure keeps it.
  await page.evaluate(() => {
    const answers = ['HTTP 502: {"detail":"email_delivery_failed"}', "HTTP 500: boom", null];
    window.__fake.on("/email$", () => {
      const a = answers.shift();
      return a ? Promise.reject(a) : Promise.resolve({ status: "queued" });
    });
  });
  await page.getByRole("button", { name: "Отправить на email" }).click();
  const dialog = page.getByTestId("email-dialog");
  assert.equal(await dialog.getByRole("textbox").inputValue(), "anna@example.ru");
  for (let i = 0; i < 3; i++) {
    await dialog.getByRole("button", { name: "Отправить" }).click();
    await until(async () => (await calls(page, "/email$")).length === i + 1, `send ${i + 1}`);
    await page.waitForTimeout(50);
  }
  const keys = (await calls(page, "/email$")).map((c) => c.args.body.idempotency_key);
  assert.notEqual(keys[0], keys[1]);
  assert.equal(keys[1], keys[2]);
  assert.deepEqual((await calls(page, "/email$"))[0].args.body.sections, ["summary"]);
  await page.getByText("Письмо отправлено").waitFor();
  // The chat tab renders the stored answer as markdown.
  await page.getByRole("tab", { name: "Чат" }).click();
  await page.locator(".katex").first().waitFor();
});

await journey("card: 'Продолжить' resumes with the time used; opens on 'open-meeting'", async (keep) => {
  const page = keep(await open({ user: USER, meetings: [...LIST, { id: "m4", title: "Долгая", started_at: NOW, duration_sec: 4000, summary: null }] }));
  await page.getByTestId("meetings-list").waitFor();
  await page.evaluate(() => window.__fake.emit("open-meeting", "m4"));
  await page.getByTestId("meeting-card").waitFor();
  assert.equal(new URL(page.url()).hash, "#/meetings/m4");
  // A double click resumes once: the second press waits for the first to end.
  await page.evaluate(() => window.__fake.on("^POST /api/meetings/m4/resume$", () => new Promise((r) => (window.__resumed = r))));
  await page.getByTestId("resume-meeting").dblclick();
  await until(() => page.evaluate(() => !!window.__resumed), "resume sent");
  assert.ok(await page.getByTestId("resume-meeting").isDisabled());
  await page.evaluate(() => window.__resumed({ ok: true }));
  await until(async () => (await calls(page, "^open_overlay$")).length === 1, "open_overlay");
  await page.waitForTimeout(100);
  assert.equal((await calls(page, "^POST /api/meetings/m4/resume$")).length, 1);
  assert.deepEqual((await calls(page, "^open_overlay$"))[0].args, { meetingId: "m4", resume: { elapsedSec: 4000, capSeconds: 6800 } });
  assert.equal((await calls(page, "^open_overlay$")).length, 1);
  // The overlay's "Все настройки" while the card shows: the meetings page comes up with the
  // settings open, and closing them goes back to the meeting.
  await page.evaluate(() => window.__fake.emit("open-settings", { returnToMeeting: true }));
  await page.getByTestId("settings-dialog").waitFor();
  await page.getByTestId("home-page").waitFor();
  assert.equal(await page.getByTestId("meeting-card").count(), 0);
  await page.keyboard.press("Escape");
  await page.getByTestId("settings-dialog").waitFor({ state: "detached" });
  await until(async () => (await calls(page, "^return_to_active_meeting$")).length === 1, "back to the meeting");
  await page.locator('[data-meeting-id="m4"]').click();
  await page.getByTestId("meeting-card").waitFor();
  // History: back enables "Вперёд"; a new navigation drops what lay ahead.
  const fwd = page.getByRole("button", { name: "Вперёд" });
  assert.equal(await fwd.getAttribute("aria-disabled"), "true");
  await page.getByRole("button", { name: "Назад" }).click();
  await page.getByTestId("home-page").waitFor();
  assert.equal(await fwd.getAttribute("aria-disabled"), "false");
  await page.locator('[data-meeting-id="m-old"]').click();
  await page.getByTestId("meeting-card").waitFor();
  assert.equal(await fwd.getAttribute("aria-disabled"), "true");
  // Keyboard: the rows are reachable and open with Enter; the focus ring shows. Each row is two stops,
  // the meeting itself and its actions menu, neither inside the other.
  await page.getByRole("button", { name: "Назад" }).click();
  await page.getByTestId("meetings-list").waitFor();
  await page.locator('[data-meeting-id="m-today"] button').first().focus();
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.getAttribute("aria-label")), "Действия со встречей");
  await page.keyboard.press("Tab");
  assert.equal(await page.evaluate(() => document.activeElement?.closest("[data-meeting-id]")?.dataset.meetingId), "m-late");
  assert.equal(await page.evaluate(() => document.activeElement?.querySelector("button")), null);
  await page.waitForTimeout(300);
  await shot(page, "list-keyboard-focus");
  await page.keyboard.press("Enter");
  await page.getByTestId("meeting-card").waitFor();
  assert.equal(new URL(page.url()).hash, "#/meetings/m-late");
});

// ---- start flow ----------------------------------------------------------------------------------

const ACTIVE = "0f8fad5b-d9cb-469f-a165-70867728950e";
await journey("start: a 409 with a UUID asks to replace; replacing keeps the old duration", async (keep) => {
  const page = keep(await open({ user: USER, meetings: [...LIST, { id: ACTIVE, title: "Идущая", started_at: NOW, duration_sec: 1500 }] }));
  await page.evaluate((id) => {
    let first = true;
    window.__fake.on("^POST /api/meetings$", () => {
      if (!first) return { id: "created", started_at: new Date().toISOString() };
      first = false;
      return Promise.reject(`HTTP 409: ${JSON.stringify({ detail: { code: "meeting_already_active", meeting_id: id } })}`);
    });
  }, ACTIVE);
  await page.getByTestId("start-meeting").click();
  await page.getByTestId("replace-dialog").waitFor();
  await page.getByRole("button", { name: "Завершить и начать" }).click();
  await until(async () => (await calls(page, "^open_overlay$")).length === 1, "overlay opened");
  const finish = await calls(page, "/finish$");
  assert.equal(finish.length, 1);
  assert.equal(finish[0].args.path, `/api/meetings/${ACTIVE}/finish`);
  assert.ok(!("duration_sec" in (finish[0].args.body ?? {})), "the recorded duration is not overwritten");
  assert.deepEqual((await calls(page, "^open_overlay$"))[0].args, { meetingId: "created" });
  await until(async () => (await page.getByTestId("start-meeting").innerText()).endsWith("Идёт встреча"), "button reads 'Идёт встреча'");
});

await journey("start: a 409 without a UUID is an error; a refused overlay deletes the new meeting", async (keep) => {
  const page = keep(await open({ user: USER, meetings: LIST }));
  await page.evaluate(() => {
    window.__fake.on("^POST /api/meetings$", () => Promise.reject('HTTP 409: {"detail":{"code":"meeting_already_active","meeting_id":"mtg-7"}}'));
  });
  await page.getByTestId("start-meeting").click();
  await page.getByTestId("start-error").waitFor();
  assert.equal(await page.getByTestId("replace-dialog").count(), 0);
  await page.evaluate(() => {
    window.__fake.on("^POST /api/meetings$", () => ({ id: "fresh", started_at: new Date().toISOString() }));
    window.__fake.on("^open_overlay$", () => Promise.reject("Сначала завершите текущую встречу"));
  });
  await page.getByTestId("start-meeting").click();
  await page.getByTestId("start-error").getByText("Сначала завершите текущую встречу").waitFor();
  await until(async () => (await calls(page, "^DELETE /api/meetings/fresh$")).length === 1, "created meeting deleted");
  await until(async () => (await page.getByTestId("start-meeting").innerText()).endsWith("Начать") && (await page.getByTestId("start-meeting").isEnabled()), "start enabled again");
});

// ---- ask dialog ----------------------------------------------------------------------------------

await journey("ask: the card's question is asked once; cancel drops a late answer; dictation preview", async (keep) => {
  const page = keep(await open({ user: USER, meetings: [{ id: "m5", title: "Созвон", started_at: NOW, duration_sec: 60, summary: null }], transcripts: { m5: LONG } }, { hash: "#/meetings/m5" }));
  await page.getByTestId("ask-input").fill("Что решили?");
  await page.getByTestId("ask-input").press("Enter");
  await page.getByTestId("ask-dialog").getByText("Ответ на «Что решили?»").waitFor();
  assert.equal((await calls(page, "/ask$")).length, 1);
  // A question cancelled while in flight: its answer is dropped, the next one shown.
  await page.evaluate(() => window.__fake.on("/ask$", (a, msg) => new Promise((r) => (window.__lateAsk = () => r({ answer: "ПОЗДНИЙ", asked_at: "x" })))));
  await page.getByTestId("ask-dialog-input").fill("Кто отвечает?");
  await page.getByTestId("ask-dialog-input").press("Enter");
  await page.getByRole("button", { name: "Отменить вопрос" }).click();
  await page.evaluate(() => window.__lateAsk());
  await page.waitForTimeout(100);
  assert.equal(await page.getByText("ПОЗДНИЙ").count(), 0);
  // Dictation: the live preview merges the deltas; the words are added to the typed text.
  await page.getByTestId("ask-dialog-input").fill("Скажи");
  await page.getByTestId("ask-mic").click();
  await until(async () => (await calls(page, "^start_ask_dictation$")).length === 1, "dictation started");
  await page.evaluate(() => {
    window.__fake.emit("ask-dictation-status", { state: "listening", error: null });
    window.__fake.emit("ask-dictation-delta", { channel: "M", session_seq: 1, tokens: [{ text: " про", is_final: true }, { text: " бюджет", is_final: false }] });
  });
  await page.getByTestId("dictation-line").getByText("про бюджет").waitFor();
  await shot(page, "ask-dialog");
  await page.evaluate(() => window.__fake.emit("ask-dictation-status", { state: "idle", error: null }));
  await until(async () => (await page.getByTestId("ask-dialog-input").inputValue()) === "Скажи про бюджет", "recognised words appended");
  // Closed and opened again from the card's input: the history is there and nothing is asked again.
  const asked = (await calls(page, "/ask$")).length;
  await page.keyboard.press("Escape");
  await page.getByTestId("ask-dialog").waitFor({ state: "detached" });
  await page.getByTestId("ask-input").focus();
  await page.getByTestId("ask-dialog").getByText("Ответ на «Что решили?»").waitFor();
  await page.waitForTimeout(100);
  assert.equal((await calls(page, "/ask$")).length, asked);
});

// ---- theme ---------------------------------------------------------------------------------------

await journey("theme: dark from the quick settings, and following another window's change", async (keep) => {
  const page = keep(await open({ user: USER, meetings: LIST, theme: "dark" }, { time: NOW }));
  await page.getByTestId("meetings-list").waitFor();
  await until(() => page.evaluate(() => document.documentElement.classList.contains("dark")), "dark class");
  await page.waitForTimeout(400);
  await shot(page, "dark-list");
  await page.locator('[data-meeting-id="m-today"]').click();
  await page.getByTestId("meeting-card").waitFor();
  await page.waitForTimeout(300);
  await shot(page, "dark-card");
  await page.evaluate(() => window.__fake.emit("quick-settings-changed", { theme: "light" }));
  await until(() => page.evaluate(() => !document.documentElement.classList.contains("dark")), "light again");
  assert.equal(await page.evaluate(() => localStorage.getItem("tulor.theme")), "light");
});

await browser.close();
server.close();
if (failures) {
  console.log(`${failures} home journey(s) failed`);
  process.exit(1);
}
