// Profiles, knowledge base and settings in the real application: from the account menu, a profile
// made from a template becomes the active one, a small text file goes into its knowledge base and is
// listed, the theme goes dark and back, and launch at login writes and removes the shell's autostart
// entry. Each dialog and section is drawn opaque in its first frame. Screenshots of each dialog land
// in the run's artifacts, with axe-core's findings beside them.
import assert from "node:assert/strict";
import { existsSync, mkdtempSync, readFileSync, rmSync, writeFileSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { chooseTheme, click, drawnAtOnce, find, isDark, openFromAccountMenu, tid, until, visible, waitGone, withRig } from "./pages.mjs";

async function profiles(rig) {
  return rig.invoke("home", "meetings_api_request", { method: "GET", path: "/api/profiles", body: null });
}

/// Puts a file into the hidden file input: WebDriver's file upload when the driver takes it, else the
/// same File handed over by script (what the file chooser would do).
async function chooseFile(rig, selector, file, text) {
  const input = await rig.exec("home", (sel) => document.querySelector(sel), selector);
  assert.ok(input, `${selector} present`);
  try {
    await input.sendKeys(file);
    return "webdriver";
  } catch {
    await rig.exec(
      "home",
      (sel, name, body) => {
        const el = document.querySelector(sel);
        const dt = new DataTransfer();
        dt.items.add(new File([body], name, { type: "text/plain" }));
        el.files = dt.files;
        el.dispatchEvent(new Event("change", { bubbles: true }));
      },
      selector,
      path.basename(file),
      text,
    );
    return "script";
  }
}

export const journeys = [
  {
    name: "profile from a template, its knowledge base, theme and launch at login",
    async run({ build, artifacts }) {
      const scratch = mkdtempSync(path.join(tmpdir(), "tulor-kb-"));
      try {
        await withRig({ build, artifacts, name: "settings" }, (rig) => profilesAndSettings(rig, build, scratch));
      } finally {
        rmSync(scratch, { recursive: true, force: true });
      }
    },
  },
];

async function profilesAndSettings(rig, build, scratch) {
  await find(rig, "home", tid("home-page"));

  // Profiles: a new profile from the first template, made active. The dialog and, once the list has
  // come, its pane are drawn opaque at once.
  await drawnAtOnce(rig, [tid("profiles-dialog"), `${tid("profiles-dialog")} section`], () => openFromAccountMenu(rig, "menu-profiles"));
  await find(rig, "home", tid("profiles-dialog"));
  await find(rig, "home", tid("profile-row"));
  const before = await profiles(rig);
  await rig.screenshot("profiles-dialog");
  await click(rig, "home", tid("open-templates"));
  const template = await find(rig, "home", tid("template-row"));
  const templateText = await rig.exec("home", (el) => el.textContent, template);
  await template.click();
  const heading = await find(rig, "home", `${tid("template-preview")} h2`);
  const name = (await rig.exec("home", (el) => el.textContent, heading)).trim();
  assert.ok(name && templateText.includes(name), `${name} / ${templateText}`);
  await rig.screenshot("profile-template");
  await click(rig, "home", tid("add-from-template"));
  await find(rig, "home", tid("profile-editor"));
  const created = await until(async () => (await profiles(rig)).find((p) => p.name === name && !before.some((b) => b.id === p.id)), {
    message: `profile "${name}" created`,
  });
  assert.equal(
    await rig.exec("home", () => document.querySelector('[aria-label="Название профиля"]')?.value),
    name,
    "the editor shows the new profile",
  );
  await click(rig, "home", tid("make-active"));
  await find(rig, "home", tid("active-badge"));
  await until(async () => (await profiles(rig)).find((p) => p.id === created.id)?.is_active === true, { message: "active at the back end" });
  assert.equal((await profiles(rig)).filter((p) => p.is_active).length, 1, "one active profile");
  await find(rig, "home", `${tid("profile-row")}[data-active="true"]`, { text: name });

  // Its knowledge base: a small text file, uploaded and listed.
  const fileName = "прайс-лист.txt";
  const file = path.join(scratch, fileName);
  const body = "Тариф «Команда»: 990 ₽ за пользователя в месяц.\n";
  writeFileSync(file, body);
  await find(rig, "home", `${tid("profile-editor")} ${tid("kb-upload")}`);
  const how = await chooseFile(rig, `${tid("profile-editor")} ${tid("kb-input")}`, file, body);
  await find(rig, "home", tid("kb-row"), { text: fileName, timeout: 60000 });
  assert.equal(await visible(rig, "home", tid("kb-error")), false);
  const docs = await rig.invoke("home", "kb_list", { profileId: created.id });
  assert.ok(docs?.docs?.some((d) => d.doc_name === fileName), `kb_list (${how}): ${JSON.stringify(docs)}`);
  await rig.screenshot("profile-knowledge-base");
  await click(rig, "home", `${tid("profile-editor")} [aria-label="Закрыть"]`);
  await waitGone(rig, "home", tid("profiles-dialog"));

  // Settings: dark theme and back; it applies at once and is kept in the quick settings.
  await drawnAtOnce(rig, [tid("settings-dialog"), `${tid("settings-general")} section`], () => openFromAccountMenu(rig, "menu-settings"));
  await find(rig, "home", tid("settings-general"));
  await rig.screenshot("settings-dialog");
  // Each section switched to is drawn at once as well.
  await drawnAtOnce(rig, [`${tid("settings-security")} section`], () => click(rig, "home", tid("settings-nav-Безопасность")));
  await drawnAtOnce(rig, [`${tid("settings-general")} section`], () => click(rig, "home", tid("settings-nav-Основные")));
  const startDark = await isDark(rig);
  await chooseTheme(rig, "Тёмная");
  await until(() => isDark(rig), { message: "dark theme applied" });
  await until(async () => (await rig.invoke("home", "get_quick_settings"))?.theme === "dark", { message: "dark theme saved" });
  await rig.screenshot("settings-dark");
  await chooseTheme(rig, "Светлая");
  await until(async () => !(await isDark(rig)), { message: "light theme applied" });
  await until(async () => (await rig.invoke("home", "get_quick_settings"))?.theme === "light", { message: "light theme saved" });
  assert.equal(startDark, false, "the run started in the light theme");

  // Launch at login: the shell's autostart entry, written and removed.
  const entry = path.join(rig.root, "config", "autostart", "tulor-assistant.desktop");
  const autostart = `${tid("settings-general")} ${tid("autostart-switch")}`;
  await until(async () => (await (await find(rig, "home", autostart)).getAttribute("aria-checked")) === "false" &&
                          !(await (await find(rig, "home", autostart)).getAttribute("disabled")) && true,
              { message: "launch at login read as off" });
  assert.equal(existsSync(entry), false);
  await click(rig, "home", autostart);
  await until(() => existsSync(entry), { message: `${entry} written` });
  const desktop = readFileSync(entry, "utf8");
  assert.match(desktop, /^\[Desktop Entry\]$/m);
  assert.match(desktop, /^Type=Application$/m);
  assert.ok(desktop.includes(`Exec="${path.join(build, "tulor-assistant")}"`), desktop);
  await until(async () => (await (await find(rig, "home", autostart)).getAttribute("aria-checked")) === "true", { message: "switch on" });
  assert.equal(await rig.invoke("home", "plugin:autostart|is_enabled"), true);
  await rig.screenshot("settings-autostart-on");
  await click(rig, "home", autostart);
  await until(() => !existsSync(entry), { message: `${entry} removed` });
  await until(async () => (await (await find(rig, "home", autostart)).getAttribute("aria-checked")) === "false", { message: "switch off" });
  assert.equal(await rig.invoke("home", "plugin:autostart|is_enabled"), false);
  await click(rig, "home", `${tid("settings-dialog")} [aria-label="Закрыть"]`);
  await waitGone(rig, "home", tid("settings-dialog"));
}
