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
  libgtest-dev libgmock-dev
  # the latency benchmark (X Damage, XFixes)
  libxdamage-dev libxfixes-dev
  # pages
  nodejs npm
  # headless desktop tests
  xvfb xauth x11-utils xdotool xclip openbox dbus dbus-x11 libglib2.0-bin
  notification-daemon minisign imagemagick openssl python3 ca-certificates
  python3-gi gir1.2-webkit2-4.1
  # Windows backend
  g++-mingw-w64-x86-64-posix gcc-mingw-w64-x86-64-posix wine wine64
)

missing=()
for p in "${APT_PACKAGES[@]}"; do
  # node and npm may come from the machine image rather than Debian's packages
  if [[ $p == nodejs || $p == npm ]] && command -v "${p/nodejs/node}" >/dev/null 2>&1; then continue; fi
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then missing+=("$p"); fi
done
if ((${#missing[@]})); then
  echo "setup: installing ${missing[*]}"
  SUDO=""
  [[ $(id -u) -ne 0 ]] && SUDO="sudo"
  $SUDO apt-get update -qq
  DEBIAN_FRONTEND=noninteractive $SUDO apt-get install -y -qq --no-install-recommends "${missing[@]}"
fi

if [[ -f pages/package-lock.json ]]; then
  stamp=pages/node_modules/.nimbrel-lock
  if [[ ! -f $stamp ]] || ! cmp -s pages/package-lock.json "$stamp"; then
    echo "setup: installing the pages' npm packages"
    (cd pages && npm ci --no-audit --no-fund --loglevel=error)
    cp pages/package-lock.json "$stamp"
  fi
fi
