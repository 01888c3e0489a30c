#!/usr/bin/env bash
# Reliability checks for CI: the threaded suites under ThreadSanitizer, the
# fuzz smoke runs (libFuzzer, clang, AddressSanitizer + UBSan) and the short
# soak.  Self-contained: installs what is missing (apt-get), builds into its
# own build folders, and ends with "reliability: N passed, N failed".
#
#   scripts/ci-reliability.sh            everything
#   scripts/ci-reliability.sh tsan fuzz  only those stages (tsan, fuzz, soak, faults)
#
# Environment:
#   KUX_FUZZ_RUNS   executions per fuzz target (default: 20000, and fewer for
#                   the two that run a whole service per input)
#   KUX_SOAK_CYCLES cycles of the short soak (default 200)
#   KUX_JOBS        parallel jobs (default: nproc)
set -uo pipefail
cd "$(dirname "$0")/.."

stages=("$@")
[ ${#stages[@]} -eq 0 ] && stages=(tsan fuzz soak faults)
jobs="${KUX_JOBS:-$(nproc)}"
fuzz_runs="${KUX_FUZZ_RUNS:-}"
# Smoke runs per target: a bounded number of executions that fits the CI
# time limit on two cores (control, receiver and udr-stream run a service or
# a receiver over loopback).
declare -A smoke_runs=([hub-walk]=20000 [machine-file]=5000 [receiver]=6000 [control]=5000 [udr-stream]=10000
                       [tool-codecs]=50000 [policy-key]=10000)
# Targets whose leak reports need whole stacks: json-glib 1.6 drops the objects
# it built when a machine file fails after them (tests/lsan.supp names it), and
# only a stack unwound past GLib (built without frame pointers) reaches that
# frame.  Slow unwinding costs about 5 ms a run, hence the shorter run.
declare -A smoke_asan_extra=([machine-file]=":fast_unwind_on_malloc=0")
soak_cycles="${KUX_SOAK_CYCLES:-200}"

passed=0
failed=0
failures=()
pass () { passed=$((passed + 1)); echo "PASS: $1"; }
fail () { failed=$((failed + 1)); failures+=("$1"); echo "FAIL: $1"; }
want () { local s; for s in "${stages[@]}"; do [ "$s" = "$1" ] && return 0; done; return 1; }

KUX_SETUP_EXTRA="clang llvm libclang-rt-14-dev" ./scripts/setup.sh || { echo "setup failed"; exit 1; }

# Configures @dir once with the given options; later runs only rebuild.
configure () {
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    rm -rf "$dir" && mkdir -p "$dir"
    meson setup "$dir" "$@" >"$dir/setup.log" 2>&1 || { cat "$dir/setup.log"; return 1; }
  fi
  # Reconfigures, so that the introspection below sees today's targets
  # (a new tests/<area>/meson.build is only found by a new configuration).
  meson setup --reconfigure "$dir" >"$dir/reconfigure.log" 2>&1 || { tail -20 "$dir/reconfigure.log"; return 1; }
}

# The executables of the tests of @suite in build folder @dir, as ninja
# targets (so a suite can be built while another area does not link).
suite_targets () {
  local dir="$1" suite="$2"
  meson introspect --tests "$dir" | python3 -c '
import json, os, sys
build, suite = os.path.realpath(sys.argv[1]), sys.argv[2]
for test in json.load(sys.stdin):
    if suite in test["suite"] or any(s.endswith(":" + suite) for s in test["suite"]):
        print(os.path.relpath(test["cmd"][0], build))
' "$dir" "$suite" | sort -u
}

# Runs the tests of @suite in @dir; one result per suite.  Further
# arguments (VAR=value) are set for the test processes only; meson splits
# the wrapper at spaces, so no value may hold one (sanitizer options are
# separated by colons).
run_suite () {
  local dir="$1" suite="$2" label="$3"; shift 3
  local wrapper=()
  [ $# -gt 0 ] && wrapper=(--wrapper "env $*")
  local targets
  targets=$(suite_targets "$dir" "$suite")
  if [ -z "$targets" ]; then
    echo "($label: no tests in suite $suite yet)"
    return 0
  fi
  # Some tests run the service's executable (the stalled peers of faults).
  targets="$targets service/kux-usbservice"
  # shellcheck disable=SC2086
  if ! ninja -C "$dir" $targets >"$dir/ninja-$suite.log" 2>&1; then
    tail -40 "$dir/ninja-$suite.log"
    fail "$label: build"
    return 0
  fi
  if meson test -C "$dir" --no-rebuild --suite "$suite" --print-errorlogs "${wrapper[@]}" \
      --num-processes "$jobs" --timeout-multiplier 4; then
    pass "$label"
  else
    fail "$label"
  fi
}

# ThreadSanitizer: GLib is not instrumented, so the threaded suites run with
# tests/faults/tsan-glib-sync.cpp preloaded, which tells ThreadSanitizer
# about the ordering GLib's mutexes, thread pool and sources provide.
# ignore_noninstrumented_modules drops what most interceptors see GLib do
# inside itself; tests/faults/tsan.supp holds the one pattern that still
# shows (GLib's realloc of its own tables).  Every access of our code is
# checked.
stage_tsan () {
  echo "== threaded suites under ThreadSanitizer"
  local dir=build-rel-tsan
  configure "$dir" -Db_sanitize=thread -Db_lundef=false -Dbenchmarks=false -Dbuildtype=debugoptimized \
    || { fail "tsan: configure"; return; }
  local shim="$dir/libtsan-glib-sync.so"
  # shellcheck disable=SC2046
  if ! g++ -std=c++20 -O1 -g -shared -fPIC -fsanitize=thread -o "$shim" tests/faults/tsan-glib-sync.cpp \
      $(pkg-config --cflags --libs gobject-2.0) -ldl; then
    fail "tsan: sync shim"
    return
  fi
  local suite
  for suite in enumeration shareddevice receiver; do
    run_suite "$dir" "$suite" "tsan $suite" \
      LD_PRELOAD="$(realpath "$shim")" \
      TSAN_OPTIONS="halt_on_error=1:exitcode=66:second_deadlock_stack=1:ignore_noninstrumented_modules=1:suppressions=$(realpath tests/faults/tsan.supp)"
  done
}

# libFuzzer targets: a clang build of the libraries with coverage
# instrumentation, then each target's bounded smoke run, starting from its
# seeds (fuzz/corpus/<name>/) and its minimized campaign corpus
# (tests/fuzz/corpus/<name>/).
stage_fuzz () {
  echo "== fuzz smoke runs"
  local dir=build-fuzz
  CXX=clang++ CC=clang configure "$dir" -Db_sanitize=address,undefined -Db_lundef=false -Dbenchmarks=false \
    -Dbuildtype=debugoptimized -Dcpp_args=-fsanitize=fuzzer-no-link \
    || { fail "fuzz: configure"; return; }
  local targets
  targets=$(meson introspect --targets "$dir" | python3 -c '
import json, sys
for t in json.load(sys.stdin):
    if t["name"].startswith("fuzz-") and t["type"] == "executable":
        print(t["name"])
' | sort -u)
  if [ -z "$targets" ]; then
    fail "fuzz: no targets"
    return
  fi
  local target
  for target in $targets; do
    local name="${target#fuzz-}"
    if ! ninja -C "$dir" "fuzz/$target" >"$dir/ninja-$target.log" 2>&1; then
      tail -40 "$dir/ninja-$target.log"
      fail "fuzz $name: build"
      continue
    fi
    local work="$dir/fuzz-work/$name"
    rm -rf "$work" && mkdir -p "$work/corpus" "$work/artifacts"
    cp fuzz/corpus/"$name"/* tests/fuzz/corpus/"$name"/* "$work/corpus/" 2>/dev/null || true
    local log="$work/run.log"
    local runs="${fuzz_runs:-${smoke_runs[$name]:-20000}}"
    local dict=()
    [ -f "fuzz/$name.dict" ] && dict=(-dict="fuzz/$name.dict")
    # G_SLICE: as in scripts/fuzz-campaign.sh.
    if G_SLICE=always-malloc ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1${smoke_asan_extra[$name]:-}" \
       LSAN_OPTIONS="suppressions=$(realpath tests/lsan.supp)" \
       UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1" \
       "$dir/fuzz/$target" -runs="$runs" -max_len=8192 "${dict[@]}" -timeout=25 -rss_limit_mb=2048 \
         -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1; then
      local execs
      execs=$(grep -o 'Done [0-9]* runs' "$log" | tail -1)
      pass "fuzz $name (${execs:-?})"
    else
      tail -60 "$log"
      ls "$work/artifacts" 2>/dev/null
      fail "fuzz $name"
    fi
  done
}

stage_soak () {
  echo "== short soak ($soak_cycles cycles)"
  local dir=build-rel
  configure "$dir" -Dbenchmarks=false -Dbuildtype=release || { fail "soak: configure"; return; }
  run_suite "$dir" soak "soak" KUX_SOAK_CYCLES="$soak_cycles"
}

stage_faults () {
  echo "== fault sweep"
  local dir=build-rel
  configure "$dir" -Dbenchmarks=false -Dbuildtype=release || { fail "faults: configure"; return; }
  run_suite "$dir" faults "fault sweep"
}

start=$(date +%s)
want tsan && stage_tsan
want fuzz && stage_fuzz
want soak && stage_soak
want faults && stage_faults
echo "== reliability finished in $(( $(date +%s) - start )) s"
for f in "${failures[@]}"; do echo "  failed: $f"; done
echo "reliability: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
