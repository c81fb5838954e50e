#!/usr/bin/env bash
# Start-up and memory of the application next to a bare two-window WebKitGTK program, and its memory
# during a meeting, in one run. A report, not a test: nothing here passes or fails on the numbers (it
# exits non-zero only when a part could not run at all).
#   - start -> home page's first paint (the home view's first draw after its page was committed),
#     median and range over RUNS starts, for each program, and the ratio app / bare;
#   - the whole program's memory with both pages loaded: PSS summed over every process of its tree
#     (UI, web and network processes) from /proc/<pid>/smaps_rollup, and split by process; the
#     pages' JavaScript heap (both pages share one web process, so one heap): its size after the last
#     collection, from the engine's own collection log (JSC_logGC=1 in the application's environment,
#     which its web process inherits);
#   - the size of the scripts each page loads before its first paint and the time the web views'
#     JavaScript engine takes to parse them (bench/parse_time.c: a full syntax check, so an upper
#     bound of what the first paint waits for);
#   - the application's memory during a meeting (bench/meeting_memory.mjs): signed in against the
#     local stand-in back end (tools/dev_backend) and driven through WebDriver, a meeting started with
#     the home window's "Начать", speech played in turns into the PulseAudio rig's microphone and
#     system sound for TULOR_BENCH_MEETING_S seconds (default 60; --long: 30 minutes) until both
#     channels show transcript rows in the overlay; PSS of the application's process tree
#     (WebKitWebDriver left out) read every second meanwhile, reported as median and peak, split by
#     process, with the JavaScript heap, the growth (the last 5 minutes against the first 5, or the
#     last third against the first in a shorter meeting) and the distance to the bare program; then
#     the meeting ended in the overlay.
# Usage: bash bench/startup_memory.sh [--long] [--no-compositing] [RUNS]   (default 5; build dir: $TULOR_BUILD_DIR or
# build/dev, configured with TULOR_AUTOMATION=ON for the meeting part; the build dir is only read,
# the bare program and parse_time are compiled into build/bench/ of this checkout)
# With TULOR_BENCH_BASELINE=<another build dir> the application built there (an earlier revision)
# runs in the same alternation and holds a meeting too: a before/after comparison in one run.
# --no-compositing runs every program, the bare one included, with WebKit's accelerated compositing off
# (WEBKIT_DISABLE_COMPOSITING_MODE=1), so that the pages' own cost is compared in that mode too.
# Without a display it starts its own rigs (Xvfb + openbox, xcompmgr for the meeting part, D-Bus with
# the Secret Service, private HOME and XDG folders) and, unless $PULSE_SERVER already has the rig's
# sinks, the PulseAudio rig (scripts/lib/pulse-rig.sh). Needs frontend/node_modules (scripts/setup).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
long=
flags=()
while [ $# -gt 0 ]; do
  case $1 in
    --long) long=--long; flags+=("$1"); shift ;;
    --no-compositing) export WEBKIT_DISABLE_COMPOSITING_MODE=1; flags+=("$1"); shift ;;
    -*) echo "unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
runs=${1:-5}
if ! { [ -n "${PULSE_SERVER:-}" ] && pactl list short sinks 2>/dev/null | grep -qw mic_feed; }; then
  pulse_dir=$(mktemp -d /tmp/tulor-bench-pulse.XXXXXX)
  # shellcheck source=../scripts/lib/pulse-rig.sh
  source "$root/scripts/lib/pulse-rig.sh"
  trap 'pulse_rig_stop "$pulse_dir"; rm -rf "$pulse_dir"' EXIT
  pulse_rig_start "$pulse_dir"
fi
if [ -z "${DISPLAY:-}" ]; then
  # The keyring and everything else the rigs write stay in a private HOME, out of the user's.
  rig_home=$(mktemp -d /tmp/tulor-bench-home.XXXXXX)
  trap '[ -n "${pulse_dir:-}" ] && { pulse_rig_stop "$pulse_dir"; rm -rf "$pulse_dir"; }; rm -rf "$rig_home"' EXIT
  export HOME=$rig_home/home XDG_CONFIG_HOME=$rig_home/config XDG_DATA_HOME=$rig_home/data \
    XDG_CACHE_HOME=$rig_home/cache XDG_RUNTIME_DIR=$rig_home/run TULOR_BENCH_OWN_DISPLAY=1
  mkdir -p "$HOME" "$XDG_CONFIG_HOME" "$XDG_DATA_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  status=0
  xvfb-run -a -s "-screen 0 1920x1080x24 -nolisten tcp" dbus-run-session -- \
    bash "$root/scripts/lib/session-rig.sh" bash -c 'openbox >/dev/null 2>&1 & bash "$0" "${@:2}" "$1"; rc=$?; kill %1; exit $rc' "$0" "$runs" "${flags[@]}" \
    || status=$?
  exit $status
fi
build=${TULOR_BUILD_DIR:-$root/build/dev}
app="$build/tulor-assistant"
[ -x "$app" ] || { echo "no $app: build first (cmake --build --preset dev)" >&2; exit 2; }
# The bare program is compiled into this checkout's build folder, so that a build dir given from
# elsewhere is only read.
mkdir -p "$root/build/bench"
bare="$root/build/bench/bare_webviews"
if [ ! -x "$bare" ] || [ "$root/bench/bare_webviews.c" -nt "$bare" ]; then
  # shellcheck disable=SC2046
  cc -O2 -o "$bare" "$root/bench/bare_webviews.c" $(pkg-config --cflags --libs webkit2gtk-4.1 gtk+-3.0)
fi
parse_time="$root/build/bench/parse_time"
if [ ! -x "$parse_time" ] || [ "$root/bench/parse_time.c" -nt "$parse_time" ]; then
  # shellcheck disable=SC2046
  cc -O2 -o "$parse_time" "$root/bench/parse_time.c" $(pkg-config --cflags --libs javascriptcoregtk-4.1)
fi
baseline=${TULOR_BENCH_BASELINE:-}
bare_kib_file=$(mktemp /tmp/tulor-bench-bare.XXXXXX)

python3 - "$app" "$bare" "$runs" "$baseline" "$bare_kib_file" "$parse_time" <<'PY'
import os, queue, re, signal, statistics, subprocess, sys, tempfile, threading, time

app, bare, runs, baseline, bare_kib_file, parse_time = sys.argv[1], sys.argv[2], int(sys.argv[3]), sys.argv[4], sys.argv[5], sys.argv[6]
APP_LINES = ("page painted window=home", ["page loaded window=main", "page loaded window=home"])
PROGRAMS = {
    # name: (command, line of the home page's first paint, lines of both pages loaded)
    "application": ([app], *APP_LINES),
    "bare WebKitGTK": ([bare], "first paint home", ["loaded main", "loaded home"]),
}
if baseline:
    PROGRAMS["app, baseline"] = ([os.path.join(baseline, "tulor-assistant")], *APP_LINES)
GC_AFTER = re.compile(r"=>\s*(\d+)\s*kb")  # JSC_logGC: "[GC<…>: END … 61234kb => 23456kb, …]"

def tree(pid):
    kids = {}
    for p in os.listdir("/proc"):
        if p.isdigit():
            try:
                with open(f"/proc/{p}/stat") as f:
                    st = f.read()
                kids.setdefault(int(st[st.rfind(")") + 2:].split()[1]), []).append(int(p))
            except OSError:
                pass
    out, todo = [], [pid]
    while todo:
        p = todo.pop()
        out.append(p)
        todo += kids.get(p, [])
    return out

def name_of(pid):
    try:
        with open(f"/proc/{pid}/cmdline", "rb") as f:
            argv0 = f.read().split(b"\0")[0].decode(errors="replace")
        return os.path.basename(argv0.split(" ")[0]) or "?"
    except OSError:
        return "?"

def pss_kib(pids):
    """(total, {program name: KiB})"""
    total, by_name = 0, {}
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        kib = int(line.split()[1])
                        total += kib
                        name = name_of(p)
                        by_name[name] = by_name.get(name, 0) + kib
        except OSError:
            pass
    return total, by_name

def one_run(name):
    cmd, paint_line, loaded_lines = PROGRAMS[name]
    tmp = tempfile.mkdtemp(prefix="tulor-bench-")
    env = dict(os.environ, NO_AT_BRIDGE="1", NO_COLOR="1", TULOR_ASSISTANT_BACKEND_URL="http://127.0.0.1:9", JSC_logGC="1")
    for d in ("HOME", "XDG_CONFIG_HOME", "XDG_DATA_HOME", "XDG_CACHE_HOME", "XDG_RUNTIME_DIR"):
        env[d] = os.path.join(tmp, d.lower())
        os.makedirs(env[d], mode=0o700)
    t0 = time.monotonic()
    proc = subprocess.Popen(cmd, env=env, stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True,
                            start_new_session=True)
    paint, loaded, lines = None, set(), []
    deadline = t0 + 120
    q = queue.Queue()
    threading.Thread(target=lambda: [q.put(l) for l in proc.stdout] + [q.put("")], daemon=True).start()
    while paint is None or len(loaded) < len(loaded_lines):
        try:
            line = q.get(timeout=max(0.01, deadline - time.monotonic()))
        except queue.Empty:
            break
        if not line:
            break
        line = re.sub(r"\x1b\[[0-9;]*m", "", line)
        lines.append(line)
        if paint is None and paint_line in line:
            paint = time.monotonic() - t0
        for l in loaded_lines:
            if l in line:
                loaded.add(l)
    pss, split, heap = None, {}, None
    if len(loaded) == len(loaded_lines):
        time.sleep(3)  # let both pages settle
        pss, split = pss_kib(tree(proc.pid))
        while True:  # the collection log written meanwhile
            try:
                lines.append(q.get_nowait())
            except queue.Empty:
                break
        heaps = [int(m.group(1)) for l in lines for m in [GC_AFTER.search(l)] if m]
        heap = heaps[-1] if heaps else None
    nproc = len(tree(proc.pid))
    os.killpg(proc.pid, signal.SIGTERM)
    try:
        proc.wait(20)
    except subprocess.TimeoutExpired:
        os.killpg(proc.pid, signal.SIGKILL)
        proc.wait()
    subprocess.run(["rm", "-rf", tmp])
    if paint is None:
        sys.stderr.write(f"{name}: no first paint of home\n" + "".join(lines[-20:]))
    return paint, pss, nproc, split, heap

results = {name: [] for name in PROGRAMS}
for i in range(runs):
    for name in PROGRAMS:  # alternate so that both see the same machine load
        results[name].append(one_run(name))

def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None

mode = "accelerated compositing off for every program" if os.environ.get("WEBKIT_DISABLE_COMPOSITING_MODE") else "WebKit's default compositing"
print(f"start-up and memory, {runs} starts each (median; range); {mode}")
print(f"{'':16} {'first paint of home':>26} {'PSS, both pages loaded':>28} {'processes':>10}")
row = {}
for name, rs in results.items():
    paints = [r[0] for r in rs if r[0] is not None]
    psss = [r[1] for r in rs if r[1] is not None]
    row[name] = (med(paints), med(psss))
    p = f"{med(paints)*1000:.0f} ms ({min(paints)*1000:.0f}-{max(paints)*1000:.0f})" if paints else "n/a"
    m = f"{med(psss)/1024:.0f} MiB ({min(psss)/1024:.0f}-{max(psss)/1024:.0f})" if psss else "n/a"
    print(f"{name:16} {p:>26} {m:>28} {rs[-1][2]:>10}")
print("split by process (median over the starts), and the pages' JavaScript heap after the last collection:")
for name, rs in results.items():
    names = sorted({n for r in rs for n in r[3]})
    parts = sorted(((n, med([r[3].get(n) for r in rs if r[3]])) for n in names), key=lambda x: -(x[1] or 0))
    heaps = [r[4] for r in rs if r[4] is not None]
    heap = f"{med(heaps)/1024:.0f} MiB" if heaps else "no collection yet"
    print(f"  {name}: " + ", ".join(f"{n} {v/1024:.0f} MiB" for n, v in parts if v) + f"; JS heap {heap}")
b = row["bare WebKitGTK"]
if b[1]:
    with open(bare_kib_file, "w") as f:
        f.write(str(int(b[1])))
for name in PROGRAMS:
    a = row[name]
    if name == "bare WebKitGTK":
        continue
    if a[0] and b[0]:
        print(f"first paint, {name} / bare: {a[0]/b[0]:.2f}x (goal: at most 1.1x)")
    if a[1] and b[1]:
        print(f"{name} memory: {a[1]/1024:.0f} MiB PSS, bare + {(a[1]-b[1])/1024:.0f} MiB")

# The scripts each page loads before its first paint (its entry, the chunks it preloads), their
# size and parse time.
def first_paint_scripts(build):
    try:
        with open(os.path.join(build, "generated/embedded/dist_path.txt")) as f:
            dist = f.read().strip()
    except OSError:
        return None
    out = {}
    for page, html in (("overlay", "index.html"), ("home", "home.html")):
        with open(os.path.join(dist, html)) as f:
            out[page] = [os.path.join(dist, "assets", m) for m in re.findall(r'(?:src|href)="/assets/([^"]+\.js)"', f.read())]
    return out

for name, build in (("application", os.path.dirname(app)), ("app, baseline", baseline)):
    scripts = build and first_paint_scripts(build)
    if not scripts:
        continue
    print(f"{name}: scripts before the first paint (size; JavaScriptCore parse, median of 15, full syntax check)")
    for page, files in scripts.items():
        res = subprocess.run([parse_time, *files], capture_output=True, text=True)
        rows = [l.split(" ", 2) for l in res.stdout.splitlines()]
        total_kb = sum(int(r[1]) for r in rows) / 1024
        total_ms = sum(float(r[0]) for r in rows)
        detail = ", ".join(f"{os.path.basename(r[2])} {int(r[1])/1024:.0f} KB {float(r[0]):.0f} ms" for r in rows)
        print(f"  {page}: {total_kb:.0f} KB, {total_ms:.0f} ms ({detail})")
PY

# Memory during a meeting: the real application through WebDriver, on the same display and rigs.
echo
comp=
if [ -n "${TULOR_BENCH_OWN_DISPLAY:-}" ]; then
  xcompmgr >/dev/null 2>&1 &  # the overlay is a translucent window, drawn as on a desktop with compositing
  comp=$!
fi
status=0
bare_kib=$(cat "$bare_kib_file" 2>/dev/null || true)
rm -f "$bare_kib_file"
TULOR_BENCH_BARE_KIB=$bare_kib TULOR_BUILD_DIR=$build node "$root/bench/meeting_memory.mjs" $long || status=$?
if [ -n "$baseline" ]; then
  echo "(the same meeting, the baseline build: $baseline)"
  TULOR_BENCH_BARE_KIB=$bare_kib TULOR_BUILD_DIR=$baseline node "$root/bench/meeting_memory.mjs" $long || status=$?
fi
[ -z "$comp" ] || kill "$comp" 2>/dev/null || true
exit $status
