#!/usr/bin/env bash
# Installs, builds and runs every test: the unit tests, the process-level and
# end-to-end tests against real peers, the package, the unit tests again under
# AddressSanitizer and UndefinedBehaviorSanitizer, a short fuzzing run of
# the text rules and of the readers of applications' answers on the
# accessibility bus, and voxtrail against many seeds of an application that
# answers at random. Each stage says what it does and when it started; when
# one fails, the last line names the stages that did not run.
set -euo pipefail
# Started with an empty environment (env -i, a bare chroot), bash sets a PATH
# of its own but does not export it, and cmake, which finds its modules
# through the PATH, then fails in every program started from here.
export PATH
cd "$(dirname "$0")/.."
JOBS=$(nproc)
started=$SECONDS

STAGES=("packages and the build" "unit, process-level, end-to-end and package tests"
        "the unit tests under the sanitizers" "building the fuzz targets" "fuzzing")
current=0

stage() {
  current=$1
  echo
  echo "== [$1/${#STAGES[@]}] $2   (at $((SECONDS - started)) s)"
}

notRun() {
  local status=$?
  ((status != 0 && current > 0)) || return 0
  echo
  echo "!! stage $current/${#STAGES[@]} (${STAGES[current - 1]}) failed after $((SECONDS - started)) s, with status $status"
  for ((i = current + 1; i <= ${#STAGES[@]}; i++)); do
    echo "!! stage $i/${#STAGES[@]} (${STAGES[i - 1]}) did not run"
  done
}
trap notRun EXIT

stage 1 "packages and the build (build/)"
scripts/setup.sh

stage 2 "unit, process-level, end-to-end and package tests (build/)"
ctest --test-dir build --output-on-failure -j "$JOBS"

stage 3 "the unit tests under AddressSanitizer and UndefinedBehaviorSanitizer (build-asan/)"
cmake -S . -B build-asan -G Ninja -DCMAKE_BUILD_TYPE=Debug -DSANITIZE=ON -DBUILD_BENCHMARKS=OFF >/dev/null
cmake --build build-asan
# The walks over a deep chain prove that no recursion follows the depth of a
# tree. Under the sanitizers every frame is larger, so a much shorter chain
# proves the same in a fraction of the time.
VOXTRAIL_TEST_CHAIN_LENGTH=100000 \
ASAN_OPTIONS=detect_leaks=1:abort_on_error=1 UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1 \
  ctest --test-dir build-asan -L unit --output-on-failure -j "$JOBS"

stage 4 "the fuzz targets, built with clang (build-fuzz/)"
cmake -S . -B build-fuzz -G Ninja -DCMAKE_CXX_COMPILER=clang++ -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DBUILD_TESTING=OFF -DBUILD_BENCHMARKS=OFF -DBUILD_FUZZERS=ON >/dev/null
# Only the fuzz targets: the programs themselves are built and tested above.
fuzzTargets=()
while IFS= read -r f; do fuzzTargets+=("$(basename "$f" .cpp)"); done < <(find voxtrail -name '*_fuzz.cpp' | sort)
cmake --build build-fuzz --target "${fuzzTargets[@]}"

stage 5 "fuzzing the text rules and the readers of applications' answers for ${FUZZ_SECONDS:-20} s per target, and voxtrail against ${CHAOS_SEEDS:-40} more seeds of the chaos application"
# Each target keeps a corpus of its own: the text rules start from
# fuzz/corpus-text, the readers of answers from the answers that the target
# writes itself (VOXTRAIL_FUZZ_SEEDS), which are bus messages of a few
# hundred bytes.
mkdir -p build-fuzz/corpus-markers_fuzz
cp -n fuzz/corpus-text/* build-fuzz/corpus-markers_fuzz/ 2>/dev/null || true
for f in build-fuzz/voxtrail/*_fuzz; do
  [ -x "$f" ] || continue
  name=$(basename "$f")
  corpus="build-fuzz/corpus-$name"
  mkdir -p "$corpus"
  maxLen=512
  [ "$name" = markers_fuzz ] || maxLen=4096
  echo "   $name"
  VOXTRAIL_FUZZ_SEEDS="$corpus" "$f" -max_total_time="${FUZZ_SECONDS:-20}" -max_len="$maxLen" \
    -print_final_stats=1 "$corpus" 2>&1 | tail -n 12
done

# The chaos application answers every call and sends events at random from
# its seed; CTest runs seeds 1 to 4, this stage the next ones, in four
# sessions at once, each its own share of the seeds.
chaosSeeds=${CHAOS_SEEDS:-40}
share=$(((chaosSeeds + 3) / 4))
echo "   chaos_test, seeds 5 to $((4 + chaosSeeds))"
chaosRuns=()
for ((i = 0; i < 4; i++)); do
  first=$((5 + i * share))
  count=$((chaosSeeds - i * share < share ? chaosSeeds - i * share : share))
  [ "$count" -gt 0 ] || break
  (cd tests && VOXTRAIL_BIN="$PWD/../build/voxtrail/voxtrail" VOXTRAIL_CHAOS_FIRST_SEED=$first \
    VOXTRAIL_CHAOS_SEEDS=$count PYTHONDONTWRITEBYTECODE=1 /usr/bin/python3 -m unittest chaos_test \
    >"../build-fuzz/chaos-$i.log" 2>&1) &
  chaosRuns+=($!)
done
chaosFailed=0
for i in "${!chaosRuns[@]}"; do
  if ! wait "${chaosRuns[$i]}"; then
    chaosFailed=1
    cat "build-fuzz/chaos-$i.log"
  fi
done
[ "$chaosFailed" = 0 ]

echo
echo "== all tests passed in $((SECONDS - started)) s"
