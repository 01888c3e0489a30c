#!/usr/bin/env bash
# CI smoke run of the benchmarks: builds the service and the relay benchmark
# (its own build directory, release mode), runs every benchmark group once
# and briefly, and checks only that each still runs to its end.  No figure is
# judged.  Ends with "bench smoke: N passed, N failed"; exits non-zero on any
# failure.  Takes well under two minutes.
set -uo pipefail

root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${BENCH_SMOKE_BUILD_DIR:-$root/build-bench-smoke}"
out="$(mktemp -d)"
trap 'rm -rf "$out"' EXIT

passed=0
failed=0

if [ ! -f "$build/build.ninja" ]; then
  if ! meson setup "$build" "$root" --buildtype=release -Dtests=false -Dbenchmarks=true >"$out/setup.log" 2>&1; then
    cat "$out/setup.log" >&2
    echo "bench smoke: 0 passed, 1 failed"
    exit 1
  fi
fi
if ! ninja -C "$build" service/kux-usbservice bench/relay/kux-bench-relay bench/enumeration/bench-enumeration \
    >"$out/build.log" 2>&1; then
  tail -40 "$out/build.log" >&2
  echo "bench smoke: 0 passed, 1 failed"
  exit 1
fi

# The relay benchmark bounds every loop itself; the time-out is a second
# guard.
if timeout 100 "$build/bench/relay/kux-bench-relay" --smoke --service "$build/service/kux-usbservice" \
    --json "$out/smoke.json" >"$out/relay.log" 2>&1; then
  relay_status=0
else
  relay_status=$?
fi
line="$(grep -E '^bench smoke: [0-9]+ passed, [0-9]+ failed$' "$out/relay.log" | tail -1)"
relay_passed=0
relay_failed=0
if [ -n "$line" ]; then
  relay_passed="$(echo "$line" | sed -E 's/^bench smoke: ([0-9]+) passed.*/\1/')"
  relay_failed="$(echo "$line" | sed -E 's/.* ([0-9]+) failed$/\1/')"
fi
# A run that stopped early, or wrote no figures, counts as one more failure.
if [ "$relay_status" -ne 0 ] || ! grep -q '"rows"' "$out/smoke.json" 2>/dev/null; then
  cat "$out/relay.log" >&2
  [ "$relay_failed" -gt 0 ] || relay_failed=1
fi
passed=$((passed + relay_passed))
failed=$((failed + relay_failed))

if timeout 20 "$build/bench/enumeration/bench-enumeration" 200 3 >"$out/enumeration.log" 2>&1; then
  passed=$((passed + 1))
else
  cat "$out/enumeration.log" >&2
  failed=$((failed + 1))
fi

echo "bench smoke: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
