#!/usr/bin/env bash
# Renders the program's icon into the PNG sizes that the desktop and the
# window use: 16 and 24 pixels from the drawings made for those sizes, the
# larger ones from velmora.svg. Run it after changing an SVG and commit the
# PNGs; needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../dist/linux/icons"
command -v rsvg-convert >/dev/null || { echo "rsvg-convert is missing: apt-get install librsvg2-bin" >&2; exit 1; }
for size in 16 24; do
  rsvg-convert -w "$size" -h "$size" "velmora-$size.svg" -o "velmora-$size.png"
done
for size in 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" velmora.svg -o "velmora-$size.png"
done
