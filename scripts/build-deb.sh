#!/usr/bin/env bash
# Builds the Debian packages with dpkg-buildpackage from a copy of the work
# tree in OUT/velmora-VERSION, so that the tree itself stays clean; the
# packages land in OUT. Without the tests (`make check` runs them) and in
# parallel. Usage: build-deb.sh OUT
set -euo pipefail
out=${1:?usage: build-deb.sh OUT}
top=$(cd "$(dirname "$0")/.." && pwd)
jobs=${JOBS:-$(nproc)}
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
src="$out/velmora-$version"

mkdir -p "$out"
rm -rf "$src"
rm -f "$out"/*.deb "$out"/*.ddeb "$out"/*.changes "$out"/*.buildinfo
mkdir -p "$src"
# What git tracks and the new files it does not ignore, as they are now;
# files deleted in the tree stay out.
git -C "$top" ls-files -z --cached --others --exclude-standard |
  while IFS= read -r -d '' path; do
    if [ -e "$top/$path" ] || [ -L "$top/$path" ]; then printf '%s\0' "$path"; fi
  done |
  tar -C "$top" --null --no-recursion -T - -cf - | tar -C "$src" -xf -

echo "build-deb: dpkg-buildpackage in $src (log: $out/build.log)"
if ! (cd "$src" && DEB_BUILD_OPTIONS="nocheck parallel=$jobs" dpkg-buildpackage -us -uc -b -Pnocheck) >"$out/build.log" 2>&1; then
  tail -n 40 "$out/build.log"
  echo "build-deb: dpkg-buildpackage failed" >&2
  exit 1
fi
ls "$out"/*.deb
