#!/usr/bin/env bash
# A long fuzz campaign of one target, outside CI, then the minimized corpus.
#
#   scripts/fuzz-campaign.sh run NAME WORKERS RUNS END     fuzz until RUNS executions or the time END
#   scripts/fuzz-campaign.sh count NAME                    executions so far, summed over the workers
#   scripts/fuzz-campaign.sh stop NAME                     ends the target's processes now
#   scripts/fuzz-campaign.sh merge NAME                    corpus -> tests/fuzz/corpus/NAME (-merge=1)
#
# WORKERS independent libFuzzer processes (at nice $KUX_FUZZ_NICE, 19 unless
# set, so that anything else on the machine goes first) share one corpus folder,
# build-fuzz/campaign/NAME/corpus (libFuzzer reloads it as the others add to
# it); each runs RUNS/WORKERS executions.  A process that stops on a finding
# keeps its input in build-fuzz/campaign/NAME/artifacts/ and is started again
# for the executions it has left.  END is anything `date -d` reads (a time
# of day alone is today's, and a time already past is refused).  The
# targets are those of the clang build that scripts/ci-reliability.sh fuzz
# configures (build-fuzz).  Another run of a target that is running already
# adds processes to its campaign (same corpus; count sums them all).
set -uo pipefail
cd "$(dirname "$0")/.."
root=$PWD
action="${1:?run, count, stop or merge}" name="${2:?target name}"
work="$root/build-fuzz/campaign/$name"
binary="$root/build-fuzz/fuzz/fuzz-$name"
niceness="${KUX_FUZZ_NICE:-19}"
dict=()
[ -f "fuzz/$name.dict" ] && dict=(-dict="$root/fuzz/$name.dict")
# GSlice as plain malloc: every slice is then an allocation of its own that
# AddressSanitizer checks, and no thread keeps a slice cache, whose block
# LeakSanitizer can report while its thread exits (GLib has no frame
# pointers, so the report's stack ends at g_malloc0 and no suppression can
# name it).
export G_SLICE=always-malloc
export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1:quarantine_size_mb=64"
export LSAN_OPTIONS="suppressions=$root/tests/lsan.supp"
export UBSAN_OPTIONS="halt_on_error=1:print_stacktrace=1"

# Executions of one log: the final count (printed again after a report at
# exit, so the first one), or the last status line of a process that stopped
# on a finding (a lower bound).
executions () {
  local n
  n=$(grep -o 'stat::number_of_executed_units: [0-9]*' "$1" | head -1 | grep -o '[0-9]*$')
  [ -n "$n" ] || n=$(grep -o '^#[0-9]*' "$1" | tail -1 | tr -d '#')
  echo "${n:-0}"
}

worker () {
  local k="$1" left="$2" end="$3" i=0
  while [ "$left" -gt 0 ]; do
    local remaining=$(( end - $(date +%s) ))
    [ "$remaining" -ge 20 ] || break
    local log="$work/logs/$run_id-w$k-$i.log"
    [ -e "$work/stop" ] && break
    nice -n "$niceness" "$binary" -runs="$left" -max_total_time="$remaining" -max_len=8192 "${dict[@]}" -timeout=90 \
      -rss_limit_mb=2048 -print_final_stats=1 -artifact_prefix="$work/artifacts/" "$work/corpus" >"$log" 2>&1 &
    local pid=$!
    echo "$pid" >"$work/pids/$run_id-w$k"
    wait "$pid"
    local status=$? done_runs
    rm -f "$work/pids/$run_id-w$k"
    done_runs=$(executions "$log")
    left=$(( left - done_runs ))
    [ "$status" -eq 0 ] || [ -e "$work/stop" ] && break
    i=$((i + 1))
  done
}

case "$action" in
  run)
    workers="${3:?workers}" runs="${4:?runs}" end=$(date -d "${5:?end}" +%s) || exit 1
    [ "$end" -gt "$(date +%s)" ] || { echo "$5 is past" >&2; exit 1; }
    [ -x "$binary" ] || { echo "no $binary: run scripts/ci-reliability.sh fuzz first" >&2; exit 1; }
    mkdir -p "$work/corpus" "$work/artifacts" "$work/logs" "$work/pids"
    rm -f "$work/stop"
    cp -n fuzz/corpus/"$name"/* tests/fuzz/corpus/"$name"/* tests/fuzz/regressions/"$name"/* "$work/corpus/" 2>/dev/null
    start=$(date +%s)
    run_id="r$start-$$"
    # This run keeps the build of its start, whatever is rebuilt meanwhile.
    mkdir -p "$work/bin"
    cp "$binary" "$work/bin/$run_id" || exit 1
    binary="$work/bin/$run_id"
    for k in $(seq 1 "$workers"); do worker "$k" $(( (runs + workers - 1) / workers )) "$end" & done
    wait
    echo "$name: $("$0" count "$name") executions in $(( $(date +%s) - start )) s;" \
      "findings: $(ls "$work/artifacts" | wc -l)"
    ;;
  count)
    total=0
    for log in "$work"/logs/*.log; do [ -f "$log" ] || continue; total=$(( total + $(executions "$log") )); done
    echo "$total"
    ;;
  stop)
    # Ends every process of the target's runs; each prints its final count.
    touch "$work/stop"
    for f in "$work"/pids/*; do [ -f "$f" ] && kill -TERM "$(cat "$f")" 2>/dev/null; done
    ;;
  merge)
    out="tests/fuzz/corpus/$name"
    rm -rf "$out.new" && mkdir -p "$out.new"
    "$binary" -merge=1 -max_len=8192 -timeout=90 -rss_limit_mb=2048 "${dict[@]}" "$out.new" "$work/corpus" \
      >"$work/merge.log" 2>&1 || { tail -20 "$work/merge.log"; exit 1; }
    rm -rf "$out" && mv "$out.new" "$out"
    echo "$name: $(ls "$out" | wc -l) inputs, $(( $(cat "$out"/* | wc -c) / 1024 )) KiB"
    ;;
  *)
    echo "unknown action $action" >&2
    exit 1
    ;;
esac
