// Journeys through the account menu, the profiles dialog with its knowledge base and the settings
// dialog, in Debian's Chromium under the pages' policy. A scripted bridge plays the application:
// it keeps a small back end in the page, records every command and fails the ones a test names.
import { createServer } from "node:http";
import { existsSync, mkdirSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { build } from "vite";
import react from "@vitejs/plugin-react";
import tailwindcss from "@tailwindcss/vite";
import { firstFramesSeen, watchFirstFrames } from "../firstFrame.mjs";
import { PAGE_CSP } from "./policy.mjs";

const root = join(import.meta.dirname, "../..");
const artifacts = join(import.meta.dirname, "artifacts");
mkdirSync(artifacts, { recursive: true });

const out = mkdtempSync(join(tmpdir(), "tulor-settings-"));
await build({
  root: join(import.meta.dirname, "settings-harness"),
  base: "/",
  logLevel: "error",
  configFile: false,
  plugins: [react(), tailwindcss()],
  define: { __TULOR_VERSION__: '"0.1.52"', __TULOR_CRASH_DSN__: '""' },
  build: { outDir: out, emptyOutDir: true, assetsInlineLimit: 0, chunkSizeWarningLimit: 4096 },
});

const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".woff": "font/woff", ".ttf": "font/ttf" };
const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
  const file = join(out, path === "/" ? "index.html" : path);
  if (!file.startsWith(out) || !existsSync(file)) return void res.writeHead(404).end();
  const headers = { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" };
  if (file.endsWith(".html")) headers["Content-Security-Policy"] = PAGE_CSP;
  res.writeHead(200, headers).end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

const profileDir = mkdtempSync(join(tmpdir(), "tulor-settings-chromium-"));
const context = await chromium.launchPersistentContext(profileDir, {
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  viewport: { width: 1200, height: 800 },
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});
// Photos come from the web platform's host; a tiny PNG stands in for it.
const PNG = Buffer.from("iVBORw0KGgoAAAANSUhEUgAAAAEAAAABCAYAAAAfFcSJAAAADUlEQVR42mNk+M9QDwADhgGAWjR9awAAAABJRU5ErkJggg==", "base64");
await context.route("https://tulorvane.ru/**", (route) => route.fulfill({ status: 200, contentType: "image/png", body: PNG }));

// The application's side: a scripted back end living in the page.
await context.addInitScript(() => {
  const clone = (v) => JSON.parse(JSON.stringify(v));
  const S = (window.__state = {
    profiles: [
      { id: "base", name: "Базовый профиль", prompt: "", notes_template: null, is_auto: true, is_default: true, is_active: true, sort_order: 0 },
      { id: "p1", name: "Продажи B2B", prompt: "Помогай продавать", notes_template: [{ title: "Итоги", hint: "Что решили" }, { title: "Задачи", hint: "Кто и когда" }], is_auto: false, is_default: false, is_active: false, sort_order: 1 },
      { id: "p2", name: "Собеседования", prompt: "", notes_template: null, is_auto: false, is_default: false, is_active: false, sort_order: 2 },
    ],
    kb: { base: [], p1: [{ doc_id: "d1", doc_name: "Прайс.pdf", chunks: 3, bytes: 150000 }, { doc_id: "d2", doc_name: "Скрипт.md", chunks: 1, bytes: 4000 }], p2: [] },
    user: { name: "Анна Петрова", email: "anna@example.ru", email_verified: true, has_password: true, phone: "+7 (916) 123-45-67", timezone: "Europe/Moscow", avatar_url: null },
    sessions: [
      { id: "cur", current: true, clients: ["tulor-assistant"], ip: "10.0.0.2", last_access_ms: 1765900000000 },
      { id: "web/1 a", current: false, clients: ["kesta-flow"], ip: "10.0.0.3", last_access_ms: 1765800000000 },
      { id: "lap", current: false, clients: ["tulor-assistant"], ip: "10.0.0.4", last_access_ms: 1765700000000 },
    ],
    qs: { schema_version: 3, smart: false, screenshots: false, mic_name: "", loopback_name: "", user_mode: "", agc: true, screenshots_master: true, overlay_always_on_top: false, theme: "system" },
    stealth: true,
    autostart: false,
    nextId: 10,
  });
  window.__calls = [];
  // key -> failure text; key is a command, "METHOD path" of a proxy call, or "kb_upload:<name>".
  // Failures a test wants from the page's first call on are set in session storage before a reload.
  window.__fail = JSON.parse(sessionStorage.getItem("failFromLoad") ?? "{}");
  window.__hold = {}; // key -> promise the reply waits for
  window.__answered = []; // keys of the calls answered so far (replied or failed)
  const ok = (v) => Promise.resolve(v ?? null);
  function meetings({ method, path, body }) {
    const m = /^\/api\/profiles\/([^/]+)(\/set-active)?$/.exec(path);
    if (path === "/api/profiles" && method === "GET") return clone(S.profiles);
    if (path === "/api/profiles" && method === "POST") {
      const p = { id: "p" + S.nextId++, name: body.name, prompt: body.prompt ?? "", notes_template: body.notes_template ?? null, is_auto: false, is_default: false, is_active: false, sort_order: S.profiles.length };
      S.profiles.push(p);
      S.kb[p.id] = [];
      return clone(p);
    }
    if (m && m[2]) {
      S.profiles.forEach((p) => (p.is_active = p.id === decodeURIComponent(m[1])));
      return null;
    }
    if (m && method === "PATCH") {
      const p = S.profiles.find((x) => x.id === decodeURIComponent(m[1]));
      Object.assign(p, body);
      return clone(p);
    }
    if (m && method === "DELETE") {
      const i = S.profiles.findIndex((x) => x.id === decodeURIComponent(m[1]));
      const [gone] = S.profiles.splice(i, 1);
      if (gone.is_active && S.profiles.length) S.profiles[0].is_active = true;
      return null;
    }
    if (path === "/api/account/sessions" && method === "GET") return clone(S.sessions);
    if (path === "/api/account/sessions/revoke-others") {
      S.sessions = S.sessions.filter((s) => s.current);
      return null;
    }
    if (path.startsWith("/api/account/sessions/") && method === "DELETE") {
      const id = decodeURIComponent(path.slice("/api/account/sessions/".length));
      S.sessions = S.sessions.filter((s) => s.id !== id);
      return null;
    }
    if (path === "/api/account" && method === "DELETE") return null;
    throw `HTTP 404: no ${method} ${path}`;
  }
  function reply(cmd, a) {
    switch (cmd) {
      case "__ready":
      case "plugin:event|emit":
      case "home_minimize":
      case "plugin:shell|open":
      case "return_to_active_meeting":
      case "check_for_updates_now":
      case "stop_audio_level_test":
      case "start_audio_level_test":
      case "play_test_chime":
        return null;
      case "get_app_version":
        return "0.1.52";
      case "get_quick_settings":
        return clone(S.qs);
      case "patch_quick_settings":
        Object.assign(S.qs, a.patch);
        return clone(S.qs);
      case "list_devices":
        return [
          { name: "USB Микрофон", kind: "mic", is_default: false },
          { name: "Встроенный микрофон", kind: "mic", is_default: true },
          { name: "Наушники", kind: "loopback", is_default: true },
        ];
      case "get_stealth_mode":
        return S.stealth;
      case "set_stealth_mode":
        S.stealth = a.enabled;
        return null;
      case "plugin:autostart|is_enabled":
        return S.autostart;
      case "plugin:autostart|enable":
        S.autostart = true;
        return null;
      case "plugin:autostart|disable":
        S.autostart = false;
        return null;
      case "kb_list":
        return { docs: clone(S.kb[a.profileId] ?? []) };
      case "kb_usage": {
        const used = (S.kb[a.profileId] ?? []).reduce((n, d) => n + d.bytes, 0);
        return { used_bytes: used, max_bytes: 100 * 1024 * 1024 };
      }
      case "kb_upload": {
        const bytes = Math.floor((a.dataBase64.length * 3) / 4);
        S.kb[a.profileId].push({ doc_id: "u" + S.nextId++, doc_name: a.name, chunks: 1, bytes });
        return { ok: true };
      }
      case "kb_delete":
        S.kb[a.profileId] = S.kb[a.profileId].filter((d) => d.doc_id !== a.docId);
        return null;
      case "kb_doc_text":
        return { doc_name: "", text: "Текст документа " + a.docId };
      case "kesta_api_request":
        if (a.method === "GET") return clone(S.user);
        if (a.method === "PUT") {
          const { current_password, ...rest } = a.body;
          Object.assign(S.user, rest, rest.email ? { email_verified: false } : {});
          return clone(S.user);
        }
        return {};
      case "kesta_upload_avatar":
        S.user.avatar_url = "/media/avatars/a.png";
        return clone(S.user);
      case "kesta_delete_avatar":
        S.user.avatar_url = null;
        return clone(S.user);
      case "meetings_api_request":
        return meetings(a);
      default:
        throw `unknown command ${cmd}`;
    }
  }
  window.webkit = {
    messageHandlers: {
      invoke: {
        async postMessage(text) {
          const { cmd, args = {} } = JSON.parse(text);
          const rec = { cmd, args: cmd === "kb_upload" || cmd === "kesta_upload_avatar" ? { ...args, dataBase64: `<${args.dataBase64.length}>` } : args };
          window.__calls.push(rec);
          const key = cmd === "meetings_api_request" || cmd === "kesta_api_request" ? `${args.method} ${args.path}` : cmd;
          if (window.__hold[key]) await window.__hold[key];
          try {
            const fail = window.__fail[key] ?? window.__fail[cmd] ?? (cmd === "kb_upload" ? window.__fail[`kb_upload:${args.name}`] : undefined);
            if (fail !== undefined) throw fail;
            return await ok(reply(cmd, args));
          } finally {
            window.__answered.push(key);
          }
        },
      },
    },
  };
});

let failures = 0;
const only = process.env.ONLY;
async function check(name, fn, { motion = false } = {}) {
  if (only && !name.includes(only)) return;
  const tab = await context.newPage();
  const problems = [];
  tab.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
  try {
    await tab.emulateMedia({ reducedMotion: motion ? "no-preference" : "reduce" });
    await tab.goto(base + "/");
    await tab.getByTestId("account-menu-button").waitFor();
    await fn(tab);
    assert.deepEqual(problems, []);
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}\n${e.stack ?? e}`);
    await tab.screenshot({ path: join(artifacts, `failed-${name.replace(/\W+/g, "-").slice(0, 60)}.png`) }).catch(() => {});
  } finally {
    await tab.close();
  }
}

const calls = (tab, cmd) => tab.evaluate((c) => window.__calls.filter((x) => !c || x.cmd === c), cmd);
const proxyCalls = (tab, method, pathPart = "") =>
  tab.evaluate(
    ([m, p]) => window.__calls.filter((x) => x.cmd === "meetings_api_request" && x.args.method === m && x.args.path.includes(p)).map((x) => x.args),
    [method, pathPart],
  );
const event = (tab, name, payload) => tab.evaluate(([n, p]) => window.__TULOR__.onEvent(n, p), [name, payload]);
async function until(fn, what, timeout = 8000) {
  const end = Date.now() + timeout;
  for (;;) {
    const v = await fn();
    if (v) return v;
    if (Date.now() > end) throw new Error(`timed out waiting for ${what}`);
    await new Promise((r) => setTimeout(r, 50));
  }
}
async function openFromMenu(tab, item) {
  await tab.getByTestId("account-menu-button").click();
  await tab.getByTestId(item).click();
}
// What the user reads: the element's text without the icon glyph names.
const textsOf = (loc) =>
  loc.evaluateAll((els) =>
    els.map((el) => {
      const c = el.cloneNode(true);
      c.querySelectorAll(".tul-icon").forEach((i) => i.remove());
      document.body.appendChild(c);
      const t = c.innerText;
      c.remove();
      return t.trim();
    }),
  );
const textOf = async (loc) => (await textsOf(loc.first()))[0];
const dialog = (tab, name) => tab.getByRole("dialog", { name });
const toastText = (tab, text) => tab.locator("[data-sonner-toast]", { hasText: text });
async function shoot(tab, name) {
  for (const dark of [false, true]) {
    await tab.evaluate((d) => document.documentElement.classList.toggle("dark", d), dark);
    await tab.waitForTimeout(150);
    await tab.screenshot({ path: join(artifacts, `${name}-${dark ? "dark" : "light"}.png`) });
  }
  await tab.evaluate(() => document.documentElement.classList.remove("dark"));
}

// ---------------------------------------------------------------- account menu and the settings frame

await check("the account menu opens the settings, by mouse, by Ctrl+Comma and from the overlay", async (tab) => {
  await tab.getByTestId("account-menu-button").click();
  const menu = tab.getByTestId("account-menu");
  await menu.getByText("Анна Петрова").waitFor();
  await menu.getByText("anna@example.ru").waitFor();
  assert.equal(await tab.getByTestId("account-menu-button").getAttribute("aria-label"), "Меню профиля, Анна Петрова");
  await shoot(tab, "account-menu");
  await tab.getByTestId("menu-settings").click();
  await dialog(tab, "Настройки").waitFor();
  // An Escape something inside has already handled leaves the dialog open.
  await dialog(tab, "Настройки").getByTestId("check-updates").evaluate((el) =>
    el.addEventListener("keydown", (e) => e.key === "Escape" && e.preventDefault(), { once: true }),
  );
  await dialog(tab, "Настройки").getByTestId("check-updates").focus();
  await tab.keyboard.press("Escape");
  await tab.waitForTimeout(200);
  assert.equal(await dialog(tab, "Настройки").count(), 1);
  await tab.keyboard.press("Escape");
  await dialog(tab, "Настройки").waitFor({ state: "detached" });

  // Meta+Comma is the Mac shortcut: nothing here.
  await tab.keyboard.press("Meta+Comma");
  await tab.waitForTimeout(200);
  assert.equal(await dialog(tab, "Настройки").count(), 0);
  await tab.keyboard.press("Control+Comma");
  await dialog(tab, "Настройки").waitFor();
  await dialog(tab, "Настройки").getByRole("button", { name: "Закрыть" }).first().click();
  await dialog(tab, "Настройки").waitFor({ state: "detached" });
  assert.equal((await calls(tab, "return_to_active_meeting")).length, 0);

  // From the overlay's "Все настройки": closing brings the meeting back, once.
  await event(tab, "open-settings", { returnToMeeting: true });
  await dialog(tab, "Настройки").waitFor();
  await tab.keyboard.press("Escape");
  await dialog(tab, "Настройки").waitFor({ state: "detached" });
  assert.equal((await calls(tab, "return_to_active_meeting")).length, 1);
  await openFromMenu(tab, "menu-settings");
  await tab.keyboard.press("Escape");
  await dialog(tab, "Настройки").waitFor({ state: "detached" });
  await event(tab, "open-settings", null);
  await dialog(tab, "Настройки").waitFor();
  await tab.keyboard.press("Escape");
  await dialog(tab, "Настройки").waitFor({ state: "detached" });
  assert.equal((await calls(tab, "return_to_active_meeting")).length, 1);
});

// Content first from a menu too: the dialog an entry opens is in the document, laid out and with its
// text, in the same event as the press (not once the menu has finished closing), and the menu's focus
// return, which follows its removal, leaves the focus in the dialog so that Escape closes it.
await check("a menu entry's dialog is there in the same event as the press and keeps the focus", async (tab) => {
  for (const [item, role, name] of [
    ["menu-profiles", "dialog", "Профили"],
    ["menu-settings", "dialog", "Настройки"],
    ["menu-sign-out", "alertdialog", "Выйти из аккаунта?"],
  ]) {
    await tab.getByTestId("account-menu-button").click();
    await tab.getByTestId(item).waitFor();
    const seen = await tab.evaluate(
      async ([item, role]) => {
        document.querySelector(`[data-testid="${item}"]`).click();
        const shown = [...document.querySelectorAll(`[role="${role}"]`)].some((el) => {
          const r = el.getBoundingClientRect();
          return r.width > 0 && r.height > 0 && el.textContent.trim().length > 0;
        });
        // The menu hands focus back in a zero-delay timer started as it goes; these run after it.
        await new Promise((r) => setTimeout(r, 0));
        await new Promise((r) => setTimeout(r, 0));
        return { shown, focusInDialog: document.activeElement?.closest(`[role="${role}"]`) !== null };
      },
      [item, role],
    );
    assert.deepEqual(seen, { shown: true, focusInDialog: true }, item);
    await tab.getByTestId("account-menu").waitFor({ state: "detached" });
    await tab.keyboard.press("Escape");
    await tab.getByRole(role, { name }).waitFor({ state: "detached" });
    // Focus comes back to the account button, where the keyboard user left off, and stays there once
    // the dialog's own focus return (a zero-delay timer started as it goes) has run.
    const focused = await tab.evaluate(async () => {
      await new Promise((r) => setTimeout(r, 0));
      await new Promise((r) => setTimeout(r, 0));
      return document.activeElement?.getAttribute("data-testid");
    });
    assert.equal(focused, "account-menu-button", `${item}: focus after closing`);
    assert.equal(await tab.evaluate(() => getComputedStyle(document.body).pointerEvents), "auto", `${item}: the page takes the pointer again`);
  }
});

await check("a failed return to the meeting is shown; Escape in an open menu closes only the menu", async (tab) => {
  await tab.evaluate(() => (window.__fail.return_to_active_meeting = "нет встречи"));
  await event(tab, "open-settings", { returnToMeeting: true });
  const d = dialog(tab, "Настройки");
  await d.waitFor();
  await d.getByTestId("theme-select").click();
  await tab.getByRole("menuitemradio", { name: "Тёмная" }).waitFor();
  await tab.keyboard.press("Escape");
  await tab.getByRole("menuitemradio", { name: "Тёмная" }).waitFor({ state: "detached" });
  assert.equal(await d.count(), 1);
  await tab.keyboard.press("Escape");
  await d.waitFor({ state: "detached" });
  await toastText(tab, "Не удалось вернуться к активной встрече").waitFor();
});

// Content first: whatever the entrance animation does, a dialog and each pane it shows are fully
// opaque, with their text, in the first frame they are drawn (with motion on, as users have it).
await check(
  "dialogs draw their content opaque in its first frame: profiles, a profile's editor, each settings section",
  async (tab) => {
    const tid = (id) => `[data-testid="${id}"]`;
    const firstFrames = async (selectors, open) => {
      await tab.evaluate(watchFirstFrames, selectors);
      await open();
      const seen = await until(() => tab.evaluate(firstFramesSeen, selectors), `first frames of ${selectors}`);
      for (const sel of selectors) assert.deepEqual(seen[sel], { opacity: 1, text: true }, sel);
    };
    await firstFrames([tid("profiles-dialog"), `${tid("base-profile")} section`], () => openFromMenu(tab, "menu-profiles"));
    await firstFrames([`${tid("profile-editor")} section`], () => tab.getByTestId("profile-row").filter({ hasText: "Продажи B2B" }).click());
    await firstFrames([`${tid("profile-templates")} button`], () => tab.getByTestId("open-templates").click());
    await tab.keyboard.press("Escape");
    await dialog(tab, "Профили").waitFor({ state: "detached" });

    await firstFrames([tid("settings-dialog"), `${tid("settings-general")} section`], () => openFromMenu(tab, "menu-settings"));
    const nav = dialog(tab, "Настройки").getByRole("navigation", { name: "Разделы настроек" });
    await firstFrames([`${tid("settings-security")} section`], () => nav.getByRole("button", { name: "Безопасность" }).click());
    await firstFrames([`${tid("settings-profile")} section`], () => nav.getByRole("button", { name: "Профиль" }).click());
    await firstFrames([`${tid("settings-support")} section`], () => dialog(tab, "Настройки").getByRole("button", { name: "Поддержка" }).click());
  },
  { motion: true },
);

await check("the back end's open-settings is ignored while nobody is signed in", async (tab) => {
  await tab.goto(base + "/?anon");
  await tab.getByTestId("account-menu-button").waitFor();
  await event(tab, "open-settings", { returnToMeeting: true });
  await tab.waitForTimeout(300);
  assert.equal(await dialog(tab, "Настройки").count(), 0);
});

await check("sign-out asks first", async (tab) => {
  await openFromMenu(tab, "menu-sign-out");
  const confirm = tab.getByRole("alertdialog", { name: "Выйти из аккаунта?" });
  await confirm.getByText("Текущая сессия завершится. Чтобы вернуться, нужно будет войти заново.").waitFor();
  await confirm.getByRole("button", { name: "Отмена" }).click();
  assert.equal(await tab.evaluate(() => window.__loggedOut ?? false), false);
  await openFromMenu(tab, "menu-sign-out");
  await tab.getByRole("alertdialog").getByRole("button", { name: "Выйти" }).click();
  await until(() => tab.evaluate(() => window.__loggedOut), "logout");
});

// ---------------------------------------------------------------- general section

await check("general: version, theme persists and follows the system", async (tab) => {
  await openFromMenu(tab, "menu-settings");
  const d = dialog(tab, "Настройки");
  await d.getByText("Вы используете версию 0.1.52.").waitFor();
  assert.equal(await d.getByRole("navigation", { name: "Разделы настроек" }).getByRole("button", { name: "Основные" }).getAttribute("aria-current"), "page");
  await tab.waitForTimeout(300);
  await shoot(tab, "settings-general");
  await d.getByTestId("theme-select").click();
  await tab.getByRole("menuitemradio", { name: "Тёмная" }).click();
  await until(() => tab.evaluate(() => document.documentElement.classList.contains("dark")), "dark class");
  assert.deepEqual((await calls(tab, "patch_quick_settings")).map((c) => c.args), [{ patch: { theme: "dark" } }]);
  await tab.reload();
  await tab.getByTestId("account-menu-button").waitFor();
  assert.equal(await tab.evaluate(() => document.documentElement.classList.contains("dark")), true);
  await openFromMenu(tab, "menu-settings");
  await dialog(tab, "Настройки").getByTestId("theme-select").click();
  await tab.getByRole("menuitemradio", { name: "Как в системе" }).click();
  await tab.emulateMedia({ colorScheme: "light" });
  await until(() => tab.evaluate(() => !document.documentElement.classList.contains("dark")), "light with the system");
  await tab.emulateMedia({ colorScheme: "dark" });
  await until(() => tab.evaluate(() => document.documentElement.classList.contains("dark")), "dark with the system");
  assert.equal((await textOf(dialog(tab, "Настройки").getByTestId("theme-select"))).trim(), "Как в системе");
  await tab.evaluate(() => localStorage.clear());
  await tab.emulateMedia({ colorScheme: "light" });
});

await check("general: sound check shows the levels and stops", async (tab) => {
  await openFromMenu(tab, "menu-settings");
  const d = dialog(tab, "Настройки");
  const card = d.getByTestId("sound-check-system");
  await card.getByTestId("device-system").click();
  await tab.getByRole("menuitemradio", { name: "Наушники" }).click();
  await until(async () => (await calls(tab, "patch_quick_settings")).length === 1, "device patch");
  assert.deepEqual((await calls(tab, "patch_quick_settings"))[0].args, { patch: { loopback_name: "Наушники" } });
  await card.getByRole("button", { name: "Проверить звук" }).click();
  await card.getByRole("button", { name: "Остановить проверку" }).waitFor();
  assert.deepEqual((await calls(tab, "start_audio_level_test")).map((c) => c.args), [{ kind: "system", device: "Наушники" }]);
  assert.deepEqual((await calls(tab, "play_test_chime")).map((c) => c.args), [{ device: "Наушники" }]);
  await event(tab, "audio-test-level", { kind: "mic", level: 0.9, done: false }); // another card's
  await event(tab, "audio-test-level", { kind: "system", level: 1, done: false });
  const meter = card.getByTestId("level-meter");
  await until(async () => (await meter.getAttribute("data-level")) === "1", "level 1");
  const heights = await meter.locator("span[data-lit]").evaluateAll((bars) => bars.map((b) => b.style.height));
  assert.deepEqual(heights, [24, 21, 17, 21, 24, 26, 26, 24, 21, 17, 21, 24, 26, 26].map((h) => `${h}px`));
  assert.equal(await d.getByTestId("sound-check-mic").getByTestId("level-meter").count(), 0);
  await shoot(tab, "settings-sound-check");
  await card.getByRole("button", { name: "Остановить проверку" }).click();
  await meter.waitFor({ state: "detached" });
  assert.equal((await calls(tab, "stop_audio_level_test")).length, 1);
  // The back end ends a test by itself with a final event.
  await d.getByTestId("sound-check-mic").getByRole("button", { name: "Проверить микрофон" }).click();
  await d.getByTestId("sound-check-mic").getByTestId("level-meter").waitFor();
  await event(tab, "audio-test-level", { kind: "mic", level: null, done: true });
  await d.getByTestId("sound-check-mic").getByTestId("level-meter").waitFor({ state: "detached" });
  // Closing during a check stops it.
  await d.getByTestId("sound-check-mic").getByRole("button", { name: "Проверить микрофон" }).click();
  await d.getByTestId("sound-check-mic").getByTestId("level-meter").waitFor();
  await tab.keyboard.press("Escape");
  await until(async () => (await calls(tab, "stop_audio_level_test")).length === 2, "stop on close");
});

await check("general: levelling, capture hiding and launch at login roll back on failure", async (tab) => {
  await openFromMenu(tab, "menu-settings");
  const d = dialog(tab, "Настройки");
  const agc = d.getByTestId("agc-switch");
  await until(async () => (await calls(tab, "plugin:autostart|is_enabled")).length === 1, "autostart read");
  assert.equal(await agc.getAttribute("aria-checked"), "true");
  await tab.evaluate(() => (window.__fail.patch_quick_settings = "диск переполнен"));
  await agc.click();
  await toastText(tab, "Настройка не сохранилась: диск переполнен").waitFor();
  assert.equal(await agc.getAttribute("aria-checked"), "true");

  const stealth = d.getByTestId("stealth-switch");
  assert.equal(await stealth.getAttribute("aria-checked"), "true");
  await d.getByText("Окна ассистента убраны с панели задач и видны на всех рабочих столах.", { exact: false }).waitFor();
  await tab.evaluate(() => {
    window.__fail.set_stealth_mode = "окно не найдено";
    window.__hold.set_stealth_mode = new Promise((r) => (window.__release = r));
  });
  await stealth.click();
  // While one switch is saving both are disabled.
  await until(async () => (await d.getByTestId("autostart-switch").isDisabled()) && (await stealth.isDisabled()), "both disabled");
  await tab.evaluate(() => window.__release());
  await toastText(tab, "окно не найдено").waitFor();
  await until(async () => (await stealth.getAttribute("aria-checked")) === "true", "stealth rolled back");
  // The other window's change arrives as an event.
  await event(tab, "stealth-changed", false);
  await until(async () => (await stealth.getAttribute("aria-checked")) === "false", "stealth event");
  await d.getByText("Окна ассистента видны на панели задач, как обычные окна.").waitFor();

  const autostart = d.getByTestId("autostart-switch");
  await d.getByText("Ассистент откроется сам, когда вы войдёте в систему.").waitFor();
  await autostart.click();
  await until(async () => (await calls(tab, "plugin:autostart|enable")).length === 1, "enable");
  assert.equal(await autostart.getAttribute("aria-checked"), "true");
  await autostart.click();
  await until(async () => (await calls(tab, "plugin:autostart|disable")).length === 1, "disable");
  await tab.evaluate(() => (window.__fail["plugin:autostart|enable"] = "нет доступа к ~/.config/autostart"));
  await autostart.click();
  await toastText(tab, "нет доступа к ~/.config/autostart").waitFor();
  assert.equal(await autostart.getAttribute("aria-checked"), "false");
  // Linux wording only.
  const text = await d.innerText();
  assert.doesNotMatch(text, /Windows|macOS|Mac\b/);
});

await check("general: a microphone chosen in the overlay shows up here", async (tab) => {
  await openFromMenu(tab, "menu-settings");
  const d = dialog(tab, "Настройки");
  await d.getByText("Вы используете версию 0.1.52.").waitFor();
  await event(tab, "quick-settings-changed", { mic_name: "USB Микрофон" });
  await until(async () => (await textOf(d.getByTestId("device-mic"))).trim() === "USB Микрофон", "mic from the overlay");
});

await check("general: update check states", async (tab) => {
  await openFromMenu(tab, "menu-settings");
  const d = dialog(tab, "Настройки");
  await d.getByTestId("check-updates").click();
  await d.getByText("Проверяем…").waitFor();
  assert.equal((await calls(tab, "check_for_updates_now")).length, 1);
  await event(tab, "update-status", { stage: "checking" });
  await tab.waitForTimeout(100);
  await d.getByText("Проверяем…").waitFor();
  await event(tab, "update-status", { stage: "downloading" });
  await toastText(tab, "Скачиваем обновление…").waitFor();
  await d.getByTestId("check-updates").waitFor();
  await event(tab, "update-status", { stage: "installing" });
  await toastText(tab, "Устанавливаем обновление…").waitFor();
  await event(tab, "update-status", { stage: "installed" });
  await toastText(tab, "Обновление установлено. Перезапустите приложение.").waitFor();
  assert.equal(await toastText(tab, "Устанавливаем обновление…").count(), 0); // one toast id, replaced
  await event(tab, "update-status", { stage: "error", error: null });
  await toastText(tab, "Не удалось проверить обновления.").waitFor();
  await event(tab, "update-status", { stage: "up_to_date" });
  await toastText(tab, "У вас последняя версия.").waitFor();
  await tab.evaluate(() => (window.__fail.check_for_updates_now = "сервер обновлений недоступен"));
  await d.getByTestId("check-updates").click();
  await toastText(tab, "сервер обновлений недоступен").waitFor();
  await d.getByTestId("check-updates").waitFor();
});

// ---------------------------------------------------------------- profiles dialog

async function openProfiles(tab) {
  await openFromMenu(tab, "menu-profiles");
  const d = dialog(tab, "Профили");
  await d.getByTestId("profile-list").waitFor();
  return d;
}
const rowNamed = (d, name) => d.getByTestId("profile-row").filter({ hasText: name });
const patches = (tab) => proxyCalls(tab, "PATCH", "/api/profiles/");

await check("profiles: typing is saved after a pause, one PATCH per profile", async (tab) => {
  const d = await openProfiles(tab);
  await d.getByTestId("base-profile").waitFor();
  assert.equal(await d.getByTestId("base-profile").getByRole("heading").first().innerText(), "Базовый");
  assert.equal(await d.getByTestId("delete-profile").count(), 0);
  await shoot(tab, "profiles-base");
  await rowNamed(d, "Продажи B2B").click();
  const name = d.getByRole("textbox", { name: "Название профиля" });
  await name.fill("Продажи B2B");
  await name.pressSequentially(" плюс", { delay: 20 });
  await rowNamed(d, "Собеседования").click();
  await d.getByRole("textbox", { name: "Инструкция ассистенту" }).pressSequentially("Вопросы", { delay: 20 });
  await until(async () => (await patches(tab)).length === 2, "two patches");
  await tab.waitForTimeout(700);
  assert.deepEqual(await patches(tab), [
    { method: "PATCH", path: "/api/profiles/p1", body: { name: "Продажи B2B плюс" } },
    { method: "PATCH", path: "/api/profiles/p2", body: { prompt: "Вопросы" } },
  ]);
  await rowNamed(d, "Продажи B2B плюс").waitFor();
  await shoot(tab, "profiles-editor");
});

await check("profiles: closing right after typing sends the pending edit first; a failed save is shown", async (tab) => {
  let d = await openProfiles(tab);
  await rowNamed(d, "Продажи B2B").click();
  await d.getByRole("textbox", { name: "Инструкция ассистенту" }).fill("Коротко");
  await tab.keyboard.press("Escape");
  await d.waitFor({ state: "detached" });
  assert.deepEqual(await patches(tab), [{ method: "PATCH", path: "/api/profiles/p1", body: { prompt: "Коротко" } }]);

  // A save that fails on close keeps the dialog open with the error, and sends the edit again next time.
  d = await openProfiles(tab);
  await rowNamed(d, "Продажи B2B").click();
  await tab.evaluate(() => (window.__fail["PATCH /api/profiles/p1"] = "Нет связи с сервером"));
  await d.getByRole("textbox", { name: "Название профиля" }).fill("Продажи X");
  await d.getByRole("button", { name: "Закрыть" }).first().click();
  await d.getByRole("alert").getByText("Не удалось сохранить изменения: Нет связи с сервером").waitFor();
  await tab.evaluate(() => delete window.__fail["PATCH /api/profiles/p1"]);
  await d.getByRole("button", { name: "Закрыть" }).first().click();
  await d.waitFor({ state: "detached" });
  const sent = await patches(tab);
  assert.deepEqual(sent.slice(-1), [{ method: "PATCH", path: "/api/profiles/p1", body: { name: "Продажи X" } }]);
  assert.equal(await tab.evaluate(() => window.__state.profiles.find((p) => p.id === "p1").name), "Продажи X");
});

await check("profiles: the window hiding saves a pending edit", async (tab) => {
  const d = await openProfiles(tab);
  await rowNamed(d, "Собеседования").click();
  await d.getByRole("textbox", { name: "Название профиля" }).fill("Интервью");
  await tab.evaluate(() => {
    Object.defineProperty(document, "visibilityState", { value: "hidden", configurable: true });
    document.dispatchEvent(new Event("visibilitychange"));
  });
  await until(async () => (await patches(tab)).length === 1, "patch on hide", 400);
});

await check("profiles: summary sections reorder by handle, add defaults, twelve at most", async (tab) => {
  const d = await openProfiles(tab);
  await rowNamed(d, "Продажи B2B").click();
  const handles = d.getByRole("button", { name: "Перетащить раздел" });
  await handles.first().focus();
  await tab.keyboard.press("Space");
  await tab.waitForTimeout(150);
  await tab.keyboard.press("ArrowDown");
  await tab.waitForTimeout(150);
  await tab.keyboard.press("Space");
  await until(async () => (await patches(tab)).length === 1, "reorder patch");
  assert.deepEqual((await patches(tab))[0].body, { notes_template: [{ title: "Задачи", hint: "Кто и когда" }, { title: "Итоги", hint: "Что решили" }] });
  await tab.keyboard.press("Escape");
  await d.waitFor({ state: "detached" });
  const d2 = await openProfiles(tab);
  await rowNamed(d2, "Продажи B2B").click();
  assert.deepEqual(await d2.getByRole("textbox", { name: "Название раздела" }).evaluateAll((els) => els.map((e) => e.value)), ["Задачи", "Итоги"]);

  // No template of its own: "Добавить раздел" fills in the five defaults; blank titles are not sent.
  await rowNamed(d2, "Собеседования").click();
  assert.equal(await d2.getByTestId("note-section").count(), 0);
  await d2.getByTestId("add-section").click();
  assert.equal(await d2.getByTestId("note-section").count(), 5);
  await d2.getByTestId("add-section").click();
  await d2.getByRole("textbox", { name: "Название раздела" }).nth(5).fill("   ");
  await until(async () => (await patches(tab)).some((p) => p.path.endsWith("/p2")), "sections patch");
  await tab.waitForTimeout(600);
  const last = (await patches(tab)).filter((p) => p.path.endsWith("/p2")).at(-1);
  assert.equal(last.body.notes_template.length, 5);
  for (let i = 0; i < 6; i++) await d2.getByTestId("add-section").click();
  assert.equal(await d2.getByTestId("note-section").count(), 12);
  assert.equal(await d2.getByTestId("add-section").isDisabled(), true);
  await d2.getByText("Максимум 12 разделов").waitFor();
  // Deleting a section asks first.
  await d2.getByRole("button", { name: "Удалить раздел" }).first().click();
  const ask = tab.getByRole("alertdialog", { name: "Удалить раздел?" });
  await ask.getByText("Раздел «Главное» пропадёт из шаблона итога. Вернуть не получится.").waitFor();
  await ask.getByRole("button", { name: "Удалить" }).click();
  assert.equal(await d2.getByTestId("note-section").count(), 11);
});

await check("profiles: activation, and deleting the active profile with undo and commit", async (tab) => {
  const d = await openProfiles(tab);
  await rowNamed(d, "Продажи B2B").click();
  await d.getByTestId("make-active").click();
  await d.getByTestId("active-badge").waitFor();
  assert.equal(await rowNamed(d, "Продажи B2B").getAttribute("data-active"), "true");
  assert.equal(await rowNamed(d, "Базовый профиль").getAttribute("data-active"), "false");
  assert.equal((await calls(tab, "plugin:event|emit")).filter((c) => c.args.event === "profiles:active-changed").length, 1);

  // A failed activation rolls the mark back.
  await rowNamed(d, "Собеседования").click();
  await tab.evaluate(() => (window.__fail["POST /api/profiles/p2/set-active"] = "HTTP 500: {\"detail\":\"сбой\"}"));
  await d.getByTestId("make-active").click();
  await d.getByRole("alert").getByText("Не удалось сохранить изменения: сбой").waitFor();
  assert.equal(await rowNamed(d, "Продажи B2B").getAttribute("data-active"), "true");
  await d.getByRole("button", { name: "Скрыть ошибку" }).click();

  // Delete the active profile, then take it back.
  await rowNamed(d, "Продажи B2B").click();
  await d.getByRole("button", { name: "Действия с профилем" }).click();
  await tab.getByTestId("delete-profile").click();
  await toastText(tab, "Профиль «Продажи B2B» удалён").waitFor();
  assert.equal(await rowNamed(d, "Продажи B2B").count(), 0);
  await shoot(tab, "profiles-undo-toast");
  await toastText(tab, "Профиль «Продажи B2B» удалён").getByRole("button", { name: "Вернуть" }).click();
  await rowNamed(d, "Продажи B2B").waitFor();
  assert.deepEqual(await textsOf(d.getByTestId("profile-row")), ["Базовый профиль", "Продажи B2B", "Собеседования"]);
  assert.equal(await rowNamed(d, "Продажи B2B").getAttribute("data-active"), "true");
  assert.equal(await rowNamed(d, "Продажи B2B").getAttribute("aria-current"), "true");
  await tab.waitForTimeout(6500);
  assert.equal((await proxyCalls(tab, "DELETE", "/api/profiles/")).length, 0);

  // Delete again and let the toast run out: the next active profile becomes current.
  await d.getByRole("button", { name: "Действия с профилем" }).click();
  await tab.getByTestId("delete-profile").click();
  await until(async () => (await proxyCalls(tab, "DELETE", "/api/profiles/")).length === 1, "DELETE after the toast", 9000);
  await until(async () => (await rowNamed(d, "Базовый профиль").getAttribute("data-active")) === "true", "new active mark");
  await tab.waitForTimeout(300);
  assert.equal((await calls(tab, "plugin:event|emit")).filter((c) => c.args.event === "profiles:active-changed").length, 2);
});

await check("profiles: a deletion waiting for its undo time survives closing and opening the dialog", async (tab) => {
  let d = await openProfiles(tab);
  await rowNamed(d, "Собеседования").click();
  await d.getByRole("button", { name: "Действия с профилем" }).click();
  await tab.getByTestId("delete-profile").click();
  await tab.keyboard.press("Escape");
  await d.waitFor({ state: "detached" });
  d = await openProfiles(tab);
  assert.deepEqual(await textsOf(d.getByTestId("profile-row")), ["Базовый профиль", "Продажи B2B"]);
  await toastText(tab, "Профиль «Собеседования» удалён").getByRole("button", { name: "Вернуть" }).click();
  await rowNamed(d, "Собеседования").waitFor();
  assert.equal(await rowNamed(d, "Собеседования").getAttribute("aria-current"), "true");

  await d.getByRole("button", { name: "Действия с профилем" }).click();
  await tab.getByTestId("delete-profile").click();
  await tab.keyboard.press("Escape");
  await d.waitFor({ state: "detached" });
  d = await openProfiles(tab);
  await until(async () => (await proxyCalls(tab, "DELETE", "/api/profiles/")).length === 1, "DELETE after the toast", 9000);
  await tab.waitForTimeout(300);
  assert.deepEqual(await textsOf(d.getByTestId("profile-row")), ["Базовый профиль", "Продажи B2B"]);
});

await check("profiles: creating from a template and blank", async (tab) => {
  const d = await openProfiles(tab);
  await d.getByTestId("open-templates").click();
  await d.getByTestId("profile-templates").waitFor();
  assert.equal(await d.getByTestId("template-row").count(), 7);
  await shoot(tab, "profiles-templates");
  await d.getByTestId("template-row").filter({ hasText: "Командная встреча" }).click();
  await d.getByTestId("template-preview").getByText("Файлы добавите после создания профиля.").waitFor();
  await shoot(tab, "profiles-template-preview");
  await d.getByTestId("add-from-template").click();
  await d.getByTestId("profile-editor").waitFor();
  const [post] = await proxyCalls(tab, "POST", "/api/profiles");
  assert.deepEqual(post.body, {
    name: "Командная встреча",
    prompt:
      "Ты помогаешь вести рабочую встречу — планёрку, статус, ретро или обсуждение. Следи за повесткой, подсказывай уточнения, выделяй решения и задачи с ответственными и сроками.",
    notes_template: [
      { title: "Решения", hint: "Что решили" },
      { title: "Задачи", hint: "Кто что делает и к какому сроку" },
      { title: "Открытые вопросы", hint: "Что осталось обсудить" },
    ],
  });
  assert.equal(await d.getByRole("textbox", { name: "Название профиля" }).inputValue(), "Командная встреча");
  assert.equal(await rowNamed(d, "Командная встреча").getAttribute("aria-current"), "true");
  await d.getByTestId("create-profile").click();
  await rowNamed(d, "Новый профиль").waitFor();
  assert.deepEqual((await proxyCalls(tab, "POST", "/api/profiles")).at(-1).body, { name: "Новый профиль" });
});

// The list the page fetched while idle opens the dialog in the press's own event; the one the dialog
// asks for refreshes it. Each case changes the back end's list, opens the dialog while the refresh is
// held, acts, then lets the refresh through (or fail).
const KNOWN_ROWS = ["Базовый профиль", "Продажи B2B", "Собеседования"];
for (const c of [
  {
    name: "a refresh updates the rows the user has not touched",
    server: { p1: "Продажи B2C", p2: "Интервью" },
    after: ["Базовый профиль", "Продажи B2C", "Интервью"],
  },
  {
    name: "a refresh arriving during an edit keeps the edit and updates the other rows",
    server: { p1: "Продажи (сервер)", p2: "Интервью" },
    edit: { row: "Продажи B2B", name: "Продажи мои" },
    after: ["Базовый профиль", "Продажи мои", "Интервью"],
  },
  {
    name: "a refresh sent before a profile was created does not drop the new one",
    server: { p2: "Интервью" },
    create: true,
    after: [...KNOWN_ROWS, "Новый профиль"],
  },
  { name: "a failed refresh keeps the list and says nothing", server: { p2: "Интервью" }, fail: "Нет связи с сервером", after: KNOWN_ROWS },
]) {
  await check(`profiles: ${c.name}`, async (tab) => {
    await until(() => tab.evaluate(() => window.__answered.includes("GET /api/profiles")), "the list fetched at idle");
    await tab.evaluate(([server, fail]) => {
      window.__hold["GET /api/profiles"] = new Promise((r) => (window.__release = r));
      if (fail) window.__fail["GET /api/profiles"] = fail;
      for (const [id, name] of Object.entries(server)) window.__state.profiles.find((p) => p.id === id).name = name;
    }, [c.server, c.fail]);
    await tab.getByTestId("account-menu-button").click();
    await tab.getByTestId("menu-profiles").waitFor();
    const rowsAtOnce = await tab.evaluate(() => {
      document.querySelector('[data-testid="menu-profiles"]').click();
      return [...document.querySelectorAll('[role="dialog"] [data-testid="profile-row"]')].map((el) => el.textContent.replace(/^layers/, "").replace(/check$/, "").trim());
    });
    assert.deepEqual(rowsAtOnce, KNOWN_ROWS, "rows in the press's event");
    const d = dialog(tab, "Профили");
    await d.getByTestId("base-profile").waitFor();
    if (c.edit) {
      // Its save waits until the refresh is read, so the refresh holds the back end's older name.
      await tab.evaluate(() => {
        window.__hold["PATCH /api/profiles/p1"] = new Promise((r) => (window.__releasePatch = r));
      });
      await rowNamed(d, c.edit.row).click();
      await d.getByRole("textbox", { name: "Название профиля" }).fill(c.edit.name);
    }
    if (c.create) {
      await d.getByTestId("create-profile").click();
      await rowNamed(d, "Новый профиль").waitFor();
    }
    const answered = () => tab.evaluate(() => window.__answered.filter((k) => k === "GET /api/profiles").length);
    const before = await answered();
    await tab.evaluate(() => window.__release());
    await until(async () => (await answered()) > before, "the refresh answered");
    await until(async () => JSON.stringify(await textsOf(d.getByTestId("profile-row"))) === JSON.stringify(c.after), `rows ${c.after}`);
    if (c.edit) {
      assert.equal(await d.getByRole("textbox", { name: "Название профиля" }).inputValue(), c.edit.name);
      await tab.evaluate(() => window.__releasePatch());
      await until(async () => (await patches(tab)).length === 1, "the edit saved");
      assert.deepEqual((await patches(tab))[0].body, { name: c.edit.name });
    }
    assert.equal(await d.getByRole("alert").count(), 0);
    assert.equal(await d.getByTestId("profiles-error").count(), 0);
    // The next opening starts from what this one showed last.
    await tab.keyboard.press("Escape");
    await d.waitFor({ state: "detached" });
    await tab.evaluate(() => {
      window.__hold["GET /api/profiles"] = new Promise(() => {});
    });
    await openFromMenu(tab, "menu-profiles");
    assert.deepEqual(await textsOf(dialog(tab, "Профили").getByTestId("profile-row")), c.after);
  });
}

await check("profiles: a failed load shows the error alone", async (tab) => {
  // From the page's start: the list fetched while the page is idle fails too, so none is known.
  await tab.evaluate(() => sessionStorage.setItem("failFromLoad", JSON.stringify({ "GET /api/profiles": "Похоже, закончился вход — войдите снова и повторите." })));
  await tab.reload();
  await until(() => tab.evaluate(() => window.__answered.includes("GET /api/profiles")), "the list fetched at idle");
  await openFromMenu(tab, "menu-profiles");
  const d = dialog(tab, "Профили");
  await d.getByTestId("profiles-error").getByText("Похоже, закончился вход").waitFor();
  await d.getByRole("button", { name: "Закрыть" }).click();
  await d.waitFor({ state: "detached" });
});

// ---------------------------------------------------------------- knowledge base

const MB = 1024 * 1024;
const file = (name, size = 10, fill = "а") => ({ name, mimeType: "text/plain", buffer: Buffer.alloc(size, fill) });

await check("knowledge base: a 21 MB file is refused before anything is sent", async (tab) => {
  const d = await openProfiles(tab);
  await rowNamed(d, "Продажи B2B").click();
  const kb = d.getByTestId("kb-card");
  await kb.getByTestId("kb-usage").getByText("150\u00a0КБ из 100,0\u00a0МБ", { exact: false }).waitFor();
  assert.deepEqual(await textsOf(kb.getByTestId("kb-row")), ["Прайс.pdf\n146\u00a0КБ", "Скрипт.md\n4\u00a0КБ"]);
  await kb.getByTestId("kb-input").setInputFiles([file("а.txt"), file("большой.pdf", 21 * MB), file("б.txt")]);
  const text = "Файл «большой.pdf» больше 20,0\u00a0МБ — уменьшите или разделите.";
  await kb.getByTestId("kb-error").getByText(text).waitFor();
  await toastText(tab, text).waitFor();
  assert.equal((await calls(tab, "kb_upload")).length, 0);
});

await check("knowledge base: a partial failure is summarised and the list reloaded", async (tab) => {
  await tab.evaluate(() => {
    window.__fail["kb_upload:2.txt"] = "Слишком много загрузок подряд — подождите немного и повторите.";
    window.__fail["kb_upload:4.txt"] = "Файл 4.txt пустой";
  });
  const d = await openProfiles(tab);
  await rowNamed(d, "Собеседования").click();
  const kb = d.getByTestId("kb-card");
  await kb.getByText("Пока пусто — загрузите файлы, и ассистент будет опираться на них.").waitFor();
  await kb.getByTestId("kb-input").setInputFiles(["1.txt", "2.txt", "3.txt", "4.txt", "5.txt"].map((n) => file(n)));
  await kb
    .getByTestId("kb-error")
    .getByText("Загружено 3 из 5. Не получилось: 2.txt: Слишком много загрузок подряд — подождите немного и повторите.; Файл 4.txt пустой")
    .waitFor();
  assert.deepEqual((await calls(tab, "kb_upload")).map((c) => [c.args.name, c.args.profileId]), ["1.txt", "2.txt", "3.txt", "4.txt", "5.txt"].map((n) => [n, "p2"]));
  await until(async () => (await kb.getByTestId("kb-row").count()) === 3, "three rows");
  // The text the assistant sees.
  await kb.getByTestId("kb-row").first().getByRole("button", { name: "1.txt" }).click();
  const view = tab.getByTestId("kb-text-dialog");
  await view.getByText("Текст документа", { exact: false }).waitFor();
  await view.getByText("1.txt").waitFor();
  await shoot(tab, "kb-text-view");
  await tab.keyboard.press("Escape");
  await view.waitFor({ state: "detached" });
  assert.equal(await d.count(), 1);
});

await check("knowledge base: delete with undo, and the deletion keeps its profile across a switch", async (tab) => {
  const d = await openProfiles(tab);
  await rowNamed(d, "Продажи B2B").click();
  const kb = d.getByTestId("kb-card");
  await kb.getByTestId("kb-row").first().waitFor();
  await shoot(tab, "kb-card");
  await kb.getByTestId("kb-row").filter({ hasText: "Прайс.pdf" }).getByRole("button", { name: "Удалить файл" }).click();
  await toastText(tab, "Файл «Прайс.pdf» удалён").waitFor();
  assert.deepEqual(await textsOf(kb.getByTestId("kb-row")), ["Скрипт.md\n4\u00a0КБ"]);
  await toastText(tab, "Файл «Прайс.pdf» удалён").getByRole("button", { name: "Вернуть" }).click();
  await until(async () => (await kb.getByTestId("kb-row").count()) === 2, "row back");
  assert.match(await textOf(kb.getByTestId("kb-row").first()), /^Прайс\.pdf/);

  // Delete, then switch to another profile before the toast runs out.
  await kb.getByTestId("kb-row").filter({ hasText: "Скрипт.md" }).getByRole("button", { name: "Удалить файл" }).click();
  await rowNamed(d, "Собеседования").click();
  await d.getByRole("textbox", { name: "Название профиля" }).waitFor();
  await until(async () => (await calls(tab, "kb_delete")).length === 1, "kb_delete after the toast", 9000);
  assert.deepEqual((await calls(tab, "kb_delete"))[0].args, { docId: "d2", profileId: "p1" });
  assert.equal((await calls(tab, "kb_delete")).length, 1);
  await rowNamed(d, "Продажи B2B").click();
  await until(async () => (await kb.getByTestId("kb-row").count()) === 1, "one file left");

  // Back to the profile while its deletion still waits: the file stays hidden, and stays gone after.
  await kb.getByTestId("kb-row").filter({ hasText: "Прайс.pdf" }).getByRole("button", { name: "Удалить файл" }).click();
  await rowNamed(d, "Собеседования").click();
  await rowNamed(d, "Продажи B2B").click();
  await kb.getByText("Пока пусто", { exact: false }).waitFor();
  await until(async () => (await calls(tab, "kb_delete")).length === 2, "second kb_delete", 9000);
  await tab.waitForTimeout(300);
  assert.equal(await kb.getByTestId("kb-row").count(), 0);
  await kb.getByTestId("kb-usage").getByText("0\u00a0КБ из", { exact: false }).waitFor();
});

await check("knowledge base: a failed deletion puts the file back with its error", async (tab) => {
  await tab.evaluate(() => (window.__fail.kb_delete = "Нет связи с сервером. Проверьте интернет и повторите попытку."));
  const d = await openProfiles(tab);
  await rowNamed(d, "Продажи B2B").click();
  const kb = d.getByTestId("kb-card");
  await kb.getByTestId("kb-row").filter({ hasText: "Прайс.pdf" }).getByRole("button", { name: "Удалить файл" }).click();
  await toastText(tab, "Файл «Прайс.pdf» удалён").waitFor();
  await toastText(tab, "Файл «Прайс.pdf» удалён").waitFor({ state: "detached", timeout: 9000 });
  await kb.getByTestId("kb-error").getByText("Нет связи с сервером.", { exact: false }).waitFor();
  assert.equal(await kb.getByTestId("kb-row").count(), 2);
});

// ---------------------------------------------------------------- profile settings

async function openSection(tab, label) {
  await openFromMenu(tab, "menu-settings");
  const d = dialog(tab, "Настройки");
  await d.getByRole("navigation", { name: "Разделы настроек" }).getByRole("button", { name: label }).click();
  return d;
}
const kesta = (tab, method) =>
  tab.evaluate((m) => window.__calls.filter((c) => c.cmd === "kesta_api_request" && c.args.method === m).map((c) => c.args), method);

await check("account: validation, saving only the changes, password for a new address", async (tab) => {
  const d = await openSection(tab, "Профиль");
  const email = d.getByLabel("Email", { exact: true });
  await email.waitFor();
  assert.equal(await email.inputValue(), "anna@example.ru");
  await d.getByRole("status").filter({ hasText: "Подтверждён" }).waitFor();
  await tab.waitForTimeout(300);
  await shoot(tab, "settings-profile");
  await d.getByTestId("profile-save").click();
  await toastText(tab, "Изменений нет.").waitFor();

  await email.fill("anna@example");
  await d.getByLabel("Текущий пароль").waitFor();
  assert.equal(await d.getByTestId("profile-save").isDisabled(), true);
  await d.getByLabel("Текущий пароль").fill("s3cret-Пароль");
  await d.getByTestId("profile-save").click();
  await toastText(tab, "Проверьте адрес почты.").waitFor();
  assert.equal(await email.getAttribute("aria-invalid"), "true");
  assert.equal(await tab.evaluate(() => document.activeElement?.type), "email");
  await email.fill("anna@new.ru");
  assert.equal(await email.getAttribute("aria-invalid"), "false");

  // A failure whose text echoes the password never shows it.
  await tab.evaluate(() => (window.__fail["PUT /api/v1/users/me"] = "HTTP 400: {\"detail\":\"неверный пароль s3cret-Пароль\"}"));
  await d.getByTestId("profile-save").click();
  await toastText(tab, "неверный пароль •••").waitFor();
  assert.equal(await tab.locator("body").innerText().then((t) => t.includes("s3cret-Пароль")), false);
  assert.equal(await email.inputValue(), "anna@new.ru");
  await tab.evaluate(() => delete window.__fail["PUT /api/v1/users/me"]);

  await d.getByLabel("Часовой пояс").click();
  await tab.getByRole("menuitemradio", { name: "Самара (UTC+4)" }).click();
  await d.getByTestId("profile-save").click();
  await toastText(tab, "Профиль сохранён. Подтвердите новую почту по письму.").waitFor();
  assert.deepEqual((await kesta(tab, "PUT")).at(-1).body, { timezone: "Europe/Samara", email: "anna@new.ru", current_password: "s3cret-Пароль" });
  assert.equal(await d.getByLabel("Текущий пароль").count(), 0);
});

await check("account: phone shaping keeps the caret; confirmation letter counts down", async (tab) => {
  await tab.evaluate(() => (window.__state.user.email_verified = false));
  const d = await openSection(tab, "Профиль");
  const phone = d.getByLabel("Телефон");
  await phone.waitFor();
  await phone.fill("");
  await phone.pressSequentially("89161234567");
  assert.equal(await phone.inputValue(), "+7 (916) 123-45-67");
  await phone.evaluate((el) => el.setSelectionRange(5, 5)); // right after "+7 (9"
  await tab.keyboard.type("0");
  // Twelve digits now: the last one falls off, the caret stays right after the typed digit.
  assert.equal(await phone.inputValue(), "+7 (901) 612-34-56");
  assert.equal(await phone.evaluate((el) => el.selectionStart), 6);

  await d.getByRole("status").filter({ hasText: "Не подтверждён" }).waitFor();
  await d.getByTestId("email-confirm").click();
  await toastText(tab, "Письмо отправлено. Проверьте почту.").waitFor();
  await until(async () => /^\d+ сек$/.test(await d.getByTestId("email-confirm").innerText()), "countdown");
  assert.equal(await d.getByTestId("email-confirm").isDisabled(), true);
  assert.deepEqual((await kesta(tab, "POST")).map((c) => [c.path, c.body]), [["/api/v1/auth/send-verification", { email: "anna@example.ru" }]]);
});

await check("account: photo upload and removal", async (tab) => {
  const d = await openSection(tab, "Профиль");
  await d.getByTestId("avatar-upload").waitFor();
  assert.equal(await d.getByTestId("avatar-delete").count(), 0);
  assert.equal(await d.getByTestId("profile-avatar").innerText(), "АП");
  await d.getByTestId("avatar-input").setInputFiles({ name: "me.png", mimeType: "image/png", buffer: PNG });
  await toastText(tab, "Фото обновлено.").waitFor();
  assert.deepEqual((await calls(tab, "kesta_upload_avatar")).map((c) => [c.args.fileName, c.args.mime]), [["me.png", "image/png"]]);
  assert.equal(await d.getByTestId("profile-avatar").locator("img").getAttribute("src"), "https://tulorvane.ru/media/avatars/a.png");
  await tab.evaluate(() => (window.__fail.kesta_upload_avatar = "Файл больше 2 МБ. Выберите картинку поменьше."));
  await d.getByTestId("avatar-input").setInputFiles({ name: "big.png", mimeType: "image/png", buffer: PNG });
  await toastText(tab, "Файл больше 2 МБ. Выберите картинку поменьше.").waitFor();
  await d.getByTestId("avatar-delete").click();
  await toastText(tab, "Фото удалено.").waitFor();
  await d.getByTestId("avatar-delete").waitFor({ state: "detached" });
  await until(() => tab.evaluate(() => document.activeElement?.dataset.testid === "avatar-upload"), "focus on upload");
});

await check("account: a failed load offers a retry", async (tab) => {
  await tab.evaluate(() => (window.__fail["GET /api/v1/users/me"] = "network: timeout"));
  const d = await openSection(tab, "Профиль");
  await d.getByRole("alert").getByText("Профиль не загрузился: network: timeout").waitFor();
  await tab.evaluate(() => delete window.__fail["GET /api/v1/users/me"]);
  await d.getByRole("button", { name: "Повторить" }).click();
  await d.getByLabel("Имя").waitFor();
});

// ---------------------------------------------------------------- security

await check("security: sessions, ending one and the others, deleting the account", async (tab) => {
  const d = await openSection(tab, "Безопасность");
  const list = d.getByTestId("sessions-list");
  await list.waitFor();
  const rows = list.getByTestId("session-row");
  assert.equal(await rows.count(), 3);
  assert.match(await textOf(rows.nth(0)), /^Linux\nЭто устройство\nТулор Ассистент 0\.1\.52 · 10\.0\.0\.2 · /);
  assert.equal(await rows.nth(0).getByRole("button").count(), 0);
  assert.match(await textOf(rows.nth(1)), /^Сайт tulorvane\.ru/);
  await tab.waitForTimeout(300);
  await shoot(tab, "settings-security");

  await rows.nth(1).getByRole("button", { name: "Завершить сеанс: Сайт tulorvane.ru" }).click();
  const ask = tab.getByRole("alertdialog", { name: "Завершить сеанс на устройстве «Сайт tulorvane.ru»?" });
  await ask.getByRole("button", { name: "Завершить" }).click();
  await toastText(tab, "Сеанс завершён.").waitFor();
  assert.equal(await rows.count(), 2);
  assert.deepEqual((await proxyCalls(tab, "DELETE", "/api/account/sessions/")).map((c) => c.path), ["/api/account/sessions/web%2F1%20a"]);
  assert.equal((await proxyCalls(tab, "GET", "/api/account/sessions")).length, 1);

  await tab.evaluate(() => (window.__fail["POST /api/account/sessions/revoke-others"] = "HTTP 502: шлюз"));
  await d.getByTestId("end-other-sessions").click();
  await tab.getByRole("alertdialog", { name: "Завершить остальные сеансы?" }).getByRole("button", { name: "Завершить" }).click();
  await toastText(tab, "HTTP 502: шлюз").waitFor();
  await until(async () => (await proxyCalls(tab, "GET", "/api/account/sessions")).length === 2, "reload after a failure");
  await tab.evaluate(() => delete window.__fail["POST /api/account/sessions/revoke-others"]);
  await d.getByTestId("end-other-sessions").click();
  await tab.getByRole("alertdialog", { name: "Завершить остальные сеансы?" }).getByRole("button", { name: "Завершить" }).click();
  await toastText(tab, "Остальные сеансы завершены.").waitFor();
  await until(async () => (await rows.count()) === 1, "only this device");
  await d.getByTestId("end-other-sessions").waitFor({ state: "detached" });

  // Deleting the account: asks, a failure keeps everything, success closes and signs out.
  await tab.evaluate(() => (window.__fail["DELETE /api/account"] = "HTTP 500: ошибка"));
  await d.getByTestId("delete-account").click();
  await tab.getByRole("alertdialog", { name: "Удалить аккаунт?" }).getByRole("button", { name: "Удалить" }).click();
  await toastText(tab, "HTTP 500: ошибка").waitFor();
  assert.equal(await tab.evaluate(() => window.__loggedOut ?? false), false);
  assert.equal(await d.count(), 1);
  await tab.evaluate(() => delete window.__fail["DELETE /api/account"]);
  await d.getByTestId("delete-account").click();
  await tab.getByRole("alertdialog", { name: "Удалить аккаунт?" }).getByRole("button", { name: "Отмена" }).click();
  assert.equal((await proxyCalls(tab, "DELETE", "/api/account")).filter((c) => c.path === "/api/account").length, 1);
  await d.getByTestId("delete-account").click();
  await tab.getByRole("alertdialog", { name: "Удалить аккаунт?" }).getByRole("button", { name: "Удалить" }).click();
  await toastText(tab, "Аккаунт удалён.").waitFor();
  await d.waitFor({ state: "detached" });
  await until(() => tab.evaluate(() => window.__loggedOut), "signed out");
});

await check("security: an unavailable list says so", async (tab) => {
  await tab.evaluate(() => (window.__fail["GET /api/account/sessions"] = "HTTP 503: Service Unavailable"));
  const d = await openSection(tab, "Безопасность");
  await d.getByTestId("sessions-error").getByText("Список устройств временно недоступен. Попробуйте позже.").waitFor();
  await d.getByRole("navigation", { name: "Разделы настроек" }).getByRole("button", { name: "Основные" }).click();
  await tab.evaluate(() => (window.__fail["GET /api/account/sessions"] = "network: refused"));
  await d.getByRole("navigation", { name: "Разделы настроек" }).getByRole("button", { name: "Безопасность" }).click();
  await d.getByTestId("sessions-error").getByText("Список устройств не загрузился: network: refused").waitFor();
  await d.getByRole("button", { name: "Поддержка" }).click();
  await d.getByText("Написать в поддержку").click();
  await until(async () => (await calls(tab, "plugin:shell|open")).length === 1, "open link");
  assert.deepEqual((await calls(tab, "plugin:shell|open"))[0].args, { path: "mailto:support@tulorvane.ru" });
  assert.equal((await calls(tab, "home_minimize")).length, 1);
  await shoot(tab, "settings-support");
});

await context.close();
server.close();
rmSync(out, { recursive: true, force: true });
rmSync(profileDir, { recursive: true, force: true });
if (failures) {
  console.log(`${failures} settings journey(s) failed`);
  process.exit(1);
}
console.log("settings journeys passed");
