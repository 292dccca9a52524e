#!/usr/bin/env bash
# Builds and runs every test: unit (normal and ASan+UBSan builds), the fuzz targets over
# their checked-in inputs, headless GUI under Xvfb and D-Bus, the unit tests and the GUI
# tests where threads meet again under ThreadSanitizer, the pages' tests (Vitest, and the
# built pages in the real web view), and the Windows backend under wine. The closing line
# adds up the tests of every stage.
set -uo pipefail
cd "$(dirname "$0")/.."
JOBS=$(nproc)
# GUI tests side by side: each has its own X server and bus, and most of their time is waiting
GUI_JOBS=$(( JOBS < 4 ? JOBS : 4 ))
passed=0
failed=0
status=0
log=$(mktemp -d)

# The counters read a stage's log and add its tally of tests to `passed` and `failed`.
count_ctest() {  # ctest's summary
  local line
  line=$(grep -E "tests passed, [0-9]+ tests? failed out of [0-9]+" "$1" | tail -n 1)
  if [[ -n $line ]]; then
    local total fail
    total=$(sed -E 's/.*out of ([0-9]+).*/\1/' <<<"$line")
    fail=$(sed -E 's/.* ([0-9]+) tests? failed.*/\1/' <<<"$line")
    passed=$((passed + total - fail))
    failed=$((failed + fail))
  fi
}

count_vitest() {  # vitest's summary: "Tests  N passed (N)" / "N failed"
  local summary p f
  summary=$(sed 's/\x1b\[[0-9;]*m//g' "$1" | grep -E "^\s+Tests\s+" | tail -n1)
  p=$(grep -oE "[0-9]+ passed" <<<"$summary" | grep -oE "[0-9]+")
  f=$(grep -oE "[0-9]+ failed" <<<"$summary" | grep -oE "[0-9]+")
  passed=$((passed + ${p:-0})); failed=$((failed + ${f:-0}))
}

count_expectations() {  # the web view checks: "N of M expectations held", one line per page
  local held total
  while read -r held total; do
    passed=$((passed + held)); failed=$((failed + total - held))
  done < <(grep -oE "^[0-9]+ of [0-9]+ expectations held" "$1" | awk '{print $1, $3}')
}

# A stage that fails is never a pass in the closing line: when its tally holds no failed
# test (it stopped before its runner reported, or failed after all its tests passed), it
# counts as one failed test named after the stage.
failures=()
stage_counted() {  # counter, name, command...
  local counter=$1 name=$2; shift 2
  local began=$SECONDS before=$failed rc
  echo "=== $name"
  "$@" 2>&1 | tee "$log/$name.log"
  rc=${PIPESTATUS[0]}
  ((rc == 0)) || echo "=== $name FAILED"
  echo "=== $name took $((SECONDS - began)) s"
  "$counter" "$log/$name.log"
  if ((rc != 0)); then
    status=1
    if ((failed == before)); then
      failed=$((failed + 1))
      failures+=("$name: the stage failed (exit status $rc) with no failed test in its tally; counted as one")
    else
      failures+=("$name: $((failed - before)) failed")
    fi
  fi
}

stage() { stage_counted count_ctest "$@"; }

stage build make -s build
stage build-asan make -s build-asan
stage build-tsan make -s build-tsan
stage unit ctest --test-dir build -L unit --output-on-failure -j "$JOBS"
stage unit-asan ctest --test-dir build-asan -L unit --output-on-failure -j "$JOBS"
# each libFuzzer target over its checked-in seed and crash inputs
stage fuzz make -s fuzz-check
# every GUI test brings its own X server and D-Bus session (tests/tools/gui_session.sh)
stage gui ctest --test-dir build -L gui --output-on-failure --timeout 300 -j "$GUI_JOBS"
# ThreadSanitizer: a report with a frame of ours, in any process the tests start, fails
# the stage (scripts/tsan-run.sh). The GUI tests under it are those labelled tsan.
stage unit-tsan scripts/tsan-run.sh ctest --test-dir build-tsan -L unit --output-on-failure -j "$JOBS"
stage gui-tsan scripts/tsan-run.sh ctest --test-dir build-tsan -L tsan --output-on-failure --timeout 300 -j "$GUI_JOBS"
if [[ -f pages/package.json ]]; then
  stage_counted count_vitest pages bash -c 'cd pages && npm test --silent'
fi
if [[ -d dist ]]; then
  # the built pages in the real WebKitGTK engine: layout, styles, animations, tooltip height
  stage_counted count_expectations pages-webview tests/tools/gui_session.sh tests/tools/page_webview_check.sh
fi
if [[ -x scripts/test-win32.sh ]]; then
  stage win32 scripts/test-win32.sh
fi

echo
for f in "${failures[@]}"; do echo "failed stage $f"; done
echo "${passed} passed, ${failed} failed"
exit $status
