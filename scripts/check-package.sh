#!/usr/bin/env bash
# Checks the packages that `make package` built: lintian, the desktop entry
# and metainfo validators, then a real install of the .deb with apt-get, a run
# of the installed program as an unprivileged user, and its removal. Run as
# root on a machine where velmora is not installed otherwise.
set -euo pipefail
build=${1:-build}
deb=$(ls "$build"/velmora_*_amd64.deb)
tarball=$(ls "$build"/velmora-*-Linux-x86_64.tar.gz)
appid=org.example.velmora
top=$(cd "$(dirname "$0")/.." && pwd)
fail() { echo "check-package: $*" >&2; exit 1; }

echo "== lintian $deb"
# Any error or warning fails; infos and pedantic notes are shown only.
lintian --pedantic --display-info "$deb" | tee "$build/lintian.txt"
if grep -E '^(E|W):' "$build/lintian.txt"; then fail "lintian reports errors or warnings"; fi

echo "== desktop-file-validate"
# Debian 12's validator predates SingleMainWindow (desktop entry 1.5); that
# one key is allowed, anything else it says fails.
report=$(desktop-file-validate "$build/dist/linux/$appid.desktop" 2>&1 || true)
echo "$report"
if echo "$report" | grep -v 'key "SingleMainWindow" in group "Desktop Entry"' | grep -q .; then
  fail "desktop-file-validate found problems"
fi

echo "== appstreamcli validate --no-net"
appstreamcli validate --no-net "$build/dist/linux/$appid.metainfo.xml"

echo "== the portable archive"
tar -tzf "$tarball" | grep -qx "velmora-[0-9.]*-Linux-x86_64/bin/velmora" || fail "no bin/velmora in $tarball"
unpacked=$(mktemp -d)
tar -xzf "$tarball" -C "$unpacked"
# Its window program finds the headless one in the archive's own libexec.
(cd "$unpacked"/velmora-*/ && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
  bin/velmora --headless --check --settings etc/velmora/velmora.json) || fail "the archive's headless check failed"
rm -rf "$unpacked"

[ "$(id -u)" -eq 0 ] || { echo "check-package: not root, the install trial is skipped"; exit 0; }
dpkg-query -W velmora >/dev/null 2>&1 && fail "velmora is installed already; remove it first"
# Building the packages must not have written into this machine's /etc.
[ -e /etc/velmora ] && fail "/etc/velmora exists before the install; purge velmora or remove it first"

work=$(mktemp -d)
chmod 0755 "$work"
pid=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  # A purge, so that the conffile does not keep the package known to dpkg.
  if dpkg-query -W velmora >/dev/null 2>&1; then
    DEBIAN_FRONTEND=noninteractive apt-get purge -y -q velmora >/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

echo "== apt-get install $deb"
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "$(realpath "$deb")" >/dev/null
dpkg -L velmora | sort >"$work/files"

echo "== /usr/bin/velmora --version, no display"
version=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM /usr/bin/velmora --version)
[ "$version" = "velmora $(dpkg-query -W -f='${Version}' velmora)" ] || fail "--version printed '$version'"
echo "$version"

echo "== the service's files and a headless check, no display"
for file in /usr/libexec/velmora/velmora-headless /usr/lib/systemd/system/velmora.service /etc/velmora/velmora.json; do
  grep -qx "$file" "$work/files" || fail "the package does not install $file"
done
dpkg-query --control-show velmora conffiles | grep -qx /etc/velmora/velmora.json || fail "/etc/velmora/velmora.json is no conffile"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
  /usr/bin/velmora --headless --check --settings /etc/velmora/velmora.json || fail "the shipped service settings do not check"

echo "== the installed program, as nobody with a fresh home"
home="$work/home"
mkdir -m 0700 "$home"
chown nobody:nogroup "$home"
# In a network namespace of its own, on a test link, so that its start-up
# join reaches no real network.
unshare --net sh -c '"$2" && exec setpriv --reuid=nobody --regid=nogroup --clear-groups \
    env -i PATH=/usr/bin:/bin HOME="$1" QT_QPA_PLATFORM=offscreen /usr/bin/velmora' \
  sh "$home" "$top/scripts/test-link.sh" 2>"$work/stderr" &
pid=$!
sleep 2
kill -TERM "$pid"
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  kill -KILL "$pid"
  cat "$work/stderr"
  fail "the program did not end within 5 s of SIGTERM"
fi
status=0
wait "$pid" || status=$?
pid=
[ "$status" -eq 0 ] || { cat "$work/stderr"; fail "the program ended with status $status"; }
settings="$home/.config/velmora/velmora.json"
[ -s "$settings" ] || { cat "$work/stderr"; fail "no settings in $settings"; }
[ "$(stat -c %a "$home/.config/velmora")" = 700 ] || fail "$home/.config/velmora is not private"
[ "$(stat -c %U "$settings")" = nobody ] || fail "$settings is not the user's"
ls -la "$home/.config/velmora"
leftovers=$(ls -d /usr/bin/velmora?* 2>/dev/null || true)
[ -z "$leftovers" ] || fail "written beside /usr/bin/velmora: $leftovers"

echo "== apt-get remove velmora"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q velmora >/dev/null
# As with every Debian package, an administrator's conffile outlives a
# removal and goes with the purge; nothing else may stay.
while read -r path; do
  [ "$path" = /etc/velmora/velmora.json ] && continue
  [ -f "$path" ] && fail "$path is left after the removal"
done <"$work/files"
echo "== apt-get purge velmora"
DEBIAN_FRONTEND=noninteractive apt-get purge -y -q velmora >/dev/null
while read -r path; do
  [ -f "$path" ] && fail "$path is left after the purge"
done <"$work/files"
[ -e /etc/velmora ] && fail "/etc/velmora is left after the purge"
dpkg-query -W -f='${Status}\n' velmora 2>/dev/null | grep -q 'config-files' && fail "configuration files are left"
echo "check-package: all checks passed"
