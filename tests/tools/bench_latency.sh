#!/usr/bin/env bash
# The hotkey latency benchmark on the whole stack, in an X server and a D-Bus session of its
# own (not part of `make test`). Build first (`make build`), then:
#   tests/tools/bench_latency.sh [BUILD_DIR] [PRESSES]
# Prints median/min/max from the read hotkey to the tooltip's first draw at its final size
# and from the write hotkey to the field's new text and to the clipboard put back, each
# beside the fixed waits of the flow that come before it.
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
build=$(cd "${1:-$here/../../build}" && pwd)
presses=${2:-10}
exec "$here/gui_session.sh" \
  "$build/tests/bench_latency" --stub "$here/http_stub.py" --nimbrel "$build/nimbrel" --presses "$presses"
