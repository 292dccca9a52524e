#!/usr/bin/env bash
# Memory, CPU and start-up time of the program beside GoldenDict and Dialect where they are
# installed (not part of `make test`). Build first (`make build`), then:
#   tests/tools/bench_footprint.sh [BUILD_DIR] [RUNS] [more options of bench_footprint.py]
# Runs in an X server and a D-Bus session of its own; see bench_footprint.py for what it
# measures and how.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
runs=${2:-10}
shift $(($# < 2 ? $# : 2))
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24 -noreset" \
  /usr/bin/python3 "$here/bench_footprint.py" --nimbrel "$build/nimbrel" --tools "$build/tests" --runs "$runs" "$@"
