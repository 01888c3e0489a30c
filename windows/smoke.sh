#!/bin/bash
# Builds kux-usbservice.exe for Windows x86-64 (MinGW-w64, GLib from
# windows/build-deps.sh), puts the DLLs it needs beside it, and runs it under
# Wine:
#
#   console  the .exe listens on loopback; the control client
#            (windows/smoke_client.py) checks get-usb-tree, add-connection to
#            a local peer, add without the filter driver, add for an unknown
#            session; Ctrl+C (Wine turns SIGINT into it) stops it with status 0
#   busy     with the control port already taken, the .exe quits at once
#            with a non-zero status
#   service  registered with sc.exe and started by Wine's service control
#            manager: it reaches RUNNING, answers get-usb-tree, and
#            `sc stop` brings it to STOPPED with exit code 0; with its port
#            taken it goes to STOPPED with a service-specific exit code
#
# Prints one line per check and "windows-smoke: N passed, N failed" last;
# exits non-zero when a check failed.
#
# Environment: KUX_WIN_PREFIX, KUX_WIN_WORK (see build-deps.sh),
#   KUX_WIN_BUILD   the build dir            (default: build-win in the checkout)
#   KUX_WINEPREFIX  the Wine prefix          (default: $KUX_WIN_WORK/wineprefix)
set -uo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
PREFIX="${KUX_WIN_PREFIX:-/opt/kux-win64}"
WORK="${KUX_WIN_WORK:-/var/tmp/kux-win64-build}"
BUILD="${KUX_WIN_BUILD:-$ROOT/build-win}"
STAGE="$BUILD/stage"
HOST=x86_64-w64-mingw32
export KUX_WIN_PREFIX="$PREFIX" KUX_WIN_WORK="$WORK"
export WINEPREFIX="${KUX_WINEPREFIX:-$WORK/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts, no desktop menu entries; no X display.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

PASSED=0
FAILED=0
pass () { PASSED=$((PASSED + 1)); printf 'ok: %s\n' "$*"; }
fail () { FAILED=$((FAILED + 1)); printf 'FAIL: %s\n' "$*"; }
note () { printf '[windows-smoke] %s\n' "$*"; }
summary () {
  printf 'windows-smoke: %d passed, %d failed\n' "$PASSED" "$FAILED"
  [ "$FAILED" = 0 ] && [ "$PASSED" -gt 0 ]
}
LOGS="$BUILD/smoke-logs"

KEEPER_PID=
SERVICE_CREATED=0
cleanup () {
  if [ "$SERVICE_CREATED" = 1 ]; then
    timeout 60 "$WINE" sc stop KuxUsbSmoke >/dev/null 2>&1 || true
    timeout 60 "$WINE" sc delete KuxUsbSmoke >/dev/null 2>&1 || true
  fi
  if [ -n "$KEEPER_PID" ]; then
    exec 9>&- 2>/dev/null || true
    kill "$KEEPER_PID" 2>/dev/null || true
  fi
  # Ends the Wine processes of this prefix only (all of them started here).
  [ -n "${WINESERVER:-}" ] && "$WINESERVER" -k >/dev/null 2>&1 || true
}
trap cleanup EXIT

# --- build ----------------------------------------------------------------------

if ! bash "$HERE/build-deps.sh"; then
  fail "GLib for Windows in $PREFIX (windows/build-deps.sh)"
  summary; exit 1
fi

CROSS="$HERE/mingw-w64-x86_64.txt"
if [ "$PREFIX" != /opt/kux-win64 ]; then
  CROSS="$WORK/mingw-w64-x86_64.txt"
  sed "s|^kux_win_prefix = .*|kux_win_prefix = '$PREFIX'|" "$HERE/mingw-w64-x86_64.txt" > "$CROSS"
fi

mkdir -p "$(dirname "$BUILD")"
if [ ! -f "$BUILD/build.ninja" ]; then
  rm -rf "$BUILD"
  meson setup "$BUILD" "$ROOT" --cross-file "$CROSS" -Dtests=false -Dbenchmarks=false \
    -Dbuildtype=debugoptimized > "$WORK/smoke-setup.log" 2>&1 \
    || { cat "$WORK/smoke-setup.log"; fail "meson setup for Windows"; summary; exit 1; }
fi
mkdir -p "$LOGS"
if ninja -C "$BUILD" service/kux-usbservice.exe > "$LOGS/build.log" 2>&1; then
  pass "kux-usbservice.exe builds with MinGW-w64"
else
  grep -E -A5 '^FAILED|error' "$LOGS/build.log" | head -n 60
  fail "kux-usbservice.exe builds with MinGW-w64 (see $LOGS/build.log)"
  summary; exit 1
fi

# --- stage: the .exe and the DLLs it needs ------------------------------------------

rm -rf "$STAGE" && mkdir -p "$STAGE"
cp "$BUILD/service/kux-usbservice.exe" "$STAGE/"
DLL_DIRS=("$PREFIX/bin" "/usr/$HOST/lib" /usr/lib/gcc/$HOST/*-posix)
stage_dlls () {
  local dll dir
  for dll in $("$HOST-objdump" -p "$1" | awk '/DLL Name:/ { print $3 }'); do
    [ -e "$STAGE/$dll" ] && continue
    for dir in "${DLL_DIRS[@]}"; do
      if [ -f "$dir/$dll" ]; then
        cp "$dir/$dll" "$STAGE/"
        stage_dlls "$STAGE/$dll"
        break
      fi
    done
    # Not found: a DLL of the system (kernel32, setupapi, ws2_32, ...).
  done
}
stage_dlls "$STAGE/kux-usbservice.exe"
note "staged: $(cd "$STAGE" && ls | tr '\n' ' ')"

# --- Wine ------------------------------------------------------------------------

WINE="$(command -v wine64 || true)"
[ -n "$WINE" ] || WINE=/usr/lib/wine/wine64
[ -x "$WINE" ] || WINE="$(command -v wine || true)"
if [ -z "$WINE" ] || [ ! -x "$WINE" ]; then
  fail "Wine is installed (wine64)"
  summary; exit 1
fi
WINESERVER="$(dirname "$(readlink -f "$WINE")")/wineserver"
[ -x "$WINESERVER" ] || WINESERVER="$(command -v wineserver || true)"

if [ ! -f "$WINEPREFIX/system.reg" ]; then
  note "creating the Wine prefix $WINEPREFIX"
  mkdir -p "$WINEPREFIX"
  timeout 300 "$WINE" wineboot -i > "$LOGS/wineboot.log" 2>&1 || true
  "$WINESERVER" -w 2>/dev/null || true
fi
[ -f "$WINEPREFIX/system.reg" ] || { fail "Wine prefix $WINEPREFIX"; summary; exit 1; }

free_port () {
  python3 -c 'import socket; s = socket.socket(); s.bind(("127.0.0.1", 0)); print(s.getsockname()[1])'
}

# Runs the client and counts its checks as ours.
run_client () {
  local out rc line
  out=$(python3 "$HERE/smoke_client.py" "$@" 2>&1)
  rc=$?
  while IFS= read -r line; do
    case "$line" in
      ok:\ *) pass "${line#ok: }" ;;
      FAIL:\ *) fail "${line#FAIL: }" ;;
      *) [ -n "$line" ] && printf '  %s\n' "$line" ;;
    esac
  done <<< "$out"
  return $rc
}

wait_exit () {  # pid seconds: the exit status, or 255 after the time
  local pid=$1 limit=$2 i
  for ((i = 0; i < limit * 10; i++)); do
    if ! kill -0 "$pid" 2>/dev/null; then
      wait "$pid"
      return $?
    fi
    sleep 0.1
  done
  return 255
}

EXE="$STAGE/kux-usbservice.exe"

# --- console run -----------------------------------------------------------------------

PORT=$(free_port)
note "console run on 127.0.0.1:$PORT"
"$WINE" "$EXE" --control-port "$PORT" --control-address 127.0.0.1 --verbose > "$LOGS/console.log" 2>&1 &
PID=$!
run_client --port "$PORT" --wait 90
if kill -0 "$PID" 2>/dev/null; then
  kill -INT "$PID"
  wait_exit "$PID" 30
  status=$?
  if [ "$status" = 0 ]; then
    pass "Ctrl+C stops the console service with status 0"
  else
    fail "Ctrl+C stops the console service with status 0 (status $status)"
    kill -KILL "$PID" 2>/dev/null || true
  fi
else
  wait "$PID"
  fail "the console service kept running during the checks (ended with status $?)"
fi
if grep -q "Usb service startup" "$LOGS/console.log"; then
  pass "the console service logs its start-up"
else
  fail "the console service logs its start-up (see $LOGS/console.log)"
fi

# --- control port taken ---------------------------------------------------------------

BUSY_PORT_FILE="$LOGS/busy.port"
rm -f "$BUSY_PORT_FILE"
python3 - "$BUSY_PORT_FILE" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
time.sleep(60)
PY
HOLDER=$!
for _ in $(seq 50); do [ -s "$BUSY_PORT_FILE" ] && break; sleep 0.1; done
BUSY=$(cat "$BUSY_PORT_FILE" 2>/dev/null || echo 0)
"$WINE" "$EXE" --control-port "$BUSY" --control-address 127.0.0.1 > "$LOGS/busy.log" 2>&1 &
PID=$!
wait_exit "$PID" 60
status=$?
kill "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null
if [ "$status" = 255 ]; then
  kill -KILL "$PID" 2>/dev/null || true
  fail "with the control port taken the service quits at once (still running)"
elif [ "$status" != 0 ] && grep -q "There was a problem with the control service" "$LOGS/busy.log"; then
  pass "with the control port taken the service logs the failure and quits (status $status)"
else
  fail "with the control port taken the service logs the failure and quits non-zero (status $status, see $LOGS/busy.log)"
fi

# --- as a service of Wine's service control manager -----------------------------------------

# Wine ends its service manager when the last ordinary process of the prefix
# exits: a console process that waits on a pipe keeps the session up.
rm -f "$WORK/smoke-keeper.fifo"
mkfifo "$WORK/smoke-keeper.fifo"
"$WINE" cmd.exe < "$WORK/smoke-keeper.fifo" > "$LOGS/keeper.log" 2>&1 &
KEEPER_PID=$!
exec 9> "$WORK/smoke-keeper.fifo"

sc_state () {
  timeout 60 "$WINE" sc query KuxUsbSmoke 2>/dev/null | tr -d '\r' | awk '/STATE/ { print $4; exit }'
}
sc_exit_code () {
  timeout 60 "$WINE" sc query KuxUsbSmoke 2>/dev/null | tr -d '\r' | awk '/WIN32_EXIT_CODE/ { print $3; exit }'
}
wait_state () {  # state seconds
  local i
  for ((i = 0; i < $2 * 2; i++)); do
    [ "$(sc_state)" = "$1" ] && return 0
    sleep 0.5
  done
  return 1
}

SPORT=$(free_port)
WIN_EXE="Z:$(printf '%s' "$EXE" | tr '/' '\\')"
timeout 60 "$WINE" sc delete KuxUsbSmoke >/dev/null 2>&1 || true
if timeout 60 "$WINE" sc create KuxUsbSmoke \
     binPath= "\"$WIN_EXE\" --control-port $SPORT --control-address 127.0.0.1 --verbose" \
     start= demand DisplayName= "Telvor ZEQ Usb Local Service" > "$LOGS/sc-create.log" 2>&1; then
  SERVICE_CREATED=1
  pass "sc create registers the service"
else
  fail "sc create registers the service (see $LOGS/sc-create.log)"
fi

if [ "$SERVICE_CREATED" = 1 ]; then
  timeout 60 "$WINE" sc start KuxUsbSmoke > "$LOGS/sc-start.log" 2>&1
  if wait_state RUNNING 60; then
    pass "sc start: the service reports RUNNING"
    run_client --port "$SPORT" --wait 30 --quick
    timeout 60 "$WINE" sc stop KuxUsbSmoke > "$LOGS/sc-stop.log" 2>&1
    if wait_state STOPPED 30; then
      code=$(sc_exit_code)
      if [ "$code" = 0 ]; then
        pass "sc stop: the service reports STOPPED with exit code 0"
      else
        fail "sc stop: the service reports STOPPED with exit code 0 (exit code $code)"
      fi
    else
      fail "sc stop: the service reports STOPPED (state $(sc_state))"
    fi
  else
    fail "sc start: the service reports RUNNING (state $(sc_state), see $LOGS/sc-start.log)"
  fi
  timeout 60 "$WINE" sc delete KuxUsbSmoke >/dev/null 2>&1 && SERVICE_CREATED=0
fi

# A start-up that fails (the control port is taken) ends in STOPPED with the
# service's status as the service-specific exit code.
rm -f "$BUSY_PORT_FILE"
python3 - "$BUSY_PORT_FILE" <<'PY' &
import socket, sys, time
s = socket.socket()
s.bind(("127.0.0.1", 0))
s.listen(1)
open(sys.argv[1], "w").write(str(s.getsockname()[1]))
time.sleep(60)
PY
HOLDER=$!
for _ in $(seq 50); do [ -s "$BUSY_PORT_FILE" ] && break; sleep 0.1; done
BUSY=$(cat "$BUSY_PORT_FILE" 2>/dev/null || echo 0)
if timeout 60 "$WINE" sc create KuxUsbSmoke \
     binPath= "\"$WIN_EXE\" --control-port $BUSY --control-address 127.0.0.1" \
     start= demand DisplayName= "Telvor ZEQ Usb Local Service" > "$LOGS/sc-create-busy.log" 2>&1; then
  SERVICE_CREATED=1
  timeout 60 "$WINE" sc start KuxUsbSmoke > "$LOGS/sc-start-busy.log" 2>&1
  if wait_state STOPPED 30; then
    query=$(timeout 60 "$WINE" sc query KuxUsbSmoke 2>/dev/null | tr -d '\r')
    code=$(awk '/WIN32_EXIT_CODE/ { print $3; exit }' <<< "$query")
    specific=$(awk '/SERVICE_EXIT_CODE/ { print $3; exit }' <<< "$query")
    # 1066: ERROR_SERVICE_SPECIFIC_ERROR
    if [ "$code" = 1066 ] && [ -n "$specific" ] && [ "$specific" != 0 ]; then
      pass "a failed start-up under the service manager reports STOPPED with a service-specific code ($specific)"
    else
      fail "a failed start-up under the service manager reports a service-specific code (exit code $code, service code $specific)"
    fi
  else
    fail "a failed start-up under the service manager reports STOPPED (state $(sc_state))"
  fi
  timeout 60 "$WINE" sc delete KuxUsbSmoke >/dev/null 2>&1 && SERVICE_CREATED=0
else
  fail "sc create registers the service for the busy-port run (see $LOGS/sc-create-busy.log)"
fi
kill "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null

summary
