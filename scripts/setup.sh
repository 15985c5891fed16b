#!/usr/bin/env bash
# Installs every package the build, the tests and the demo need (Debian 12,
# as root), then configures and builds the default build directory.
# Safe to run again: apt skips what is there and the build is incremental.
set -euo pipefail
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  cmake g++ ninja-build pkg-config clang libclang-rt-14-dev
  # libraries
  libicu-dev libglib2.0-dev libatspi2.0-dev libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev
  # real peers for the end-to-end tests and the demo
  dbus at-spi2-core xvfb xauth gir1.2-gtk-3.0 gir1.2-atspi-2.0
  python3 python3-gi python3-dbus python3-pyatspi
  # meeting windows on the other toolkits: GTK 4, Qt 5 and a web page in Chromium
  gir1.2-gtk-4.0 python3-pyqt5 chromium
  pulseaudio pulseaudio-utils procps
)

missing=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if ((${#missing[@]})); then
  echo "== installing: ${missing[*]}"
  SUDO=""
  [ "$(id -u)" = 0 ] || SUDO=sudo
  $SUDO apt-get update -q
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -q "${missing[@]}"
else
  echo "== all packages present"
fi

echo "== configuring and building build/"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
