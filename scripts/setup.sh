#!/usr/bin/env bash
# Installs every Debian and npm package that building and testing Nimbrel needs.
# Idempotent: packages already present are skipped, and apt's lists are updated at most once.
set -euo pipefail
cd "$(dirname "$0")/.."

APT_PACKAGES=(
  # build
  cmake ninja-build g++ pkg-config make
  nlohmann-json3-dev libcurl4-openssl-dev libbrotli-dev brotli libsodium-dev
  libgtk-3-dev libwebkit2gtk-4.1-dev libx11-dev libxtst-dev libnotify-dev libegl-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  # fuzz targets (libFuzzer and the sanitizers' runtimes)
  clang libclang-rt-14-dev
  # the latency benchmark (X Damage, XFixes)
  libxdamage-dev libxfixes-dev
  # checks of the installed desktop entry
  desktop-file-utils
  # pages
  nodejs npm
  # headless desktop tests
  xvfb xauth x11-utils xdotool xclip openbox dbus dbus-x11 libglib2.0-bin
  notification-daemon minisign imagemagick openssl python3 ca-certificates
  python3-gi gir1.2-webkit2-4.1
  # programs whose Ctrl+C and Ctrl+A are not copy and select-all, as the hotkeys' targets
  xterm emacs-gtk
  # Windows backend
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
)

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
  "${SUDO[@]}" apt-get update -qq
  "${SUDO[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ -f pages/package-lock.json ]]; then
  stamp=pages/node_modules/.nimbrel-lock
  if [[ ! -f $stamp ]] || ! cmp -s pages/package-lock.json "$stamp"; then
    echo "setup: installing the pages' npm packages"
    (cd pages && npm ci --no-audit --no-fund --loglevel=error)
    cp pages/package-lock.json "$stamp"
  fi
fi
