#!/bin/sh
# Renders icon.mvg into every icon file the program and the pages carry.
# Needs ImageMagick (convert) and python3.
set -eu
cd "$(dirname "$0")"
tmp=$(mktemp -d)
trap 'rm -rf "$tmp"' EXIT
# Draw at 4x and scale down for smooth edges.
{ echo "scale 4,4"; grep -v '^#' icon.mvg; } > "$tmp/big.mvg"
convert -size 1024x1024 xc:none -draw "$(cat "$tmp/big.mvg")" "PNG32:$tmp/1024.png"
png() { convert "$tmp/1024.png" -filter Lanczos -resize "$1x$1" -strip "PNG32:$2"; }
png 256 ../pages/src/assets/app-icon.png
png 32 32x32.png
png 128 128x128.png
png 256 128x128@2x.png
for s in 16 24 48 64 512; do png "$s" "$tmp/$s.png"; done
convert "$tmp/16.png" "$tmp/24.png" 32x32.png "$tmp/48.png" "$tmp/64.png" 128x128.png 128x128@2x.png icon.ico
# Raw 32x32 RGBA, rows top to bottom, no header: the default window icon.
convert 32x32.png -depth 8 rgba:32x32.rgba
python3 make_icns.py icon.icns \
  ic11=32x32.png ic12="$tmp/64.png" ic07=128x128.png ic13=128x128@2x.png \
  ic08=128x128@2x.png ic09="$tmp/512.png" ic14="$tmp/512.png" ic10="$tmp/1024.png"
