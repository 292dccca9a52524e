#!/usr/bin/env bash
# Runs the libFuzzer targets built in $FUZZ_BUILD (make fuzz-build).
#
#   scripts/fuzz.sh check [TARGET...]  each target over its checked-in seeds and crash inputs
#                                      once (a few seconds); fails when any input fails
#   scripts/fuzz.sh run [TARGET...]    fuzzes each target for $FUZZ_SECONDS (default 60),
#                                      $FUZZ_PARALLEL (default 3) at a time. New corpus entries
#                                      and crash artifacts go to $FUZZ_BUILD/work/, never into
#                                      the tree; a summary line per target gives runs and coverage.
#
# Seeds live in tests/fuzz/corpus/<target>/, inputs that once failed in tests/fuzz/crashes/<target>/
# (copy an artifact there once its fault is fixed, so it stays fixed).
set -uo pipefail
cd "$(dirname "$0")/.."

FUZZ_BUILD=${FUZZ_BUILD:-build-fuzz}
FUZZ_SECONDS=${FUZZ_SECONDS:-60}
FUZZ_PARALLEL=${FUZZ_PARALLEL:-3}
SRC=tests/fuzz
export ASAN_OPTIONS=${ASAN_OPTIONS:-detect_leaks=1:abort_on_error=1}
export UBSAN_OPTIONS=${UBSAN_OPTIONS:-print_stacktrace=1:halt_on_error=1}

mode=${1:-}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  for src in "$SRC"/*_fuzz.cpp; do targets+=("$(basename "$src" .cpp)"); done
fi
for t in "${targets[@]}"; do
  if [[ ! -x $FUZZ_BUILD/tests/fuzz/$t ]]; then echo "fuzz: $t is not built (make fuzz-build)"; exit 1; fi
done

inputs_of() {  # the checked-in inputs of target $1, one a line
  find "$SRC/corpus/$1" "$SRC/crashes/$1" -type f ! -name .gitkeep 2>/dev/null | sort
}

check_one() {
  local t=$1 bin=$FUZZ_BUILD/tests/fuzz/$1 log
  log=$(mktemp)
  mapfile -t files < <(inputs_of "$t")
  if ((${#files[@]} == 0)); then echo "fuzz check $t: no inputs"; return 1; fi
  # Given files, libFuzzer runs each one once and stops.
  if "$bin" -timeout=10 -rss_limit_mb=2048 "${files[@]}" >"$log" 2>&1; then
    echo "fuzz check $t: ${#files[@]} inputs passed"
    rm -f "$log"
  else
    echo "fuzz check $t: FAILED"
    tail -n 40 "$log"
    rm -f "$log"
    return 1
  fi
}

run_one() {
  local t=$1 bin=$FUZZ_BUILD/tests/fuzz/$1
  local work=$FUZZ_BUILD/work/$t
  mkdir -p "$work/corpus" "$work/artifacts"
  local log=$work/fuzz.log
  # The first folder receives new entries; the checked-in ones are only read.
  "$bin" -max_total_time="$FUZZ_SECONDS" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1 \
    -artifact_prefix="$work/artifacts/" "$work/corpus" "$SRC/corpus/$t" >"$log" 2>&1
  local rc=$?
  local runs cov ft corpus
  runs=$(grep -oE "stat::number_of_executed_units: [0-9]+" "$log" | grep -oE "[0-9]+$" | tail -n1)
  cov=$(grep -oE "cov: [0-9]+" "$log" | tail -n1 | grep -oE "[0-9]+")
  ft=$(grep -oE "ft: [0-9]+" "$log" | tail -n1 | grep -oE "[0-9]+")
  corpus=$(find "$work/corpus" -type f | wc -l)
  if ((rc == 0)); then
    echo "fuzz run $t: ${FUZZ_SECONDS} s, ${runs:-?} runs, cov ${cov:-?}, ft ${ft:-?}, corpus $corpus (+ seeds), no failure"
  else
    echo "fuzz run $t: FAILED after ${runs:-?} runs (exit $rc); see $log and $work/artifacts/"
    grep -E "ERROR|SUMMARY|check failed|Test unit written" "$log" | head -n 10
    return 1
  fi
}

case $mode in
  check)
    status=0
    for t in "${targets[@]}"; do check_one "$t" || status=1; done
    exit $status
    ;;
  run)
    export -f run_one
    export FUZZ_BUILD FUZZ_SECONDS SRC
    printf '%s\n' "${targets[@]}" | xargs -P "$FUZZ_PARALLEL" -I{} bash -c 'run_one "$1"' _ {}
    ;;
  *)
    echo "usage: scripts/fuzz.sh check|run [TARGET...]"
    exit 2
    ;;
esac
