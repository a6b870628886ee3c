#!/usr/bin/env bash
# Renders the program's icon from its SVG into the PNG sizes that the desktop
# and the window use. Run it after changing dist/linux/icons/velmora.svg and
# commit the PNGs; needs rsvg-convert (Debian package librsvg2-bin).
set -euo pipefail
cd "$(dirname "$0")/../dist/linux/icons"
command -v rsvg-convert >/dev/null || { echo "rsvg-convert is missing: apt-get install librsvg2-bin" >&2; exit 1; }
for size in 16 32 48 64 128 256; do
  rsvg-convert -w "$size" -h "$size" velmora.svg -o "velmora-$size.png"
done
