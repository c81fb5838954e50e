// Memory of the application during a meeting: the part of bench/startup_memory.sh's report that runs
// the real application through WebDriver (frontend/tests/e2e/harness.mjs). A report, not a test:
// nothing here passes or fails on the numbers; it exits non-zero only when the meeting could not be
// held (and then says why).
//
// The application is signed in against the local stand-in back end, with both pages loaded. A
// meeting is started as a user does it: the home window's "Начать" (ready at once when the sound
// server has an output). Speech (espeak-ng) is played in turns into the PulseAudio rig's microphone
// ("mic_feed") and system sound ("speaker") for TULOR_BENCH_MEETING_S seconds (default 60, with
// --long 30 minutes): each turn
// waits for its transcript rows in the overlay, then for the echo window, so both channels stream to
// the stand-in recogniser and show rows. Meanwhile the PSS of the application's whole process tree
// (the driver's child tulor-assistant and every process below it: web and network processes, their
// sandbox helpers; WebKitWebDriver itself left out) is read from /proc/<pid>/smaps_rollup every
// second; the report gives its median and peak, what each program took at the peak, the pages'
// JavaScript heap (one web process holds both pages: its size after the last collection, from the
// engine's collection log, JSC_logGC=1), the growth over the meeting (median of the last 5 minutes
// against the first 5; in a meeting shorter than 15 minutes, of the last third against the first;
// then the same split by program and by kind, and which mappings of the web process and of the
// application grew from capture start to the end)
// and, given TULOR_BENCH_BARE_KIB (the bare two-window program's PSS, from bench/startup_memory.sh),
// how far above it the application is. Then the meeting is ended in the overlay ("Завершить",
// confirmed) and the finish must reach the back end.
//
// Needs the rigs: an X display with a window manager, a D-Bus session with an unlocked Secret
// Service, and the PulseAudio rig (PULSE_SERVER) — bench/startup_memory.sh starts them when it runs
// without a display. Build: $TULOR_BUILD_DIR or build/dev, configured with TULOR_AUTOMATION=ON; it
// is only read (logs go to a temporary folder, kept and named when the run fails).
// Usage: node bench/meeting_memory.mjs [--long]
import { mkdtempSync, readdirSync, readFileSync, rmSync } from "node:fs";
import { tmpdir } from "node:os";
import path from "node:path";
import { automationBuilt, buildDir, startRig } from "../frontend/tests/e2e/harness.mjs";
import { click, find, play, rowsInPage, sleep, speechWav, tid, until, windowVisible } from "../frontend/tests/e2e/pages.mjs";

const MEETING_S = Number(process.env.TULOR_BENCH_MEETING_S ?? (process.argv.includes("--long") ? 1800 : 60));
const GROWTH_WINDOW_MS = 5 * 60 * 1000;
const BARE_KIB = Number(process.env.TULOR_BENCH_BARE_KIB) || null;
const SAMPLE_MS = 1000;
const ECHO_WINDOW_MS = 3500; // frontend/src/overlay/transcript.ts: closer rows of the other channel may be taken for echo
const MIB = 1024;

// What the two sides of the conversation say, in turns (each turn about 3-4 s of speech).
const LINES = {
  mic_feed: [
    "Добрый день. Давайте обсудим план на следующий квартал",
    "Предлагаю начать с найма двух инженеров в команду платформы",
    "Хорошо, тогда запишем сроки и ответственных по каждому пункту",
    "Напомните, пожалуйста, когда следующая встреча по бюджету",
  ],
  speaker: [
    "Согласен, начнём с бюджета и сроков",
    "Бюджет на найм уже согласован, вопрос только в сроках",
    "Ответственным за найм предлагаю назначить руководителя платформы",
    "Следующая встреча во вторник в десять утра",
  ],
};
const CHANNEL = { mic_feed: "M", speaker: "K" };

/// pid → {ppid, name} of every process now (name: the base name of its program, not the 15-character
/// kernel name, so that WebKit's helper processes keep their whole names).
function processTable() {
  const table = new Map();
  for (const p of readdirSync("/proc")) {
    if (!/^\d+$/.test(p)) continue;
    try {
      const stat = readFileSync(`/proc/${p}/stat`, "utf8");
      const ppid = Number(stat.slice(stat.lastIndexOf(")") + 2).split(" ")[1]);
      const argv0 = readFileSync(`/proc/${p}/cmdline`, "utf8").split("\0")[0];
      const name = argv0 ? path.basename(argv0.split(" ")[0]) : stat.slice(stat.indexOf("(") + 1, stat.lastIndexOf(")"));
      table.set(Number(p), { ppid, name });
    } catch {} // gone meanwhile
  }
  return table;
}

/// The processes `roots` and everything below them.
function tree(roots) {
  const table = processTable();
  const kids = new Map();
  for (const [pid, { ppid }] of table) kids.set(ppid, [...(kids.get(ppid) ?? []), pid]);
  const out = [];
  const todo = [...roots];
  while (todo.length) {
    const p = todo.pop();
    if (!table.has(p)) continue;
    out.push({ pid: p, name: table.get(p).name });
    todo.push(...(kids.get(p) ?? []));
  }
  return out;
}

/// PSS (KiB) of the tree below `roots`: the sum, the sum per program name, and the sum per kind of
/// memory (anonymous, file-backed, shared memory: WebKit hands layer and tile bitmaps between its
/// processes in shared memory).
function treePss(roots) {
  let total = 0;
  const byName = {};
  const byKind = { anonymous: 0, files: 0, "shared memory": 0 };
  const kinds = { Pss_Anon: "anonymous", Pss_File: "files", Pss_Shmem: "shared memory" };
  const procs = tree(roots);
  for (const { pid, name } of procs) {
    let text = "";
    try {
      text = readFileSync(`/proc/${pid}/smaps_rollup`, "utf8");
    } catch {} // ended between the listing and the read
    const kib = (field) => Number(text.match(new RegExp(`^${field}:\\s+(\\d+) kB`, "m"))?.[1] ?? 0);
    total += kib("Pss");
    byName[name] = (byName[name] ?? 0) + kib("Pss");
    for (const [field, kind] of Object.entries(kinds)) byKind[kind] += kib(field);
  }
  return { kib: total, byName, byKind, processes: procs.length };
}

/// Where a process's memory lies, by mapping (KiB of PSS): the heaps and shared libraries by name;
/// unnamed anonymous memory by the size of the region it lies in, rounded up to a power of two
/// (a mapping and the inaccessible reservation right after it are one region: a malloc arena is a
/// 64 MiB region whose writable part grows into the part reserved after it, the compositor's and the JavaScript engine's buffers come
/// in few sizes, so a class that grows in count or PSS says which of them grows); shared memory
/// (memfd, /dev/shm, SysV, deleted files) as one class. `count` is the number of regions in a class.
function mappings(pid) {
  let text = "";
  try {
    text = readFileSync(`/proc/${pid}/smaps`, "utf8");
  } catch {
    return null; // gone
  }
  const maps = [];
  for (const line of text.split("\n")) {
    const head = line.match(/^([0-9a-f]+)-([0-9a-f]+) (\S+) \S+ \S+ \d+\s*(.*)$/);
    if (head) maps.push({ start: BigInt(`0x${head[1]}`), end: BigInt(`0x${head[2]}`), perms: head[3], name: head[4].trim(), pss: 0 });
    const pss = line.match(/^Pss:\s+(\d+) kB/);
    if (pss && maps.length) maps[maps.length - 1].pss += Number(pss[1]);
  }
  const out = new Map();
  const add = (key, pss) => {
    const e = out.get(key) ?? { pss: 0, count: 0 };
    e.pss += pss;
    e.count += 1;
    out.set(key, e);
  };
  for (let i = 0; i < maps.length; ) {
    const { name } = maps[i];
    if (name) {
      if (/^\/memfd:|^\/dev\/shm\/|^\/SYSV|\(deleted\)$/.test(name)) add("shared memory (memfd, shm, deleted files)", maps[i].pss);
      else add(name.startsWith("/") ? `file ${path.basename(name)}` : name, maps[i].pss);
      ++i;
      continue;
    }
    let j = i;
    let pss = 0;
    pss += maps[j++].pss;
    while (j < maps.length && !maps[j].name && maps[j].perms === "---p" && maps[j].start === maps[j - 1].end) pss += maps[j++].pss;
    const kib = Number((maps[j - 1].end - maps[i].start) / 1024n);
    let cls = 4;
    while (cls < kib) cls *= 2;
    add(`anonymous, ${cls >= MIB ? `${cls / MIB} MiB` : `${cls} KiB`} regions`, pss);
    i = j;
  }
  return out;
}

/// The mapping classes of each WebKit web process and of the application itself, by pid.
function mappingsOf(roots) {
  const out = new Map();
  for (const { pid, name } of tree(roots))
    if (name === "WebKitWebProcess" || name === "tulor-assistant") out.set(pid, { name, map: mappings(pid) });
  return out;
}

/// The classes that changed most between two snapshots of the same processes: "+12 MiB [heap]
/// (1 → 1 mappings)", largest change first.
function mappingGrowth(start, end, top = 8) {
  const lines = [];
  for (const [pid, { name, map }] of end) {
    const was = start.get(pid)?.map ?? new Map();
    if (!map) continue;
    const keys = new Set([...was.keys(), ...map.keys()]);
    const diffs = [...keys]
      .map((k) => ({ k, d: (map.get(k)?.pss ?? 0) - (was.get(k)?.pss ?? 0), from: was.get(k)?.count ?? 0, to: map.get(k)?.count ?? 0 }))
      .sort((a, b) => Math.abs(b.d) - Math.abs(a.d));
    const total = diffs.reduce((a, x) => a + x.d, 0);
    lines.push(
      `  ${name} (pid ${pid}), PSS by mapping, end against capture start: ${sign(total)}; most changed: ` +
        diffs
          .slice(0, top)
          .map((x) => `${sign(x.d)} ${x.k} (${x.from} → ${x.to})`)
          .join("; "),
    );
  }
  return lines;
}

/// "WebKitWebProcess 351 MiB, tulor-assistant 144 MiB, …; anonymous …, files …, shared memory …"
function split(sample) {
  const list = (o) =>
    Object.entries(o)
      .sort((a, b) => b[1] - a[1])
      .map(([name, kib]) => `${name} ${mib(kib)}`)
      .join(", ");
  return `${list(sample.byName)}; ${list(sample.byKind)}`;
}

/// The pages' JavaScript heap (KiB) after the last collection the engine logged, or null before any.
function jsHeapKib(rig) {
  const sizes = [...rig.appLog().matchAll(/=>\s*(\d+)\s*kb/g)];
  return sizes.length ? Number(sizes[sizes.length - 1][1]) : null;
}

/// Reads the tree's PSS (and the JS heap, every 10th sample: it reads the whole log) every SAMPLE_MS
/// until stopped; `stop()` resolves with the samples.
function sampler(roots, rig) {
  const samples = [];
  const take = () => samples.push({ at: Date.now(), ...treePss(roots), heap: samples.length % 10 ? null : jsHeapKib(rig) });
  take();
  const timer = setInterval(take, SAMPLE_MS);
  return {
    stop() {
      clearInterval(timer);
      take();
      return samples;
    },
  };
}

function median(xs) {
  const s = [...xs].sort((a, b) => a - b);
  const m = s.length >> 1;
  return s.length % 2 ? s[m] : (s[m - 1] + s[m]) / 2;
}

const mib = (kib) => (kib == null ? "n/a" : `${(kib / MIB).toFixed(0)} MiB`);
const sign = (kib) => `${kib >= 0 ? "+" : "-"}${(Math.abs(kib) / MIB).toFixed(1)} MiB`;
const overBare = (kib) => (BARE_KIB ? `, bare + ${mib(kib - BARE_KIB)}` : "");

/// Median PSS of the samples in the first and the last window (5 minutes, or a third of a shorter
/// meeting), and the difference.
function growth(samples) {
  const span = samples[samples.length - 1].at - samples[0].at;
  const win = span >= 3 * GROWTH_WINDOW_MS ? GROWTH_WINDOW_MS : span / 3;
  const first = samples.filter((s) => s.at - samples[0].at <= win);
  const last = samples.filter((s) => samples[samples.length - 1].at - s.at <= win);
  const of = (list, pick) => median(list.map(pick));
  // The same windows split by program and by kind: which of them grows.
  const parts = [];
  for (const name of new Set(samples.flatMap((s) => Object.keys(s.byName))))
    parts.push([name, (list) => of(list, (s) => s.byName[name] ?? 0)]);
  for (const kind of Object.keys(samples[0].byKind)) parts.push([kind, (list) => of(list, (s) => s.byKind[kind])]);
  return {
    win,
    first: of(first, (s) => s.kib),
    last: of(last, (s) => s.kib),
    parts: parts.map(([name, m]) => ({ name, first: m(first), last: m(last) })),
  };
}

/// "Начать" in the home window, as a user presses it; resolves once the overlay's capture is live.
async function startMeeting(rig) {
  await find(rig, "home", tid("home-page"), { timeout: 60000 });
  await until(async () => (await find(rig, "home", tid("start-meeting"))).isEnabled(), { message: "«Начать» enabled", timeout: 60000 });
  await click(rig, "home", tid("start-meeting"));
  await until(async () => (await windowVisible(rig, "main")) === true, { timeout: 60000, message: "overlay shown" });
  await find(rig, "main", `${tid("overlay-timer")}[data-live="true"]`, { timeout: 60000 });
  return rig.invoke("main", "current_meeting_id");
}

/// Waits until channel `who` shows a new row after `before` (the rows shown before its turn) and none
/// of its rows is still open; resolves with all rows. The overlay shows only its latest rows, so
/// once the pane is full a new row does not add to the count: it shifts the list instead, and the
/// newest row, the last one, is this channel's.
function newRow(rig, who, before, message) {
  const settled = new Function(`const before = ${JSON.stringify(before)};
    const rows = (${rowsInPage})();
    const mine = rows.filter((r) => r.who === ${JSON.stringify(who)});
    if (!mine.length || mine.some((r) => r.partial) || rows[rows.length - 1].who !== ${JSON.stringify(who)}) return false;
    const grew = mine.length > before.filter((r) => r.who === ${JSON.stringify(who)}).length;
    const shifted = rows.length <= before.length && JSON.stringify(rows) !== JSON.stringify(before);
    return (grew || shifted) && rows;`);
  return rig.waitFor("main", settled, { message, timeout: 90000 });
}

/// Speech in turns, microphone then system sound, for at least `seconds`; each turn waits for its
/// channel's new rows to settle. Resolves with {turns, spokenMs, wallMs, rows: {M, K}}, which
/// `progress` holds as the turns go (what was done when a turn fails).
async function converse(rig, wavs, seconds, progress) {
  const count = { M: 0, K: 0 };
  const t0 = Date.now();
  let turns = 0;
  let spokenMs = 0;
  Object.assign(progress, { turns, spokenMs, wallMs: 0, rows: count });
  while (Date.now() - t0 < seconds * 1000 || count.K === 0) {
    const sink = turns % 2 ? "speaker" : "mic_feed";
    const who = CHANNEL[sink];
    const lines = wavs[sink];
    if (turns) await sleep(ECHO_WINDOW_MS + 500);
    const before = await rig.exec("main", rowsInPage);
    const played = Date.now();
    await play(sink, lines[Math.floor(turns / 2) % lines.length]);
    spokenMs += Date.now() - played;
    const rows = await newRow(rig, who, before, `a new row of ${sink} (turn ${turns + 1})`);
    for (const c of ["M", "K"]) count[c] = rows.filter((r) => r.who === c).length;
    ++turns;
    Object.assign(progress, { turns, spokenMs, wallMs: Date.now() - t0 });
  }
  return progress;
}

/// "Завершить" in the overlay, confirmed; resolves with the duration the back end was sent.
async function endMeeting(rig, meetingId) {
  await click(rig, "main", tid("overlay-end"));
  await click(rig, "main", tid("confirm-ok"));
  await until(async () => (await windowVisible(rig, "main")) === false, { timeout: 60000, message: "overlay hidden after the end" });
  const finish = await until(async () => {
    const f = await rig.backendRequests(`/api/meetings/${meetingId}/finish`);
    return f.length > 0 && f;
  }, { timeout: 60000, message: "the meeting's finish at the back end" });
  return JSON.parse(finish[0].body).duration_sec;
}

async function main() {
  const build = buildDir();
  if (!automationBuilt(build)) throw new Error(`${build} is not built with TULOR_AUTOMATION=ON`);
  const artifacts = mkdtempSync(path.join(tmpdir(), "tulor-bench-meeting-"));
  let rig = null;
  let ok = false;
  try {
    rig = await startRig({ build, artifacts, name: "meeting", env: { JSC_logGC: "1" } });
    const app = rig.appPids();
    if (app.length !== 1) throw new Error(`expected one application process under WebKitWebDriver, found ${app.length}`);
    const wavs = {};
    for (const [sink, lines] of Object.entries(LINES))
      wavs[sink] = await Promise.all(lines.map((text, i) => speechWav(rig.root, `${sink}-${i}`, text)));

    await sleep(3000); // let both pages settle, as the start-up part does
    const before = treePss(app);
    const beforeHeap = jsHeapKib(rig);

    const meetingId = await startMeeting(rig);
    await click(rig, "main", tid("overlay-tab-transcript"));
    const watch = sampler(app, rig);
    const mapsAtStart = mappingsOf(app);
    const talk = {};
    let samples;
    let cutShort = null;
    try {
      await converse(rig, wavs, MEETING_S, talk);
    } catch (e) {
      // A long meeting that fails late still has its memory to show: reported up to the failure.
      cutShort = e;
    } finally {
      samples = watch.stop();
    }
    const mapsAtEnd = mappingsOf(app);
    report({ build, before, beforeHeap, talk, samples, cutShort, maps: mappingGrowth(mapsAtStart, mapsAtEnd) });
    if (cutShort) throw cutShort;
    const duration = await endMeeting(rig, meetingId);
    console.log(`  meeting ended: the finish reached the back end (duration ${duration} s)`);
    ok = true;
  } catch (e) {
    console.log(`memory during a meeting: n/a (${String(e?.message ?? e).split("\n")[0]})`);
    console.error(`${e?.stack ?? e}\n--- application log (tail) ---\n${rig?.appLog().slice(-4000) ?? ""}`);
    console.error(`logs kept in ${artifacts}`);
  } finally {
    await rig?.stop();
    if (ok) rmSync(artifacts, { recursive: true, force: true });
  }
  return ok;
}

/// The meeting's memory: before it, once the capture was live, median and peak, split, JS heap and
/// growth; `cutShort`, when the meeting failed before its time, says so and why.
function report({ build, before, beforeHeap, talk, samples, cutShort, maps }) {
  const kibs = samples.map((s) => s.kib);
  const peak = samples.reduce((a, b) => (b.kib > a.kib ? b : a));
  if (cutShort)
    console.log(
      `memory during a meeting CUT SHORT after ${((samples[samples.length - 1].at - samples[0].at) / 1000).toFixed(0)} s ` +
        `of the ${MEETING_S} s asked for (${String(cutShort?.message ?? cutShort).split("\n")[0]}); what was measured until then:`,
    );
  console.log(
    `memory during a meeting (signed in against the stand-in back end, both pages loaded; ` +
      `${talk.turns} turns, ${(talk.spokenMs / 1000).toFixed(0)} s of speech over ${(talk.wallMs / 1000).toFixed(0)} s; ` +
      `transcript rows: microphone ${talk.rows.M}, system sound ${talk.rows.K})`,
  );
  const heaps = samples.map((s) => s.heap).filter((h) => h != null);
  const g = growth(samples);
  console.log(`  build: ${build}`);
  console.log(
    `  PSS, signed in before the meeting: ${mib(before.kib)}${overBare(before.kib)} (goal: bare + 60 MiB) ` +
      `(${before.processes} processes: ${split(before)}); JS heap ${mib(beforeHeap)}`,
  );
  console.log(`  PSS once the capture was live, before any speech: ${mib(samples[0].kib)} (${split(samples[0])})`);
  console.log(
    `  PSS during the meeting: median ${mib(median(kibs))}${overBare(median(kibs))} (goal: bare + 120 MiB), ` +
      `peak ${mib(peak.kib)} over ${samples.length} samples`,
  );
  console.log(`  at the peak (${peak.processes} processes): ${split(peak)}`);
  console.log(`  JS heap during the meeting: last ${mib(heaps[heaps.length - 1])}, largest ${mib(heaps.length ? Math.max(...heaps) : null)}`);
  console.log(
    `  growth: median of the last ${(g.win / 60000).toFixed(1)} min ${mib(g.last)} against the first ${mib(g.first)}: ` +
      `${g.last >= g.first ? "+" : "-"}${mib(Math.abs(g.last - g.first))}; by program and kind: ` +
      g.parts.map((p) => `${p.name} ${mib(p.first)} → ${mib(p.last)} (${sign(p.last - p.first)})`).join(", "),
  );
  for (const line of maps) console.log(line);
}

process.exit((await main()) ? 0 : 1);
