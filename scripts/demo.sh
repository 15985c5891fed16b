#!/usr/bin/env bash
# Installs, builds and shows both programs on a built-in sample.
set -euo pipefail
cd "$(dirname "$0")/.."
scripts/setup.sh
echo "== voxtrail trust"
build/voxtrail/voxtrail trust || true
echo "== voxtrail without a mode"
build/voxtrail/voxtrail || true
