// Loads the built pages in headless Chromium from a local server that sends the same
// Content-Security-Policy header as the application, with a stand-in for the shell's bridge, and
// checks that nothing is blocked, the pages render and the bridge round trip completes.
import { execFileSync } from "node:child_process";
import { createServer } from "node:http";
import { existsSync, mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";
import { PAGE_CSP, pagePolicy } from "./policy.mjs";

const dist = join(import.meta.dirname, "../../dist");
// Content types as the application's asset table gives them.
const TYPES = {
  ".html": "text/html",
  ".js": "text/javascript",
  ".css": "text/css",
  ".svg": "image/svg+xml",
  ".woff2": "application/font-woff",
  ".woff": "application/font-woff",
  ".ttf": "application/font-sfnt",
};

assert.ok(existsSync(join(dist, "index.html")), "build the pages first (npm run build)");

function serveDist(dist, policy = PAGE_CSP) {
  return createServer((req, res) => {
    if (req.url === "/favicon.ico") {
      res.writeHead(204).end(); // the browser asks for it on its own; the pages have none
      return;
    }
    const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
    const file = join(dist, path === "/" ? "index.html" : path);
    if (!file.startsWith(dist) || !existsSync(file)) {
      res.writeHead(404).end();
      return;
    }
    const headers = { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" };
    if (file.endsWith(".html")) headers["Content-Security-Policy"] = policy;
    res.writeHead(200, headers).end(readFileSync(file));
  });
}
// The lazily loaded chunk of the crash-report client.
function crashClientChunk(dir) {
  const found = readdirSync(join(dir, "assets")).filter(
    (f) => f.endsWith(".js") && readFileSync(join(dir, "assets", f), "utf8").includes("sentry.javascript.browser"),
  );
  assert.equal(found.length, 1, `crash-report client chunks: ${found}`);
  return `/assets/${found[0]}`;
}

async function listen(server) {
  await new Promise((r) => server.listen(0, "127.0.0.1", r));
  return `http://127.0.0.1:${server.address().port}`;
}
const server = serveDist(dist);
const base = await listen(server);

const profile = mkdtempSync(join(tmpdir(), "tulor-pages-"));
const context = await chromium.launchPersistentContext(profile, {
  executablePath: process.env.CHROMIUM ?? "/usr/bin/chromium",
  headless: true,
  args: ["--no-sandbox", "--disable-gpu", "--disable-background-networking", "--disable-component-update", "--disable-sync"],
});

// The shell's side of the bridge, as the application provides it.
await context.addInitScript(() => {
  window.__violations = [];
  document.addEventListener("securitypolicyviolation", (e) =>
    window.__violations.push(`${e.violatedDirective} ${e.blockedURI}`),
  );
  window.__posted = [];
  window.webkit = {
    messageHandlers: {
      invoke: {
        postMessage(text) {
          const msg = JSON.parse(text);
          window.__posted.push(msg);
          if (msg.cmd === "get_app_version") return Promise.resolve("0.1.52");
          // What the home window asks at start: nobody is signed in, no settings yet.
          if (["__ready", "auth_session", "get_quick_settings", "home_set_resizable"].includes(msg.cmd)) return Promise.resolve(null);
          return Promise.reject(`unknown command ${msg.cmd}`);
        },
      },
    },
  };
});

let failures = 0;
async function check(name, fn) {
  try {
    await fn();
    console.log(`ok   ${name}`);
  } catch (e) {
    failures++;
    console.log(`FAIL ${name}\n${e.stack ?? e}`);
  }
}

// The overlay page (index.html) is loaded under the same policy by overlay.browser.mjs.
for (const page of ["/home.html"]) {
  await check(`${page} loads under the policy and completes a bridge round trip`, async () => {
    const html = readFileSync(join(dist, page), "utf8");
    for (const m of html.matchAll(/<script\b([^>]*)>([\s\S]*?)<\/script>/gi))
      assert.match(m[1], /\bsrc=/, `inline script in ${page}`);

    const tab = await context.newPage();
    const problems = [];
    tab.on("pageerror", (e) => problems.push(`page error: ${e.message}`));
    tab.on("console", (m) => m.type() === "error" && problems.push(`console: ${m.text()}`));
    tab.on("requestfailed", (r) => problems.push(`request failed: ${r.url()}`));
    tab.on("response", (r) => r.status() >= 400 && problems.push(`HTTP ${r.status()}: ${r.url()}`));

    const response = await tab.goto(base + page);
    assert.equal(response.headers()["content-security-policy"], PAGE_CSP);
    // The home window starts signed out: its sign-in screen asks the shell only what it needs.
    await tab.getByRole("button", { name: "Войти" }).waitFor({ timeout: 15000 });
    const asked = new Set((await tab.evaluate(() => window.__posted)).map((m) => m.cmd));
    assert.deepEqual([...asked].sort(), ["__ready", "auth_session", "get_quick_settings", "home_set_resizable"]);
    assert.deepEqual(await tab.evaluate(() => window.__violations), []);
    assert.deepEqual(problems, []);

    // The header is really enforced: an inline script added at run time is refused.
    await tab.evaluate(() => {
      const s = document.createElement("script");
      s.textContent = "window.__inlineRan = true";
      document.head.appendChild(s);
    });
    await tab.waitForFunction(() => window.__violations.length > 0, null, { timeout: 5000 });
    assert.equal(await tab.evaluate(() => window.__inlineRan ?? false), false);

    // Page script cannot send anything to an outside server: a fetch, an image, a frame and a
    // style sheet pointed at one are refused before they leave, and the server sees no request.
    const outside = [];
    const spy = createServer((req, res) => {
      outside.push(req.url);
      res.writeHead(200, { "Access-Control-Allow-Origin": "*" }).end("x");
    });
    const spyBase = await listen(spy);
    try {
      const outcome = await tab.evaluate(async (to) => {
        const fetched = await fetch(`${to}/fetch?secret=1`).then(() => "sent", () => "refused");
        const imaged = await new Promise((done) => {
          const img = new Image();
          img.onload = () => done("loaded");
          img.onerror = () => done("refused");
          img.src = `${to}/pixel.png?secret=1`;
        });
        const frame = document.createElement("iframe");
        frame.src = `${to}/frame`;
        document.body.appendChild(frame);
        const sheet = document.createElement("link");
        sheet.rel = "stylesheet";
        sheet.href = `${to}/sheet.css`;
        document.head.appendChild(sheet);
        await new Promise((r) => setTimeout(r, 0));
        return { fetched, imaged };
      }, spyBase);
      assert.deepEqual(outcome, { fetched: "refused", imaged: "refused" });
      await tab.waitForFunction(
        () => ["connect-src", "img-src", "frame-src", "style-src"].every((d) => window.__violations.some((v) => v.startsWith(d))),
        null,
        { timeout: 5000 },
      );
      // A request to our own origin made after them arrives, so theirs would have arrived by now.
      await tab.evaluate((b) => fetch(`${b}/home.html`).then((r) => r.status), base);
      assert.deepEqual(outside, []);
    } finally {
      spy.close();
    }
    await tab.close();
  });
}

await check("the shipped fonts load from the application under the policy", async () => {
  const tab = await context.newPage();
  const fontRequests = [];
  tab.on("requestfinished", (r) => /\.(woff2?|ttf)$/.test(r.url()) && fontRequests.push(r.url()));
  const requests = [];
  tab.on("request", (r) => requests.push(r.url()));
  await tab.goto(base + "/home.html");
  await tab.getByRole("button", { name: "Войти" }).waitFor();
  const loaded = await tab.evaluate(async () => {
    const faces = ['20px "Material Symbols Rounded Variable"', '16px "Geist Variable"', '16px "Onest Variable"', '16px "JetBrains Mono Variable"', "16px KaTeX_Main"];
    const out = {};
    for (const f of faces) out[f] = (await document.fonts.load(f, "abcабв")).length > 0;
    return out;
  });
  // The formula fonts come with the formula chunk's style sheet, not before the first formula.
  assert.deepEqual(Object.values(loaded), [true, true, true, true, false], JSON.stringify(loaded));
  const formulaCss = readdirSync(join(dist, "assets")).filter((f) => /^formulas-.*\.css$/.test(f));
  assert.equal(formulaCss.length, 1, `formula style sheets: ${formulaCss}`);
  const katex = await tab.evaluate(async (href) => {
    const link = Object.assign(document.createElement("link"), { rel: "stylesheet", href });
    await new Promise((resolve, reject) => {
      link.onload = resolve;
      link.onerror = reject;
      document.head.append(link);
    });
    return (await document.fonts.load("16px KaTeX_Main", "abc")).length > 0;
  }, `/assets/${formulaCss[0]}`);
  assert.equal(katex, true, "the formula font does not load once its style sheet is there");
  assert.ok(fontRequests.length >= 5, fontRequests.join("\n"));
  assert.ok(requests.every((u) => u.startsWith(base)), `outside request: ${requests.filter((u) => !u.startsWith(base))}`);
  const client = crashClientChunk(dist);
  assert.ok(!requests.some((u) => u.endsWith(client)), "crash-report client loaded without a destination");
  assert.deepEqual(await tab.evaluate(() => window.__violations), []);
  await tab.close();
});

// A build with a crash-report destination sends an unhandled error there, with the build's version
// and without console output or the page's texts.
await check("a build with a crash-report destination reports an unhandled error", async () => {
  const envelopes = [];
  const collector = createServer((req, res) => {
    let body = "";
    req.on("data", (c) => (body += c));
    req.on("end", () => {
      if (req.method === "POST") envelopes.push({ url: req.url, lines: body.split("\n").filter(Boolean).map((l) => JSON.parse(l)) });
      res.writeHead(200, { "Access-Control-Allow-Origin": "*", "Access-Control-Allow-Headers": "*" }).end("{}");
    });
  });
  const collectorBase = await listen(collector);
  const reportDist = mkdtempSync(join(tmpdir(), "tulor-pages-dsn-"));
  try {
    execFileSync("npx", ["vite", "build", "--outDir", reportDist, "--emptyOutDir", "--logLevel", "error"], {
      cwd: join(import.meta.dirname, "../.."),
      env: { ...process.env, TULOR_CRASH_REPORT_DSN: `${collectorBase.replace("//", "//devkey@")}/1`, TULOR_APP_VERSION: "9.8.7" },
      stdio: "inherit",
    });
    const reportServer = serveDist(reportDist, pagePolicy({ crashOrigin: collectorBase }));
    const reportBase = await listen(reportServer);
    const tab = await context.newPage();
    await tab.goto(reportBase + "/home.html");
    await tab.getByRole("button", { name: "Войти" }).waitFor();
    // Give the client time to load, then fail outside React with console noise and typed text first.
    const client = crashClientChunk(reportDist);
    await tab.waitForFunction((c) => performance.getEntriesByType("resource").some((e) => e.name.endsWith(c)), client);
    await tab.waitForTimeout(300);
    await tab.evaluate(() => {
      console.log("реплика из транскрипта");
      setTimeout(() => {
        throw new Error("boom from the page");
      }, 0);
    });
    const deadline = Date.now() + 15000;
    while (!envelopes.some((e) => e.lines.some((l) => l.type === "event")) && Date.now() < deadline) await new Promise((r) => setTimeout(r, 100));
    const env = envelopes.find((e) => e.lines.some((l) => l.type === "event"));
    assert.ok(env, "no crash report arrived");
    assert.match(env.url, /^\/api\/1\/envelope\/\?/);
    const event = env.lines[env.lines.findIndex((l) => l.type === "event") + 1];
    assert.equal(event.release, "9.8.7");
    assert.equal(event.environment, "production");
    assert.match(JSON.stringify(event.exception), /boom from the page/);
    assert.ok(!JSON.stringify(env.lines).includes("реплика из транскрипта"), "console output reached the report");
    await tab.close();
    reportServer.close();
  } finally {
    collector.close();
    rmSync(reportDist, { recursive: true, force: true });
  }
});

await context.close();
server.close();
rmSync(profile, { recursive: true, force: true });
if (failures) {
  console.log(`${failures} browser check(s) failed`);
  process.exit(1);
}

// The account menu, profiles and settings journeys run with the same command.
await import("./settings.browser.mjs");

// The home window's journeys (sign-in, meetings, search, card, ask dialog).
await import("./home.browser.mjs");
