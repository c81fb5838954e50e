// A newcomer's path through the real application: signed out, sign in through the browser (the
// stand-in back end's sign-in page), the empty list, "Начать" opens the overlay and hides the home
// window, ending the meeting brings the home window back on the meeting's card, a question about the
// meeting, search finds it, delete + "Вернуть" keeps it. Screenshots of each screen and of the dark
// theme land in the run's artifacts.
import assert from "node:assert/strict";
import { Key } from "selenium-webdriver";
import {
  chooseTheme,
  click,
  find,
  isDark,
  openFromAccountMenu,
  sleep,
  tid,
  type,
  until,
  visible,
  waitGone,
  windowVisible,
  withRig,
} from "./pages.mjs";

const UNDO_WINDOW_MS = 6000;

async function listMeetings(rig) {
  return rig.invoke("home", "meetings_api_request", { method: "GET", path: "/api/meetings?limit=50&offset=0", body: null });
}

/// A signed-out start shows the sign-in screen with "Войти" ready; "Войти" opens the sign-in page in
/// the browser once, and approving it there signs the user in: the home page greets them.
async function signedOut(rig) {
  await find(rig, "home", tid("sign-in-screen"));
  assert.ok(await (await find(rig, "home", tid("sign-in"))).isEnabled());
  await rig.screenshot("signed-out");

  await click(rig, "home", tid("sign-in"));
  const [url] = await until(async () => {
    const urls = rig.openedUrls();
    return urls.length > 0 && urls;
  }, { message: "the sign-in page handed to the browser" });
  const login = new URL(url);
  assert.equal(login.origin + login.pathname, `${rig.backendUrl}/login`);
  assert.match(login.searchParams.get("redirect_uri") ?? "", /^http:\/\/127\.0\.0\.1:\d+\/callback$/);
  // The home window steps aside (minimised) while the browser is in front.
  const user = { name: "Анна Новикова", email: "anna@example.test" };
  const landed = await rig.browse(url, user);
  assert.equal(landed.status, 200, landed.text);
  await find(rig, "home", tid("home-page"), { timeout: 60000 });
  await find(rig, "home", tid("list-empty"));
  assert.equal(rig.openedUrls().length, 1, "one browser flow for one press");
  // The session is the new user's: the back end sees their token.
  const me = await rig.invoke("home", "auth_session", {});
  assert.equal(me?.name, user.name, JSON.stringify(me));
  await rig.screenshot("signed-in");
}

export const journeys = [
  {
    name: "signed out, signing in through the browser",
    async run({ build, artifacts }) {
      await withRig({ build, artifacts, name: "home-signed-out", signedIn: false }, signedOut);
    },
  },
  {
    name: "a new user holds a meeting, deletes and restores it",
    async run({ build, artifacts }) {
      await withRig({ build, artifacts, name: "home" }, newcomer);
    },
  },
];

async function newcomer(rig) {
  await find(rig, "home", tid("home-page"));
  await find(rig, "home", tid("list-empty"));
  // A first start: system sound is prepared once through the permissions card, which then goes away
  // and lets "Начать" be pressed.
  await find(rig, "home", tid("permissions-card"));
  await rig.screenshot("list-empty");
  await click(rig, "home", `${tid("permissions-card")} button`, { text: "Настроить доступ" });
  await waitGone(rig, "home", tid("permissions-card"), { timeout: 60000 });
  await until(async () => (await (await find(rig, "home", tid("start-meeting"))).isEnabled()), { message: "«Начать» enabled" });

  // "Начать": the overlay opens on a new meeting, the home window goes away.
  await click(rig, "home", tid("start-meeting"));
  await until(async () => (await windowVisible(rig, "main")) === true, { timeout: 60000, message: "overlay shown" });
  await until(async () => (await windowVisible(rig, "home")) === false, { timeout: 60000, message: "home window hidden" });
  await find(rig, "main", tid("overlay-root"));
  const [meeting] = await until(async () => {
    const l = await listMeetings(rig);
    return l.length === 1 && l;
  }, { message: "the meeting created" });
  await find(rig, "main", `${tid("overlay-timer")}[data-live="true"]`, { timeout: 60000 });
  await rig.screenshot("overlay");

  // Ending the meeting in the overlay brings the home window back on its card.
  await click(rig, "main", tid("overlay-end"));
  await click(rig, "main", tid("confirm-ok"));
  await until(async () => (await windowVisible(rig, "main")) === false, { timeout: 60000, message: "overlay hidden" });
  await until(async () => (await windowVisible(rig, "home")) === true, { timeout: 60000, message: "home window back" });
  await find(rig, "home", tid("meeting-card"), { timeout: 60000 });
  assert.equal(await rig.exec("home", () => decodeURIComponent(location.hash)), `#/meetings/${meeting.id}`);
  await find(rig, "home", tid("meeting-date"));
  // Ended at the back end: it has its recorded duration and the title given on finishing.
  const finished = (await listMeetings(rig)).find((m) => m.id === meeting.id);
  assert.ok(typeof finished?.duration_sec === "number" && typeof finished?.title === "string", JSON.stringify(finished));
  await rig.screenshot("card");

  // A question about the meeting opens the ask dialog with the question and an answer.
  const question = "О чём договорились?";
  await type(rig, "home", tid("ask-input"), question + Key.ENTER);
  await find(rig, "home", tid("ask-dialog"));
  await find(rig, "home", tid("ask-question"), { text: question });
  await find(rig, "home", tid("ask-answer"), { timeout: 60000 });
  await rig.screenshot("ask-dialog");
  await click(rig, "home", `${tid("ask-dialog")} [aria-label="Закрыть"]`);
  await waitGone(rig, "home", tid("ask-dialog"));

  // Back on the list, the meeting is there under its title.
  const title = finished.title;
  await click(rig, "home", '[aria-label="Назад"][aria-disabled="false"]');
  await find(rig, "home", tid("meetings-list"));
  const row = await find(rig, "home", `${tid("meeting-row")}[data-meeting-id="${meeting.id}"]`);
  const rowText = await rig.exec("home", (el) => el.textContent, row);
  assert.ok(rowText.includes(title), rowText);
  await rig.screenshot("list");

  // Search: "/" opens the palette; a word of the title finds the meeting, picking it opens its card.
  await rig.exec("home", () => document.activeElement?.blur());
  await rig.driver.actions().sendKeys("/").perform();
  await find(rig, "home", tid("search-palette"));
  const word = title.split(/\s+/).find((w) => w.length >= 3) ?? title;
  await type(rig, "home", tid("search-input"), word.slice(0, 5).toLowerCase());
  await find(rig, "home", tid("search-result"), { text: title, timeout: 30000 });
  await rig.screenshot("search");
  await click(rig, "home", tid("search-result"), { text: title });
  await waitGone(rig, "home", tid("search-palette"));
  await find(rig, "home", tid("meeting-card"));
  assert.equal(await rig.exec("home", () => decodeURIComponent(location.hash)), `#/meetings/${meeting.id}`);
  await click(rig, "home", '[aria-label="Назад"][aria-disabled="false"]');
  await find(rig, "home", tid("meetings-list"));

  // Delete from the list, then "Вернуть": the row comes back and the back end keeps the meeting
  // after the undo time.
  const rowSel = `${tid("meeting-row")}[data-meeting-id="${meeting.id}"]`;
  await click(rig, "home", `${rowSel} [aria-label="Действия со встречей"]`);
  await click(rig, "home", '[role="menuitem"]', { text: "Удалить" });
  await click(rig, "home", `${tid("delete-dialog")} button`, { text: "Удалить" });
  await waitGone(rig, "home", rowSel);
  await find(rig, "home", tid("list-empty"));
  await click(rig, "home", "button", { text: "Вернуть" });
  await find(rig, "home", rowSel);
  await sleep(UNDO_WINDOW_MS + 1500); // past the undo time: a deletion would have gone out by now
  assert.ok((await listMeetings(rig)).some((m) => m.id === meeting.id), "the restored meeting was deleted at the back end");
  assert.ok(await visible(rig, "home", rowSel));

  // The dark theme, chosen in the settings, on the list.
  await openFromAccountMenu(rig, "menu-settings");
  await find(rig, "home", tid("settings-dialog"));
  await chooseTheme(rig, "Тёмная");
  await until(() => isDark(rig), { message: "dark theme applied" });
  await click(rig, "home", `${tid("settings-dialog")} [aria-label="Закрыть"]`);
  await waitGone(rig, "home", tid("settings-dialog"));
  await rig.screenshot("list-dark");
  await click(rig, "home", rowSel);
  await find(rig, "home", tid("meeting-card"));
  await rig.screenshot("card-dark");
}
