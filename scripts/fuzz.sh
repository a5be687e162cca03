#!/usr/bin/env bash
# Runs every fuzz target of build-asan/fuzz/ for TOVRAN_FUZZ_SECONDS (20) from its starting inputs,
# as many at once as there are build jobs. `bash scripts/test.sh --fuzz` builds them (in the clang
# tree of the sanitized tests: libFuzzer, ASan and UBSan) and then runs this.
# A finding (crash, sanitizer report, failed check, time-out, memory blow-up) fails the run and
# leaves the input that found it in build-asan/findings/. Arguments: target names to run (all).
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${TOVRAN_FUZZ_SECONDS:-20}"
jobs="${TOVRAN_BUILD_JOBS:-$(nproc)}"
export tree=build-asan
# test.sh finds the symbolizer; a direct run looks for it the same way.
if [ -z "${ASAN_SYMBOLIZER_PATH:-}" ] && symbolizer=$(command -v llvm-symbolizer-16 || command -v llvm-symbolizer); then
  export ASAN_SYMBOLIZER_PATH="$(readlink -f "$symbolizer")"
fi
if [ ! -d "$tree/fuzz" ]; then
  echo "fuzz: no fuzz programs in $tree/ (bash scripts/test.sh --fuzz builds them)" >&2
  exit 1
fi

mkdir -p $tree/findings $tree/corpus $tree/logs
targets=("$@")
if ((${#targets[@]} == 0)); then
  for program in $tree/fuzz/*_fuzz; do [ -x "$program" ] && targets+=("$(basename "$program")"); done
fi
if ((${#targets[@]} == 0)); then
  echo "fuzz: no targets"
  exit 0
fi

# One run: new inputs go to a scratch corpus in the tree, the checked-in inputs are only read.
run_one() {
  local name="$1" seconds="$2"
  local inputs
  inputs=$(find libs simulator -type d -path "*/fuzz/$name" | head -n 1)
  mkdir -p "$tree/corpus/$name"
  export ASAN_OPTIONS="detect_leaks=1:allocator_may_return_null=1"
  export UBSAN_OPTIONS="print_stacktrace=1:halt_on_error=1"
  if "$tree/fuzz/$name" -max_total_time="$seconds" -timeout=10 -rss_limit_mb=2048 -max_len=65536 \
       -print_final_stats=1 -artifact_prefix="$tree/findings/$name-" \
       "$tree/corpus/$name" ${inputs:+"$inputs"} >"$tree/logs/$name.log" 2>&1; then
    local runs
    runs=$(grep -o 'stat::number_of_executed_units: *[0-9]*' "$tree/logs/$name.log" | grep -o '[0-9]*$' || true)
    echo "fuzz: $name ok, ${runs:-?} executions"
  else
    echo "fuzz: $name FOUND A FAULT ($tree/logs/$name.log):"
    grep -E 'ERROR|SUMMARY|runtime error|Test unit written' "$tree/logs/$name.log" | head -n 8
    return 1
  fi
}
export -f run_one

printf '%s\n' "${targets[@]}" | xargs -P "$jobs" -I{} bash -c 'run_one "$1" "$2"' _ {} "$seconds"
