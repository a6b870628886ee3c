#!/usr/bin/env bash
# Checks the packages that `make package` built into BUILD/deb: lintian, the
# desktop entry and metainfo validators, the portable archive, then (as root)
# a real install of both .debs with apt-get, the installed programs and
# units, removal and purge, and a second build in another folder that must
# give the same bytes. Run as root on a machine where velmora is not
# installed otherwise. Usage: check-package.sh [BUILD]
set -euo pipefail
build=${1:-build}
top=$(cd "$(dirname "$0")/.." && pwd)
started=$(date +%s)
appid=org.example.velmora
version=$(dpkg-parsechangelog -l "$top/debian/changelog" -S Version)
arch=$(dpkg --print-architecture)
debs="$build/deb"
gui="$debs/velmora_${version}_${arch}.deb"
headless="$debs/velmora-headless_${version}_${arch}.deb"
tarball=$(ls "$build"/velmora-*-Linux-*.tar.gz)
fail() { echo "check-package: $*" >&2; exit 1; }
# Each step's header says how long the run has taken so far.
step() { echo "== [$(( $(date +%s) - started )) s] $*"; }
[ -f "$gui" ] && [ -f "$headless" ] || fail "no packages in $debs; run make package first"

for deb in "$gui" "$headless"; do
  step "lintian $deb"
  # Any error or warning fails; infos and pedantic notes are shown only.
  lintian --pedantic --display-info "$deb" | tee "$debs/lintian.txt"
  if grep -E '^(E|W):' "$debs/lintian.txt"; then fail "lintian reports errors or warnings on $deb"; fi
done

step "what each package holds"
contents() { dpkg-deb -c "$1" | awk '{print $6}' | sed 's|^\./|/|'; }
held=$(contents "$headless")
for file in /usr/bin/velmora-headless /usr/libexec/velmora/velmora-observe \
    /lib/systemd/system/velmora.service /lib/systemd/system/velmora@.service \
    /etc/velmora/velmora.json /etc/default/velmora /usr/share/man/man1/velmora-headless.1.gz \
    /usr/share/velmora/monitoring/velmora-rules.yml /usr/share/velmora/monitoring/velmora-rules.test.yml \
    /usr/share/velmora/monitoring/velmora-dashboard.json; do
  grep -qx "$file" <<<"$held" || fail "velmora-headless does not hold $file"
done
held=$(contents "$gui")
for file in /usr/bin/velmora /usr/share/applications/$appid.desktop /usr/share/metainfo/$appid.metainfo.xml \
    /usr/share/icons/hicolor/scalable/apps/$appid.svg /usr/share/man/man1/velmora.1.gz; do
  grep -qx "$file" <<<"$held" || fail "velmora does not hold $file"
done
dpkg-deb -f "$gui" Depends | grep -q "velmora-headless (= $version)" || fail "velmora does not depend on velmora-headless (= $version)"
control=$(mktemp -d)
dpkg-deb -e "$headless" "$control"
for conffile in /etc/velmora/velmora.json /etc/default/velmora; do
  grep -qx "$conffile" "$control/conffiles" || fail "$conffile is no conffile"
done
# The template's instances, which dh_installsystemd leaves alone.
grep -q "velmora@\*.service" "$control/prerm" || fail "the prerm does not stop the instances of velmora@.service"
grep -q "velmora@\*.service" "$control/postinst" || fail "the postinst does not restart the instances of velmora@.service"
# The maintainer scripts come from dh_installsystemd only when it found the unit.
for script in postinst postrm; do
  grep -q "deb-systemd-helper.*'velmora.service'" "$control/$script" \
    || fail "the $script of velmora-headless does not handle velmora.service"
done
rm -rf "$control"

step "no build folder and the changelog's date in the programs"
unpacked=$(mktemp -d)
for deb in "$debs"/*.deb; do dpkg-deb -x "$deb" "$unpacked"; done
# Every build runs in BUILD/deb/velmora-VERSION below the work tree.
if grep -r -a -l -F -e "$top" -e "$(realpath "$debs")" "$unpacked"; then fail "the packages name the build folder"; fi
# The About box shows the time that SOURCE_DATE_EPOCH gave the build.
stamp=$(date -u -d "@$(dpkg-parsechangelog -l "$top/debian/changelog" -S Timestamp)" '+%b %e %Y, %H:%M:%S')
strings -e l "$unpacked/usr/bin/velmora" | grep -xF "$stamp" >/dev/null || fail "velmora does not carry the build time '$stamp'"
echo "build time: $stamp"
rm -rf "$unpacked"

step "desktop-file-validate"
# Debian 12's validator predates SingleMainWindow (desktop entry 1.5); that
# one key is allowed, anything else it says fails.
report=$(desktop-file-validate "$build/dist/linux/$appid.desktop" 2>&1 || true)
echo "$report"
if echo "$report" | grep -v 'key "SingleMainWindow" in group "Desktop Entry"' | grep -q .; then
  fail "desktop-file-validate found problems"
fi

step "appstreamcli validate --no-net"
appstreamcli validate --no-net "$build/dist/linux/$appid.metainfo.xml"

step "the portable archive"
listing=$(tar -tzf "$tarball")
for file in bin/velmora bin/velmora-headless etc/velmora/velmora.json lib/systemd/system/velmora.service; do
  grep -qx "velmora-[0-9.]*-Linux-[a-z0-9_]*/$file" <<<"$listing" || fail "no $file in $tarball"
done
unpacked=$(mktemp -d)
tar -xzf "$tarball" -C "$unpacked"
if grep -r -a -l -F -e "$top" -e "$(realpath "$build")" "$unpacked"; then fail "the archive names the build folder"; fi
# Its window program finds the headless one beside itself.
(cd "$unpacked"/velmora-*/ && env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
  bin/velmora --headless --check --settings etc/velmora/velmora.json) || fail "the archive's headless check failed"
rm -rf "$unpacked"

if [ "$(id -u)" -ne 0 ]; then
  echo "check-package: not root, the install trial and the second build are skipped"
  exit 0
fi
for package in velmora velmora-headless; do
  dpkg-query -W "$package" >/dev/null 2>&1 && fail "$package is installed already; purge it first"
done
# Building the packages must not have written into this machine's /etc.
[ -e /etc/velmora ] && fail "/etc/velmora exists before the install; purge velmora-headless or remove it first"

work=$(mktemp -d)
chmod 0755 "$work"
pid=
netns=
cleanup() {
  [ -n "$pid" ] && kill -KILL "$pid" 2>/dev/null || true
  [ -n "$netns" ] && ip netns delete "$netns" 2>/dev/null || true
  # A purge, so that the conffile does not keep the package known to dpkg.
  for package in velmora velmora-headless; do
    if dpkg-query -W "$package" >/dev/null 2>&1; then dpkg --purge "$package" >/dev/null || true; fi
  done
  rm -rf "$work"
  if [ -z "${user_before-x}" ] && getent passwd velmora >/dev/null; then deluser --quiet --system velmora 2>/dev/null || true; fi
  if [ -z "${group_before-x}" ] && getent group velmora >/dev/null; then delgroup --quiet --system velmora || true; fi
  # The preseeded answer of a run that failed before the purge.
  echo PURGE | debconf-communicate velmora-headless >/dev/null 2>&1 || true
}
trap cleanup EXIT

step "apt-get install both, answering yes to the observing question"
helper=/usr/libexec/velmora/velmora-observe
question=velmora-headless/observe-without-root
# Made by the package unless this machine had it already; it stays after a
# purge, as Debian's system groups do, so the check removes its own.
group_before=$(getent group velmora || true)
user_before=$(getent passwd velmora || true)
textfiles=/var/lib/prometheus/node-exporter
textfiles_before=$(ls -d "$textfiles" 2>/dev/null || true)
echo "velmora-headless $question boolean true" | debconf-set-selections
DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends \
  "$(realpath "$headless")" "$(realpath "$gui")" >/dev/null
for package in velmora velmora-headless; do dpkg -L "$package"; done | sort -u >"$work/files"

step "the observing helper: capability and group with the answer yes"
getent group velmora >/dev/null || fail "the group velmora was not made"
# The units' user, whose own group is the one that may start the helper.
[ "$(id -gn velmora 2>/dev/null)" = velmora ] || fail "the user velmora was not made in the group velmora"
[ "$(stat -c '%U:%G %a' "$helper")" = "root:velmora 750" ] || fail "$helper is $(stat -c '%U:%G %a' "$helper"), not root:velmora 750"
[ "$(dpkg-statoverride --list "$helper")" = "root velmora 750 $helper" ] || fail "no statoverride for $helper"
getcap "$helper" | grep -q 'cap_net_raw[=+]ep' || fail "$helper has no cap_net_raw+ep: $(getcap "$helper")"
getcap "$helper"
for unit in velmora.service velmora@.service; do
  grep -qx 'User=velmora' "/lib/systemd/system/$unit" || fail "$unit does not run as the user velmora"
done
# The node exporter's folder, made when missing, writable by the service's user.
[ -d "$textfiles" ] || fail "the postinst did not make $textfiles"
if command -v getfacl >/dev/null; then
  getfacl -p "$textfiles" 2>/dev/null | grep -qx 'user:velmora:rwx' || fail "the user velmora may not write $textfiles"
fi
# In a namespace of its own, as nobody: a member of the group starts the
# helper and it is ready (it holds the capability); anyone else cannot run it.
# setpriv keeps root's capabilities until its own exec, so the helper is
# started by a shell that runs as nobody already.
netns="velmora-check-$$"
ip netns add "$netns"
ip netns exec "$netns" "$top/scripts/test-link.sh"
as_nobody() { ip netns exec "$netns" setpriv --reuid=nobody --regid=nogroup "$@" /bin/sh -c 'exec "$0"' "$helper"; }
said=$(as_nobody --groups=velmora </dev/null 2>&1 | head -n 1 || true)
[ "$(printf '%s' "$said" | cut -f1)" = ready ] || fail "the helper as a member of velmora said '$said', not ready"
echo "as a member of velmora: $said"
if as_nobody --clear-groups </dev/null >/dev/null 2>&1; then
  fail "a user outside the group velmora could run $helper"
fi

step "the answer no, through dpkg-reconfigure, and yes again"
echo "velmora-headless $question boolean false" | debconf-set-selections
DEBIAN_FRONTEND=noninteractive dpkg-reconfigure velmora-headless
[ "$(stat -c '%U:%G %a' "$helper")" = "root:root 755" ] || fail "with no, $helper is $(stat -c '%U:%G %a' "$helper")"
dpkg-statoverride --list "$helper" >/dev/null && fail "with no, the statoverride of $helper stays"
[ -z "$(getcap "$helper")" ] || fail "with no, $helper keeps $(getcap "$helper")"
said=$(as_nobody --clear-groups </dev/null 2>&1 | head -n 1 || true)
[ "$(printf '%s' "$said" | cut -f1)" = needs-permission ] || fail "the helper without the capability said '$said'"
echo "as nobody without the capability: $said"
echo "velmora-headless $question boolean true" | debconf-set-selections
# An administrator's override that lets everyone run the helper is kept, and
# the capability is refused with a reason.
dpkg-statoverride --add root velmora 0755 "$helper"
said=$(DEBIAN_FRONTEND=noninteractive dpkg-reconfigure velmora-headless 2>&1)
[ -z "$(getcap "$helper")" ] || fail "with a 0755 override, $helper got $(getcap "$helper")"
grep -q "executable by others" <<<"$said" || fail "the postinst did not say why it gave no capability: $said"
[ "$(stat -c %a "$helper")" = 755 ] || fail "the administrator's override was changed"
echo "with a 0755 override: $said"
dpkg-statoverride --remove "$helper"
DEBIAN_FRONTEND=noninteractive dpkg-reconfigure velmora-headless
getcap "$helper" | grep -q 'cap_net_raw[=+]ep' || fail "yes again gave $helper no capability"
ip netns delete "$netns"
netns=

step "velmora-headless pulls in no Qt"
# Every installed package that a package needs, through all dependencies
# (each alternative and provider that is installed counts). A simulated
# install would show nothing on a machine that has Qt already, as this one
# has for the build.
needs() {
  python3 - "$1" <<'PY'
import re, sys
installed, provides = {}, {}
for stanza in open('/var/lib/dpkg/status').read().split('\n\n'):
    fields, key = {}, None
    for line in stanza.splitlines():
        if line[:1] in (' ', '\t') and key:
            fields[key] += ' ' + line.strip()
        elif ':' in line:
            key, value = line.split(':', 1)
            fields[key] = value.strip()
    if fields.get('Status', '').endswith(' installed'):
        name = fields['Package']
        installed[name] = ', '.join(filter(None, (fields.get('Pre-Depends'), fields.get('Depends'))))
        for item in filter(None, fields.get('Provides', '').split(',')):
            provides.setdefault(re.split(r'[\s(:]', item.strip())[0], set()).add(name)
def names(item):
    return re.split(r'[\s(:]', item.strip())[0]
closure, todo = set(), [sys.argv[1]]
while todo:
    name = todo.pop()
    for candidate in ({name} if name in installed else provides.get(name, set())) - closure:
        closure.add(candidate)
        for group in filter(None, installed[candidate].split(',')):
            todo.extend(names(alt) for alt in group.split('|'))
print('\n'.join(sorted(closure)))
PY
}
needs velmora-headless >"$work/needs-headless"
needs velmora >"$work/needs-window"
echo "velmora-headless needs $(wc -l <"$work/needs-headless") packages, velmora $(wc -l <"$work/needs-window")"
# The window program's need shows that the walk sees Qt at all.
grep -qx libqt6core6 "$work/needs-window" || fail "the dependency walk does not find Qt under velmora"
if grep -i qt "$work/needs-headless"; then fail "velmora-headless pulls in Qt"; fi

step "/usr/bin/velmora --version, no display"
shown=$(env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM /usr/bin/velmora --version)
[ "$shown" = "velmora $version" ] || fail "--version printed '$shown'"
echo "$shown"

step "the shipped service settings"
jq -e '.multicast.groups == [] and (keys == ["multicast"])' /etc/velmora/velmora.json >/dev/null \
  || fail "/etc/velmora/velmora.json is not plain JSON with only an empty group list"
python3 -c 'import json, sys; json.load(open(sys.argv[1]))' /etc/velmora/velmora.json \
  || fail "python cannot read /etc/velmora/velmora.json"
/usr/bin/velmora-headless --check --settings /etc/velmora/velmora.json || fail "the shipped service settings do not check"
env -u DISPLAY -u WAYLAND_DISPLAY -u QT_QPA_PLATFORM \
  /usr/bin/velmora --headless --check --settings /etc/velmora/velmora.json || fail "velmora --headless does not hand over"

step "the installed units"
if command -v systemd-analyze >/dev/null; then
  # An instance of the template is checked by its name, as systemd loads it.
  for unit in velmora.service velmora@check.service; do
    report=$(systemd-analyze verify "$unit" 2>&1) || { echo "$report"; fail "systemd-analyze rejects $unit"; }
    [ -z "$report" ] || { echo "$report"; fail "systemd-analyze warns about $unit"; }
  done
else
  echo "systemd-analyze is not installed (Debian package systemd); skipped"
fi

step "the installed program, as nobody with a fresh home"
home="$work/home"
mkdir -m 0700 "$home"
chown nobody:nogroup "$home"
# In a network namespace of its own, on a test link, so that its start-up
# join reaches no real network.
netns="velmora-check-$$"
ip netns add "$netns"
ip netns exec "$netns" "$top/scripts/test-link.sh"
ip netns exec "$netns" setpriv --reuid=nobody --regid=nogroup --clear-groups \
  env -i PATH=/usr/bin:/bin HOME="$home" QT_QPA_PLATFORM=offscreen /usr/bin/velmora 2>"$work/stderr" &
pid=$!
# Running once its start-up join of the default group 224.0.1.75 shows in
# the namespace's table.
joined() { ip netns exec "$netns" grep -q 4B0100E0 /proc/net/igmp; }
for _ in $(seq 300); do
  joined && break
  kill -0 "$pid" 2>/dev/null || break
  sleep 0.1
done
joined || { cat "$work/stderr"; fail "the window program joined nothing within 30 s"; }
kill -TERM "$pid"
for _ in $(seq 100); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
if kill -0 "$pid" 2>/dev/null; then
  kill -KILL "$pid"
  cat "$work/stderr"
  fail "the program did not end within 10 s of SIGTERM"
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
leftovers=$(ls -d /usr/bin/velmora?* 2>/dev/null | grep -vx /usr/bin/velmora-headless || true)
[ -z "$leftovers" ] || fail "written beside /usr/bin/velmora: $leftovers"

step "enabled by the administrator, with an instance of the template"
systemctl enable velmora.service velmora@studio.service
wants=/etc/systemd/system/multi-user.target.wants
[ -L "$wants/velmora.service" ] && [ -L "$wants/velmora@studio.service" ] || fail "systemctl enable made no links"

step "apt-get remove both"
DEBIAN_FRONTEND=noninteractive apt-get remove -y -q velmora velmora-headless >/dev/null
# As with every Debian package, an administrator's conffile outlives a
# removal and goes with the purge; nothing else may stay.
while read -r path; do
  [ "$path" = /etc/velmora/velmora.json ] || [ "$path" = /etc/default/velmora ] && continue
  [ -f "$path" ] && fail "$path is left after the removal"
done <"$work/files"
[ -f /etc/velmora/velmora.json ] || fail "the removal took the conffile"

step "dpkg --purge both"
# apt knows no removed package that came from a file, dpkg does; only the
# one with a conffile is still known.
dpkg --purge velmora-headless >/dev/null
while read -r path; do
  [ -f "$path" ] && fail "$path is left after the purge"
done <"$work/files"
[ -e /etc/velmora ] && fail "/etc/velmora is left after the purge"
links=$(find /etc/systemd/system -name 'velmora*' 2>/dev/null)
[ -z "$links" ] || fail "left after the purge: $links"
for package in velmora velmora-headless; do
  dpkg-query -W -f='${Status}\n' "$package" 2>/dev/null | grep -q 'config-files' && fail "$package's configuration files are left"
done
dpkg-statoverride --list "$helper" >/dev/null && fail "the statoverride of $helper is left after the purge"
[ -e /usr/libexec/velmora ] && fail "/usr/libexec/velmora is left after the purge"
[ -e /etc/default/velmora ] && fail "/etc/default/velmora is left after the purge"
if [ -z "$textfiles_before" ] && [ -e "$textfiles" ]; then fail "$textfiles, made by the postinst, is left after the purge"; fi
if [ -d "$textfiles" ] && command -v getfacl >/dev/null; then
  if getfacl -p -c "$textfiles" 2>/dev/null | grep -qE '^(user:velmora|mask):'; then fail "the purge left the ACL on $textfiles"; fi
fi

step "a second build in another folder gives the same bytes"
again="$build/reproducible/second"
"$top/scripts/build-deb.sh" "$again" >/dev/null
for deb in "$debs"/*.deb; do
  other="$again/$(basename "$deb")"
  [ -f "$other" ] || fail "the second build made no $(basename "$deb")"
  if ! cmp -s "$deb" "$other"; then
    # Which files differ, and where: enough to find the cause without diffoscope.
    for side in first second; do mkdir -p "$work/$side"; done
    dpkg-deb -R "$deb" "$work/first"
    dpkg-deb -R "$other" "$work/second"
    diff -rq "$work/first" "$work/second" | while read -r _ a _ b _; do
      echo "$a:"
      cmp -l "$a" "$b" | head -n 8 || true
    done
    fail "$(basename "$deb") differs between the two builds"
  fi
  echo "same: $(basename "$deb")"
done

echo "check-package: all checks passed in $(( $(date +%s) - started )) s"
