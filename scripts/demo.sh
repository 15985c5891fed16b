#!/usr/bin/env bash
# Installs, builds and shows both programs live on built-in samples:
# voxtrail inside a private desktop session with a sample meeting window
# (trust, a dump, a watch while a label changes), then earsentry watching a
# private audio server while a level meter opens and a recorder starts and
# stops. Every process it starts is ended before it returns.
set -euo pipefail
# Started with an empty environment (env -i, a bare chroot), bash sets a PATH
# of its own but does not export it, and cmake, which finds its modules
# through the PATH, then fails in every program started from here.
export PATH
cd "$(dirname "$0")/.."
started=$SECONDS
scripts/setup.sh

echo
echo "== voxtrail outside any desktop session"
echo '$ voxtrail trust        (run with DBUS_SESSION_BUS_ADDRESS and AT_SPI_BUS_ADDRESS removed)'
env -u DBUS_SESSION_BUS_ADDRESS -u AT_SPI_BUS_ADDRESS build/voxtrail/voxtrail trust
echo "   false: without a session bus or accessibility bus address in its environment (a service, an ssh"
echo "   login, another user) voxtrail cannot reach any application. README: \"When it says false\"."

echo
echo "== voxtrail inside a private desktop session"
VOXTRAIL_BIN="$PWD/build/voxtrail/voxtrail" /usr/bin/python3 tests/a11y_session.py --demo 4

echo
echo "== earsentry"
/usr/bin/python3 tests/pulse_support.py --demo 1.5 --earsentry build/earsentry/earsentry
echo
echo "== demo done in $((SECONDS - started)) s"
