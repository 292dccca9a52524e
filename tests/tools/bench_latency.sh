#!/usr/bin/env bash
# The hotkey latency benchmark on the whole stack under Xvfb (not part of `make test`).
# Build first (`make build`), then:
#   tests/tools/bench_latency.sh [BUILD_DIR] [PRESSES]
# Prints median/min/max from the read hotkey to the tooltip mapped and from the write
# hotkey to the field's new text, beside the fixed waits of each path.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
presses=${2:-10}
exec dbus-run-session -- xvfb-run -a -s "-screen 0 1920x1080x24" \
  "$build/tests/bench_latency" --stub "$here/http_stub.py" --nimbrel "$build/nimbrel" --presses "$presses"
