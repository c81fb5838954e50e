// A whole meeting in the real application: the home window creates a meeting and opens the overlay
// through the commands, speech played into the PulseAudio rig's microphone and system sound comes
// back from the stand-in recogniser as transcript rows of both channels, an answer button streams an
// answer into a card, the quick settings open, and "Завершить" ends the meeting with the finish
// reaching the back end. Writes a screenshot of each state (and a crop around the overlay).
import assert from "node:assert/strict";
import { execFile } from "node:child_process";
import { promisify } from "node:util";
import { By } from "selenium-webdriver";
import { startRig } from "./harness.mjs";
import { play, settledRows, speechWav } from "./pages.mjs";

const run = promisify(execFile);
const sleep = (ms) => new Promise((r) => setTimeout(r, ms));
const tid = (id) => `[data-testid="${id}"]`;

async function click(rig, label, testId) {
  await rig.waitFor(label, new Function(`return !!document.querySelector(${JSON.stringify(tid(testId))})`), { message: `${testId} present` });
  await rig.driver.findElement(By.css(tid(testId))).click();
}

/// Where a box of the overlay page lies on the screen: `rect` runs in the page and returns {x, y,
/// width, height} in CSS pixels, mapped through the window's place on the screen.
async function screenBox(rig, rect) {
  const r = await rig.exec("main", rect);
  const dpr = await rig.exec("main", () => window.devicePixelRatio || 1);
  const at = await rig.invoke("main", "plugin:window|inner_position");
  const px = (v) => Math.max(1, Math.round(v * dpr));
  return { x: Math.round(at.x + r.x * dpr), y: Math.round(at.y + r.y * dpr), w: px(r.width), h: px(r.height) };
}

/// The colour at the centre of a box of the page in a screenshot.
async function screenColour(rig, file, rect) {
  const b = await screenBox(rig, rect);
  const x = b.x + Math.floor(b.w / 2), y = b.y + Math.floor(b.h / 2);
  const c = (ch) => `%[fx:int(255*p{${x},${y}}.${ch})]`;
  const { stdout } = await run("convert", [file, "-format", `${c("r")},${c("g")},${c("b")}`, "info:"]);
  return stdout.trim().split(",").map(Number);
}

/// The brightest grey level (0-255) inside a box of the page in a screenshot.
async function screenBrightest(rig, file, rect) {
  const b = await screenBox(rig, rect);
  const { stdout } = await run("convert", [file, "-crop", `${b.w}x${b.h}+${b.x}+${b.y}`, "+repage", "-colorspace", "gray", "-format", "%[fx:int(255*maxima)]", "info:"]);
  return Number(stdout.trim());
}

const near = (got, want, tolerance) => got.every((c, i) => Math.abs(c - want[i]) <= tolerance);

export const journeys = [
  {
    name: "a meeting in the overlay: transcript of both channels, a streamed answer, end with finish",
    async run({ build, artifacts }) {
      // Slow answer pieces, so the card can be seen (and photographed) while it streams.
      const rig = await startRig({ build, artifacts, name: "overlay-meeting", backendEnv: { TULOR_DEV_ANSWER_PIECE_MS: "250" } });
      const shots = [];
      // The whole screen (rig.screenshot) and, beside it, a crop around the overlay window with a
      // margin, where its transparency shows against the root window.
      const shot = async (name) => {
        const file = await rig.screenshot(name);
        const at = await rig.invoke("main", "plugin:window|outer_position");
        const size = await rig.invoke("main", "plugin:window|outer_size");
        const m = 24;
        const x = Math.max(0, at.x - m), y = Math.max(0, at.y - m);
        const crop = file.replace(/\.png$/, ".overlay.png");
        await run("convert", [file, "-crop", `${size.width + 2 * m}x${size.height + 2 * m}+${x}+${y}`, "+repage", crop]);
        shots.push(crop);
        return crop;
      };
      try {
        const micWav = await speechWav(rig.root, "mic", "Добрый день. Давайте обсудим план на следующий квартал");
        const sysWav = await speechWav(rig.root, "sys", "Согласен, начнём с бюджета и сроков");

        // The home page's start: create the meeting through the meetings proxy, hand it to the shell.
        const meeting = await rig.invoke("home", "meetings_api_request", { method: "POST", path: "/api/meetings" });
        assert.ok(meeting?.id, JSON.stringify(meeting));
        await rig.invoke("home", "open_overlay", { meetingId: meeting.id });
        assert.equal(await rig.invoke("home", "meeting_active"), true);

        // "start-meeting" → take_pending_autostart → start_capture: the timer runs.
        await rig.waitFor("main", () => document.visibilityState === "visible", { message: "overlay shown", timeout: 30000 });
        await rig.waitFor("main", () => document.querySelector('[data-testid="overlay-timer"]')?.dataset.live === "true", {
          message: "capture live",
          timeout: 60000,
        });
        const status = await rig.invoke("main", "get_status");
        assert.equal(status.running, true, JSON.stringify(status));
        assert.equal(await rig.invoke("main", "current_meeting_id"), meeting.id);
        await rig.waitFor("main", () => !!document.querySelector('[data-testid="answers-empty"]'), { message: "answers tab empty" });
        await rig.waitFor("main", () => document.fonts.status === "loaded", { message: "fonts loaded" });
        await shot("overlay-started");

        await click(rig, "main", "overlay-tab-transcript");
        await rig.waitFor("main", () => !!document.querySelector('[data-testid="transcript-empty"]'), { message: "transcript tab empty" });
        await shot("overlay-transcript-empty");

        // The microphone first; the system sound only once the microphone's rows are settled and
        // more than the echo window (3.5 s) later, so its rows are never taken for an echo of them.
        await play("mic_feed", micWav);
        const mic = (await settledRows(rig, "M", "committed rows of the microphone")).filter((r) => r.who === "M");
        await sleep(4000);
        await play("speaker", sysWav);
        const rows = await settledRows(rig, "K", "committed rows of the system sound");
        for (const r of mic) {
          assert.equal(r.label, "Я", JSON.stringify(r));
          assert.match(r.text, /^фраза \d+ \(\d+\.\d с\)$/, JSON.stringify(r));
        }
        const them = rows.filter((r) => r.who === "K");
        for (const r of them) {
          assert.match(r.label, /^Собеседник/, JSON.stringify(r));
          assert.match(r.text, /^фраза \d+ \(\d+\.\d с\)$/, JSON.stringify(r));
        }
        // Every microphone row is still shown next to the system sound's.
        assert.ok(rows.filter((r) => r.who === "M").length >= mic.length, JSON.stringify(rows));
        await shot("overlay-transcript");

        // An answer button: the card streams (watched inside the page, so no step is missed), then
        // settles with the whole answer.
        await rig.exec("main", () => {
          const seen = (window.__e2eAnswer = { streaming: [], done: null });
          const look = () => {
            const cards = document.querySelectorAll('[data-testid="answer-card"]');
            const card = cards[cards.length - 1];
            if (!card) return;
            const text = card.querySelector('[data-testid="answer-body"]')?.textContent ?? "";
            if (card.dataset.streaming === "true") {
              if (seen.streaming[seen.streaming.length - 1] !== text) seen.streaming.push(text);
            } else seen.done = text;
          };
          new MutationObserver(look).observe(document.body, { subtree: true, childList: true, characterData: true, attributes: true });
        });
        await click(rig, "main", "action-help");
        await rig.waitFor(
          "main",
          () => {
            const c = document.querySelector('[data-testid="answer-card"]');
            return c?.dataset.streaming === "true" && (c.querySelector('[data-testid="answer-body"]')?.textContent ?? "").length > 0;
          },
          { message: "answer streaming", timeout: 60000 },
        );
        await shot("answer-streaming");
        await rig.waitFor("main", () => window.__e2eAnswer.done?.includes("Зафиксируйте договорённости"), {
          message: "answer done",
          timeout: 90000,
        });
        const seen = await rig.exec("main", () => window.__e2eAnswer);
        assert.ok(seen.streaming.length >= 2, `the card showed the answer in one step: ${JSON.stringify(seen.streaming)}`);
        assert.ok(seen.streaming.every((t) => t.length <= seen.done.length), JSON.stringify(seen));
        assert.match(seen.done, /Подсказка/);
        assert.match(seen.done, /Последнее, что прозвучало: «.*фраза/);
        await shot("answer-done");
        // The answer was asked for this meeting, with the live transcript of both channels.
        const coach = (await rig.backendRequests("/api/coach")).map((r) => JSON.parse(r.body));
        assert.equal(coach.length, 1, JSON.stringify(coach));
        assert.equal(coach[0].meeting_id, meeting.id);
        assert.equal(coach[0].button, "help");
        for (const r of rows) assert.ok(coach[0].transcript.includes(r.text), `${r.text} not in ${coach[0].transcript}`);

        // Quick settings.
        await click(rig, "main", "overlay-settings");
        await rig.waitFor("main", () => !!document.querySelector('[data-testid="qs-popover"]'), { message: "quick settings open" });
        const qsShot = await shot("quick-settings");
        // The popover is drawn above the panes: its heading shows as white text on the screen,
        // not dimmed and blurred under the panes' glass.
        const qsHeading = await screenBrightest(rig, qsShot.replace(/\.overlay\.png$/, ".png"), () =>
          document.querySelector(".tul-qs-heading").getBoundingClientRect().toJSON(),
        );
        assert.ok(qsHeading > 200, `quick settings not on top on the screen (heading's brightest ${qsHeading}) in ${qsShot}`);
        await rig.window("main");
        await rig.driver.actions().sendKeys("\uE00C").perform(); // Escape
        await rig.waitFor("main", () => !document.querySelector('[data-testid="qs-popover"]'), { message: "quick settings closed" });

        // End: confirm, the capture stops, the finish reaches the back end, the overlay hides.
        await click(rig, "main", "overlay-end");
        await rig.waitFor("main", () => !!document.querySelector('[data-testid="confirm-end"]'), { message: "end confirmation" });
        const endShot = await shot("confirm-end");
        // The dialog is on the screen (its background #10161e beside its text).
        const dialogColour = await screenColour(rig, endShot.replace(/\.overlay\.png$/, ".png"), () => {
          const r = document.querySelector('[data-testid="confirm-end"]').getBoundingClientRect();
          return { x: r.x + 2, y: r.y + r.height / 2 - 2, width: 4, height: 4 };
        });
        assert.ok(near(dialogColour, [16, 22, 30], 8), `end confirmation not on the screen: ${dialogColour} in ${endShot}`);
        const elapsed = await rig.exec("main", () => document.querySelector('[data-testid="overlay-timer"]')?.textContent ?? "");
        await click(rig, "main", "confirm-ok");
        await rig.waitFor("main", () => document.visibilityState === "hidden", { message: "overlay hidden after the end", timeout: 60000 });
        const finish = await rig.backendRequests(`/api/meetings/${meeting.id}/finish`);
        assert.equal(finish.length, 1, JSON.stringify(finish));
        assert.equal(finish[0].method, "PATCH");
        const duration = JSON.parse(finish[0].body).duration_sec;
        assert.ok(Number.isInteger(duration) && duration > 0, finish[0].body);
        // The duration is the timer's (which read `elapsed` a moment before the confirmation).
        const [mm, ss] = elapsed.match(/(\d+):(\d+)/).slice(1).map(Number);
        assert.ok(duration >= mm * 60 + ss, `duration ${duration} below the timer's ${elapsed}`);
        const stored = await rig.invoke("home", "meetings_api_request", { method: "GET", path: `/api/meetings/${meeting.id}` });
        assert.equal(stored.duration_sec, duration, JSON.stringify(stored));
        assert.equal((await rig.invoke("home", "get_status")).running, false);
        assert.equal(await rig.invoke("home", "meeting_active"), false);
        // After the finish the shell shows the home window again, which opens the meeting's card.
        await rig.waitFor("home", () => document.visibilityState === "visible", { message: "home window shown", timeout: 30000 });
        assert.ok(stored.title, JSON.stringify(stored));
        await rig.waitFor("home", new Function(`return document.body.innerText.includes(${JSON.stringify(stored.title)})`), {
          message: `the meeting's card (${stored.title}) in the home window`,
          timeout: 30000,
        });
        await rig.screenshot("home-after-end");
      } catch (e) {
        await rig.screenshot("failure", { axe: false }).catch(() => {});
        e.message += `\n--- application log (tail) ---\n${rig.appLog().slice(-6000)}`;
        throw e;
      } finally {
        await rig.stop();
      }
      console.log(`overlay screenshots:\n  ${shots.join("\n  ")}`);
    },
  },
];
