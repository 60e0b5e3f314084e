#!/usr/bin/env bash
# Installs what is missing, builds, and starts the upgrader.
#
#   ./run.sh          with no USB serial adapter attached, runs against the device simulator
#   ./run.sh demo     always runs against the device simulator
#   ./run.sh device   never starts the simulator (a real device on a real port)
#
# The demo runs its own copy of the program in build/demo/, with its own settings file, history
# and demo firmware files there: nothing of it lies beside build/nvx310-upgrader, where a
# technician puts the real firmware. The simulator plays an NVX-310 whose modem has release
# R7.46.0 on a pseudo-terminal paced at 19200 bit/s, mapped as COM99 in the demo's settings.
#
# Without a display (no DISPLAY, no WAYLAND_DISPLAY) nobody could answer a window: the demo
# upgrade then runs in batch mode, answered Yes, with its progress in the terminal, and
# run.sh exits with the batch exit code.
set -euo pipefail
cd "$(dirname "$0")"

usage() {
  cat <<EOF
Usage: $0 [demo|device]
Installs the packages the build needs, builds the NVX-310 firmware upgrader in build/, and
starts it.

  (nothing)  with a USB serial adapter attached, the program for a real device; otherwise
             the demo
  demo       the demo: a simulated NVX-310 (release R7.46.0) on COM99 and a copy of the
             program in build/demo/ with its own settings, history and demo firmware files
  device     the program for a real device on a real port; no simulator. Its firmware
             folder is build/: put the release's dwl.dwl, ads_WIPSoft_256KB.wpb.dwl and
             <release>_Q<hardware code>.dwl there

Without a display the demo upgrade runs in batch mode, answered Yes, and this script exits
with the program's exit code (130 after Ctrl-C, once the device was handed back).
EOF
}

mode=${1:-auto}
case "$mode" in
  auto|demo|device) ;;
  -h|--help) usage; exit 0 ;;
  *)
    # As the program tells a usage error: what was wrong, the usage line, where help is.
    echo "$0: unknown mode \"$mode\": demo, device or nothing" >&2
    echo "Usage: $0 [demo|device]" >&2
    echo "Try '$0 --help' for more information." >&2
    exit 2 ;;
esac
if [ $# -gt 1 ]; then
  echo "$0: one mode only, not \"$*\"" >&2
  echo "Usage: $0 [demo|device]" >&2
  echo "Try '$0 --help' for more information." >&2
  exit 2
fi

# The installation's and the build's own lines go to a log; the terminal gets one line per
# step, and the log's name when a step fails.
mkdir -p build
log=$PWD/build/run.log
: >"$log"
step() {
  local what=$1 started=$SECONDS status=0
  shift
  printf '%s... ' "$what"
  "$@" >>"$log" 2>&1 </dev/null || status=$?
  if [ "$status" -ne 0 ]; then
    echo "failed."
    echo "Its output is in $log; the last lines:" >&2
    tail -n 15 "$log" >&2
    exit "$status"
  fi
  echo "done ($((SECONDS - started)) s)."
}
# sudo asks for its password on the terminal itself, so that works with the log too.
step "Installing what the build needs, when missing (scripts/deps.sh run)" scripts/deps.sh run
first=""
[ -f build/nvx310-upgrader ] || first=" (the first build takes 5 to 15 minutes on two cores)"
step "Building build/nvx310-upgrader and build/nvx310-sim$first" \
  env TARGETS="nvx310-upgrader nvx310-sim" scripts/build.sh build -DNVX_WERROR=ON

build=$PWD/build
program=$build/nvx310-upgrader
demo=$build/demo
firmware_names=(dwl.dwl R7.47.0_Q2687RD.dwl ads_WIPSoft_256KB.wpb.dwl)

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

# Earlier versions of this script ran the demo beside the real program. Take back their
# COMn= line that points into build/demo/ (and nothing else) from the real settings file,
# and warn about firmware files they may have left: random bytes, not firmware.
settings=$build/nvx310-upgrader.ini
strip_demo_lines() {
  awk -v prefix="$demo/" '{
    line = $0; sub(/\r$/, "", line); eq = index(line, "=")
    if (eq > 0 && toupper(substr(line, 1, eq - 1)) ~ /^COM[0-9]+$/ && index(substr(line, eq + 1), prefix) == 1) next
    print
  }' "$1"
}
if [ -f "$settings" ] && ! cmp -s "$settings" <(strip_demo_lines "$settings"); then
  strip_demo_lines "$settings" >"$settings.new" && mv "$settings.new" "$settings"
  echo "Removed the demo's COM99 line from $settings."
fi
for name in "${firmware_names[@]}"; do
  if [ -e "$build/$name" ]; then
    echo "Warning: $build/$name is there. Earlier demo runs put random bytes under this name;" \
         "make sure it is the real firmware file before upgrading a device." >&2
  fi
done


sim_pid=""
cleanup() {
  if [ -n "$sim_pid" ]; then
    # The simulated device reads what the program sent last (a cancel, the byte that returns
    # it to its own mode) at the line's pace: give it up to two seconds to get there.
    for _ in $(seq 20); do
      [ "$(tail -n 1 "$demo/sim-record.txt" 2>/dev/null)" = RETURN ] && break
      sleep 0.1
    done
    kill "$sim_pid" 2>/dev/null || true
    wait "$sim_pid" 2>/dev/null || true
  fi
}
trap cleanup EXIT

# Runs the demo's program, says where its history is, and exits with the program's exit
# code. Ctrl-C reaches the program, which hands the device back and ends (130); this script
# only notes the signal and stops the simulator after the program has ended (the EXIT trap).
run_program() {
  local status=0
  trap ':' INT
  "$demo/nvx310-upgrader" "$@" || status=$?
  echo "The demo's upgrade history is in $demo/nvx310-upgrader-history.jsonl; show it with"
  echo "  $demo/nvx310-upgrader --history"
  exit "$status"
}

if [ "$mode" = device ]; then
  if [ -n "$headless" ]; then
    echo "No display found: upgrade from the command line instead. First put the release's" >&2
    echo "three firmware files into the firmware folder $build/ (beside the program):" >&2
    echo "  dwl.dwl, ads_WIPSoft_256KB.wpb.dwl and <release>_Q<hardware code>.dwl" >&2
    echo "or name the folder that holds them with --firmware-dir DIR. Then, for example" >&2
    echo "  $program --batch --port COM33 --type III --release R7.47.0" >&2
    echo "where COM33 is /dev/ttyUSB0, the first USB serial adapter (COM34 is /dev/ttyUSB1, ...);" >&2
    echo "--port also takes the device itself: --port /dev/ttyUSB0 or a /dev/serial/by-id/ link." >&2
    exit 2
  fi
  exec "$program"
fi

# The demo: its own copy of the program, so its settings file, history and firmware files
# are the ones in build/demo/.
mkdir -p "$demo/received"
install -m 0755 "$program" "$demo/nvx310-upgrader"
rm -f "$demo/COM99"
# In a session of its own, so a Ctrl-C in this terminal goes to the program and not to the
# simulated device, which must stay until the program has handed it back.
setsid "$build/nvx310-sim" --link "$demo/COM99" --baud 19200 --release R7.46.0 \
    --new-release R7.47.0 --hardware Q2687RD --record "$demo/sim-record.txt" \
    --store "$demo/received" >"$demo/sim.log" 2>&1 &
sim_pid=$!
for _ in $(seq 50); do [ -e "$demo/COM99" ] && break; sleep 0.1; done
[ -e "$demo/COM99" ] || { echo "The device simulator did not start; see $demo/sim.log" >&2; exit 1; }

# Small demo firmware files (about a minute of upload at 19200 bit/s in all), and their
# digests, so the demo shows the package check too.
sizes=(16384 65536 24576)
for i in "${!firmware_names[@]}"; do
  [ -e "$demo/${firmware_names[$i]}" ] || head -c "${sizes[$i]}" /dev/urandom >"$demo/${firmware_names[$i]}"
done
(cd "$demo" && sha256sum "${firmware_names[@]}" >SHA256SUMS)

# Map COM99 to the simulator and preselect it; every other line stays as it was.
demo_settings=$demo/nvx310-upgrader.ini
touch "$demo_settings"
grep -v -i -E '^(COM99|COMPORT)=' "$demo_settings" >"$demo_settings.new" || true
printf 'COMPORT=99\r\nCOM99=%s\r\n' "$demo/COM99" >>"$demo_settings.new"
mv "$demo_settings.new" "$demo_settings"
echo "Device simulator on COM99 ($demo/COM99)."
echo "The demo's program, settings, history and firmware files are in $demo/."
if [ -n "$headless" ]; then
  echo "No display found: the demo upgrade in batch mode (COM99, answered Yes)."
  run_program --batch --port COM99 --type III --release R7.47.0 --yes
fi
echo "Confirm the dialog, answer Yes, and watch."
run_program
