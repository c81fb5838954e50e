#!/usr/bin/env bash
# Hunts tests that fail only now and then (scripts/test --stress): every ctest suite of BUILD_DIR run
# TULOR_STRESS_RUNS times (20), four runs at once in four lanes, each lane with rigs of its own so
# that suites that share a display or a sound server still run side by side; everything pinned to
# the cores TULOR_STRESS_CPUS (0,1) beside TULOR_STRESS_HOGS (2) busy loops on the same cores. The
# runs are dealt out suite by suite, so a time budget of TULOR_STRESS_MINUTES (40) that runs out
# leaves every suite about as many runs; TULOR_STRESS_TESTS (a ctest -R pattern) picks suites.
# Prints each suite's runs and failures; exits non-zero on any failure. Failed runs' output stays
# in BUILD_DIR/stress/.
# Usage: stress.sh BUILD_DIR
set -euo pipefail
build=$1
runs=${TULOR_STRESS_RUNS:-20}
lanes=${TULOR_STRESS_LANES:-4}
out="$build/stress"
rm -rf "$out"
mkdir -p "$out"
: >"$out/results"

# Each suite's command and time limit as ctest has them; the runs dealt out to the lanes.
ctest --test-dir "$build" --show-only=json-v1 -R "${TULOR_STRESS_TESTS:-.}" | python3 -c '
import json, shlex, sys
runs, lanes, out, build = int(sys.argv[1]), int(sys.argv[2]), sys.argv[3], sys.argv[4]
suites = []
for t in json.load(sys.stdin)["tests"]:
    props = {p["name"]: p["value"] for p in t.get("properties", [])}
    # Where ctest runs it: its working directory, else the build directory.
    cmd = "cd " + shlex.quote(props.get("WORKING_DIRECTORY", build)) + " && " + shlex.join(t["command"])
    suites.append((t["name"], int(float(props.get("TIMEOUT", 1500))), cmd))
files = [open(f"{out}/lane{i}", "w") for i in range(lanes)]
# Each run deals the suites out one lane further on, so that every lane gets its share of the slow
# ones (dealt the same way every run, a lane of slow suites ran out of time while the others idled).
for run in range(1, runs + 1):
    for k, (name, limit, cmd) in enumerate(suites):
        files[(k + run) % lanes].write(f"{name}\t{run}\t{limit}\t{cmd}\n")
print(len(suites))
' "$runs" "$lanes" "$out" "$(cd "$build" && pwd)" >"$out/count"
echo "stress: $(cat "$out/count") suites x $runs runs, $lanes at once, on cores ${TULOR_STRESS_CPUS:-0,1} beside ${TULOR_STRESS_HOGS:-2} busy loops (budget ${TULOR_STRESS_MINUTES:-40} min)"

hogs=()
lane_pids=()
stop_all() {
  [ ${#hogs[@]} -gt 0 ] && kill "${hogs[@]}" 2>/dev/null
  # Each lane is a process group of its own: a stopped run must not leave its suites running, where
  # they would load the cores of the next run and write into its results.
  for p in "${lane_pids[@]}"; do kill -- "-$p" 2>/dev/null; done
  return 0
}
trap stop_all EXIT
trap 'exit 130' INT TERM
# From here on this shell and all it starts (rigs, tests, busy loops) share those cores.
taskset -pc "${TULOR_STRESS_CPUS:-0,1}" $$ >/dev/null
for _ in $(seq 1 "${TULOR_STRESS_HOGS:-2}"); do
  yes >/dev/null &
  hogs+=($!)
done
started=$(date +%s)
deadline=$((started + ${TULOR_STRESS_MINUTES:-40} * 60))
for i in $(seq 0 $((lanes - 1))); do
  # Lanes look for free displays in ranges of their own, started a moment apart.
  setsid bash scripts/lib/stress-lane.sh "$out/lane$i" "$out" "$deadline" $((300 + 40 * i + $$ % 37)) &
  lane_pids+=($!)
  sleep 1
done
wait "${lane_pids[@]}" || true
lane_pids=()

echo "stress: $(( ($(date +%s) - started) / 60 )) min"
status=0
python3 - "$out/results" "$runs" <<'PY' || status=$?
import collections, sys
runs = int(sys.argv[2])
done = collections.Counter(); failed = collections.defaultdict(list); skipped = collections.Counter(); secs = collections.defaultdict(int)
for line in open(sys.argv[1]):
    suite, run, result, s = line.split()
    if result == "not-run":
        skipped[suite] += 1
        continue
    done[suite] += 1
    secs[suite] += int(s)
    if result == "failed":
        failed[suite].append(int(run))
for suite in sorted(set(done) | set(skipped)):
    n = done[suite]
    line = f"  {suite:<16} {n:>3}/{runs} runs, {len(failed[suite])} failed, {secs[suite] // max(n, 1)} s a run"
    if failed[suite]:
        line += "  (runs " + " ".join(map(str, sorted(failed[suite]))) + ")"
    print(line)
if sum(skipped.values()):
    print(f"stress: the time budget ran out: {sum(skipped.values())} runs not done")
sys.exit(1 if any(failed.values()) else 0)
PY
[ $status -ne 0 ] && echo "stress: FAILED; each failed run's output is in $out/<suite>.<run>.log" >&2
exit $status
