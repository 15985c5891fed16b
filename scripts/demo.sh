#!/usr/bin/env bash
# Installs, builds and shows both programs live on built-in samples:
# voxtrail watching a sample meeting window on a private accessibility bus,
# then earsentry watching a private audio server while a recorder starts and
# stops. Every process it starts is ended before it returns.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh

echo "== voxtrail trust (no accessibility bus in this environment)"
env -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS build/voxtrail/voxtrail trust

echo "== voxtrail watch on a sample meeting window"
VOXTRAIL_BIN="$PWD/build/voxtrail/voxtrail" /usr/bin/python3 tests/a11y_session.py --demo 4

echo "== earsentry on a private audio server with a virtual microphone"
/usr/bin/python3 tests/pulse_support.py --demo 1 --earsentry build/earsentry/earsentry
echo "== demo done"
