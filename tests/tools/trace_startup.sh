#!/usr/bin/env bash
# Where the milliseconds of a start go, the program beside bare-flat in interleaved rounds
# (not part of `make test`). Build first (`make build`), then:
#   tests/tools/trace_startup.sh [BUILD_DIR] [RUNS] [--baseline PATH]
# Runs in an X server and a D-Bus session of its own; see trace_startup.py for the steps.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
runs=${2:-5}
shift $(($# < 2 ? $# : 2))
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  /usr/bin/python3 "$here/trace_startup.py" --nimbrel "$build/nimbrel" --tools "$build/tests" \
  --lib "$build/tests/startup_trace.so" --runs "$runs" "$@"
