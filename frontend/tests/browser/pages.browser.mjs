// Loads the built pages in headless Chromium from a local server that sends the same
// Content-Security-Policy header as the application, with a stand-in for the shell's bridge, and
// checks that nothing is blocked, the pages render and the bridge round trip completes.
import { createServer } from "node:http";
import { mkdtempSync, readFileSync, rmSync, existsSync } from "node:fs";
import { tmpdir } from "node:os";
import { extname, join, normalize } from "node:path";
import assert from "node:assert/strict";
import { chromium } from "playwright-core";

const dist = join(import.meta.dirname, "../../dist");
// The configured policy plus the script-src the application adds (no inline scripts, no shell hashes).
export const PAGE_CSP =
  "object-src 'none'; base-uri 'self'; form-action 'self'; frame-ancestors 'none'; script-src 'self'";
const TYPES = { ".html": "text/html", ".js": "text/javascript", ".css": "text/css", ".svg": "image/svg+xml" };

assert.ok(existsSync(join(dist, "index.html")), "build the pages first (npm run build)");

const server = createServer((req, res) => {
  if (req.url === "/favicon.ico") {
    res.writeHead(204).end();  // the browser asks for it on its own; the pages have none
    return;
  }
  const path = normalize(decodeURIComponent(new URL(req.url, "http://x").pathname));
  const file = join(dist, path === "/" ? "index.html" : path);
  if (!file.startsWith(dist) || !existsSync(file)) {
    res.writeHead(404).end();
    return;
  }
  const headers = { "Content-Type": TYPES[extname(file)] ?? "application/octet-stream" };
  if (file.endsWith(".html")) headers["Content-Security-Policy"] = PAGE_CSP;
  res.writeHead(200, headers).end(readFileSync(file));
});
await new Promise((r) => server.listen(0, "127.0.0.1", r));
const base = `http://127.0.0.1:${server.address().port}`;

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

for (const page of ["/index.html", "/home.html"]) {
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
    await tab.waitForFunction(() => document.getElementById("bridge-status")?.textContent === "версия 0.1.52", null, {
      timeout: 15000,
    });
    assert.match(await tab.locator("h1").innerText(), /Тулор Ассистент/);
    assert.deepEqual(await tab.evaluate(() => window.__posted), [{ cmd: "get_app_version", args: {} }]);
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
    await tab.close();
  });
}

await context.close();
server.close();
rmSync(profile, { recursive: true, force: true });
if (failures) {
  console.log(`${failures} browser check(s) failed`);
  process.exit(1);
}
