#!/usr/bin/env bash
# Installs what the project needs on Debian 12 (as root, or through sudo). Installs only
# what is missing, so a second run is quick.
#
#   scripts/deps.sh run    what building and running the program needs (./run.sh)
#   scripts/deps.sh test   that, and what the tests and the package need (./test.sh; the default)
set -euo pipefail

what=${1:-test}

run_packages=(
  cmake ninja-build g++ pkg-config
  qt6-base-dev libgl-dev
  libsystemd-dev
  gpgv
)
test_packages=(
  googletest libgtest-dev
  lrzsz socat ser2net dbus-daemon
  xvfb xauth xdotool
  desktop-file-utils appstream man-db
  dpkg-dev binutils lintian
  systemd prometheus
  gpg gpg-agent gpgv
)

case "$what" in
  run) packages=("${run_packages[@]}") ;;
  test) packages=("${run_packages[@]}" "${test_packages[@]}") ;;
  *) echo "usage: $0 [run|test]" >&2; exit 2 ;;
esac

missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"
echo "Installing: ${missing[*]}"
$sudo apt-get update -q
DEBIAN_FRONTEND=noninteractive $sudo apt-get install -y -q --no-install-recommends "${missing[@]}"
