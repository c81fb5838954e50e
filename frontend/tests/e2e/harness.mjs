// Drives the real application (its WebKitGTK pages) through WebDriver, against the local stand-in
// back end. Runs inside the test rigs that scripts/test starts: an X display with a window manager
// (and a compositing manager for the overlay's transparency), a D-Bus session with an unlocked
// Secret Service, the PulseAudio rig. Needs a build with TULOR_AUTOMATION=ON (preset "dev").
//
// API (import from "./harness.mjs"):
//
//   const rig = await startRig(options)
//     Starts, in this order: the stand-in back end (`dev_backend --port 0`, its address read from its
//     output), a signed-in session stored in the keychain (unless `signedIn: false`), WebKitWebDriver
//     on a free port, and the application through a new WebDriver session (`--automation`).
//     options:
//       build      build directory (default: $TULOR_BUILD_DIR or <repo>/build/dev)
//       artifacts  folder for screenshots and logs (default: $TULOR_E2E_ARTIFACTS or <build>/e2e-artifacts)
//       name       sub-folder of `artifacts` for this run (default "run")
//       signedIn   store a signed-in session before the start (default true)
//       user       {name, email} of that session (default "Тестовый Пользователь", dev@example.test)
//       env        extra environment for the application (merged over the defaults below)
//       backendEnv extra environment for the stand-in back end (e.g. TULOR_DEV_ANSWER_PIECE_MS, the
//                  pause between the pieces of a streamed answer)
//     The application gets a private HOME, XDG_CONFIG_HOME, XDG_DATA_HOME, XDG_CACHE_HOME and
//     XDG_RUNTIME_DIR under rig.root; TULOR_ASSISTANT_BACKEND_URL, TULOR_KESTA_API_BASE and
//     TULOR_ASSISTANT_SITE_URL = the stand-in's address, TULOR_ASSISTANT_REALM_URL = its realm
//     (those two are read only by TULOR_AUTOMATION builds), TULOR_ASSISTANT_APP_SECRET "e2e". Resolves once both windows' pages have
//     loaded and answer a bridge call.
//
//   rig.driver           the selenium-webdriver WebDriver of the session (W3C; any of its calls)
//   rig.backendUrl       the stand-in back end's address ("http://127.0.0.1:PORT")
//   rig.root             the private directory of this run (the application's HOME and XDG dirs)
//   rig.dir              the artifacts folder of this run
//   rig.user             the signed-in user ({name, email}) or null
//   await rig.window(label)              switches the session to window "main" (overlay) or "home";
//                                        returns its WebDriver handle
//   await rig.invoke(label, cmd, args)   calls a command through that window's page bridge; resolves
//                                        with its result, rejects with an Error whose message is the
//                                        command's failure text
//   await rig.exec(label, fn, ...args)   runs `fn` (a function or a script body) in that window's page
//                                        (executeScript) and returns its result
//   await rig.waitFor(label, fn, {timeout, message})  polls `fn` in the page until it returns truthy
//   await rig.screenshot(name, {settleMs, axe})  once every visible page has drawn (rig.settle), writes
//                                        the whole X screen (ImageMagick `import -window root`) to
//                                        <dir>/NN-<name>.png, checks every visible page with axe-core
//                                        (results in <dir>/NN-<name>.axe.json) and returns the path;
//                                        a serious or critical violation rejects (after both files are
//                                        written) unless `axe: false`
//   await rig.axe()                      axe-core's violations in every visible page:
//                                        [{label, url, theme, violations: [{id, impact, help, nodes}]}]
//   await rig.settle(settleMs = 500)     waits for two animation frames in every visible page, then
//                                        settleMs
//   await rig.restart()                  ends the application through its own exit path (the
//                                        overlay's "plugin:process|exit") and starts it again in a
//                                        new session with the same directories and back end
//   rig.appPids()                        process ids of the application (the driver's children running
//                                        tulor-assistant; its web and network processes are below it)
//   rig.appLog()                         what the application and the driver wrote so far (text)
//   rig.backendLog()                     what the stand-in back end wrote so far (text)
//   await rig.backendRequests(prefix)    the requests the stand-in received so far whose path starts
//                                        with `prefix`: [{method, path, query, body}], oldest first
//   await rig.openedUrls()               the addresses the application handed to the system opener
//                                        (`xdg-open`, which the rig replaces by a recorder), oldest first
//   await rig.browse(url, user)          the stand-in browser: opens the sign-in page at `url`, submits
//                                        its form as `user` and follows the redirect to the
//                                        application's loopback callback; resolves {status, text} of
//                                        the callback's answer
//   await rig.stop()                     ends the session, the application, the driver, the back end,
//                                        and removes rig.root (the artifacts stay)
//
//   await signIn(backendUrl, user)       the stand-in's sign-in (approve + code exchange with PKCE);
//                                        resolves with the token endpoint's reply (JSON object)
//   await seedSession(build, env, tokenReply, lifetimeSec?)  stores it as the signed-in session with the
//                                        application's own session store (tools/seed_session)
//   await tryAutomation(options)         starts the application through WebDriver with `args`
//                                        (default none) and resolves {ok, error}; used to show that
//                                        a start without --automation is refused
//
// Journeys are files *.e2e.mjs next to this one; run.mjs runs them all (see frontend/README.md).
import { spawn, execFile } from "node:child_process";
import { createHash, randomBytes } from "node:crypto";
import { existsSync, mkdirSync, mkdtempSync, readdirSync, readFileSync, rmSync, createWriteStream, writeFileSync } from "node:fs";
import { createServer } from "node:net";
import { tmpdir } from "node:os";
import path from "node:path";
import { fileURLToPath } from "node:url";
import { promisify } from "node:util";
import { WebDriver } from "selenium-webdriver";
import { Executor, HttpClient } from "selenium-webdriver/http/index.js";

const here = path.dirname(fileURLToPath(import.meta.url));
export const repoRoot = path.resolve(here, "../../..");
const run = promisify(execFile);

export const defaultUser = { name: "Тестовый Пользователь", email: "dev@example.test" };
const PAGES = { main: "tulor://app/index.html", home: "tulor://app/home.html" };
// Violations of these impacts fail a screenshot; the lesser ones are only written down.
export const AXE_FAILING = ["serious", "critical"];
let axeSource = null;

export function buildDir(build) {
  return path.resolve(build ?? process.env.TULOR_BUILD_DIR ?? path.join(repoRoot, "build/dev"));
}

/// True when the build lets WebDriver drive the application.
export function automationBuilt(build) {
  const cache = path.join(buildDir(build), "CMakeCache.txt");
  return existsSync(cache) && /^TULOR_AUTOMATION:BOOL=ON$/m.test(readFileSync(cache, "utf8"));
}

function sleep(ms) {
  return new Promise((r) => setTimeout(r, ms));
}

async function freePort() {
  return new Promise((resolve, reject) => {
    const srv = createServer();
    srv.once("error", reject);
    srv.listen(0, "127.0.0.1", () => {
      const { port } = srv.address();
      srv.close(() => resolve(port));
    });
  });
}

/// A child process whose output is kept (and copied to `logFile`); killed as a whole group.
class Child {
  constructor(cmd, args, { env, logFile }) {
    this.out = "";
    this.log = logFile ? createWriteStream(logFile, { flags: "a" }) : null;
    this.proc = spawn(cmd, args, { env, detached: true, stdio: ["ignore", "pipe", "pipe"] });
    this.exited = new Promise((resolve) => this.proc.once("exit", (code, signal) => resolve({ code, signal })));
    this.proc.once("error", (e) => {
      this.out += `\n[spawn failed: ${e.message}]\n`;
    });
    for (const s of [this.proc.stdout, this.proc.stderr])
      s.on("data", (d) => {
        this.out += d.toString();
        this.log?.write(d);
      });
  }
  async waitForOutput(re, timeoutMs, what) {
    const deadline = Date.now() + timeoutMs;
    while (Date.now() < deadline) {
      const m = this.out.match(re);
      if (m) return m;
      if (this.proc.exitCode !== null) break;
      await sleep(50);
    }
    throw new Error(`${what}: no ${re} within ${timeoutMs} ms\n${this.out.slice(-4000)}`);
  }
  async stop(timeoutMs = 10000) {
    if (this.proc.exitCode === null && this.proc.signalCode === null) {
      try {
        process.kill(-this.proc.pid, "SIGTERM");
      } catch {}
      const done = await Promise.race([this.exited.then(() => true), sleep(timeoutMs).then(() => false)]);
      if (!done)
        try {
          process.kill(-this.proc.pid, "SIGKILL");
        } catch {}
      await this.exited;
    }
    this.log?.end();
  }
}

function b64url(buf) {
  return Buffer.from(buf).toString("base64").replace(/\+/g, "-").replace(/\//g, "_").replace(/=+$/, "");
}

/// The stand-in's sign-in as the desktop does it: approve at the sign-in page with a PKCE challenge,
/// take the code from the redirect, exchange it.
export async function signIn(backendUrl, user = defaultUser) {
  const verifier = b64url(randomBytes(32));
  const challenge = b64url(createHash("sha256").update(verifier).digest());
  const redirectUri = "http://127.0.0.1:9/callback"; // never visited: the code is read off the redirect
  const q = new URLSearchParams({
    name: user.name,
    email: user.email ?? "",
    desktop: "1",
    redirect_uri: redirectUri,
    state: b64url(randomBytes(16)),
    code_challenge: challenge,
    code_challenge_method: "S256",
  });
  const approve = await fetch(`${backendUrl}/login/approve?${q}`, { redirect: "manual" });
  const location = approve.headers.get("location");
  if (approve.status !== 302 || !location) throw new Error(`sign-in: approve answered ${approve.status}`);
  const code = new URL(location).searchParams.get("code");
  const exchange = await fetch(`${backendUrl}/api/v1/auth/desktop/exchange`, {
    method: "POST",
    headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ code, code_verifier: verifier, redirect_uri: redirectUri }),
  });
  const text = await exchange.text();
  if (!exchange.ok) throw new Error(`sign-in: exchange answered ${exchange.status}: ${text}`);
  return JSON.parse(text);
}

/// Stores a token reply as the signed-in session, through the application's own session store.
/// `lifetimeSec` (optional) replaces the reply's "expires_in" (the stand-in's tokens live 5 minutes and
/// are renewed by the application against it).
export async function seedSession(build, env, tokenReply, lifetimeSec = null) {
  const tool = path.join(buildDir(build), "tools/seed_session/seed_session");
  await new Promise((resolve, reject) => {
    const args = lifetimeSec ? ["--lifetime", String(lifetimeSec)] : [];
    const p = spawn(tool, args, { env, stdio: ["pipe", "pipe", "pipe"] });
    let out = "";
    p.stdout.on("data", (d) => (out += d));
    p.stderr.on("data", (d) => (out += d));
    p.on("error", reject);
    p.on("exit", (code) => (code === 0 ? resolve() : reject(new Error(`seed_session failed (${code}): ${out}`))));
    p.stdin.end(JSON.stringify(tokenReply));
  });
}

function appEnv(root, backendUrl, extra) {
  const dirs = {
    HOME: path.join(root, "home"),
    XDG_CONFIG_HOME: path.join(root, "config"),
    XDG_DATA_HOME: path.join(root, "data"),
    XDG_CACHE_HOME: path.join(root, "cache"),
    XDG_RUNTIME_DIR: path.join(root, "run"),
  };
  for (const d of Object.values(dirs)) mkdirSync(d, { recursive: true, mode: 0o700 });
  return {
    ...process.env,
    ...dirs,
    NO_AT_BRIDGE: "1",
    TULOR_ASSISTANT_BACKEND_URL: backendUrl,
    TULOR_KESTA_API_BASE: backendUrl,
    TULOR_ASSISTANT_SITE_URL: backendUrl,
    TULOR_ASSISTANT_REALM_URL: `${backendUrl}/realms/tulor`,
    TULOR_ASSISTANT_APP_SECRET: "e2e",
    ...extra,
  };
}

async function startDriver(env, logFile) {
  for (let attempt = 0; attempt < 5; ++attempt) {
    const port = await freePort();
    const driver = new Child("WebKitWebDriver", [`--port=${port}`, "--host=127.0.0.1"], { env, logFile });
    const url = `http://127.0.0.1:${port}`;
    const deadline = Date.now() + 15000;
    while (Date.now() < deadline && driver.proc.exitCode === null) {
      try {
        const r = await fetch(`${url}/status`);
        if (r.ok) return { driver, url };
      } catch {}
      await sleep(100);
    }
    await driver.stop();
  }
  throw new Error("WebKitWebDriver did not start");
}

function capabilities(binary, args) {
  return { "webkitgtk:browserOptions": { binary, args } };
}

/// Starts the application through WebDriver with `args` and reports whether a session came up.
export async function tryAutomation({ build, args = [], timeoutMs = 60000, env: extra = {} } = {}) {
  const root = mkdtempSync(path.join(tmpdir(), "tulor-e2e-"));
  const env = appEnv(root, "http://127.0.0.1:9", extra);
  const { driver, url } = await startDriver(env, null);
  const binary = path.join(buildDir(build), "tulor-assistant");
  const session = WebDriver.createSession(new Executor(new HttpClient(url)), capabilities(binary, args));
  let result;
  try {
    const got = await Promise.race([
      session.getSession().then(() => "session"),
      sleep(timeoutMs).then(() => "timeout"),
    ]);
    result = got === "session" ? { ok: true } : { ok: false, error: `no session within ${timeoutMs} ms` };
  } catch (e) {
    result = { ok: false, error: String(e?.message ?? e) };
  }
  if (result.ok) await session.quit().catch(() => {});
  await driver.stop();
  rmSync(root, { recursive: true, force: true });
  return result;
}

export async function startRig(options = {}) {
  const build = buildDir(options.build);
  if (!automationBuilt(build)) throw new Error(`${build} is not built with TULOR_AUTOMATION=ON`);
  const artifacts = path.resolve(options.artifacts ?? process.env.TULOR_E2E_ARTIFACTS ?? path.join(build, "e2e-artifacts"));
  const dir = path.join(artifacts, options.name ?? "run");
  mkdirSync(dir, { recursive: true });
  const root = mkdtempSync(path.join(tmpdir(), "tulor-e2e-"));
  const rig = new Rig(build, dir, root);
  try {
    await rig.start(options);
  } catch (e) {
    await rig.stop();
    throw e;
  }
  return rig;
}

class Rig {
  constructor(build, dir, root) {
    this.build = build;
    this.dir = dir;
    this.root = root;
    this.driver = null;
    this.handles = {};
    this.user = null;
    this.shots = 0;
  }

  async start(options) {
    this.backend = new Child(path.join(this.build, "tools/dev_backend/dev_backend"), ["--port", "0"], {
      env: { ...process.env, ...(options.backendEnv ?? {}) },
      logFile: path.join(this.dir, "dev_backend.log"),
    });
    const m = await this.backend.waitForOutput(/dev_backend listening on (http:\/\/127\.0\.0\.1:\d+)/, 15000, "dev_backend");
    this.backendUrl = m[1];
    this.env = appEnv(this.root, this.backendUrl, options.env ?? {});
    // Links the application opens go to a recorder, never to a real browser on the test machine.
    const bin = path.join(this.root, "bin");
    mkdirSync(bin, { recursive: true });
    this.openedFile = path.join(this.root, "opened-urls");
    writeFileSync(path.join(bin, "xdg-open"), `#!/bin/sh\nprintf '%s\\n' "$1" >> '${this.openedFile}'\n`, { mode: 0o755 });
    this.env.PATH = `${bin}:${this.env.PATH ?? "/usr/bin:/bin"}`;
    if (options.signedIn !== false) {
      this.user = options.user ?? defaultUser;
      await seedSession(this.build, this.env, await signIn(this.backendUrl, this.user));
    }
    const { driver, url } = await startDriver(this.env, path.join(this.dir, "app.log"));
    this.webdriver = driver;
    this.driverUrl = url;
    await this.openSession();
  }

  async openSession() {
    const binary = path.join(this.build, "tulor-assistant");
    this.driver = await WebDriver.createSession(new Executor(new HttpClient(this.driverUrl)), capabilities(binary, ["--automation"]));
    await this.driver.getSession();
    this.handles = {};
    const deadline = Date.now() + 60000;
    // Both windows exist from the start (the overlay hidden); each is a handle of the session.
    while (Date.now() < deadline && Object.keys(this.handles).length < 2) {
      for (const h of await this.driver.getAllWindowHandles()) {
        if (Object.values(this.handles).includes(h)) continue;
        await this.driver.switchTo().window(h);
        const url = await this.driver.getCurrentUrl();
        for (const [label, page] of Object.entries(PAGES)) if (url === page) this.handles[label] = h;
      }
      if (Object.keys(this.handles).length < 2) await sleep(200);
    }
    for (const label of Object.keys(PAGES)) {
      if (!this.handles[label]) throw new Error(`window ${label} not found among the session's windows\n${this.appLog().slice(-4000)}`);
      await this.waitFor(label, () => document.readyState === "complete" && !!window.__TULOR__, { message: `${label} page loaded` });
    }
  }

  async window(label) {
    const h = this.handles[label];
    if (!h) throw new Error(`no window ${label}`);
    await this.driver.switchTo().window(h);
    return h;
  }

  async exec(label, fn, ...args) {
    await this.window(label);
    return this.driver.executeScript(fn, ...args);
  }

  async invoke(label, cmd, args = {}) {
    await this.window(label);
    const r = await this.driver.executeAsyncScript(
      `const [cmd, args, done] = arguments;
       window.__TULOR__.invoke(cmd, args).then((v) => done({ ok: true, v: v === undefined ? null : v }),
                                              (e) => done({ ok: false, e: e instanceof Error ? e.message : String(e) }));`,
      cmd,
      args,
    );
    if (!r.ok) throw new Error(r.e);
    return r.v;
  }

  async waitFor(label, fn, { timeout = 30000, message = "condition" } = {}) {
    const deadline = Date.now() + timeout;
    let last;
    while (Date.now() < deadline) {
      try {
        last = await this.exec(label, fn);
        if (last) return last;
      } catch (e) {
        last = e;
      }
      await sleep(100);
    }
    throw new Error(`${label}: ${message} not reached within ${timeout} ms (last: ${last})`);
  }

  /// Waits until every visible page has drawn two frames, then `settleMs` for the screen to catch up.
  async settle(settleMs = 500) {
    for (const label of Object.keys(this.handles)) {
      await this.window(label);
      await this.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
        if (document.visibilityState !== "visible") done(false);
        else requestAnimationFrame(() => requestAnimationFrame(() => done(true)));`);
    }
    await sleep(settleMs);
  }

  async screenshot(name, { settleMs = 500, axe = true } = {}) {
    await this.settle(settleMs);
    const file = path.join(this.dir, `${String(++this.shots).padStart(2, "0")}-${name}.png`);
    await run("import", ["-window", "root", file], { env: process.env });
    const pages = await this.axe();
    writeFileSync(file.replace(/\.png$/, ".axe.json"), JSON.stringify(pages, null, 2) + "\n");
    const failing = pages.flatMap((p) =>
      p.violations.filter((v) => AXE_FAILING.includes(v.impact)).map((v) => `${p.label} (${p.theme}): ${v.id} [${v.impact}] ${v.help}\n` +
        v.nodes.map((n) => `    ${n.target.join(" ")}: ${n.failureSummary?.split("\n").slice(1).join(" ").trim() ?? ""}`).join("\n")),
    );
    if (axe && failing.length) throw new Error(`accessibility violations on ${path.basename(file)}:\n  ${failing.join("\n  ")}`);
    return file;
  }

  /// Runs axe-core in every visible page. Its source is handed in by script: the pages' content policy
  /// refuses a <script> element.
  async axe() {
    axeSource ??= readFileSync(path.join(here, "../../node_modules/axe-core/axe.min.js"), "utf8");
    const pages = [];
    for (const label of Object.keys(this.handles)) {
      await this.window(label);
      if (!(await this.driver.executeScript(() => document.visibilityState === "visible"))) continue;
      if (!(await this.driver.executeScript(() => typeof window.axe?.run === "function"))) await this.driver.executeScript(axeSource);
      const r = await this.driver.executeAsyncScript(`const done = arguments[arguments.length - 1];
        window.axe.run(document, { resultTypes: ["violations"] }).then(
          (r) => done({ ok: true, violations: r.violations.map((v) => ({ id: v.id, impact: v.impact, help: v.help,
            nodes: v.nodes.map((n) => ({ target: n.target, html: n.html, failureSummary: n.failureSummary })) })) }),
          (e) => done({ ok: false, error: String(e && e.stack || e) }));`);
      if (!r.ok) throw new Error(`${label}: axe-core failed: ${r.error}`);
      const page = await this.driver.executeScript(() => ({ url: location.href, dark: document.documentElement.classList.contains("dark") }));
      pages.push({ label, url: page.url, theme: page.dark ? "dark" : "light", violations: r.violations });
    }
    return pages;
  }

  /// Process ids of the application (the driver's children running our binary).
  appPids() {
    const out = [];
    for (const pid of readdirSync("/proc")) {
      if (!/^\d+$/.test(pid)) continue;
      try {
        const stat = readFileSync(`/proc/${pid}/stat`, "utf8");
        const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
        if (ppid === this.webdriver?.proc.pid && readFileSync(`/proc/${pid}/comm`, "utf8").trim() === "tulor-assistant")
          out.push(Number(pid));
      } catch {}
    }
    return out;
  }

  async restart() {
    const before = this.appPids();
    // The overlay's own exit command takes the application's exit path (what "Выход" does).
    await this.invoke("main", "plugin:process|exit", { code: 0 }).catch(() => {});
    const deadline = Date.now() + 30000;
    while (Date.now() < deadline && this.appPids().some((p) => before.includes(p))) await sleep(100);
    if (this.appPids().some((p) => before.includes(p))) throw new Error("the application did not end through its exit path");
    await this.driver.quit().catch(() => {});
    await this.openSession();
  }

  appLog() {
    return this.webdriver?.out ?? "";
  }
  openedUrls() {
    return existsSync(this.openedFile) ? readFileSync(this.openedFile, "utf8").split("\n").filter(Boolean) : [];
  }

  async browse(url, user = defaultUser) {
    const form = await fetch(url);
    const html = await form.text();
    if (form.status !== 200 || !html.includes('action="/login/approve"')) throw new Error(`sign-in page answered ${form.status}: ${html.slice(0, 300)}`);
    const q = new URLSearchParams();
    for (const m of html.matchAll(/<input type="hidden" name="([^"]+)" value="([^"]*)">/g)) q.set(m[1], m[2].replace(/&amp;/g, "&"));
    q.set("name", user.name);
    q.set("email", user.email ?? "");
    const approve = await fetch(new URL(`/login/approve?${q}`, url), { redirect: "manual" });
    const callback = approve.headers.get("location");
    if (approve.status !== 302 || !callback) throw new Error(`sign-in approve answered ${approve.status}`);
    let landed;
    try {
      landed = await fetch(callback);
      return { status: landed.status, text: await landed.text(), callback };
    } catch (e) {
      throw new Error(`the application's sign-in callback ${callback.split("?")[0]} failed: ${e?.cause?.code ?? e?.cause?.message ?? e}`);
    }
  }

  backendLog() {
    return this.backend?.out ?? "";
  }
  async backendRequests(prefix = "") {
    const r = await fetch(`${this.backendUrl}/dev/requests?${new URLSearchParams({ path: prefix })}`);
    if (!r.ok) throw new Error(`dev/requests answered ${r.status}`);
    return (await r.json()).requests;
  }

  async stop() {
    if (this.driver) await this.driver.quit().catch(() => {});
    this.driver = null;
    await this.webdriver?.stop();
    await this.backend?.stop();
    rmSync(this.root, { recursive: true, force: true });
  }
}
