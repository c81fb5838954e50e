#!/usr/bin/env bash
# Runs one test program of the sanitizer build (ctest's command for each suite there). The build
# recovers from a finding and goes on, so that one run lists them all, and the program's exit status
# then says nothing about them: here every finding of the program and of the processes it starts
# goes to a directory of this run's own, and any finding fails the suite. The reports are printed
# (ctest shows them with the failure) and kept in $TULOR_SANITIZER_DIR when it is set.
set -u
out=$(mktemp -d /tmp/tulor-sanitizer.XXXXXX)
# Later options win: these log paths replace any given by the caller.
ASAN_OPTIONS="${ASAN_OPTIONS:-}:log_path=$out/asan" UBSAN_OPTIONS="${UBSAN_OPTIONS:-}:log_path=$out/ubsan" "$@"
rc=$?
if compgen -G "$out/*" >/dev/null; then
  echo "sanitizer reports of $(basename "$1"):" >&2
  cat "$out"/* >&2
  if [ -n "${TULOR_SANITIZER_DIR:-}" ]; then
    for f in "$out"/*; do cp "$f" "$TULOR_SANITIZER_DIR/$(basename "$1").$(basename "$f")"; done
  fi
  [ "$rc" -eq 0 ] && rc=1
fi
rm -rf "$out"
exit "$rc"
