#!/usr/bin/env python3
"""Checks that no test fake is linked into the product: lists the symbols of each given binary or
library (nm -C) and fails on any of the fakes of tests/fakes (FakeShell, FakeAudioSystem,
FakeScreenSource, MemoryKeychain, ...).

Usage: check_no_fakes.py [--expect-found] FILE...
Exit status: 0 when no file holds a fake, 1 when one does (each symbol printed as FILE: SYMBOL).
With --expect-found (the check's own test, run on the fakes' library) the other way round: 0 when
the files hold FakeShell, 1 when the check finds nothing there.
"""
import re
import subprocess
import sys

FAKE = re.compile(r"\btulor::[\w:]*::(Fake\w+|MemoryKeychain)\b")


def fakes_in(path):
    run = subprocess.run(["nm", "-C", "--defined-only", path], capture_output=True, text=True)
    if run.returncode != 0:
        raise SystemExit(f"error: nm {path}: {run.stderr.strip()}")
    found = set()
    for line in run.stdout.splitlines():
        m = FAKE.search(line)
        if m:
            found.add(m.group(0))
    return sorted(found)


def main(argv):
    expect_found = argv[:1] == ["--expect-found"]
    if expect_found:
        argv = argv[1:]
    if not argv:
        print(__doc__, file=sys.stderr)
        return 2
    found = []
    for path in argv:
        for symbol in fakes_in(path):
            print(f"{path}: {symbol}: a test fake is linked into the product; it belongs to tests/fakes")
            found.append(symbol)
    if expect_found:
        if "tulor::shell::FakeShell" in found:
            return 0
        print("error: the check did not find tulor::shell::FakeShell in " + " ".join(argv), file=sys.stderr)
        return 1
    return 1 if found else 0


if __name__ == "__main__":
    sys.exit(main(sys.argv[1:]))
