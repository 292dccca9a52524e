#!/usr/bin/env bash
# Installs the Debian and npm packages that Nimbrel needs.
#   scripts/setup.sh run    what building and running the program need (make run, make install)
#   scripts/setup.sh test   that and the test tools (make build, make test); the default
# Idempotent: packages already present are skipped, and apt's lists are updated at most once.
# While another program holds the package lock (unattended-upgrades often does on a fresh
# desktop), it waits for it, at most NIMBREL_APT_LOCK_WAIT seconds (default 600);
# NIMBREL_APT_LOCKS, a blank-separated list of paths, replaces the lock files it looks at.
set -euo pipefail
cd "$(dirname "$0")/.."

mode=${1:-test}
if [[ $mode != run && $mode != test ]]; then
  echo "usage: scripts/setup.sh [run|test]" >&2
  exit 2
fi

RUN_PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config make
  nlohmann-json3-dev libcurl4-openssl-dev libbrotli-dev brotli libsodium-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev libxfixes-dev libnotify-dev libegl-dev
  # pages
  nodejs npm
  # HTTPS to the translation services and the update host
  ca-certificates
)
TEST_PACKAGES=(
  # unit tests and benchmarks
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets (libFuzzer and the sanitizers' runtimes)
  clang libclang-rt-14-dev
  # the latency benchmark (X Damage)
  libxdamage-dev
  # checks of the installed desktop entry
  desktop-file-utils
  # headless desktop tests
  xvfb xauth x11-utils xdotool xclip openbox dbus dbus-x11 libglib2.0-bin
  notification-daemon minisign imagemagick openssl python3
  python3-gi gir1.2-webkit2-4.1
  # a compositor, for the look of the windows with and without one
  xcompmgr
  # programs whose Ctrl+C and Ctrl+A are not copy and select-all, as the hotkeys' targets
  xterm emacs-gtk
  # the accessibility bus and its registry, which the write hotkey asks what has the focus
  at-spi2-core
  # Windows backend
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
)
APT_PACKAGES=("${RUN_PACKAGES[@]}")
[[ $mode == test ]] && APT_PACKAGES+=("${TEST_PACKAGES[@]}")

# The locks that dpkg and apt take: the front end's, dpkg's own, the package lists' and the
# download cache's. apt-get waits for the first two itself (DPkg::Lock::Timeout), but fails at
# once on the other two, so the script waits for all of them before each apt-get.
read -r -a APT_LOCKS <<<"${NIMBREL_APT_LOCKS:-/var/lib/dpkg/lock-frontend /var/lib/dpkg/lock /var/lib/apt/lists/lock /var/cache/apt/archives/lock}"
LOCK_WAIT=${NIMBREL_APT_LOCK_WAIT:-600}
if [[ ! $LOCK_WAIT =~ ^[0-9]+$ ]]; then
  echo "setup: NIMBREL_APT_LOCK_WAIT must be a number of seconds, not '$LOCK_WAIT'" >&2
  exit 2
fi

held_text() {  # path, pid of the holder (0 or -1 when unknown)
  local name
  name=$(cat /proc/"$2"/comm 2>/dev/null) || name=
  if [[ $2 -gt 0 ]]; then echo "$1 (process $2${name:+, $name})"; else echo "$1"; fi
}

# The first lock that some process holds, as "PATH (process PID, NAME)"; fails when none is
# held. apt and dpkg lock with fcntl, other tools with flock: /proc/locks lists both, by device
# and inode. A file system may report another device number to stat than to /proc/locks (btrfs,
# overlayfs), so a lock on the same inode number also counts when its holder has the file open.
lock_holder() {
  local path dev ino id pid lockid fd
  for path in "${APT_LOCKS[@]}"; do
    read -r dev ino < <(stat -L -c '%d %i' -- "$path" 2>/dev/null) || continue
    id=$(printf '%02x:%02x:%s' $(((dev >> 8 & 0xfff) | (dev >> 32 & ~0xfff))) \
      $(((dev & 0xff) | (dev >> 12 & ~0xff))) "$ino")
    # a waiting lock is listed as "N: -> KIND ..."; only granted ones count
    while read -r _ _ _ _ pid lockid _; do
      [[ ${lockid##*:} == "$ino" ]] || continue
      if [[ $lockid == "$id" ]]; then held_text "$path" "$pid"; return 0; fi
      for fd in /proc/"$pid"/fd/*; do
        if [[ $fd -ef $path ]]; then held_text "$path" "$pid"; return 0; fi
      done
    done < <(grep -v -e '->' /proc/locks 2>/dev/null)
  done
  return 1
}

deadline=$((SECONDS + LOCK_WAIT))
said_waiting=
wait_for_locks() {
  local held
  while held=$(lock_holder); do
    if ((SECONDS >= deadline)); then
      echo "setup: gave up after ${LOCK_WAIT} s: the package lock $held is still held; run this again once it is done (NIMBREL_APT_LOCK_WAIT sets the wait in seconds)" >&2
      exit 1
    fi
    if [[ -z $said_waiting ]]; then
      echo "setup: waiting for the package lock $held, at most $((deadline - SECONDS)) s"
      said_waiting=1
    fi
    sleep 1
  done
}

# apt-get once every lock is free; again when another program took a lock in the meantime.
apt_get() {
  local rc left
  while :; do
    wait_for_locks
    left=$((deadline - SECONDS))
    rc=0
    "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get -o DPkg::Lock::Timeout=$((left > 0 ? left : 0)) "$@" || rc=$?
    if ((rc == 0)) || ! lock_holder >/dev/null; then return "$rc"; fi
  done
}

# One query for all of them, since this runs before every build; dpkg-query fails when
# it knows some of the names not at all.
installed=" $({ dpkg-query -W -f='${db:Status-Abbrev}|${Package}\n' "${APT_PACKAGES[@]}" 2>/dev/null || true; } |
  awk -F'|' '$1 ~ /^ii/ { printf "%s ", $2 }') "
missing=()
for p in "${APT_PACKAGES[@]}"; do
  # node and npm may come from the machine image rather than Debian's packages
  if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then continue; fi
  [[ $installed == *" $p "* ]] || missing+=("$p")
done
if ((${#missing[@]})); then
  if [[ $(id -u) -eq 0 ]]; then
    SUDO=()
  elif command -v sudo >/dev/null 2>&1; then
    SUDO=(sudo)
  else
    # Without root and without sudo there is nothing this script can do but say what to run.
    echo "setup: these Debian packages are missing: ${missing[*]}" >&2
    echo "setup: install them with this command (it asks for the root password), then run this again:" >&2
    echo "  su -c 'apt-get update && apt-get install -y --no-install-recommends ${missing[*]}'" >&2
    exit 1
  fi
  echo "setup: installing ${missing[*]}"
  apt_get update -qq
  apt_get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ -f pages/package-lock.json ]]; then
  stamp=pages/node_modules/.nimbrel-lock
  if [[ ! -f $stamp ]] || ! cmp -s pages/package-lock.json "$stamp"; then
    echo "setup: installing the pages' npm packages"
    (cd pages && npm ci --no-audit --no-fund --loglevel=error)
    cp pages/package-lock.json "$stamp"
  fi
fi
