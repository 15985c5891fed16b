#!/usr/bin/env bash
# Installs, builds and runs every test: the unit tests, the process-level and
# end-to-end tests against real peers, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, and a short fuzzing run of
# the text rules.
set -euo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)

scripts/setup.sh

echo "== running all tests (build/)"
ctest --test-dir build --output-on-failure -j "$JOBS"

echo "== building with AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-asan
echo "== running the unit tests under the sanitizers"
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$JOBS"

echo "== building the fuzz targets with clang (build-fuzz/)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF -DBUILD_FUZZERS=ON >/dev/null
cmake --build build-fuzz
mkdir -p build-fuzz/corpus
cp -n fuzz/corpus-text/* build-fuzz/corpus/ 2>/dev/null || true
for f in build-fuzz/voxtrail/*_fuzz; do
  [ -x "$f" ] || continue
  echo "== fuzzing $(basename "$f") for ${FUZZ_SECONDS:-20} s"
  "$f" -max_total_time="${FUZZ_SECONDS:-20}" -max_len=512 -print_final_stats=1 build-fuzz/corpus 2>&1 | tail -n 12
done
echo "== all tests passed"
