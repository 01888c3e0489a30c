#!/usr/bin/env bash
# Sets everything up, builds, and runs the service in the foreground on its
# built-in simulated machine.  Extra arguments go to the service
# (for example --control-port 5476 or --machine examples/machines/builtin.json).
set -euo pipefail
cd "$(dirname "$0")/.."
./scripts/setup.sh
[ -d build ] || meson setup build >/dev/null
ninja -C build service/kux-usbservice >/dev/null
exec ./build/service/kux-usbservice "$@"
