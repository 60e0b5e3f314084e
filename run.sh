#!/usr/bin/env bash
# Installs what is missing, builds, and starts the upgrader.
#
#   ./run.sh          with no USB serial adapter attached, runs against the device simulator
#   ./run.sh demo     always runs against the device simulator
#   ./run.sh device   never starts the simulator (a real device on a real port)
#
# Without a display (no DISPLAY, no WAYLAND_DISPLAY) the demo upgrade runs in batch mode,
# answered Yes, with its progress in the terminal; run.sh exits with the batch exit code.
#
# The simulator plays an NVX-310 whose modem has release R7.46.0 on a pseudo-terminal paced
# at 19200 bit/s, mapped as COM99 in the settings file; small demo firmware files are put
# beside the program unless files of those names are already there.
set -euo pipefail
cd "$(dirname "$0")"
mode=${1:-auto}
case "$mode" in auto|demo|device) ;; *) echo "usage: $0 [demo|device]" >&2; exit 2 ;; esac

scripts/deps.sh
TARGETS="nvx310-upgrader nvx310-sim" scripts/build.sh build -DNVX_WERROR=ON

build=$PWD/build
program=$build/nvx310-upgrader
settings=$build/nvx310-upgrader.ini

headless=""
[ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && headless=yes

if [ "$mode" = auto ]; then
  if [ -n "$headless" ]; then
    mode=demo # nobody could answer a window: the demo upgrade, in batch mode
  elif compgen -G "/dev/ttyUSB*" >/dev/null || compgen -G "/dev/ttyACM*" >/dev/null; then
    mode=device
  else
    mode=demo
  fi
fi

sim_pid=""
cleanup() { [ -n "$sim_pid" ] && kill "$sim_pid" 2>/dev/null; true; }
trap cleanup EXIT

if [ "$mode" = demo ]; then
  demo=$build/demo
  mkdir -p "$demo"
  rm -f "$demo/COM99"
  "$build/nvx310-sim" --link "$demo/COM99" --baud 19200 --release R7.46.0 \
      --new-release R7.47.0 --hardware Q2687RD --record "$demo/sim-record.txt" \
      --store "$demo" >"$demo/sim.log" 2>&1 &
  sim_pid=$!
  for _ in $(seq 50); do [ -e "$demo/COM99" ] && break; sleep 0.1; done
  [ -e "$demo/COM99" ] || { echo "The device simulator did not start; see $demo/sim.log" >&2; exit 1; }

  # Small demo firmware files (about a minute of upload at 19200 bit/s in all).
  make_demo() { [ -e "$build/$1" ] || head -c "$2" /dev/urandom >"$build/$1"; }
  make_demo dwl.dwl 16384
  make_demo R7.47.0_Q2687RD.dwl 65536
  make_demo ads_WIPSoft_256KB.wpb.dwl 24576

  # Map COM99 to the simulator and preselect it; every other line stays as it was.
  touch "$settings"
  grep -v -i -E '^(COM99|COMPORT)=' "$settings" >"$settings.new" || true
  printf 'COMPORT=99\r\nCOM99=%s\r\n' "$demo/COM99" >>"$settings.new"
  mv "$settings.new" "$settings"
  echo "Device simulator on COM99 ($demo/COM99). Confirm the dialog, answer Yes, and watch."
fi

if [ -n "$headless" ]; then
  if [ "$mode" = demo ]; then
    echo "No display found: the demo upgrade in batch mode (COM99, answered Yes)."
    status=0
    "$program" --batch --port COM99 --type III --release R7.47.0 --yes || status=$?
    exit "$status"
  fi
  echo "No display found: upgrade from the command line instead, for example" >&2
  echo "  $program --batch --port COM33 --type III --release R7.47.0" >&2
  exit 2
fi
"$program"
