#!/usr/bin/env bash
# Installs every package the build, the tests, the demo and the package need
# (Debian 12, as root or through sudo), then configures and builds the default
# build directory. Safe to run again: apt skips what is there and the build is
# incremental. apt's own output goes to a log file; the terminal gets one line
# of progress.
set -euo pipefail
# Started with an empty environment (env -i, a bare chroot), bash sets a PATH
# of its own but does not export it, and cmake, which finds its modules
# through the PATH, then fails in every program started from here.
export PATH
cd "$(dirname "$0")/.."

PACKAGES=(
  # toolchain
  cmake g++ ninja-build pkg-config clang libclang-rt-14-dev
  # libraries
  libicu-dev libglib2.0-dev libdbus-1-dev libpulse-dev
  libgtest-dev libgmock-dev libbenchmark-dev nlohmann-json3-dev libfmt-dev
  # the Debian package: dpkg-shlibdeps and dpkg-deb, and file, which CPack
  # uses to find the programs whose libraries give the dependencies; lintian,
  # Debian's checks of a package, and man, which reads its manual pages
  dpkg-dev file lintian man-db
  # real peers for the end-to-end tests and the demo
  dbus at-spi2-core xvfb xauth gir1.2-gtk-3.0 gir1.2-atspi-2.0
  python3 python3-gi python3-dbus python3-pyatspi python3-jsonschema
  # a host in Node.js, whose child_process gives a child sockets, not pipes
  nodejs
  # meeting windows on the other toolkits: GTK 4, Qt 5 and a web page in
  # Chromium, and in Firefox for the benchmark
  gir1.2-gtk-4.0 python3-pyqt5 chromium firefox-esr
  # a Qt Quick window, whose text fields offer no EditableText
  python3-pyqt5.qtquick qml-module-qtquick2 qml-module-qtquick-window2 qml-module-qtquick-controls2
  # the same windows on Wayland: a headless compositor and Qt 5's Wayland
  # platform plugin
  weston qtwayland5
  pulseaudio pulseaudio-utils procps
  # a recorder through the pulse ALSA plugin, as programs that speak ALSA
  # record on a pulse server
  alsa-utils libasound2-plugins
  # a sandbox with a pid namespace of its own, as Flatpak makes, for
  # earsentry's sandboxed recorders and voxtrail's sandboxed applications,
  # whose accessibility bus goes through a filtering proxy
  bubblewrap xdg-dbus-proxy
)
LOG="${SETUP_LOG:-${TMPDIR:-/tmp}/voxtrail-setup.log}"

# PipeWire for the end-to-end tests, without what it recommends (a desktop's
# session pieces, which the tests' private server does not use). A JACK
# client records through PipeWire's JACK library (pipewire-jack, used only
# under pw-jack: it installs no ld.so configuration, so the system's libjack
# stays the one every other program loads), and jack_rec of jackd2's tools is
# that client. jackd2 starts no server and enables no service by itself.
PIPEWIRE_PACKAGES=(pipewire pipewire-pulse wireplumber pipewire-bin libspa-0.2-modules
                   pipewire-jack jackd2)

# The audio servers' packages enable their user services and sockets for
# every user. The tests start private servers of their own and need none of
# them, and on a desktop a second server enabled beside the one in use (such
# as PulseAudio beside pipewire-pulse) would compete for the audio socket at
# the next login. So whatever this run enables is disabled again: a user's
# audio stack stays as it was.
AUDIO_USER_UNITS=(pulseaudio.service pulseaudio.socket pipewire.service pipewire.socket
                  pipewire-pulse.service pipewire-pulse.socket wireplumber.service)

unit_enabled() {
  compgen -G "/etc/systemd/user/*.wants/$1" >/dev/null
}

disable_user_unit() {
  if command -v systemctl >/dev/null; then
    $SUDO systemctl --global disable --quiet "$1"
  else
    # Without systemd, enabling a user unit is only these links.
    $SUDO rm -f /etc/systemd/user/*.wants/"$1"
  fi
}

# Reads apt's output, keeps all of it in the log and shows one line that is
# rewritten as packages are set up (on a terminal; elsewhere it stays quiet),
# then what the step did: the count of packages set up, or for the update of
# the package lists, which sets nothing up, that they were read.
progressLine() {
  local step=$1 line total=0 done=0
  while IFS= read -r line; do
    printf '%s\n' "$line" >>"$LOG"
    if [[ $line =~ ^[0-9]+\ upgraded,\ ([0-9]+)\ newly\ installed ]]; then
      total=${BASH_REMATCH[1]}
    elif [[ $line == "Setting up "* ]]; then
      done=$((done + 1))
      [ -t 1 ] && printf '\r\033[K   %d/%d %s' "$done" "$total" "${line:0:60}"
    fi
  done
  [ -t 1 ] && printf '\r\033[K'
  if [ "$step" = update ]; then
    echo "   package lists read"
  else
    echo "   $done packages set up"
  fi
}

# Runs one apt-get command with its output in the log and one line of progress.
# A machine that has just booted often has apt busy with its own updates for a
# few minutes; waiting for dpkg's lock beats failing the first run on it.
aptQuiet() {
  if ! { DEBIAN_FRONTEND=noninteractive $SUDO apt-get -o DPkg::Lock::Timeout=600 "$@"; } 2>&1 | progressLine "$1"; then
    echo "!! apt failed; the end of $LOG:" >&2
    tail -n 20 "$LOG" >&2
    exit 1
  fi
}

missing=()
missing_pipewire=()
for p in "${PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
for p in "${PIPEWIRE_PACKAGES[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing_pipewire+=("$p")
done
SUDO=""
[ "$(id -u)" = 0 ] || SUDO=sudo
if ((${#missing[@]} + ${#missing_pipewire[@]})); then
  echo "== installing $((${#missing[@]} + ${#missing_pipewire[@]})) packages and what they need (on a minimal system apt fetches about 630 MB, 2.6 GB once set up; apt's output: $LOG)"
  : >"$LOG"
  enabled_before=()
  for u in "${AUDIO_USER_UNITS[@]}"; do
    unit_enabled "$u" && enabled_before+=("$u")
  done
  aptQuiet update -q
  if ((${#missing[@]})); then
    aptQuiet install -y -q "${missing[@]}"
  fi
  if ((${#missing_pipewire[@]})); then
    aptQuiet install -y -q --no-install-recommends "${missing_pipewire[@]}"
  fi
  for u in "${AUDIO_USER_UNITS[@]}"; do
    if unit_enabled "$u" && [[ " ${enabled_before[*]} " != *" $u "* ]]; then
      echo "== leaving the user unit $u disabled, as it was before"
      disable_user_unit "$u"
    fi
  done
else
  echo "== all packages present"
fi

echo "== configuring and building build/"
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
