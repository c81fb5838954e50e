#!/usr/bin/env bash
# Start-up and memory of the application next to a bare two-window WebKitGTK program, and its memory
# during a meeting, in one run. A report, not a test: nothing here passes or fails on the numbers (it
# exits non-zero only when a part could not run at all).
#   - start -> home page's first paint (the home view's first draw after its page was committed),
#     median and range over RUNS starts, for each program, and the ratio app / bare;
#   - the whole program's memory with both pages loaded: PSS summed over every process of its tree
#     (UI, web and network processes) from /proc/<pid>/smaps_rollup;
#   - the application's memory during a meeting (bench/meeting_memory.mjs): signed in against the
#     local stand-in back end (tools/dev_backend) and driven through WebDriver, a meeting started with
#     the home window's "Начать", speech played in turns into the PulseAudio rig's microphone and
#     system sound for TULOR_BENCH_MEETING_S seconds (default 30) until both channels show transcript
#     rows in the overlay; PSS of the application's process tree (WebKitWebDriver left out) read
#     every second meanwhile, reported as median and peak; then the meeting ended in the overlay.
# Usage: bash bench/startup_memory.sh [RUNS]   (default 5; build dir: $TULOR_BUILD_DIR or build/dev,
# configured with TULOR_AUTOMATION=ON for the meeting part; the build dir is only read, the bare
# program is compiled into build/bench/ of this checkout)
# Without a display it starts its own rigs (Xvfb + openbox, xcompmgr for the meeting part, D-Bus with
# the Secret Service, private HOME and XDG folders) and, unless $PULSE_SERVER already has the rig's
# sinks, the PulseAudio rig (scripts/lib/pulse-rig.sh). Needs frontend/node_modules (scripts/setup).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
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
    bash "$root/scripts/lib/session-rig.sh" bash -c 'openbox >/dev/null 2>&1 & bash "$0" "$1"; rc=$?; kill %1; exit $rc' "$0" "$runs" \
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

python3 - "$app" "$bare" "$runs" <<'PY'
import os, queue, re, signal, statistics, subprocess, sys, tempfile, threading, time

app, bare, runs = sys.argv[1], sys.argv[2], int(sys.argv[3])
PROGRAMS = {
    # name: (command, line of the home page's first paint, lines of both pages loaded)
    "application": ([app], "page painted window=home", ["page loaded window=main", "page loaded window=home"]),
    "bare WebKitGTK": ([bare], "first paint home", ["loaded main", "loaded home"]),
}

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

def pss_kib(pids):
    total = 0
    for p in pids:
        try:
            with open(f"/proc/{p}/smaps_rollup") as f:
                for line in f:
                    if line.startswith("Pss:"):
                        total += int(line.split()[1])
        except OSError:
            pass
    return total

def one_run(name):
    cmd, paint_line, loaded_lines = PROGRAMS[name]
    tmp = tempfile.mkdtemp(prefix="tulor-bench-")
    env = dict(os.environ, NO_AT_BRIDGE="1", NO_COLOR="1", TULOR_ASSISTANT_BACKEND_URL="http://127.0.0.1:9")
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
    pss = None
    if len(loaded) == len(loaded_lines):
        time.sleep(3)  # let both pages settle
        pss = pss_kib(tree(proc.pid))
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
    return paint, pss, nproc

results = {name: [] for name in PROGRAMS}
for i in range(runs):
    for name in PROGRAMS:  # alternate so that both see the same machine load
        results[name].append(one_run(name))

def med(xs):
    xs = [x for x in xs if x is not None]
    return statistics.median(xs) if xs else None

print(f"start-up and memory, {runs} starts each (median; range)")
print(f"{'':16} {'first paint of home':>26} {'PSS, both pages loaded':>28} {'processes':>10}")
row = {}
for name, rs in results.items():
    paints = [r[0] for r in rs if r[0] is not None]
    psss = [r[1] for r in rs if r[1] is not None]
    row[name] = (med(paints), med(psss))
    p = f"{med(paints)*1000:.0f} ms ({min(paints)*1000:.0f}-{max(paints)*1000:.0f})" if paints else "n/a"
    m = f"{med(psss)/1024:.0f} MiB ({min(psss)/1024:.0f}-{max(psss)/1024:.0f})" if psss else "n/a"
    print(f"{name:16} {p:>26} {m:>28} {rs[-1][2]:>10}")
a, b = row["application"], row["bare WebKitGTK"]
if a[0] and b[0]:
    print(f"first paint, application / bare: {a[0]/b[0]:.2f}x (goal: at most 1.2x)")
if a[1]:
    print(f"application memory: {a[1]/1024:.0f} MiB PSS (goal: at most 300 MiB)")
PY

# Memory during a meeting: the real application through WebDriver, on the same display and rigs.
echo
comp=
if [ -n "${TULOR_BENCH_OWN_DISPLAY:-}" ]; then
  xcompmgr >/dev/null 2>&1 &  # the overlay is a translucent window, drawn as on a desktop with compositing
  comp=$!
fi
status=0
TULOR_BUILD_DIR=$build node "$root/bench/meeting_memory.mjs" || status=$?
[ -z "$comp" ] || kill "$comp" 2>/dev/null || true
exit $status
