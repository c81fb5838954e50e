// A newcomer's path through the real application: signed out, sign in through the browser (the
// stand-in back end's sign-in page), the empty list with "Начать" ready at once (nothing to set up on
// a working desktop), "Начать" opens the overlay and hides the home window, both sides speak, ending
// the meeting brings the home window back on the meeting's card with its transcript and summary, a
// question about the meeting is answered from it, search finds it, delete + "Вернуть" keeps it.
// Screenshots of each screen and of the dark theme land in the run's artifacts.
import assert from "node:assert/strict";
import { Key } from "selenium-webdriver";
import {
  chooseTheme,
  click,
  find,
  isDark,
  openFromAccountMenu,
  phrasesWav,
  play,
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
    name: "without a sound server the permissions card says what is missing",
    async run({ build, artifacts }) {
      await withRig({ build, artifacts, name: "home-no-sound", env: { PULSE_SERVER: "unix:/nonexistent/native" } }, noSoundServer);
    },
  },
  {
    name: "a new user holds a meeting, deletes and restores it",
    async run({ build, artifacts }) {
      await withRig({ build, artifacts, name: "home" }, newcomer);
    },
  },
];

/// No sound server answers: the card shows, in this system's terms, that the computer's sound cannot
/// be recorded and what to do; "Начать" stays disabled; checking again says it is still missing.
async function noSoundServer(rig) {
  const card = tid("permissions-card");
  await find(rig, "home", card, { timeout: 60000 });
  const said = await rig.exec("home", (sel) => document.querySelector(sel).textContent, card);
  assert.match(said, /звуковой сервер \(PulseAudio или PipeWire\)/);
  assert.doesNotMatch(said, /разрешени|macOS|Privacy/i);
  await find(rig, "home", card, { text: "Недоступен" });
  assert.equal(await (await find(rig, "home", tid("start-meeting"))).isEnabled(), false);
  await rig.screenshot("permissions-card");
  await click(rig, "home", `${card} button`, { text: "Проверить снова" });
  await find(rig, "home", `${card} [role="alert"]`, { text: "Системный звук всё ещё недоступен", timeout: 60000 });
  assert.equal(await (await find(rig, "home", tid("start-meeting"))).isEnabled(), false);
  await rig.screenshot("permissions-card-checked");
}

async function newcomer(rig) {
  await find(rig, "home", tid("home-page"));
  await find(rig, "home", tid("list-empty"));
  // A first start on a desktop whose sound server has an output: nothing to set up, so no
  // permissions card, and "Начать" can be pressed at once.
  await until(async () => (await (await find(rig, "home", tid("start-meeting"))).isEnabled()), { message: "«Начать» enabled at first launch" });
  assert.equal(await rig.exec("home", () => document.querySelectorAll('[data-testid="permissions-card"]').length), 0);
  await rig.screenshot("list-empty");
  // Both sides of the meeting speak phrases with pauses between them: enough words for a summary.
  const micWav = await phrasesWav(rig.root, "mic", ["Добрый день", "Давайте обсудим план", "Сначала бюджет", "Потом сроки", "И команду проекта", "Какие есть вопросы", "Жду ваших мыслей"]);
  const sysWav = await phrasesWav(rig.root, "sys", ["Согласен", "Бюджет утвердим завтра", "Сроки до конца квартала", "Команда уже собрана", "Вопросов пока нет", "Спасибо", "До встречи"]);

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

  // What both channels say is recognised and kept by the back end as the meeting's transcript.
  await play("mic_feed", micWav);
  await play("speaker", sysWav);
  const stored = await until(async () => {
    const rows = await rig.invoke("home", "meetings_api_request", { method: "GET", path: `/api/meetings/${meeting.id}/transcript`, body: null });
    const words = rows.reduce((n, r) => n + r.text.split(/\s+/).length, 0);
    return ["M", "K"].every((c) => rows.some((r) => r.channel === c)) && words >= 40 && rows;
  }, { timeout: 120000, message: "both channels' words stored for the meeting" });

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
  // The card's summary is made from the stored transcript, and its transcript tab shows the rows.
  await find(rig, "home", tid("summary"), { text: stored[0].text, timeout: 60000 });
  await rig.screenshot("card");
  await click(rig, "home", '[role="tab"]', { text: "Транскрипт" });
  await find(rig, "home", tid("transcript-row"), { text: stored[0].text });
  const shown = await rig.exec("home", () => document.querySelectorAll('[data-testid="transcript-row"]').length);
  assert.ok(shown >= stored.length, `${shown} rows shown of ${stored.length} stored`);
  assert.equal(await visible(rig, "home", "p", "В этой встрече ничего не записано."), false);
  await rig.screenshot("card-transcript");
  await click(rig, "home", '[role="tab"]', { text: "Сводка" });

  // A question about the meeting opens the ask dialog with the question and an answer drawn from
  // the transcript.
  const question = "О чём договорились?";
  await type(rig, "home", tid("ask-input"), question + Key.ENTER);
  await find(rig, "home", tid("ask-dialog"));
  await find(rig, "home", tid("ask-question"), { text: question });
  await find(rig, "home", tid("ask-answer"), { text: stored[0].text, timeout: 60000 });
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
