#!/bin/bash
# Builds kux-usbservice.exe, kuxctl.exe and kux-remote.exe for Windows x86-64
# (MinGW-w64, GLib from windows/build-deps.sh), stages them with the DLLs they
# import, builds kux-usbservice.msi (windows/build-msi.sh), and runs them
# under Wine:
#
#   layout   the layout test: the project's request codes, structure sizes
#            and field offsets against MinGW-w64's headers
#   console  the service listens on loopback; kuxctl.exe checks tree,
#            tree --json, and through `send` add-connection to a kux-remote.exe
#            listening as the session's peer, add without the filter driver,
#            add for an unknown session and an unknown command; Ctrl+C (Wine
#            turns SIGINT into it) stops service and peer with status 0;
#            over TLS: kuxctl.exe identity prints the service's pin, and
#            add-connection with "tls-sha256" reaches a Linux kux-remote
#            serving TLS with the service's pin (another pin fails, a
#            malformed one is refused); the installed service later presents
#            the same identity;
#            --log-file gets the records, and after a Windows process moved
#            the file away the next record opens the path again; no session
#            bus warning
#   busy     with the control port already taken, the .exe quits at once
#            with a non-zero status
#   service  registered with sc.exe and started by Wine's service control
#            manager: RUNNING, answers, `sc stop` gives STOP_PENDING with a
#            checkpoint and then STOPPED with exit code 0, and the records of
#            start and stop go through the Event Log call (Wine traces each
#            ReportEventW on its "eventlog" debug channel); with its port
#            taken it goes to STOPPED with a service-specific exit code
#   msi      msiexec /i installs: the service is registered (automatic
#            start, LocalSystem, display name, description), RUNNING and answers,
#            kuxctl tree runs from the installed folder, which is on the
#            system PATH, and the Event Log source is registered; msiexec /x
#            removes the service, the files, the PATH entry and the source
#
# Prints one line per check and "windows-smoke: N passed, N failed" last;
# exits non-zero when a check failed.
#
# Environment: KUX_WIN_PREFIX, KUX_WIN_WORK, KUX_WIN_JOBS (see build-deps.sh),
#   KUX_WIN_BUILD   the build dir            (default: build-win in the checkout)
#   KUX_WINEPREFIX  the Wine prefix          (default: wineprefix in the build dir)
set -uo pipefail

HERE="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
ROOT="$(cd "$HERE/.." && pwd)"
PREFIX="${KUX_WIN_PREFIX:-/opt/kux-win64}"
WORK="${KUX_WIN_WORK:-/var/tmp/kux-win64-build}"
BUILD="${KUX_WIN_BUILD:-$ROOT/build-win}"
STAGE="$BUILD/stage"
MSI="$BUILD/kux-usbservice.msi"
HOST=x86_64-w64-mingw32
export KUX_WIN_PREFIX="$PREFIX" KUX_WIN_WORK="$WORK"
# A prefix per build dir: smoke runs of two checkouts do not end each
# other's Wine sessions.
export WINEPREFIX="${KUX_WINEPREFIX:-$BUILD/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
# No Mono or Gecko installer prompts, no desktop menu entries; no X display.
export WINEDLLOVERRIDES="mscoree=;mshtml=;winemenubuilder.exe=d"
unset DISPLAY WAYLAND_DISPLAY

PASSED=0
FAILED=0
pass () { PASSED=$((PASSED + 1)); printf 'ok: %s\n' "$*"; }
fail () { FAILED=$((FAILED + 1)); printf 'FAIL: %s\n' "$*"; }
check () {  # description command...: passes when the command succeeds
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
note () { printf '[windows-smoke] %s\n' "$*"; }
summary () {
  printf 'windows-smoke: %d passed, %d failed\n' "$PASSED" "$FAILED"
  [ "$FAILED" = 0 ] && [ "$PASSED" -gt 0 ]
}
LOGS="$BUILD/smoke-logs"
STARTED=$(date +%s)

KEEPER_PID=
SERVICE_CREATED=0
MSI_INSTALLED=0
BG_PIDS=()
stop_keeper () {
  if [ -n "$KEEPER_PID" ]; then
    exec 9>&- 2>/dev/null || true
    kill "$KEEPER_PID" 2>/dev/null || true
    KEEPER_PID=
  fi
}
cleanup () {
  if [ "$SERVICE_CREATED" = 1 ]; then
    timeout 60 "$WINE" sc stop KuxUsbSmoke >/dev/null 2>&1 || true
    timeout 60 "$WINE" sc delete KuxUsbSmoke >/dev/null 2>&1 || true
  fi
  if [ "$MSI_INSTALLED" = 1 ]; then
    timeout 120 "$WINE" msiexec /x "$(winpath "$MSI")" /qn >/dev/null 2>&1 || true
  fi
  local pid
  for pid in "${BG_PIDS[@]}"; do
    kill "$pid" 2>/dev/null || true
  done
  stop_keeper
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
PROGRAMS=(service/kux-usbservice.exe tools/kuxctl/kuxctl.exe tools/kux-remote/kux-remote.exe)
if ninja -C "$BUILD" -j "${KUX_WIN_JOBS:-$(nproc)}" "${PROGRAMS[@]}" windows/layout/test-layout.exe > "$LOGS/build.log" 2>&1; then
  pass "kux-usbservice.exe, kuxctl.exe and kux-remote.exe build with MinGW-w64"
else
  grep -E -A5 '^FAILED|error' "$LOGS/build.log" | head -n 60
  fail "the programs build with MinGW-w64 (see $LOGS/build.log)"
  summary; exit 1
fi
if grep -q 'warning:' "$LOGS/build.log"; then
  grep 'warning:' "$LOGS/build.log" | head -n 20
  fail "the Windows build has no compiler warnings"
fi

# --- stage: the .exe and the DLLs it needs ------------------------------------------

rm -rf "$STAGE" && mkdir -p "$STAGE"
for program in "${PROGRAMS[@]}"; do
  cp "$BUILD/$program" "$STAGE/"
done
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
for program in "${PROGRAMS[@]}"; do
  stage_dlls "$STAGE/${program##*/}"
done
# GIO's TLS backend, which GIO loads at run time from lib/gio/modules beside
# its DLL's folder, and what it imports.
TLS_MODULE=lib/gio/modules/libgioopenssl.dll
mkdir -p "$STAGE/${TLS_MODULE%/*}"
cp "$PREFIX/$TLS_MODULE" "$STAGE/$TLS_MODULE"
stage_dlls "$STAGE/$TLS_MODULE"
note "staged: $(cd "$STAGE" && find . -type f | sort | tr '\n' ' ')"
# Every staged DLL is one a staged program, module or DLL imports.
imported=$(for f in "$STAGE"/* "$STAGE/$TLS_MODULE"; do
             [ -f "$f" ] && "$HOST-objdump" -p "$f" | awk '/DLL Name:/ { print $3 }'; done | sort -u)
extra=$(cd "$STAGE" && ls -- *.dll | grep -vxF -f <(printf '%s\n' "$imported") || true)
check "only the DLLs the programs import are staged${extra:+ (not imported: $extra)}" test -z "$extra"

if bash "$HERE/build-msi.sh" "$STAGE" "$MSI" > "$LOGS/build-msi.log" 2>&1; then
  pass "kux-usbservice.msi builds with wixl"
else
  tail -n 20 "$LOGS/build-msi.log"
  fail "kux-usbservice.msi builds with wixl (see $LOGS/build-msi.log)"
fi
# Wine's msiexec has no MsiConfigureServices: the recovery actions are
# checked in the package, not in effect.
check "the package sets the recovery actions (restart, reset after a day)" \
  grep -q $'^ServiceRecovery\tKuxUsbService\t1\t86400\t\t\t1\\[~\\]1\\[~\\]1\t' \
  <(msiinfo export "$MSI" MsiServiceConfigFailureActions 2>/dev/null)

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

winpath () {  # a Unix path as Wine's Z: path
  printf 'Z:%s' "$(readlink -f "$1" | tr '/' '\\')"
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

# Holds a loopback port for a minute (a listener that never accepts) and
# sets BUSY to it.
BUSY_PORT_FILE="$LOGS/busy.port"
HOLDER=
hold_port () {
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
  BG_PIDS+=("$HOLDER")
  for _ in $(seq 50); do [ -s "$BUSY_PORT_FILE" ] && break; sleep 0.1; done
  BUSY=$(cat "$BUSY_PORT_FILE" 2>/dev/null || echo 0)
}

EXE="$STAGE/kux-usbservice.exe"
KUXCTL="$STAGE/kuxctl.exe"
KUX_REMOTE="$STAGE/kux-remote.exe"

# kuxctl.exe under Wine; its output without the C runtime's carriage
# returns goes to $LOGS/kuxctl.out.  Returns kuxctl's status.
kuxctl () {
  timeout 90 "$WINE" "$KUXCTL" --timeout 30 "$@" > "$LOGS/kuxctl.raw" 2> "$LOGS/kuxctl.err"
  local rc=$?
  tr -d '\r' < "$LOGS/kuxctl.raw" > "$LOGS/kuxctl.out"
  { printf '$ kuxctl %s\n' "$*"; cat "$LOGS/kuxctl.out" "$LOGS/kuxctl.err"; } >> "$LOGS/kuxctl.log"
  return $rc
}
kuxctl_says () {  # status text args...: kuxctl ends with the status and prints the text
  local want=$1 text=$2
  shift 2
  kuxctl "$@"
  local rc=$?
  [ "$rc" = "$want" ] && grep -qF -- "$text" "$LOGS/kuxctl.out"
}
# Tries the tree until the service answers (the first Wine start is slow).
wait_answers () {  # port seconds
  local deadline=$(($(date +%s) + $2))
  while [ "$(date +%s)" -lt "$deadline" ]; do
    kuxctl --port "$1" tree && return 0
    sleep 0.5
  done
  return 1
}

# --- TLS ---------------------------------------------------------------------------------
# The remote end is the Linux kux-remote (of the Linux build the CI made
# before, or one built here), the service the Windows one under Wine.

LINUX_REMOTE="${KUX_LINUX_REMOTE:-}"
linux_remote () {
  local dir
  [ -n "$LINUX_REMOTE" ] && return 0
  for dir in "$ROOT/build-ci" "$ROOT/build"; do
    if [ -x "$dir/tools/kux-remote/kux-remote" ]; then
      LINUX_REMOTE="$dir/tools/kux-remote/kux-remote"
      return 0
    fi
  done
  dir="$BUILD/linux-tools"
  { [ -f "$dir/build.ninja" ] || meson setup "$dir" "$ROOT" -Dtests=false -Dbenchmarks=false; } \
    > "$LOGS/linux-tools.log" 2>&1 \
    && ninja -C "$dir" tools/kux-remote/kux-remote >> "$LOGS/linux-tools.log" 2>&1 \
    && LINUX_REMOTE="$dir/tools/kux-remote/kux-remote"
}

tls_checks () {
  if ! linux_remote; then
    fail "a Linux kux-remote for the TLS checks (see $LOGS/linux-tools.log)"
    return
  fi
  kuxctl --port "$PORT" identity
  SERVICE_PIN=$(head -n 1 "$LOGS/kuxctl.out")
  check "kuxctl identity prints the service's pin ($SERVICE_PIN)" grep -qxE '[0-9a-f]{64}' <<< "$SERVICE_PIN"
  rm -rf "$LOGS/remote-identity"
  "$LINUX_REMOTE" --make-identity "$LOGS/remote-identity" > "$LOGS/remote-identity.log" 2>&1
  local remote_pin tls_port
  remote_pin=$(awk '/^pin / { print $2 }' "$LOGS/remote-identity.log")
  tls_port=$(free_port)
  "$LINUX_REMOTE" --listen "127.0.0.1:$tls_port" --quiet --tls-cert "$LOGS/remote-identity/cert.pem" \
    --tls-key "$LOGS/remote-identity/key.pem" --client-sha256 "$SERVICE_PIN" > "$LOGS/kux-remote-tls.log" 2>&1 &
  local tls_pid=$!
  BG_PIDS+=("$tls_pid")
  for _ in $(seq 100); do grep -q "TLS with pin" "$LOGS/kux-remote-tls.log" && break; sleep 0.1; done
  check "kux-remote prints its pin at start" grep -qF "TLS with pin $remote_pin" "$LOGS/kux-remote-tls.log"

  kuxctl --port "$PORT" send add-connection \
    "{'session-id': <'smoke-tls'>, 'direct-connection': <'127.0.0.1:$tls_port'>, 'tls-sha256': <'$remote_pin'>}" \
    get-sharings "@a{sv} {}"
  check "add-connection with tls-sha256 to the Linux kux-remote answers OK" grep -qxF "(0, 'OK')" "$LOGS/kuxctl.out"
  for _ in $(seq 100); do grep -q "receiver connected from .* over TLS" "$LOGS/kux-remote-tls.log" && break; sleep 0.1; done
  check "the receiver reaches kux-remote over TLS, both pins checked" \
    grep -q "receiver connected from 127.0.0.1:.* over TLS" "$LOGS/kux-remote-tls.log"
  check "the service names the TLS version it runs" grep -qE "TLS with the remote end: TLS 1\.[23]" "$LOGS/console.log"

  check "add-connection with another pin fails" \
    kuxctl_says 1 "(1, 'Failed to connect to the server')" --port "$PORT" send add-connection \
    "{'session-id': <'smoke-tls'>, 'direct-connection': <'127.0.0.1:$tls_port'>, 'tls-sha256': <'$(printf '0%.0s' $(seq 64))'>}"
  check "the service logs the certificate that does not match" \
    grep -qF "The remote end's certificate does not match the pin: $remote_pin" "$LOGS/console.log"
  check "a malformed pin is refused at once" kuxctl_says 1 "(1, 'Invalid TLS pin')" --port "$PORT" send \
    add-connection "{'session-id': <'smoke-tls'>, 'direct-connection': <'127.0.0.1:$tls_port'>, 'tls-sha256': <'abc'>}"
  kill -INT "$tls_pid" 2>/dev/null
  wait "$tls_pid" 2>/dev/null
}

# --- layout test -------------------------------------------------------------------------

LAYOUT="$BUILD/windows/layout/test-layout.exe"
if timeout 120 "$WINE" "$LAYOUT" > "$LOGS/layout.raw" 2>&1; then
  pass "layout test under Wine: $(tr -d '\r' < "$LOGS/layout.raw" | tail -n 1)"
else
  tr -d '\r' < "$LOGS/layout.raw" | head -n 40
  fail "layout test: the project's declarations against MinGW-w64's headers (see $LOGS/layout.raw)"
fi

# --- console run -----------------------------------------------------------------------

PORT=$(free_port)
PEER_PORT=$(free_port)
CONSOLE_LOG_FILE="$LOGS/console-file.log"
rm -f "$CONSOLE_LOG_FILE" "$CONSOLE_LOG_FILE.1" "$LOGS/kuxctl.log"
note "console run on 127.0.0.1:$PORT"
"$WINE" "$EXE" --control-port "$PORT" --control-address 127.0.0.1 --verbose \
  --log-file "$(winpath "$LOGS")\\console-file.log" > "$LOGS/console.log" 2>&1 &
PID=$!
BG_PIDS+=("$PID")
"$WINE" "$KUX_REMOTE" --listen "127.0.0.1:$PEER_PORT" --quiet > "$LOGS/kux-remote.raw" 2>&1 &
PEER_PID=$!
BG_PIDS+=("$PEER_PID")

if wait_answers "$PORT" 90; then
  pass "kuxctl tree: the service answers a tree (Wine has no USB controllers: $(head -n 1 "$LOGS/kuxctl.out"))"
  check "kuxctl tree --json prints the records as JSON" kuxctl_says 0 '[]' --port "$PORT" tree --json
  for _ in $(seq 100); do grep -q "listening on" "$LOGS/kux-remote.raw" && break; sleep 0.1; done
  check "kux-remote --listen waits for the session's connection" grep -q "listening on 127.0.0.1:$PEER_PORT" "$LOGS/kux-remote.raw"
  # The session lives as long as the control connection that made it: one
  # kuxctl for both commands.
  HUB='{36fc9e60-c465-11cf-8056-444553540000}\\0001'
  kuxctl --port "$PORT" send add-connection "{'session-id': <'smoke-1'>, 'pid': <$PEER_PORT>}" \
    add "{'session-id': <'smoke-1'>, 'usbhub': <'$HUB'>, 'usbport': <1>}"
  status=$?
  check "kuxctl send add-connection with a pid answers OK" grep -qxF "(0, 'OK')" "$LOGS/kuxctl.out"
  check "kuxctl send add without the filter driver fails (status $status)" \
    bash -c "[ $status = 1 ] && grep -qxF \"(1, 'Failed to create the shared device')\" '$LOGS/kuxctl.out'"
  for _ in $(seq 100); do grep -q "receiver connected from" "$LOGS/kux-remote.raw" && break; sleep 0.1; done
  check "the receiver connects to kux-remote" grep -q "receiver connected from 127.0.0.1" "$LOGS/kux-remote.raw"
  check "kuxctl send add for an unknown session fails" \
    kuxctl_says 1 "(1, 'Failed to find receiver for session id')" \
    --port "$PORT" send add "{'session-id': <'no-such-session'>, 'usbhub': <'$HUB'>, 'usbport': <1>}"
  check "kuxctl send of an unknown command" kuxctl_says 1 "(1, 'Unknown command')" --port "$PORT" send nonsense
  # Log rotation: a Windows process moves the file away (the writer's delete
  # sharing allows it) and the next record opens the path again.
  timeout 60 "$WINE" cmd /c move "$(winpath "$CONSOLE_LOG_FILE")" "$(winpath "$LOGS")\\console-file.log.1" \
    > "$LOGS/rotation.log" 2>&1
  kuxctl --port "$PORT" send after-rotation
  for _ in $(seq 50); do grep -qs "after-rotation" "$CONSOLE_LOG_FILE" && break; sleep 0.1; done
  check "--log-file: moved away by a Windows process, the next record goes to a new file at the path" \
    bash -c "grep -q 'Command request: nonsense' '$CONSOLE_LOG_FILE.1' && grep -q 'Command request: after-rotation' '$CONSOLE_LOG_FILE' && ! grep -q 'after-rotation' '$CONSOLE_LOG_FILE.1'"
  tls_checks
  # Enumerations of Wine's (empty) USB stack have run: the first at
  # start-up, the next two seconds later.
  sleep 2.5
  check "the service answers after failed commands and enumerations" kuxctl --port "$PORT" send get-usb-tree
else
  fail "kuxctl tree: the service answers (see $LOGS/kuxctl.log, $LOGS/console.log)"
fi

if kill -0 "$PID" 2>/dev/null; then
  kill -INT "$PID"
  wait_exit "$PID" 30
  status=$?
  check "Ctrl+C stops the console service with status 0 (status $status)" test "$status" = 0
  [ "$status" = 0 ] || kill -KILL "$PID" 2>/dev/null
else
  wait "$PID"
  fail "the console service kept running during the checks (ended with status $?)"
fi
if kill -0 "$PEER_PID" 2>/dev/null; then
  kill -INT "$PEER_PID"
  wait_exit "$PEER_PID" 30
  status=$?
  check "Ctrl+C stops kux-remote with status 0 (status $status)" test "$status" = 0
fi
tr -d '\r' < "$LOGS/kux-remote.raw" > "$LOGS/kux-remote.log"
check "the console service logs its start-up" grep -q "Usb service startup" "$LOGS/console.log"
check "the service needs no session bus (no D-Bus warning)" bash -c "! grep -qi 'dbus' '$LOGS/console.log'"
# The file gets the lines of the log writer (standard error also has what
# Wine itself prints); the moved file and the new one hold them all.
check "--log-file gets every record of standard error" \
  test -z "$(diff <(tr -d '\r' < "$LOGS/console.log") <(cat "$CONSOLE_LOG_FILE.1" "$CONSOLE_LOG_FILE" 2>/dev/null | tr -d '\r') | grep '^>')"
check "--log-file holds the start-up record" grep -q "Usb service startup" "$CONSOLE_LOG_FILE.1"

# --- control port taken ---------------------------------------------------------------

hold_port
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

# A fresh session whose service manager (and so every service) traces the
# Event Log and service status calls.  Wine ends its service manager when
# the last ordinary process of the prefix exits: a console process that
# waits on a pipe keeps the session up.
"$WINESERVER" -k >/dev/null 2>&1
"$WINESERVER" -w >/dev/null 2>&1
rm -f "$BUILD/smoke-keeper.fifo"
mkfifo "$BUILD/smoke-keeper.fifo"
WINEDEBUG=-all,+eventlog,+service "$WINE" cmd.exe < "$BUILD/smoke-keeper.fifo" > "$LOGS/services.log" 2>&1 &
KEEPER_PID=$!
exec 9> "$BUILD/smoke-keeper.fifo"

sc_query () {  # service: the query's text without carriage returns
  timeout 60 "$WINE" sc query "$1" 2>/dev/null | tr -d '\r'
}
sc_state () { sc_query "$1" | awk '/STATE/ { print $4; exit }'; }
sc_exit_code () { sc_query "$1" | awk '/WIN32_EXIT_CODE/ { print $3; exit }'; }
wait_state () {  # service state seconds
  local i
  for ((i = 0; i < $3 * 2; i++)); do
    [ "$(sc_state "$1")" = "$2" ] && return 0
    sleep 0.5
  done
  return 1
}
# The status reports under the service status handle $1, in order:
# "state checkpoint" per SetServiceStatus.
status_reports () {
  grep -E "^[0-9a-f]{4}:trace:service:SetServiceStatus $1 " "$LOGS/services.log" | awk '{ print $4, $8 }'
}

SPORT=$(free_port)
WIN_EXE=$(winpath "$EXE")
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
  if wait_state KuxUsbSmoke RUNNING 60; then
    pass "sc start: the service reports RUNNING"
    check "the service answers kuxctl tree" wait_answers "$SPORT" 30
    timeout 60 "$WINE" sc stop KuxUsbSmoke > "$LOGS/sc-stop.log" 2>&1
    if wait_state KuxUsbSmoke STOPPED 30; then
      code=$(sc_exit_code KuxUsbSmoke)
      check "sc stop: the service reports STOPPED with exit code 0 (exit code $code)" test "$code" = 0
    else
      fail "sc stop: the service reports STOPPED (state $(sc_state KuxUsbSmoke))"
    fi
    # The thread that logged the start-up is the service's own.
    thread=$(grep -m 1 -E 'trace:eventlog:ReportEventW L"kux_application_startup:[0-9]+: Usb service startup"' \
               "$LOGS/services.log" | cut -d: -f1)
    check "the service's start-up record goes through ReportEventW" test -n "$thread"
    check "the service's stop records go through ReportEventW" \
      grep -qE 'trace:eventlog:ReportEventW L"service_main:[0-9]+: Service .* stopped \(status 0\)"' "$LOGS/services.log"
    # STOP_PENDING (3) with a checkpoint from 1 on, then STOPPED (1), in the
    # reports under the status handle of the thread that logged the start-up.
    handle=$(grep -m 1 -E "^$thread:trace:service:SetServiceStatus " "$LOGS/services.log" | awk '{ print $2 }')
    reports=$(status_reports "$handle" | tr '\n' ' ')
    check "the stop reports STOP_PENDING with a checkpoint, then STOPPED (reports: $reports)" \
      grep -qE '0x3 0x[1-9a-f][0-9a-f]* (0x3 0x[0-9a-f]+ )*0x1 0 ' <<< "$reports "
  else
    fail "sc start: the service reports RUNNING (state $(sc_state KuxUsbSmoke), see $LOGS/sc-start.log)"
  fi
  timeout 60 "$WINE" sc delete KuxUsbSmoke >/dev/null 2>&1 && SERVICE_CREATED=0
fi

# A start-up that fails (the control port is taken) ends in STOPPED with the
# service's status as the service-specific exit code.
hold_port
if timeout 60 "$WINE" sc create KuxUsbSmoke \
     binPath= "\"$WIN_EXE\" --control-port $BUSY --control-address 127.0.0.1" \
     start= demand DisplayName= "Telvor ZEQ Usb Local Service" > "$LOGS/sc-create-busy.log" 2>&1; then
  SERVICE_CREATED=1
  timeout 60 "$WINE" sc start KuxUsbSmoke > "$LOGS/sc-start-busy.log" 2>&1
  if wait_state KuxUsbSmoke STOPPED 30; then
    query=$(sc_query KuxUsbSmoke)
    code=$(awk '/WIN32_EXIT_CODE/ { print $3; exit }' <<< "$query")
    specific=$(awk '/SERVICE_EXIT_CODE/ { print $3; exit }' <<< "$query")
    # 1066: ERROR_SERVICE_SPECIFIC_ERROR
    if [ "$code" = 1066 ] && [ -n "$specific" ] && [ "$specific" != 0 ]; then
      pass "a failed start-up under the service manager reports STOPPED with a service-specific code ($specific)"
    else
      fail "a failed start-up under the service manager reports a service-specific code (exit code $code, service code $specific)"
    fi
  else
    fail "a failed start-up under the service manager reports STOPPED (state $(sc_state KuxUsbSmoke))"
  fi
  timeout 60 "$WINE" sc delete KuxUsbSmoke >/dev/null 2>&1 && SERVICE_CREATED=0
else
  fail "sc create registers the service for the busy-port run (see $LOGS/sc-create-busy.log)"
fi
kill "$HOLDER" 2>/dev/null; wait "$HOLDER" 2>/dev/null

# --- the installer ------------------------------------------------------------------------

INSTALLED="$WINEPREFIX/drive_c/Program Files/Telvor/ZEQ"
reg_value () {  # key value: the data, or nothing
  timeout 60 "$WINE" reg query "$1" /v "$2" 2>/dev/null | tr -d '\r' | awk -v v="$2" '$1 == v { $1 = ""; $2 = ""; sub(/^ +/, ""); print }'
}
stop_records () {
  grep -cE 'trace:eventlog:ReportEventW L"service_main:[0-9]+: Service .* stopped \(status 0\)"' "$LOGS/services.log"
}
ENV_KEY='HKLM\System\CurrentControlSet\Control\Session Manager\Environment'
SOURCE_KEY='HKLM\System\CurrentControlSet\Services\EventLog\Application\vandrel'
if [ -f "$MSI" ]; then
  MPORT=$(free_port)
  # A package left over from a broken run goes first.
  timeout 120 "$WINE" msiexec /x "$(winpath "$MSI")" /qn > /dev/null 2>&1
  if timeout 300 "$WINE" msiexec /i "$(winpath "$MSI")" /qn \
       SERVICE_ARGUMENTS="--control-port $MPORT --control-address 127.0.0.1" \
       /l*v "$(winpath "$LOGS")\\msi-install.log" > "$LOGS/msiexec-i.log" 2>&1; then
    MSI_INSTALLED=1
    pass "msiexec /i installs the package"
  else
    fail "msiexec /i installs the package (see $LOGS/msi-install.log)"
  fi
  if [ "$MSI_INSTALLED" = 1 ]; then
    check "the installed service is RUNNING" wait_state KuxUsbService RUNNING 60
    # Wine's sc has no qc: the service manager's registry key shows what the
    # package registered (Start 2: automatic).
    SERVICE_KEY='HKLM\System\CurrentControlSet\Services\KuxUsbService'
    registered="$(reg_value "$SERVICE_KEY" Start)|$(reg_value "$SERVICE_KEY" ObjectName)"
    registered+="|$(reg_value "$SERVICE_KEY" DisplayName)|$(reg_value "$SERVICE_KEY" Description)"
    check "the service starts automatically as LocalSystem, with its display name and description ($registered)" \
      test "$registered" = "0x2|LocalSystem|Telvor ZEQ Usb Local Service|Shares local USB devices with remote desktop sessions"
    KUXCTL="$INSTALLED/kuxctl.exe"
    check "kuxctl tree from the installed folder answers" wait_answers "$MPORT" 30
    check "the installed service answers get-usb-tree" kuxctl --port "$MPORT" send get-usb-tree
    if [ -n "${SERVICE_PIN:-}" ]; then
      kuxctl --port "$MPORT" identity
      check "the installed service keeps the identity made by the first start" \
        grep -qxF "$SERVICE_PIN" "$LOGS/kuxctl.out"
    fi
    KUXCTL="$STAGE/kuxctl.exe"
    check "the installed folder is on the system PATH" \
      grep -qiF 'C:\Program Files\Telvor\ZEQ' <<< "$(reg_value "$ENV_KEY" PATH)"
    check "the Event Log source \"vandrel\" names the installed service as its message file" \
      grep -qiF 'C:\Program Files\Telvor\ZEQ\kux-usbservice.exe' <<< "$(reg_value "$SOURCE_KEY" EventMessageFile)"
    # An upgrade: a package built again (a new product code, the same
    # version) replaces the installed one, and only it is left to remove.
    if bash "$HERE/build-msi.sh" "$STAGE" "$BUILD/kux-usbservice-again.msi" >> "$LOGS/build-msi.log" 2>&1 \
       && timeout 300 "$WINE" msiexec /i "$(winpath "$BUILD/kux-usbservice-again.msi")" /qn \
            SERVICE_ARGUMENTS="--control-port $MPORT --control-address 127.0.0.1" \
            /l*v "$(winpath "$LOGS")\\msi-upgrade.log" > "$LOGS/msiexec-upgrade.log" 2>&1; then
      MSI="$BUILD/kux-usbservice-again.msi"
      check "after an upgrade the service is RUNNING and answers" wait_answers "$MPORT" 60
    else
      fail "msiexec /i of a newer build upgrades the package (see $LOGS/msi-upgrade.log)"
    fi
    stops_before=$(stop_records)
    if timeout 300 "$WINE" msiexec /x "$(winpath "$MSI")" /qn /l*v "$(winpath "$LOGS")\\msi-remove.log" \
         > "$LOGS/msiexec-x.log" 2>&1; then
      MSI_INSTALLED=0
      pass "msiexec /x removes the package"
    else
      fail "msiexec /x removes the package (see $LOGS/msi-remove.log)"
    fi
    check "after removal the service is gone" test -z "$(sc_state KuxUsbService)"
    check "after removal the files are gone" test ! -e "$WINEPREFIX/drive_c/Program Files/Telvor"
    check "after removal PATH no longer names the folder" \
      bash -c "! grep -qiF 'Telvor' <<< \"\$1\"" _ "$(reg_value "$ENV_KEY" PATH)"
    check "after removal the Event Log source is gone" test -z "$(reg_value "$SOURCE_KEY" TypesSupported)"
    stops_after=$(stop_records)
    check "the removal stopped the service through its own stop ($stops_before, then $stops_after stop records)" \
      test "$stops_after" -gt "$stops_before"
  fi
fi

note "the Windows stage took $(($(date +%s) - STARTED)) s"
summary
