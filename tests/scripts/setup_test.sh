#!/usr/bin/env bash
# scripts/setup.sh against stubs: apt-get, dpkg-query and sudo on PATH install nothing (every
# package reads as missing, and apt-get records how it was called and whether the held lock
# was free then); the package locks are files of the test's own (NIMBREL_APT_LOCKS). The other
# cases run while the 20 s holder holds its lock, each with a set of locks of its own.
set -uo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
tmp=$(mktemp -d)
holders=()
trap 'kill "${holders[@]}" 2>/dev/null; wait; rm -rf "$tmp"' EXIT
fails=0
check() {  # description, command...
  local what=$1; shift
  if "$@"; then echo "ok: $what"; else echo "FAILED: $what"; fails=$((fails + 1)); fi
}

# The script alone in a tree of its own: no pages/, so no npm step.
mkdir -p "$tmp/tree/scripts" "$tmp/bin"
cp "$root/scripts/setup.sh" "$tmp/tree/scripts/"
lockset() {  # name: makes the four lock files of a set, in the order setup.sh checks them
  mkdir -p "$tmp/$1"
  for l in lock-frontend lock lists-lock archives-lock; do : >"$tmp/$1/$l"; done
}
lockset held; lockset free; lockset fcntl
# The stub looks at the held lock the way its holder took it.
cat >"$tmp/bin/apt-get" <<'STUB'
#!/bin/sh
if [ "$HELD_KIND" = fcntl ]; then
  python3 -c 'import fcntl, sys; fcntl.lockf(open(sys.argv[1], "w"), fcntl.LOCK_EX | fcntl.LOCK_NB)' "$HELD_LOCK" 2>/dev/null
else
  flock -n "$HELD_LOCK" true
fi && state=free || state=held
echo "$state $*" >>"$APT_LOG"
STUB
printf '#!/bin/sh\nexit 0\n' >"$tmp/bin/dpkg-query"
printf '#!/bin/sh\nexec "$@"\n' >"$tmp/bin/sudo"
chmod +x "$tmp/bin/"*

# setup with the stubs; its output in $tmp/out, its exit status and seconds taken in rc, took
run_setup() {  # mode, lock wait in seconds, lock set, the lock the stub looks at, flock|fcntl
  : >"$tmp/apt.log"
  local began=$SECONDS set=$tmp/$3
  PATH="$tmp/bin:$PATH" APT_LOG="$tmp/apt.log" HELD_LOCK=$set/$4 HELD_KIND=${5:-flock} \
    NIMBREL_APT_LOCKS="$set/lock-frontend $set/lock $set/lists-lock $set/archives-lock" \
    NIMBREL_APT_LOCK_WAIT=$2 timeout 120 "$tmp/tree/scripts/setup.sh" "$1" >"$tmp/out" 2>&1
  rc=$?
  took=$((SECONDS - began))
}
# apt-get's commands in order: "update install "
commands() { awk '{ for (i = 2; i <= NF; i++) if ($i == "update" || $i == "install") { printf "%s ", $i; break } }' "$tmp/apt.log"; }
states() { cut -d' ' -f1 "$tmp/apt.log" | tr '\n' ' '; }
install_line() { grep -E '(^| )install ' "$tmp/apt.log"; }
has() { [[ " $2 " == *" $1 "* ]]; }
lacks() { ! has "$@"; }
waits() { grep -c '^setup: waiting for the package lock' "$tmp/out"; }
ready() { for _ in $(seq 100); do [[ -e $1 ]] && return 0; sleep 0.1; done; return 1; }

# Another program holds the dpkg front end's lock for 20 s (with flock(1), as a tool of the
# user's might); one process, so that ending it frees the lock.
(exec 9>"$tmp/held/lock-frontend"; flock 9; touch "$tmp/held-ready"; exec sleep 20) &
holders+=($!)
check "the holder holds the lock" ready "$tmp/held-ready"

run_setup run 3 held lock-frontend
check "bound: setup fails when the lock is held past the bound" test "$rc" -ne 0
check "bound: it gives up after the bound, not before (${took} s)" test "$took" -ge 3 -a "$took" -le 10
check "bound: apt-get is never called" test ! -s "$tmp/apt.log"
check "bound: it says once that it waits" test "$(waits)" -eq 1
last=$(tail -n 1 "$tmp/out")
echo "bound: last line: $last"
check "bound: the last line says that it gave up, on which lock and how to wait longer" \
  grep -qE "^setup: gave up after 3 s: the package lock $tmp/held/lock-frontend \(process [0-9]+(, [^)]+)?\).*NIMBREL_APT_LOCK_WAIT" <<<"$last"

# What each mode installs on a machine that has none of the packages: `run` what building and
# running need, `test` the test tools too.
test_tools=(libgtest-dev clang g++-mingw-w64-x86-64-posix wine xvfb notification-daemon imagemagick desktop-file-utils)
for mode in run test; do
  run_setup "$mode" 5 free lock-frontend
  check "$mode: setup succeeds" test "$rc" -eq 0
  check "$mode: apt-get updates, then installs" test "$(commands)" = "update install "
  line=$(install_line)
  echo "$mode installs: ${line#*--no-install-recommends }"
  check "$mode: installs the build and run packages" has libwebkit2gtk-4.1-dev "$line"
  for p in "${test_tools[@]}"; do
    if [[ $mode == run ]]; then check "run: does not install $p" lacks "$p" "$line"
    else check "test: installs $p" has "$p" "$line"; fi
  done
  check "$mode: with no lock held it does not wait" test "$(waits)" -eq 0
done

# apt and dpkg take their locks with fcntl, not flock: the lists' lock held so for 4 s.
python3 -c 'import fcntl, sys, time, pathlib
f = open(sys.argv[1], "w"); fcntl.lockf(f, fcntl.LOCK_EX); pathlib.Path(sys.argv[2]).touch(); time.sleep(4)' \
  "$tmp/fcntl/lists-lock" "$tmp/fcntl-ready" &
holders+=($!)
check "the fcntl holder holds the lock" ready "$tmp/fcntl-ready"
run_setup run 30 fcntl lists-lock fcntl
check "fcntl: setup waits and then succeeds (${took} s)" test "$rc" -eq 0 -a "$(waits)" -eq 1
check "fcntl: apt-get runs twice, each time with the lock free" test "$(states)" = "free free "

# Back to the 20 s holder: setup waits for it.
run_setup test 60 held lock-frontend
check "held: setup waits and then succeeds (${took} s)" test "$rc" -eq 0
check "held: it says once that it waits" test "$(waits)" -eq 1
check "held: apt-get runs twice, each time with the lock free" test "$(states)" = "free free "
wait "${holders[@]}"
holders=()

if ((fails)); then echo "setup: $fails checks failed"; cat "$tmp/out"; exit 1; fi
echo "setup: all checks held"
