#!/usr/bin/env bash
# Runs one desktop test in an X server and a D-Bus session of its own and ends both with it,
# so that nothing one test leaves behind (a window, a tray item, a grab) reaches the next.
#   gui_session.sh COMMAND [ARG...]
# The X server does not reset when its last client goes (-noreset): a reset in between two
# connections of a test refuses the second one ("cannot open display").
set -u
for a in "$@"; do
  # listing the tests of a binary needs no display
  [[ $a == --gtest_list_tests ]] && exec "$@"
done

dir=$(mktemp -d /tmp/nim-gui-XXXXXX)
xvfb=""
child=""
cleanup() {
  [[ -n $child ]] && kill -TERM "$child" 2>/dev/null
  [[ -n $xvfb ]] && kill -TERM "$xvfb" 2>/dev/null && wait "$xvfb" 2>/dev/null
  rm -rf "$dir"
}
trap cleanup EXIT
trap 'exit 143' TERM INT HUP

mkfifo "$dir/display"
Xvfb -displayfd 3 -screen 0 "${NIMBREL_TEST_SCREEN:-1920x1080x24}" -nolisten tcp -noreset \
  3>"$dir/display" >"$dir/xvfb.log" 2>&1 &
xvfb=$!
if ! read -r -t 30 number <"$dir/display" || [[ -z $number ]]; then
  echo "gui_session: the X server did not start" >&2
  cat "$dir/xvfb.log" >&2
  exit 1
fi
export DISPLAY=":$number"
unset XAUTHORITY WAYLAND_DISPLAY

dbus-run-session -- "$@" &
child=$!
wait "$child"
rc=$?
child=""
# dbus-run-session hands on a signal's end as 128+N; say so, since no shell is there to.
if (( rc > 128 )); then
  echo "gui_session: the test ended by signal $((rc - 128)) ($(kill -l $((rc - 128)) 2>/dev/null))" >&2
fi
exit "$rc"
