#!/usr/bin/env bash
# One lane of scripts/test --stress: rigs of its own (PulseAudio, a display with openbox, D-Bus with
# the keyring), started once, then its share of the suite runs one after another. Runs that would
# start after the deadline are counted as not run. Appends "suite run result seconds" to
# OUT/results and keeps the output of each failed run as OUT/<suite>.<run>.log.
# Usage: stress-lane.sh JOBS OUT DEADLINE DISPLAY_FROM   (JOBS: lines "suite<TAB>run<TAB>limit<TAB>command")
set -u
jobs=$1 out=$2 deadline=$3 display_from=$4
rig=$(mktemp -d /tmp/tulor-stress.XXXXXX)
# shellcheck source=pulse-rig.sh
source scripts/lib/pulse-rig.sh
# shellcheck source=test-env.sh
source scripts/lib/test-env.sh
trap 'pulse_rig_stop "$rig"; rm -rf "$rig"' EXIT
pulse_rig_start "$rig"
test_env "$rig"
xvfb-run -a -n "$display_from" -s "-screen 0 1920x1080x24 -nolisten tcp" \
  dbus-run-session -- bash scripts/lib/session-rig.sh \
  bash -c 'openbox >/dev/null 2>&1 & wm=$!
    while IFS=$'"'\t'"' read -r suite run limit cmd; do
      if [ "$(date +%s)" -ge "$2" ]; then echo "$suite $run not-run 0" >>"$1/results"; continue; fi
      log="$1/$suite.$run.log"
      start=$(date +%s)
      if timeout -k 10 "$limit" bash -c "$cmd" >"$log" 2>&1 </dev/null; then
        result=passed; rm -f "$log"
      else
        result=failed
      fi
      echo "$suite $run $result $(( $(date +%s) - start ))" >>"$1/results"
    done <"$0"
    kill $wm 2>/dev/null; exit 0' "$jobs" "$out" "$deadline" >>"$out/rigs.log" 2>&1
