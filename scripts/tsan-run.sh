#!/usr/bin/env bash
# Runs a test command with ThreadSanitizer's reports written to files of their own, one per
# process (the programs the GUI tests start included), then sorts the reports: one with a
# frame of this project's code fails the run; the others lie wholly inside system
# libraries. Usage: scripts/tsan-run.sh COMMAND...
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
# NIMBREL_TSAN_REPORTS names a folder that keeps the reports; otherwise they go with the run.
reports=${NIMBREL_TSAN_REPORTS:-$(mktemp -d)}
mkdir -p "$reports"
# GLib's slice allocator hands memory between threads under locks the sanitizer cannot see.
export G_SLICE=always-malloc
# exitcode=0: a report alone does not change a process's exit code (the tests check the
# program's own codes); the sorting below decides.
export TSAN_OPTIONS="log_path=$reports/tsan exitcode=0 suppressions=$root/scripts/tsan.supp second_deadlock_stack=1 ${TSAN_OPTIONS:-}"
# setarch -R: this GCC's ThreadSanitizer cannot map its shadow memory beside a randomised layout.
setarch "$(uname -m)" -R "$@"
status=$?
python3 "$root/scripts/tsan-reports.py" "$root" "$reports" || status=1
[[ -n ${NIMBREL_TSAN_REPORTS:-} ]] || rm -rf "$reports"
exit $status
