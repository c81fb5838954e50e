// Page steps for journeys through the real application: find a visible element, click it, type into
// it, wait for a condition. Every step polls with a generous time limit, since a loaded machine can
// take seconds to draw a page; nothing here waits a fixed time as a check.
import { execFile } from "node:child_process";
import path from "node:path";
import { promisify } from "node:util";
import assert from "node:assert/strict";
import { firstFramesSeen, watchFirstFrames } from "../firstFrame.mjs";
import { startRig } from "./harness.mjs";

const run = promisify(execFile);

export const tid = (id) => `[data-testid="${id}"]`;

export function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

/// Polls `fn` (in the test) until it returns something truthy.
export async function until(fn, { timeout = 30000, message = "condition" } = {}) {
  const deadline = Date.now() + timeout;
  let last;
  while (Date.now() < deadline) {
    try {
      last = await fn();
      if (last) return last;
    } catch (e) {
      last = e;
    }
    await sleep(150);
  }
  throw new Error(`${message} not reached within ${timeout} ms (last: ${last?.message ?? last})`);
}

// The first element matching the selector that is drawn (has a size, is not hidden) and, when `text`
// is given, holds that text.
const FIND_VISIBLE = `const [sel, text] = arguments;
  for (const e of document.querySelectorAll(sel)) {
    if (text !== null && !(e.textContent || "").includes(text)) continue;
    const r = e.getBoundingClientRect();
    if (r.width > 0 && r.height > 0 && getComputedStyle(e).visibility !== "hidden") return e;
  }
  return null;`;

/// The WebElement of a visible element in window `label`.
export async function find(rig, label, selector, { text = null, timeout = 30000 } = {}) {
  return until(() => rig.exec(label, FIND_VISIBLE, selector, text), {
    timeout,
    message: `${label}: ${selector}${text ? ` with "${text}"` : ""} visible`,
  });
}

/// Whether a visible element matches now.
export async function visible(rig, label, selector, text = null) {
  return !!(await rig.exec(label, FIND_VISIBLE, selector, text));
}

export async function waitGone(rig, label, selector, { text = null, timeout = 30000 } = {}) {
  await until(async () => !(await visible(rig, label, selector, text)), { timeout, message: `${label}: ${selector} gone` });
}

/// Clicks a visible element; a click that lands while a dialog is still animating in is tried again.
export async function click(rig, label, selector, { text = null, timeout = 30000 } = {}) {
  await until(
    async () => {
      const el = await find(rig, label, selector, { text, timeout });
      await el.click();
      return true;
    },
    { timeout, message: `${label}: click ${selector}${text ? ` "${text}"` : ""}` },
  );
}

/// Types into a visible field (after a click that focuses it).
export async function type(rig, label, selector, keys, opts = {}) {
  const el = await find(rig, label, selector, opts);
  await el.click().catch(() => {});
  await el.sendKeys(keys);
  return el;
}

export async function windowVisible(rig, label) {
  return rig.invoke(label, "plugin:window|is_visible");
}

/// Opens the account menu and picks an entry (`menu-profiles`, `menu-settings`, …).
export async function openFromAccountMenu(rig, entry) {
  await click(rig, "home", tid("account-menu-button"));
  await click(rig, "home", tid(entry));
}

/// Picks a theme in the open settings dialog ("Светлая", "Тёмная", "Как в системе").
export async function chooseTheme(rig, name) {
  await click(rig, "home", tid("theme-select"));
  await click(rig, "home", '[role="menuitemradio"]', { text: name });
  // The button's first span holds the chosen option (the icon after it is a ligature text).
  await until(async () => (await rig.exec("home", (sel) => document.querySelector(sel)?.querySelector("span")?.textContent, tid("theme-select"))) === name, {
    message: `theme shown as ${name}`,
  });
}

/// Runs `open` and checks that each element of `selectors` is fully opaque, with its text, in the first
/// frame that draws it in the home window (content first, whatever the entrance animation does).
export async function drawnAtOnce(rig, selectors, open) {
  await rig.exec("home", watchFirstFrames, selectors);
  await open();
  const seen = await until(() => rig.exec("home", firstFramesSeen, selectors), { message: `first frames of ${selectors.join(", ")}` });
  for (const sel of selectors) assert.deepEqual(seen[sel], { opacity: 1, text: true }, `${sel} in its first frame`);
}

export async function isDark(rig) {
  return rig.exec("home", () => document.documentElement.classList.contains("dark"));
}

/// Starts a rig, runs `body(rig)`, and stops the rig; a failure gets a screenshot of the screen and
/// the tail of the application's log.
export async function withRig(options, body) {
  const rig = await startRig(options);
  try {
    await body(rig);
  } catch (e) {
    await rig.screenshot("failure", { axe: false }).catch(() => {});
    if (e instanceof Error) e.message += `\n--- application log (tail)\n${rig.appLog().slice(-3000)}`;
    throw e;
  } finally {
    await rig.stop();
  }
}

/// Russian speech as a 16-bit WAV (the recogniser stand-in hears any stretch of loud enough sound).
export async function speechWav(dir, name, text) {
  const raw = path.join(dir, `${name}.raw.wav`);
  const wav = path.join(dir, `${name}.wav`);
  await run("espeak-ng", ["-v", "ru", "-s", "150", "-w", raw, text]);
  // Loud and with quiet after it, so the stretch ends inside the file as well as after it.
  await run("sox", [raw, "-b", "16", "-r", "48000", wav, "norm", "-3", "pad", "0.2", "1.0"]);
  return wav;
}

/// Several phrases, each followed by more than a second of quiet, in one file: one transcript row or
/// more per phrase.
export async function phrasesWav(dir, name, phrases) {
  const parts = [];
  for (const [i, p] of phrases.entries()) parts.push(await speechWav(dir, `${name}-${i}`, p));
  const wav = path.join(dir, `${name}.wav`);
  await run("sox", [...parts, wav]);
  return wav;
}

/// Plays a file into a sink of the PulseAudio rig ("mic_feed" speaks into the microphone, "speaker"
/// is the system sound), through the rig's PULSE_SERVER.
export async function play(sink, wav) {
  await run("paplay", ["-d", sink, wav], { env: process.env, timeout: 60000 });
}

// In the page: the transcript rows as {who, label, text, partial}.
export function rowsInPage() {
  return [...document.querySelectorAll('[data-testid="transcript-row"]')].map((r) => ({
    who: r.dataset.who,
    label: r.querySelector(".tul-row-who")?.textContent ?? "",
    text: r.querySelector(".tul-bubble")?.textContent ?? "",
    partial: r.dataset.partial === "true",
  }));
}

/// Waits until channel `who` ("M" the microphone, "K" the system sound) has at least `atLeast` rows
/// in the overlay and none of them is still open; resolves with all rows.
export function settledRows(rig, who, message, { atLeast = 1, timeout = 90000 } = {}) {
  const settled = new Function(`const rows = (${rowsInPage})();
    const mine = rows.filter((r) => r.who === ${JSON.stringify(who)});
    return mine.length >= ${Number(atLeast)} && mine.every((r) => !r.partial) && rows;`);
  return rig.waitFor("main", settled, { message, timeout });
}
