#!/usr/bin/env bash
# Records live echo-path takes on a loaded machine and measures the canceller on them
# (bench/echo_path_live_bench): LANES lanes (3), each with a PulseAudio rig of its own and RUNS takes
# per path (10), all pinned to the cores CPUS (0,1) beside HOGS (2) busy loops. The takes are kept in
# OUT/laneN, so that a changed canceller can be measured on the same audio afterwards:
#   TULOR_ECHO_PATH_LOAD=OUT/lane0 build/dev/echo_path_live_bench
# Usage: scripts/echo-live-takes.sh OUT [BUILD_DIR]
set -euo pipefail
out=$1
build=${2:-build/dev}
root=$(cd "$(dirname "$0")/.." && pwd)
lanes=${LANES:-3}
mkdir -p "$out"
bench=$(cd "$build" && pwd)/echo_path_live_bench
[ -x "$bench" ] || { echo "no $bench: build the target echo_path_live_bench" >&2; exit 2; }

# shellcheck source=lib/pulse-rig.sh
source "$root/scripts/lib/pulse-rig.sh"
hogs=()
lane_pids=()
rigs=()
stop_all() {
  [ ${#hogs[@]} -gt 0 ] && kill "${hogs[@]}" 2>/dev/null
  [ ${#lane_pids[@]} -gt 0 ] && kill "${lane_pids[@]}" 2>/dev/null
  for r in "${rigs[@]}"; do pulse_rig_stop "$r"; rm -rf "$r"; done
  return 0
}
trap stop_all EXIT
taskset -pc "${CPUS:-0,1}" $$ >/dev/null
for _ in $(seq 1 "${HOGS:-2}"); do
  yes >/dev/null &
  hogs+=($!)
done
for i in $(seq 0 $((lanes - 1))); do
  rig=$(mktemp -d /tmp/tulor-echo-rig.XXXXXX)
  rigs+=("$rig")
  (
    pulse_rig_start "$rig"
    TULOR_ECHO_PATH_SAVE="$out/lane$i" TULOR_BENCH_RUNS=${RUNS:-10} "$bench" >"$out/lane$i.log" 2>&1
  ) &
  lane_pids+=($!)
  sleep 1
done
status=0
wait "${lane_pids[@]}" || status=$?
lane_pids=()
grep -h '^\[echo-path\]' "$out"/lane*.log
exit $status
