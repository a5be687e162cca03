#!/usr/bin/env bash
# Builds and runs the tests. With no switch: the plain tree build/ (GoogleTest executables and the
# node --test suites). Extra arguments go to ctest.
#   --all       what CI runs: the plain tests, the sanitized tests, then the fuzz targets, each
#               stage timed
#   --sanitize  the same tests in build-asan/, built by clang with AddressSanitizer and
#               UndefinedBehaviorSanitizer
#   --thread    the C++ tests of the threaded areas in build-tsan/, built with ThreadSanitizer
#   --fuzz      every fuzz target (libFuzzer), built in the same build-asan/ from the same
#               libraries, each run for TOVRAN_FUZZ_SECONDS (20); target names as arguments
# Any sanitizer finding fails the run. TOVRAN_BUILD_JOBS sets the build's parallelism,
# TOVRAN_TEST_JOBS the tests' (twice the build jobs; one more than them in the sanitized tree).
set -euo pipefail
cd "$(dirname "$0")/.."

mode=plain
case "${1:-}" in
  --all) mode=all; shift ;;
  --sanitize) mode=address; shift ;;
  --thread) mode=thread; shift ;;
  --fuzz) mode=fuzz; shift ;;
esac

jobs="${TOVRAN_BUILD_JOBS:-$(nproc)}"
# Most suites spend their time waiting on child processes (git, language servers), so twice as
# many tests as build jobs keep the cores busy. Sanitized suites compute several times more, and
# four of them on a loaded machine ran a child of the frame suite past its one-minute limit: one
# test more than build jobs there.
test_jobs="${TOVRAN_TEST_JOBS:-$((jobs * 2))}"
sanitized_test_jobs="${TOVRAN_TEST_JOBS:-$((jobs + 1))}"

if [ "$mode" = all ]; then
  stage() {
    local name="$1" start=$SECONDS
    shift
    echo "== $name"
    bash scripts/test.sh "$@"
    echo "== $name: passed in $((SECONDS - start)) s"
  }
  stage "plain tests"
  stage "sanitized tests" --sanitize
  stage "fuzz targets" --fuzz
  exit 0
fi

if [ "$mode" = plain ]; then
  bash scripts/setup.sh
  cd build
  exec ctest --output-on-failure -j "$test_jobs" "$@"
fi

bash scripts/setup.sh --packages-only
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"

# Configures and builds one extra tree: <folder> <cmake options...> [--target <targets...>]
build_tree() {
  local dir="$1"; shift
  local options=() targets=()
  while (($#)); do
    if [ "$1" = --target ]; then shift; targets=("$@"); break; fi
    options+=("$1"); shift
  done
  local fresh=()
  # A tree configured before the address tree moved to clang is configured afresh.
  if [ "$dir" = build-asan ] && [ -f "$dir/CMakeCache.txt" ] && ! grep -q '^TOVRAN_FUZZ:BOOL=ON' "$dir/CMakeCache.txt"; then
    fresh=(--fresh)
  fi
  if [ ! -f "$dir/build.ninja" ] || ((${#fresh[@]})); then
    cmake "${fresh[@]}" -S . -B "$dir" -G Ninja -DTOVRAN_BENCH=OFF \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache "${options[@]}" >/dev/null
  fi
  cmake --build "$dir" ${targets[@]:+--target "${targets[@]}"} -- -j "$jobs"
}

# One clang tree serves the sanitized tests and the fuzz targets: CI compiles the instrumented
# libraries once, and the fuzz programs add only their own files and links.
clang="${TOVRAN_CLANG:-clang++-16}"
asan_tree=(build-asan -DCMAKE_BUILD_TYPE=Release -DTOVRAN_SANITIZE=address -DTOVRAN_FUZZ=ON
           -DCMAKE_CXX_COMPILER="$clang" -DCMAKE_C_COMPILER="${clang/clang++/clang}")

# clang's runtime names files and lines in its reports through llvm-symbolizer (llvm-16), found by
# its real path: the runtime refuses a link named otherwise.
symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer || true)
if [ -n "$symbolizer" ]; then export ASAN_SYMBOLIZER_PATH="${ASAN_SYMBOLIZER_PATH:-$(readlink -f "$symbolizer")}"; fi

case "$mode" in
  address)
    build_tree "${asan_tree[@]}"
    export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    cd build-asan
    exec ctest --output-on-failure -j "$sanitized_test_jobs" "$@"
    ;;
  thread)
    # The areas that run threads of their own: processes and task sessions, the watcher, the
    # search walker and index holder, the module frame's runtime and pull lines, the language
    # servers' readings, the streamer's queues. node is not instrumented, so the JS suites stay out.
    areas=(proc fs search node_frame lsp simulator)
    if [ ! -f build-tsan/build.ninja ]; then
      cmake -S . -B build-tsan -G Ninja -DTOVRAN_BENCH=OFF -DCMAKE_BUILD_TYPE=Release -DTOVRAN_SANITIZE=thread \
        -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache >/dev/null
    fi
    targets=()
    for area in "${areas[@]}"; do targets+=("tovran_${area}_tests"); done
    cmake --build build-tsan --target "${targets[@]}" -- -j "$jobs"
    export TSAN_OPTIONS="halt_on_error=1:second_deadlock_stack=1"
    cd build-tsan
    pattern=$(IFS='|'; echo "${areas[*]}")
    exec ctest --output-on-failure -j "$jobs" -R "^tovran_($pattern)\$" "$@"
    ;;
  fuzz)
    build_tree "${asan_tree[@]}" --target fuzz
    exec bash scripts/fuzz.sh "$@"
    ;;
esac
