// The built overlay page in Chromium through a three-hour, two-channel meeting (about 5,000 lines,
// 25,000 recognition frames): time per frame (event in, merge, listing, React render) at the
// start and at the end, and the page's JavaScript heap after the meeting. Not a test.
// Run after `npm run build`: node bench/overlay-page.bench.mjs
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import { chromium } from "playwright-core";

const dist = join(import.meta.dirname, "../dist");
if (!existsSync(join(dist, "index.html"))) throw new Error("build the pages first (npm run build)");
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".woff2": "font/woff2", ".ttf": "font/ttf" };
const server = createServer((req, res) => {
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
  const file = join(dist, path === "/" ? "index.html" : path);
  if (!file.startsWith(dist) || !existsSync(file)) return void res.writeHead(404).end();
  res.writeHead(200, { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" }).end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));

const profile = mkdtempSync(join(tmpdir(), "tulor-bench-"));
const browser = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  viewport: { width: 560, height: 640 },
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync", "--enable-precise-memory-info"],
});
await browser.addInitScript(() => {
  const LIVE = { running: true, paused: false, mic_ok: true, loopback_ok: true, error: null, warming_up: false };
  let pending = { elapsedSec: 0, capSeconds: 10800 };
  const answers = {
    take_pending_autostart: () => ((p) => ((pending = null), p))(pending),
    start_capture: LIVE,
    get_status: LIVE,
    get_quick_settings: { screenshots_master: false },
    get_stealth_mode: true,
    meetings_api_request: [],
  };
  window.webkit = {
    messageHandlers: {
      invoke: {
        postMessage(text) {
          const { cmd } = JSON.parse(text);
          return Promise.resolve(cmd in answers ? (typeof answers[cmd] === "function" ? answers[cmd]() : answers[cmd]) : null);
        },
      },
    },
  };
});
const page = await browser.newPage();
await page.goto(`http://127.0.0.1:${server.address().port}/index.html`);
await page.getByTestId("overlay-root").waitFor();
await page.waitForFunction(() => document.querySelector("[data-testid=overlay-timer]")?.getAttribute("data-live") === "true");
await page.getByTestId("overlay-tab-transcript").click();

// Frames are made and sent inside the page; each is timed from the event through the merge, the
// listing, React's render and commit, and layout.
const costs = await page.evaluate(async () => {
  const words = "да нет давайте бюджет договор сроки цена замер окно монтаж этаж дом размер профиль стекло".split(" ");
  const LINES = 5000;
  const out = [];
  const audio = { M: 0, K: 0 };
  // React renders in a task of its own scheduler; a message posted after the event runs after it.
  const ch = new MessageChannel();
  const afterRender = () =>
    new Promise((r) => {
      ch.port1.onmessage = () => {
        void document.body.offsetHeight; // layout included
        r();
      };
      ch.port2.postMessage(0);
    });
  for (let line = 0; line < LINES; line++) {
    const c = line % 3 === 2 ? "M" : "K";
    const source = c === "M" && line % 10 === 5 ? line - 1 : line;
    const text = (k) => " " + words[(source * 7 + k * 3) % words.length];
    const finals = [];
    const frames = [];
    for (let f = 0; f < 4; f++) {
      const start = (audio[c] += 400);
      finals.push({ text: text(f), is_final: true, start_ms: start, end_ms: start + 300, speaker: c === "K" ? String(1 + (line % 4 === 0)) : undefined });
      frames.push([...finals.slice(-2), { text: text(f + 1), is_final: false, start_ms: start + 400 }]);
    }
    frames.push([{ text: "<end>", is_final: true }]);
    for (const tokens of frames) {
      const a = performance.now();
      window.__TULOR__.onEvent("tone-transcript-delta", { channel: c, session_seq: 1, tokens });
      // Time only a sample of frames through to paint; the rest are sent back to back.
      if (line < 200 || line >= LINES - 200) {
        await afterRender();
        out.push(performance.now() - a);
      } else if (line % 10 === 0) await afterRender();
    }
  }
  return out;
});
const half = costs.length / 2;
const pct = (xs, p) => [...xs].sort((a, b) => a - b)[Math.min(xs.length - 1, Math.floor((p / 100) * xs.length))];
const head = costs.slice(0, half);
const tail = costs.slice(half);
const ms = (x) => `${x.toFixed(2)} ms`;
console.log(`frame → rendered, first 1000 frames: p50 ${ms(pct(head, 50))}  p99 ${ms(pct(head, 99))}`);
console.log(`frame → rendered, last 1000 frames:  p50 ${ms(pct(tail, 50))}  p99 ${ms(pct(tail, 99))}`);
console.log(`rows drawn: ${await page.getByTestId("transcript-row").count()}`);

const cdp = await page.context().newCDPSession(page);
await cdp.send("HeapProfiler.collectGarbage");
const heap = await cdp.send("Runtime.getHeapUsage");
console.log(`page JavaScript heap after the meeting: ${(heap.usedSize / 2 ** 20).toFixed(1)} MiB used of ${(heap.totalSize / 2 ** 20).toFixed(1)} MiB`);

await browser.close();
server.close();
rmSync(profile, { recursive: true, force: true });
