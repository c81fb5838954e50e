// The real application under WebDriver: both pages load, each window's bridge answers as that
// window, the page's own-window built-ins answer from the real window, a screenshot is written, page
// storage survives a restart, and a start without --automation refuses a WebDriver session.
import assert from "node:assert/strict";
import { existsSync, readFileSync, statSync } from "node:fs";
import { execFile } from "node:child_process";
import path from "node:path";
import { promisify } from "node:util";
import { repoRoot, startRig, tryAutomation } from "./harness.mjs";

const run = promisify(execFile);
const version = JSON.parse(readFileSync(path.join(repoRoot, "frontend/package.json"), "utf8")).version;

export const journeys = [
  {
    name: "both windows load and talk to the application",
    async run({ build, artifacts }) {
      const rig = await startRig({ build, artifacts, name: "smoke" });
      try {
        for (const label of ["main", "home"]) {
          assert.equal(await rig.invoke(label, "get_app_version"), version, label);
          assert.equal(await rig.exec(label, () => location.href), label === "main" ? "tulor://app/index.html" : "tulor://app/home.html");
        }
        // The session prepared in the keychain is the one the application reads.
        const session = await rig.invoke("home", "auth_session");
        assert.equal(session?.name, rig.user.name, JSON.stringify(session));
        // Window rules follow the calling window: the home window may not resize itself.
        await assert.rejects(rig.invoke("home", "plugin:window|set_size", { width: 600, height: 400, physical: true }),
                             /Command plugin:window\|set_size not allowed by ACL/);
        const pos = await rig.invoke("main", "plugin:window|outer_position");
        assert.ok(Number.isInteger(pos.x) && Number.isInteger(pos.y), JSON.stringify(pos));
        assert.equal(typeof (await rig.invoke("home", "plugin:window|is_focused")), "boolean");
        const monitor = await rig.invoke("main", "plugin:window|current_monitor");
        assert.ok(monitor.size.width > 0 && monitor.scaleFactor >= 1, JSON.stringify(monitor));
        const shot = await rig.screenshot("home");
        assert.ok(existsSync(shot) && statSync(shot).size > 1000, shot);
        // The home page is on the screen, not only in the page: its area is not one flat colour.
        const at = await rig.invoke("home", "plugin:window|inner_position");
        const size = await rig.invoke("home", "plugin:window|inner_size");
        const crop = `${size.width}x${size.height}+${at.x}+${at.y}`;
        const { stdout } = await run("convert", [shot, "-crop", crop, "-format", "%[fx:standard_deviation]", "info:"]);
        assert.ok(Number(stdout) > 0.01, `home page blank in ${shot} (deviation ${stdout})`);
      } finally {
        await rig.stop();
      }
    },
  },
  {
    name: "page storage survives a restart",
    async run({ build, artifacts }) {
      const rig = await startRig({ build, artifacts, name: "storage", signedIn: false });
      try {
        const mark = `kept-${Date.now()}`;
        await rig.exec("home", (m) => localStorage.setItem("e2e.mark", m), mark);
        await rig.exec("main", (m) => localStorage.setItem("e2e.overlay", m), mark);
        await rig.restart();
        assert.equal(await rig.exec("home", () => localStorage.getItem("e2e.mark")), mark);
        // One origin for both pages: the overlay's write is visible in home as well.
        assert.equal(await rig.exec("home", () => localStorage.getItem("e2e.overlay")), mark);
      } finally {
        await rig.stop();
      }
    },
  },
  {
    name: "a start without --automation refuses a WebDriver session",
    needsAutomation: false,
    async run({ build }) {
      const r = await tryAutomation({ build, args: [], timeoutMs: 20000 });
      assert.equal(r.ok, false, "a normal start accepted a WebDriver session");
    },
  },
];
