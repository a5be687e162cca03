#!/usr/bin/env bash
# Builds and runs the tests. With no switch: the plain tree build/ (GoogleTest executables and the
# node --test suites). Extra arguments go to ctest.
#   --all       what CI runs: the plain tests, the sanitized tests, then the fuzz targets, each
#               stage timed
#   --sanitize  the same tests in build-asan/, built with AddressSanitizer and UndefinedBehaviorSanitizer
#   --thread    the C++ tests of the threaded areas in build-tsan/, built with ThreadSanitizer
#   --fuzz      every fuzz target in build-fuzz/ (clang, libFuzzer), each for TOVRAN_FUZZ_SECONDS (20)
# Any sanitizer finding fails the run.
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
  exec ctest --output-on-failure -j "$jobs" "$@"
fi

bash scripts/setup.sh --packages-only
export CCACHE_DIR="${CCACHE_DIR:-$PWD/.ccache}"

# Configures and builds one extra tree: <folder> <cmake options...>
build_tree() {
  local dir="$1"; shift
  if [ ! -f "$dir/build.ninja" ]; then
    cmake -S . -B "$dir" -G Ninja -DTOVRAN_BENCH=OFF \
      -DCMAKE_CXX_COMPILER_LAUNCHER=ccache -DCMAKE_C_COMPILER_LAUNCHER=ccache "$@" >/dev/null
  fi
  cmake --build "$dir" -- -j "$jobs"
}

case "$mode" in
  address)
    build_tree build-asan -DCMAKE_BUILD_TYPE=Release -DTOVRAN_SANITIZE=address
    export ASAN_OPTIONS="detect_leaks=1:check_initialization_order=1:strict_init_order=1"
    export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
    cd build-asan
    exec ctest --output-on-failure -j "$jobs" "$@"
    ;;
  thread)
    # The areas that run threads of their own: processes and task sessions, the watcher, the
    # search walker and index holder. node is not instrumented, so the JS suites stay out.
    areas=(proc fs search)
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
    exec bash scripts/fuzz.sh "$@"
    ;;
esac
