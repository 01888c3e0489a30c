#!/usr/bin/env bash
# Sets everything up, builds, and runs every test.  With an argument, builds
# in that folder with the given extra meson options, e.g.
#   scripts/run-tests.sh build-asan -Db_sanitize=address,undefined
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
build="${1:-build}"
shift || true
if [ ! -d "$build" ]; then
  meson setup "$build" "$@" >/dev/null
elif [ $# -gt 0 ]; then
  # An existing folder keeps its options unless they are given again.
  meson configure "$build" "$@" >/dev/null
fi
ninja -C "$build"
status=0
meson test -C "$build" --print-errorlogs --num-processes "$(nproc)" || status=$?
python3 - "$build/meson-logs/testlog.json" <<'PY'
import json, sys
passed = failed = skipped = 0
with open(sys.argv[1]) as log:
    for line in log:
        result = json.loads(line).get("result")
        if result in ("OK", "EXPECTEDFAIL"):
            passed += 1
        elif result == "SKIP":
            skipped += 1
        else:
            failed += 1
print(f"tests: {passed} passed, {failed} failed, {skipped} skipped")
PY
exit $status
