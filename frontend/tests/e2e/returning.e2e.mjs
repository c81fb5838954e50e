// A returning user's paths through the real application that once went wrong: asking for the
// settings while a meeting's card is shown, walking the home page's title bar with the keyboard,
// and deletions waiting out their undo time while the window is hidden and when the application
// quits. Screenshots land in the run's artifacts.
import assert from "node:assert/strict";
import { Key } from "selenium-webdriver";
import { click, find, openFromAccountMenu, tid, until, visible, waitGone, windowVisible, withRig } from "./pages.mjs";

export const journeys = [
  {
    name: "settings from a meeting card, the title bar by keyboard, deletions while hidden and at exit",
    async run({ build, artifacts }) {
      await withRig({ build, artifacts, name: "returning" }, returning);
    },
  },
];

const api = (rig, method, path, body = null) => rig.invoke("home", "meetings_api_request", { method, path, body });
const focused = (rig) =>
  rig.exec("home", () => {
    const el = document.activeElement;
    // A meeting row is two buttons side by side; the one that opens the meeting stands for the row.
    if (el?.closest?.("[data-testid=meeting-row]") && !el.getAttribute("aria-label")) return "meeting-row";
    return el?.dataset?.testid ?? el?.getAttribute("aria-label") ?? el?.tagName ?? null;
  });
/// Sends keys to the focused element (WebDriver's key actions do not reach these pages).
async function press(rig, ...keys) {
  await rig.window("home");
  await rig.driver.switchTo().activeElement().sendKeys(...keys);
}
const deletesOf = async (rig, path) => (await rig.backendRequests(path)).filter((r) => r.method === "DELETE" && r.path === path);

async function returning(rig) {
  await find(rig, "home", tid("home-page"));
  const meeting = await api(rig, "POST", "/api/meetings");
  await api(rig, "PATCH", `/api/meetings/${meeting.id}/finish`, { duration_sec: 0 });

  // 1. The settings asked for while a meeting's card is shown (the application menu's Ctrl+, or the
  // overlay's "Все настройки"): the meetings page comes up with the settings open.
  await rig.exec("home", (id) => (location.hash = `#/meetings/${id}`), meeting.id);
  await find(rig, "home", tid("meeting-card"));
  await rig.invoke("main", "plugin:event|emit", { event: "open-settings", payload: null });
  await find(rig, "home", tid("settings-dialog"));
  await find(rig, "home", tid("home-page"));
  assert.equal(await rig.exec("home", () => location.hash), "#/");
  await rig.screenshot("settings-from-card");
  await click(rig, "home", `${tid("settings-dialog")} [aria-label="Закрыть"]`);
  await waitGone(rig, "home", tid("settings-dialog"));

  // 2. The title bar by keyboard. Tab onto the search field opens the palette; Tab leaves it for
  // the next control; Escape closes it with focus back on the field, and Tab goes on from there.
  const rowSel = `${tid("meeting-row")}[data-meeting-id="${meeting.id}"]`;
  await find(rig, "home", rowSel);
  await rig.exec("home", () => document.querySelector('[aria-label="Вперёд"]').focus());
  await press(rig, Key.TAB);
  await find(rig, "home", tid("search-palette"));
  assert.equal(await focused(rig), "search-input");
  await press(rig, Key.TAB);
  await waitGone(rig, "home", tid("search-palette"));
  const afterField = await focused(rig);
  assert.ok(["start-meeting", "stealth"].includes(afterField), `Tab from the palette reached ${afterField}`);
  await press(rig, Key.SHIFT, Key.TAB);
  await find(rig, "home", tid("search-palette"));
  await press(rig, Key.ESCAPE);
  await waitGone(rig, "home", tid("search-palette"));
  assert.equal(await focused(rig), "search-field");
  await rig.screenshot("search-escaped");
  assert.equal(await visible(rig, "home", tid("search-palette")), false, "focus back on the field reopened the palette");
  const order = [];
  for (let i = 0; i < 6 && !order.includes("meeting-row"); i++) {
    await press(rig, Key.TAB);
    order.push(await focused(rig));
    assert.equal(await visible(rig, "home", tid("search-palette")), false, `the palette opened at ${order.join(" → ")}`);
  }
  assert.ok(order.includes("stealth") && order.includes("account-menu-button") && order.includes("meeting-row"), order.join(" → "));

  // 3. A meeting deleted, then the window hidden: the deletion goes out on time all the same, and
  // back on screen no "Вернуть" is offered for it.
  await click(rig, "home", `${rowSel} [aria-label="Действия со встречей"]`);
  await click(rig, "home", '[role="menuitem"]', { text: "Удалить" });
  await click(rig, "home", `${tid("delete-dialog")} button`, { text: "Удалить" });
  await find(rig, "home", "button", { text: "Вернуть" });
  await rig.invoke("main", "toggle_home_window");
  await until(async () => (await windowVisible(rig, "home")) === false, { message: "home window hidden" });
  await until(async () => (await deletesOf(rig, `/api/meetings/${meeting.id}`)).length === 1, { timeout: 60000, message: "the DELETE while hidden" });
  await rig.invoke("main", "show_home_window");
  await until(async () => (await windowVisible(rig, "home")) === true, { message: "home window back" });
  await find(rig, "home", tid("home-page"));
  await until(async () => !(await visible(rig, "home", "button", "Вернуть")), { message: "no undo for a sent deletion" });
  assert.equal((await deletesOf(rig, `/api/meetings/${meeting.id}`)).length, 1);

  // 4. A profile deleted, the window hidden and the application quit within the undo time: the
  // deletion still reaches the back end before the process ends.
  const profile = await api(rig, "POST", "/api/profiles", { name: "Профиль на удаление" });
  await openFromAccountMenu(rig, "menu-profiles");
  await find(rig, "home", tid("profiles-dialog"));
  await click(rig, "home", tid("profile-row"), { text: "Профиль на удаление" });
  await click(rig, "home", '[aria-label="Действия с профилем"]');
  await click(rig, "home", tid("delete-profile"));
  const pressed = Date.now();
  await find(rig, "home", tid("undo-toast"));
  await rig.invoke("main", "toggle_home_window");
  const sentBefore = (await deletesOf(rig, `/api/profiles/${profile.id}`)).length;
  const quitAfterMs = Date.now() - pressed;
  await rig.restart();
  assert.equal((await deletesOf(rig, `/api/profiles/${profile.id}`)).length, 1, "the deletion waiting at the exit was lost");
  // On a machine so slow that the undo time ran out before the exit, the exit had nothing to send.
  if (sentBefore === 0) console.log(`     the exit sent the deletion (quit ${quitAfterMs} ms after the press)`);
  else assert.ok(quitAfterMs >= 6000, `sent ${quitAfterMs} ms after the press, before its undo time ended`);
  await find(rig, "home", tid("home-page"));
  const left = await api(rig, "GET", "/api/profiles");
  assert.ok(!left.some((p) => p.id === profile.id), JSON.stringify(left));
}
