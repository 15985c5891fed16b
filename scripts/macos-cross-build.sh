#!/usr/bin/env bash
# Builds the macOS form of the project on Linux, for arm64 and x86_64 at the
# macOS 12 deployment target, against a prepared SDK folder (Apple's public SDK
# headers and link stubs, CMake toolchain files for clang and ld64.lld, and
# header stand-ins for the Homebrew packages; see HACKING.md, "macOS"), which
# scripts/macos-sdk-prepare makes from clones of the two public SDK
# repositories:
#
#   scripts/macos-sdk-prepare <hexops/xcode-frameworks> <hexops-graveyard/sdk-macos-12.0> [SDK folder]
#   scripts/macos-cross-build.sh <prepared SDK folder> [build folder]
#
# For each architecture it configures the project's own CMake for Apple, links
# both programs, compiles every other object the macOS build compiles (unit
# tests, fakes, benchmarks; nothing links them, as the stand-ins have headers
# only), checks the architecture and the deployment target of each program,
# and lists the libraries each program loads, failing on any outside /usr/lib
# and /System/Library, and any call into ICU's C++ interface. Then the same
# for one universal build of both architectures. Nothing built here is run.
set -euo pipefail

SDK=${1:?usage: scripts/macos-cross-build.sh <prepared SDK folder> [build folder] (scripts/macos-sdk-prepare makes the SDK folder)}
SDK=$(cd "$SDK" && pwd)
cd "$(dirname "$0")/.."
OUT=${2:-build-macos}
mkdir -p "$OUT"
OUT=$(cd "$OUT" && pwd)
# clang's driver keeps the intermediate files of a universal build in folders
# of their own under TMPDIR and leaves the empty folders behind; they go into
# the build folder rather than /tmp.
export TMPDIR=$OUT/tmp
mkdir -p "$TMPDIR"

tool() {
  local t
  for t in "$@"; do
    if command -v "$t" >/dev/null; then
      command -v "$t"
      return
    fi
  done
  echo "missing tool: $1 (install llvm)" >&2
  exit 1
}
OBJDUMP=$(tool llvm-objdump-19 llvm-objdump)
NM=$(tool llvm-nm-19 llvm-nm)
LIPO=$(tool llvm-lipo-19 llvm-lipo)
for arch in arm64 x86_64; do
  [ -f "$SDK/toolchain-$arch.cmake" ] || { echo "no $SDK/toolchain-$arch.cmake: is $SDK a folder made by scripts/macos-sdk-prepare?" >&2; exit 1; }
done

# clang's driver hands the slices of a universal build to a tool named lipo.
BIN=$OUT/bin
mkdir -p "$BIN"
ln -sf "$LIPO" "$BIN/lipo"
export PATH=$BIN:$PATH

failures=0
fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# check_program FILE ARCH...: the slices, deployment target and loaded libraries.
check_program() {
  local file=$1
  shift
  local slices
  slices=$("$LIPO" -archs "$file")
  [ "$(tr ' ' '\n' <<<"$slices" | sort | xargs)" = "$(printf '%s\n' "$@" | sort | xargs)" ] \
    || fail "$file has the slices [$slices], not [$*]"
  local arch
  for arch in "$@"; do
    local minos
    minos=$("$OBJDUMP" --macho --private-headers --arch="$arch" "$file" \
              | awk '$1 == "minos" && !seen { print $2; seen = 1 }')
    [ "$minos" = "12.0" ] || fail "$file ($arch) has the deployment target '$minos', not 12.0"
    local libraries
    libraries=$("$OBJDUMP" --macho --dylibs-used --arch="$arch" "$file" | sed -n 's/^[[:space:]]\{1,\}\([^ ]*\) (.*/\1/p' | sort -u)
    [ -n "$libraries" ] || fail "$file ($arch) loads no library at all"
    echo "$(basename "$file") ($arch) loads:"
    local library
    while read -r library; do
      case "$library" in
        /usr/lib/* | /System/Library/*) echo "  $library" ;;
        *) echo "  $library   <- not a system library"; fail "$file ($arch) loads $library" ;;
      esac
    done <<<"$libraries"
    # The system's ICU is of the running macOS's version, whose C++ classes
    # may differ from those of the headers: only its C functions are called.
    local icu
    icu=$("$NM" -m --arch="$arch" "$file" | sed -n 's/.*(undefined) external \([^ ]*\) (from libicucore)$/\1/p')
    if [ -n "$icu" ]; then
      echo "  ICU functions called: $(wc -l <<<"$icu")"
      if grep -q '^__Z' <<<"$icu"; then
        fail "$file ($arch) calls ICU's C++ interface: $(grep '^__Z' <<<"$icu" | xargs)"
      fi
    fi
  done
}

# build NAME TOOLCHAIN ARCH... [-- CMAKE OPTION...]
build() {
  local name=$1 toolchain=$2
  shift 2
  local arches=()
  while [ $# -gt 0 ] && [ "$1" != "--" ]; do
    arches+=("$1")
    shift
  done
  [ $# -gt 0 ] && shift
  local dir=$OUT/$name
  echo "== $name: configuring $dir"
  cmake -S . -B "$dir" -G Ninja -DCMAKE_TOOLCHAIN_FILE="$toolchain" \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo -DBUILD_TESTING=ON -DBUILD_BENCHMARKS=ON "$@" >"$dir.configure.log" 2>&1 \
    || { cat "$dir.configure.log"; fail "$name: configure"; return; }
  echo "== $name: linking voxtrail and earsentry"
  cmake --build "$dir" --target voxtrail earsentry -- -k 0 >"$dir.build.log" 2>&1 \
    || { grep -E 'error|undefined' "$dir.build.log" | head -40; fail "$name: the programs do not build"; }
  local objects
  objects=$(ninja -C "$dir" -t targets all | sed -n 's/^\([^:]*\.o\): .*/\1/p' | sort -u)
  local tests
  tests=$(grep -cE '_test(support)?\.(cpp|mm)\.o$' <<<"$objects" || true)
  echo "== $name: compiling all $(wc -l <<<"$objects") objects, $tests of them unit-test sources"
  # shellcheck disable=SC2086
  ninja -C "$dir" -k 0 $objects >"$dir.objects.log" 2>&1 \
    || { grep -E 'error' "$dir.objects.log" | head -40; fail "$name: not every source compiles"; }
  local warnings
  warnings=$(cat "$dir.build.log" "$dir.objects.log" | grep -c 'warning:' || true)
  [ "$warnings" = 0 ] || { grep -h 'warning:' "$dir.build.log" "$dir.objects.log" | sort -u | head -20; fail "$name: $warnings compiler warnings"; }
  local program
  for program in voxtrail/voxtrail earsentry/earsentry; do
    if [ -f "$dir/$program" ]; then
      check_program "$dir/$program" "${arches[@]}"
    else
      fail "$name: no $program"
    fi
  done
}

build arm64 "$SDK/toolchain-arm64.cmake" arm64
build x86_64 "$SDK/toolchain-x86_64.cmake" x86_64
build universal "$SDK/toolchain-arm64.cmake" arm64 x86_64 -- -DMACOS_UNIVERSAL=ON

if [ "$failures" -gt 0 ]; then
  echo "macOS cross build: $failures failure(s)"
  exit 1
fi
echo "macOS cross build: both programs link for arm64, x86_64 and universal at macOS 12.0;"
echo "every object compiles without a warning; they load system libraries only."
