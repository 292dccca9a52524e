#!/usr/bin/env bash
# The closing line of scripts/test-all.sh, run in a tree of its own where make, ctest, npm and
# the stage scripts are stubs that report a tally at once, and one stage is made to fail.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
fails=0

tree=$tmp/tree
mkdir -p "$tree/scripts" "$tree/tests/tools" "$tree/pages" "$tree/dist" "$tmp/bin"
cp "$root/scripts/test-all.sh" "$tree/scripts/"
echo '{}' >"$tree/pages/package.json"

# Every stub runs `report` with the tally its runner would print. FAIL_WHEN, a pattern of
# the stub's name and arguments, picks the failing stage; FAIL_HOW how it fails:
#   early   stops with status 2 before its runner reports anything (a build that broke)
#   tally   its runner reports 3 failed tests and the status says so
#   after   its runner reports every test passed, then the stage fails (a sanitizer report)
cat >"$tmp/report" <<'STUB'
# what, tally line when passing, tally line with 3 of 10 failed
case "$1" in $FAIL_WHEN) how=$FAIL_HOW ;; *) how= ;; esac
case "$how" in
  early) echo "ninja: build stopped: subcommand failed."; exit 2 ;;
  tally) [ -n "$3" ] && echo "$3"; exit 8 ;;
  after) [ -n "$2" ] && echo "$2"; echo "ThreadSanitizer: reported 1 warnings"; exit 1 ;;
  *) [ -n "$2" ] && echo "$2"; exit 0 ;;
esac
STUB
stub() {  # path, the two tally lines
  printf '#!/bin/sh\nexec sh "%s" "$(basename "$0") $*" "%s" "%s"\n' "$tmp/report" "$2" "$3" >"$1"
  chmod +x "$1"
}
ctest_ok='100% tests passed, 0 tests failed out of 10'
ctest_bad='70% tests passed, 3 tests failed out of 10'
stub "$tmp/bin/make" '' ''
stub "$tmp/bin/ctest" "$ctest_ok" "$ctest_bad"
stub "$tmp/bin/npm" '      Tests  7 passed (7)' '      Tests  3 failed | 4 passed (7)'
stub "$tree/tests/tools/page_webview_check.sh" '5 of 5 expectations held' '2 of 5 expectations held'
stub "$tree/scripts/test-win32.sh" "$ctest_ok" "$ctest_bad"
# the wrappers run what they are given, and may fail after it
for w in scripts/tsan-run.sh tests/tools/gui_session.sh; do
  printf '#!/bin/sh\n"$@" || exit $?\nexec sh "%s" "$(basename "$0") $*" "" ""\n' "$tmp/report" >"$tree/$w"
  chmod +x "$tree/$w"
done

# Six stages report ctest tallies of 10, the pages 7, the web view checks 5: 72 tests.
# case | FAIL_WHEN | FAIL_HOW | closing line | the failed stage it names
cases=(
  "all pass|nothing||72 passed, 0 failed|"
  "a build stops before any runner reports|make -s build-asan|early|72 passed, 1 failed|build-asan"
  "unit tests fail and say how many|ctest --test-dir build -L unit *|tally|69 passed, 3 failed|unit"
  "the TSan wrapper fails after every test passed|tsan-run.sh ctest --test-dir build-tsan -L tsan*|after|72 passed, 1 failed|gui-tsan"
  "vitest ends before its summary|npm test*|early|65 passed, 1 failed|pages"
  "the web view checks end before they report|page_webview_check.sh*|early|67 passed, 1 failed|pages-webview"
  "the Windows tests fail and say how many|test-win32.sh*|tally|69 passed, 3 failed|win32"
)
for c in "${cases[@]}"; do
  IFS='|' read -r what when how closing named <<<"$c"
  PATH="$tmp/bin:$PATH" FAIL_WHEN=$when FAIL_HOW=$how timeout 60 "$tree/scripts/test-all.sh" >"$tmp/out" 2>&1
  rc=$?
  last=$(tail -n 1 "$tmp/out")
  problems=()
  [[ $last == "$closing" ]] || problems+=("closing line '$last', not '$closing'")
  if [[ -z $named ]]; then
    ((rc == 0)) || problems+=("exit status $rc, not 0")
    ! grep -q '^failed stage' "$tmp/out" || problems+=("names a failed stage")
  else
    ((rc != 0)) || problems+=("exit status 0")
    [[ $(grep -c '^failed stage' "$tmp/out") == 1 ]] && grep -q "^failed stage $named: " "$tmp/out" ||
      problems+=("does not name $named alone as the failed stage")
  fi
  if ((${#problems[@]})); then
    echo "FAILED: $what: ${problems[*]}"
    sed 's/^/    /' "$tmp/out"
    fails=$((fails + 1))
  else
    echo "ok: $what: $last"
  fi
done
((fails == 0)) || { echo "test-all: $fails cases failed"; exit 1; }
echo "test-all: all cases held"
