#!/bin/sh
# A build without Qt, configured on its own in a scratch folder, installs the
# service's part whole into a prefix of its own, and nothing outside it.
# Usage: install_without_gui_test.sh SOURCE_DIR
set -eu
source_dir=$1
work=$(mktemp -d "${TMPDIR:-/tmp}/velmora-install-XXXXXX")
trap 'rm -rf "$work"' EXIT

fail() { echo "FAIL: $*" >&2; exit 1; }

# Only the headless targets: no window, no tests, no benchmarks.
cmake -S "$source_dir" -B "$work/build" -DVELMORA_WITH_GUI=OFF -DBUILD_TESTING=OFF -DVELMORA_WITH_BENCH=OFF \
    -DCMAKE_BUILD_TYPE=RelWithDebInfo >"$work/log" 2>&1 || { cat "$work/log"; fail "configure"; }
cmake --build "$work/build" -j 4 >>"$work/log" 2>&1 || { tail -50 "$work/log"; fail "build"; }
cmake --install "$work/build" --prefix "$work/prefix" >"$work/install.log" 2>&1 || { cat "$work/install.log"; fail "install"; }

# Every file the install names lies inside the prefix.
outside=$(sed -n 's/^-- \(Installing\|Up-to-date\): //p' "$work/install.log" | grep -v "^$work/prefix/" || true)
[ -z "$outside" ] || fail "installed outside the prefix: $outside"

cd "$work/prefix"
for file in bin/velmora-headless libexec/velmora/velmora-observe \
    lib/systemd/system/velmora.service lib/systemd/system/velmora@.service \
    share/man/man1/velmora-headless.1.gz etc/velmora/velmora.json etc/default/velmora \
    share/velmora/monitoring/velmora-rules.yml share/velmora/monitoring/velmora-rules.test.yml \
    share/velmora/monitoring/velmora-dashboard.json; do
    [ -s "$file" ] || fail "$file is missing or empty"
done
for program in bin/velmora-headless libexec/velmora/velmora-observe; do
    [ -x "$program" ] || fail "$program is not executable"
done
# The page is the headless program's, and the copies are those of the tree.
gzip -dc share/man/man1/velmora-headless.1.gz | cmp -s - "$source_dir/dist/linux/velmora-headless.1" \
    || fail "the installed page differs from dist/linux/velmora-headless.1"
cmp -s etc/velmora/velmora.json "$source_dir/dist/linux/velmora.json" || fail "etc/velmora/velmora.json differs"
cmp -s etc/default/velmora "$source_dir/dist/linux/velmora.default" || fail "etc/default/velmora differs"
grep -q '^ExecStart=.*velmora-headless' lib/systemd/system/velmora.service || fail "the unit does not start velmora-headless"
# Nothing of the window: no program, desktop entry, icon or its page.
found=$(find . -name velmora -path '*/bin/*' -o -name '*.desktop' -o -name '*.png' -o -name '*.svg' -o -name 'velmora.1.gz')
[ -z "$found" ] || fail "window files installed: $found"
# The installed program runs with no Qt library at hand.
if ldd bin/velmora-headless | grep -qi qt; then fail "velmora-headless links Qt"; fi
bin/velmora-headless --help >/dev/null || fail "velmora-headless --help"
echo "installed without Qt: $(find . -type f | wc -l) files"
