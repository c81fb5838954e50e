// How long the home window's dialogs take from the click to their content on screen, in the real
// application (through the end-to-end harness), the first time in a session and again once warm.
// Not a test. Run inside the rigs (see README, "Driving the real application"), pinned to two cores
// beside two busy loops to stand for a loaded two-core machine:
//
//   taskset -c 0,1 node frontend/bench/dialogs-open.bench.mjs      (TULOR_BUILD_DIR as for the journeys)
//
// TULOR_BENCH_BUSY sets how many busy loops run beside it (default 2; they share the bench's cores),
// TULOR_BENCH_RUNS how many fresh sessions are measured (default 3). For every step the page notes
// the time of the pointer press on the control, then, in each animation frame, which of the step's
// marks is drawn (in the document, with a size and some text); a mark's time is that of the first
// frame that draws it. Prints a table per run and the median over the runs.
import { spawn } from "node:child_process";
import { startRig } from "../tests/e2e/harness.mjs";
import { click, find, tid, until, waitGone } from "../tests/e2e/pages.mjs";

const BUSY = Number(process.env.TULOR_BENCH_BUSY ?? 2);
const RUNS = Number(process.env.TULOR_BENCH_RUNS ?? 3);

// In the page: arms the probe for one step.
function arm(trigger, marks) {
  const st = { t0: null, clicked: null, seen: {}, inserted: {} };
  window.__openProbe = st;
  const press = (e) => {
    if (!(e.target instanceof Element && e.target.closest(trigger))) return;
    if (st.t0 === null) st.t0 = performance.now();
    // When the click itself arrives: the time from the press to it is the input's delivery, which
    // the page cannot shorten (a driven click sends the press and the release one after the other).
    if (e.type === "click" && st.clicked === null) st.clicked = Math.round(performance.now() - st.t0);
  };
  document.addEventListener("pointerdown", press, true);
  document.addEventListener("click", press, true);
  const drawn = (sel) => {
    for (const el of document.querySelectorAll(sel)) {
      const r = el.getBoundingClientRect();
      if (r.width > 0 && r.height > 0 && (el.textContent ?? "").trim()) return true;
    }
    return false;
  };
  // When each mark enters the document (after React's commit), before any frame draws it.
  const observer = new MutationObserver(() => {
    if (st.t0 === null) return;
    for (const m of marks) if (!(m in st.inserted) && document.querySelector(m)) st.inserted[m] = Math.round(performance.now() - st.t0);
  });
  observer.observe(document.body, { childList: true, subtree: true, characterData: true });
  // The time is read in the callback: the frame's own timestamp is when the frame began, which can
  // be before a press handled within it.
  const frame = () => {
    const now = performance.now();
    if (st.t0 !== null) for (const m of marks) if (!(m in st.seen) && drawn(m)) st.seen[m] = Math.round(now - st.t0);
    if (marks.every((m) => m in st.seen)) {
      document.removeEventListener("pointerdown", press, true);
      document.removeEventListener("click", press, true);
      observer.disconnect();
      return;
    }
    requestAnimationFrame(frame);
  };
  requestAnimationFrame(frame);
  return true;
}

const done = (marks) => {
  const st = window.__openProbe;
  return st && marks.every((m) => m in st.seen) ? { seen: st.seen, inserted: st.inserted, clicked: st.clicked } : null;
};

async function step(rig, name, trigger, marks, act) {
  await rig.exec("home", arm, trigger, marks);
  await act();
  const { seen, inserted, clicked } = await until(() => rig.exec("home", done, marks), { timeout: 60000, message: `${name}: ${marks.join(", ")}` });
  return marks.map((m) => ({ drawn: seen[m], inserted: inserted[m] ?? null, clicked }));
}

const closeDialog = async (rig, dialog) => {
  await rig.exec("home", () => document.dispatchEvent(new KeyboardEvent("keydown", { key: "Escape", bubbles: true })));
  await click(rig, "home", `${tid(dialog)} [aria-label="Закрыть"]`).catch(() => {});
  await waitGone(rig, "home", tid(dialog));
};

const menu = (rig, entry) => async () => {
  await click(rig, "home", tid("account-menu-button"));
  await find(rig, "home", tid(entry));
  await click(rig, "home", tid(entry));
};

// Each step: [name, trigger, marks {label: selector}, action]. The first mark is the dialog or
// section as drawn at once (frame, header, skeleton; the profiles dialog counts through its title,
// which is there for screen readers from the first frame), the second its content from the back end.
function steps(rig) {
  const nav = (label) => () => click(rig, "home", tid(`settings-nav-${label}`));
  return [
    ["profiles", tid("menu-profiles"), { frame: tid("profiles-dialog"), content: tid("profile-row") }, menu(rig, "menu-profiles")],
    ["knowledge base", `${tid("profile-row")}:not([data-active="true"])`, { frame: `${tid("profile-editor")} ${tid("kb-card")}`, content: `${tid("profile-editor")} ${tid("kb-upload")}` }, () => click(rig, "home", `${tid("profile-row")}:not([data-active="true"])`)],
    ["templates", tid("open-templates"), { frame: tid("profile-templates"), content: tid("template-row") }, () => click(rig, "home", tid("open-templates"))],
    ["close profiles", null, null, () => closeDialog(rig, "profiles-dialog")],
    ["settings: general", tid("menu-settings"), { frame: `${tid("settings-general")} h2`, content: `${tid("settings-general")} section` }, menu(rig, "menu-settings")],
    ["settings: profile", tid("settings-nav-Профиль"), { frame: `${tid("settings-profile")} h2`, content: tid("profile-avatar") }, nav("Профиль")],
    ["settings: security", tid("settings-nav-Безопасность"), { frame: `${tid("settings-security")} h2`, content: tid("session-row") }, nav("Безопасность")],
    ["settings: support", tid("settings-nav-Поддержка"), { frame: `${tid("settings-support")} h2`, content: `${tid("settings-support")} section` }, nav("Поддержка")],
    ["settings: general again", tid("settings-nav-Основные"), { frame: `${tid("settings-general")} h2`, content: `${tid("settings-general")} section` }, nav("Основные")],
    ["close settings", null, null, () => closeDialog(rig, "settings-dialog")],
  ];
}

async function session(rig, results) {
  await find(rig, "home", tid("home-page"));
  // A second, inactive profile, so that one row opens the editor with its knowledge base.
  const list = await rig.invoke("home", "meetings_api_request", { method: "GET", path: "/api/profiles", body: null });
  if (!list.some((p) => !p.is_active && !p.is_auto))
    await rig.invoke("home", "meetings_api_request", { method: "POST", path: "/api/profiles", body: { name: "Замер" } });
  await rig.settle(1500);
  for (const pass of ["first", "warm"])
    for (const [name, trigger, marks, act] of steps(rig)) {
      if (!marks) {
        await act();
        continue;
      }
      const [frame, content] = await step(rig, name, trigger, Object.values(marks), act);
      (results[name] ??= { first: [], warm: [] })[pass].push({ frame: frame.drawn, content: content.drawn, inDocument: content.inserted });
      console.log(
        `${pass} ${name}: click ${frame.clicked} ms; frame in document ${frame.inserted} ms, drawn ${frame.drawn} ms; content ${content.inserted} / ${content.drawn} ms`,
      );
    }
}

const busy = [];
for (let i = 0; i < BUSY; ++i) busy.push(spawn("sh", ["-c", "while :; do :; done"], { stdio: "ignore" }));
const results = {};
try {
  for (let run = 0; run < RUNS; ++run) {
    const rig = await startRig({ name: `dialogs-bench-${run}` });
    try {
      await session(rig, results);
    } finally {
      await rig.stop();
    }
  }
} finally {
  for (const b of busy) b.kill("SIGKILL");
}

const median = (xs) => {
  const s = [...xs].sort((a, b) => a - b);
  return s.length % 2 ? s[(s.length - 1) / 2] : Math.round((s[s.length / 2 - 1] + s[s.length / 2]) / 2);
};
const cell = (xs, key) => `${median(xs.map((x) => x[key]))} (${xs.map((x) => x[key]).join("/")})`;
console.log(`press → frame drawn, content in the document, content drawn, ms: median (each run); ${RUNS} runs, ${BUSY} busy loops`);
const columns = ["frame", "inDocument", "content"];
console.log(["dialog", ...columns.map((c) => `first: ${c}`), ...columns.map((c) => `warm: ${c}`)].join(" | "));
for (const [name, r] of Object.entries(results))
  console.log([name, ...columns.map((c) => cell(r.first, c)), ...columns.map((c) => cell(r.warm, c))].join(" | "));
