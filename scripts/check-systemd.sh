#!/usr/bin/env bash
# Installs the packages that `make package` built into BUILD/deb in a clean
# Debian 12 booted under its own systemd, and tries the service as an
# operator would: enable and start, a refused reload, the node exporter
# reading the metrics file, an instance of the template beside it, an
# upgrade, and a purge that leaves nothing running and no membership.
#
# The tree comes from debootstrap, from the mirror this machine's apt uses,
# and is kept in BUILD/debian-tree for the next run; every run boots it with
# a throw-away overlay, so the tree itself stays as debootstrap made it. The
# container has a network namespace of its own, joined by a veth pair to a
# second one that sends to the groups; nothing touches this machine's
# interfaces. It needs no systemd on this machine: nspawn runs with
# --register=no --keep-unit in a cgroup the script makes, and boots on a
# unified or a hybrid hierarchy as it finds it. Needs root.
# Usage: check-systemd.sh [BUILD]
set -euo pipefail
build=${1:-build}
build=$(cd "$build" && pwd)
started=$(date +%s)
step() { echo "== [$(( $(date +%s) - started )) s] $*"; }

if [ "$(id -u)" -ne 0 ]; then
  echo "check-systemd: not root, so no container can be booted; skipped"
  exit 0
fi
version=$(dpkg-parsechangelog -l "$(dirname "$0")/../debian/changelog" -S Version)
headless="$build/deb/velmora-headless_${version}_$(dpkg --print-architecture).deb"
[ -f "$headless" ] || { echo "check-systemd: no $headless; run make package first" >&2; exit 1; }

suite=bookworm
tree="$build/debian-tree"
# What the checks need besides the base system, and what the package
# depends on and recommends (the container has no network for apt to fetch
# it); a change of either makes a new tree.
needs=$(dpkg-deb -f "$headless" Depends Recommends | sed -E 's/^[A-Za-z-]+: *//' | tr ',' '\n' |
  sed -E 's/[(|].*//; s/[[:space:]]//g' | grep -v '^$' | sort -u | paste -sd, -)
include=systemd,systemd-sysv,dbus,iproute2,prometheus-node-exporter,$needs
stamp="$suite $include"

# The first Debian archive in apt's own sources: the one without a suffix
# such as -updates or -security in its suite.
debian_mirror() {
  local file
  for file in /etc/apt/sources.list.d/*.sources; do
    [ -f "$file" ] || continue
    awk 'BEGIN { RS = ""; FS = "\n" }
      {
        types = uris = suites = ""
        for (i = 1; i <= NF; i++) {
          if ($i ~ /^Types:/) types = $i
          if ($i ~ /^URIs:/) { uris = $i; sub(/^URIs:[ \t]*/, "", uris) }
          if ($i ~ /^Suites:/) suites = $i
        }
        if (types ~ /[ \t]deb([ \t]|$)/ && suites ~ /:[ \t]*[a-z]+([ \t]|$)/ && uris !~ /security/) {
          split(uris, u, /[ \t]+/); print u[1]; exit
        }
      }' "$file"
  done
  for file in /etc/apt/sources.list /etc/apt/sources.list.d/*.list; do
    [ -f "$file" ] || continue
    sed -E 's/\[[^]]*\]//' "$file" | awk '$1 == "deb" && $3 ~ /^[a-z]+$/ && $2 !~ /security/ { print $2; exit }'
  done
}

if [ -f "$tree/.velmora-stamp" ] && [ "$(cat "$tree/.velmora-stamp")" = "$stamp" ]; then
  step "Debian tree kept from an earlier run: $tree"
else
  mirror=$(debian_mirror | head -n 1)
  [ -n "$mirror" ] || { echo "check-systemd: no Debian archive found in apt's sources" >&2; exit 1; }
  step "debootstrap $suite from $mirror into $tree"
  rm -rf "$tree" "$tree.new"
  if ! debootstrap --variant=minbase --include="$include" "$suite" "$tree.new" "$mirror" >"$build/debootstrap.log" 2>&1; then
    tail -n 30 "$build/debootstrap.log"
    echo "check-systemd: debootstrap failed (log: $build/debootstrap.log)" >&2
    exit 1
  fi
  echo "$stamp" >"$tree.new/.velmora-stamp"
  mv "$tree.new" "$tree"
fi

run=$(mktemp -d "$build/systemd-run.XXXXXX")
netns=velmora-sd-$$
sender_ns=velmora-sd-tx-$$
machine=velmora-test-$$
nspawn=
leader=
sender=
cgroups=()
cleanup() {
  set +e
  [ -n "$sender" ] && kill "$sender" 2>/dev/null
  if [ -n "$nspawn" ] && kill -0 "$nspawn" 2>/dev/null; then
    # The first SIGTERM asks the container's systemd to power off.
    kill -TERM "$nspawn"
    for _ in $(seq 50); do kill -0 "$nspawn" 2>/dev/null || break; sleep 0.2; done
    kill -KILL "$nspawn" 2>/dev/null
    wait "$nspawn" 2>/dev/null
  fi
  ip netns delete "$netns" 2>/dev/null
  ip netns delete "$sender_ns" 2>/dev/null
  # Deepest first: the container's systemd made its own below ours.
  local cg
  for cg in "${cgroups[@]}"; do
    [ -d "$cg" ] && find "$cg" -depth -type d -exec rmdir {} \; 2>/dev/null
  done
  rm -rf "$run"
  rm -rf "/run/systemd/nspawn/propagate/$machine"
}
trap cleanup EXIT

# Runs a command in the container, as a login there would.
inside() {
  nsenter -t "$leader" -a env -i PATH=/usr/sbin:/usr/bin:/sbin:/bin LANG=C.UTF-8 DEBIAN_FRONTEND=noninteractive "$@"
}
diagnose() {
  [ -n "$leader" ] || return 0
  echo "---- systemctl status velmora 'velmora@*'" >&2
  inside systemctl status --no-pager --full velmora 'velmora@*' >&2 || true
  echo "---- journalctl -u velmora -u velmora@* -u prometheus-node-exporter" >&2
  inside journalctl --no-pager -n 80 -u velmora -u 'velmora@*' -u prometheus-node-exporter >&2 || true
  echo "---- the node exporter's folder" >&2
  inside sh -c 'ls -la /var/lib/prometheus/node-exporter; getfacl -p /var/lib/prometheus/node-exporter' >&2 || true
  echo "---- /proc/net/igmp in the container" >&2
  inside cat /proc/net/igmp >&2 || true
}
fail() {
  echo "check-systemd: $*" >&2
  diagnose
  exit 1
}

step "network namespaces $netns (the container) and $sender_ns (the sender)"
ip netns add "$netns"
ip netns add "$sender_ns"
ip -n "$netns" link add vsd-host type veth peer name vsd-sender netns "$sender_ns"
ip -n "$netns" link set lo up
ip -n "$netns" link set vsd-host up
ip -n "$netns" addr add 198.51.100.2/24 dev vsd-host
ip -n "$netns" route add 224.0.0.0/4 dev vsd-host
ip -n "$sender_ns" link set lo up
ip -n "$sender_ns" link set vsd-sender up
ip -n "$sender_ns" addr add 198.51.100.1/24 dev vsd-sender
ip -n "$sender_ns" route add 224.0.0.0/4 dev vsd-sender

# Datagrams to every group the checks list, five a second.
groups=(239.71.1.1 239.71.1.2 239.71.1.3)
studio_groups=(239.71.2.1 239.71.2.2)
ip netns exec "$sender_ns" python3 -c '
import socket, sys, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_TTL, 1)
while True:
    for group in sys.argv[1:]:
        s.sendto(b"velmora systemd check", (group, 5000))
    time.sleep(0.2)
' "${groups[@]}" "${studio_groups[@]}" &
sender=$!

# systemd in the container keeps its cgroups below one of our own, not at
# the top of this machine's hierarchy: nspawn runs in that cgroup, and with
# --keep-unit it uses the cgroup it was started in.
cgroup_root=/sys/fs/cgroup
if [ "$(stat -fc %T $cgroup_root)" = cgroup2fs ]; then
  own=$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup)
  cgroups=("$cgroup_root${own%/}/$machine")
else
  cgroups=()
  for hierarchy in unified systemd; do
    [ -d "$cgroup_root/$hierarchy" ] || continue
    case $hierarchy in
      unified) own=$(awk -F: '$1 == "0" { print $3 }' /proc/self/cgroup) ;;
      systemd) own=$(awk -F: '$2 == "name=systemd" { print $3 }' /proc/self/cgroup) ;;
    esac
    cgroups+=("$cgroup_root/$hierarchy${own%/}/$machine")
  done
fi
# Best effort: where no cgroup can be made (a read-only hierarchy), nspawn
# runs in ours.
made=()
for cg in "${cgroups[@]}"; do
  if mkdir -p "$cg" 2>/dev/null; then made+=("$cg"); else echo "check-systemd: cannot make the cgroup $cg" >&2; fi
done
cgroups=("${made[@]}")

# The namespace goes to nspawn by its path: under `ip netns exec`, which
# mounts a fresh /sys, nspawn finds no cgroup hierarchy ("No medium found").
# --volatile=overlay keeps every change of the run in memory, above the tree.
step "booting $tree (systemd-nspawn, overlay on the tree)"
(
  for cg in "${cgroups[@]}"; do
    echo "$BASHPID" 2>/dev/null >"$cg/cgroup.procs" || echo "check-systemd: cannot run nspawn in the cgroup $cg" >&2
  done
  exec systemd-nspawn --register=no --keep-unit -b -D "$tree" --machine="$machine" --volatile=overlay \
    --network-namespace-path="/run/netns/$netns" --bind-ro="$build/deb:/velmora-debs" \
    --console=pipe </dev/null
) >"$run/boot.log" 2>&1 &
nspawn=$!
for _ in $(seq 100); do
  leader=$(pgrep -P "$nspawn" -x systemd || true)
  [ -n "$leader" ] && break
  kill -0 "$nspawn" 2>/dev/null || break
  sleep 0.1
done
if [ -z "$leader" ]; then
  cat "$run/boot.log" >&2
  fail "the container did not start"
fi
# Its manager's socket comes a moment after its start.
state=
for _ in $(seq 300); do
  state=$(inside timeout 60 systemctl is-system-running --wait 2>/dev/null || true)
  [ -n "$state" ] && break
  sleep 0.1
done
case $state in
  running|degraded) ;;
  *) inside systemctl --failed --no-pager >&2 || true; fail "the container's systemd is '$state'" ;;
esac
step "booted: $state, $(inside systemctl --version | head -n 1)"

# The groups in the kernel's table of the container's namespace, as dotted
# quads: /proc/net/igmp writes them in hexadecimal, lowest byte first.
kernel_groups() {
  local word
  for word in $(inside cat /proc/net/igmp); do
    [[ $word =~ ^[0-9A-F]{8}$ ]] || continue
    echo "$((16#${word:6:2})).$((16#${word:4:2})).$((16#${word:2:2})).$((16#${word:0:2}))"
  done | sort -u
}
expect_members() {
  local held group
  held=$(kernel_groups)
  for group in "$@"; do
    grep -qx "$group" <<<"$held" || fail "$group is not in the kernel's table; it holds: $(echo $held)"
  done
}
expect_no_member() {
  local held group
  held=$(kernel_groups)
  for group in "$@"; do
    if grep -qx "$group" <<<"$held"; then fail "$group is still in the kernel's table"; fi
  done
}
status_text() { inside systemctl show -P StatusText "$1"; }
# Waits up to 10 s for the unit's status text to match.
wait_status() {
  local unit=$1 pattern=$2
  for _ in $(seq 50); do
    grep -qE "$pattern" <<<"$(status_text "$unit")" && return 0
    sleep 0.2
  done
  fail "$unit's status text is '$(status_text "$unit")', not /$pattern/"
}
settings_json() {
  local first=1 group
  printf '{ "multicast": { "bindAddress": "0.0.0.0", "groups": ['
  for group in "$@"; do
    [ $first -eq 1 ] || printf ', '
    printf '"%s"' "$group"
    first=0
  done
  printf '] } }\n'
}
write_inside() { inside sh -c "cat >'$1'"; }

step "dpkg -i velmora-headless"
inside dpkg -i "/velmora-debs/$(basename "$headless")" >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log" >&2; fail "dpkg -i failed"; }
inside systemctl is-enabled velmora >/dev/null 2>&1 && fail "velmora.service is enabled by the install"
inside systemctl is-active velmora >/dev/null 2>&1 && fail "velmora.service is started by the install"

step "systemctl enable --now velmora"
settings_json "${groups[@]}" | write_inside /etc/velmora/velmora.json
inside systemctl enable --now velmora >"$run/enable.log" 2>&1 || { cat "$run/enable.log" >&2; fail "systemctl enable --now velmora failed"; }
[ "$(inside systemctl is-active velmora)" = active ] || fail "velmora.service is not active"
wait_status velmora "^${#groups[@]} of ${#groups[@]} groups joined"
expect_members "${groups[@]}"
echo "status: $(status_text velmora)"
[ "$(inside systemctl show -P User velmora)" = velmora ] || fail "velmora.service does not run as the user velmora"
main=$(inside systemctl show -P MainPID velmora)
# The names of the container's processes.
processes() { inside sh -c 'cat /proc/[0-9]*/comm 2>/dev/null'; }
# The observing helper, started by the service with the unit's capability.
for _ in $(seq 50); do
  grep -qx velmora-observe <<<"$(processes)" && break
  sleep 0.2
done
grep -qx velmora-observe <<<"$(processes)" || fail "the service started no observing helper"
echo "systemd-analyze security: $(inside systemd-analyze security velmora.service 2>&1 | tail -n 1)"

step "a reload of a file that is no settings file fails and keeps every membership"
echo '{ "multicast": ' | write_inside /etc/velmora/velmora.json
if inside systemctl reload velmora 2>"$run/reload.log"; then fail "systemctl reload succeeded on an invalid file"; fi
[ "$(inside systemctl is-active velmora)" = active ] || fail "velmora.service is not active after the refused reload"
[ "$(inside systemctl show -P MainPID velmora)" = "$main" ] || fail "the refused reload restarted the service"
wait_status velmora "refused"
expect_members "${groups[@]}"
echo "status: $(status_text velmora)"

step "a reload of a file the service's user cannot read fails as well"
settings_json "${groups[@]}" 239.71.1.9 | write_inside /etc/velmora/velmora.json
inside chmod 0600 /etc/velmora/velmora.json
if inside systemctl reload velmora 2>"$run/reload.log"; then fail "systemctl reload succeeded on a file the service cannot read"; fi
inside velmora-headless --check --settings /etc/velmora/velmora.json >"$run/check.log" 2>&1 || true
grep -q "user velmora" "$run/check.log" || { cat "$run/check.log" >&2; fail "--check as root does not warn that the service's user cannot read the file"; }
expect_members "${groups[@]}"
expect_no_member 239.71.1.9
inside chmod 0644 /etc/velmora/velmora.json

step "a file with a refused line reloads, and a good one clears the refusal from the status"
settings_json "${groups[@]}" "not a group" | write_inside /etc/velmora/velmora.json
inside systemctl reload velmora || fail "systemctl reload failed on a file with one refused line"
wait_status velmora "^${#groups[@]} of ${#groups[@]} groups joined – 1 line refused$"
settings_json "${groups[@]}" | write_inside /etc/velmora/velmora.json
inside systemctl reload velmora || fail "systemctl reload of a good file failed"
wait_status velmora "^${#groups[@]} of ${#groups[@]} groups joined$"
expect_members "${groups[@]}"

step "the node exporter installed again gives the service its folder again (the trigger)"
textfiles=/var/lib/prometheus/node-exporter
grep -qx user:velmora:rwx <<<"$(inside getfacl -p "$textfiles")" ||
  fail "the install did not let the user velmora write $textfiles"
inside setfacl -b "$textfiles"
exporter=$(inside sh -c 'ls /var/cache/apt/archives/prometheus-node-exporter_*.deb' | head -n 1)
inside dpkg -i "$exporter" >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log" >&2; fail "dpkg -i $exporter failed"; }
grep -qx user:velmora:rwx <<<"$(inside getfacl -p "$textfiles")" ||
  fail "installing the node exporter again did not let the user velmora write $textfiles"

step "the metrics file through /etc/default/velmora and the node exporter"
echo 'ARGS="--metrics-file /var/lib/prometheus/node-exporter/"' | write_inside /etc/default/velmora
inside systemctl restart velmora
wait_status velmora "^${#groups[@]} of ${#groups[@]} groups joined"
prom=/var/lib/prometheus/node-exporter/velmora.prom
for _ in $(seq 50); do inside test -s "$prom" && break; sleep 0.2; done
inside test -s "$prom" || fail "no $prom"
mode=$(inside stat -c %a "$prom")
[ "$mode" = 644 ] || fail "$prom has mode $mode, not 644"
inside systemctl is-active --quiet prometheus-node-exporter || inside systemctl start prometheus-node-exporter
# The exporter's own answer, fetched with bash alone.
scrape() {
  inside bash -c 'exec 3<>/dev/tcp/127.0.0.1/9100 && printf "GET /metrics HTTP/1.0\r\nHost: 127.0.0.1\r\n\r\n" >&3 && cat <&3'
}
metrics=
for _ in $(seq 50); do
  metrics=$(scrape 2>/dev/null || true)
  grep -q '^velmora_' <<<"$metrics" && break
  sleep 0.2
done
grep -q '^velmora_' <<<"$metrics" || fail "the node exporter shows no velmora_ series"
grep -qx 'node_textfile_scrape_error 0' <<<"$metrics" || fail "the node exporter says: $(grep node_textfile_scrape_error <<<"$metrics")"
echo "node exporter: $(grep -c '^velmora_' <<<"$metrics") velmora_ series, $(grep '^node_textfile_scrape_error' <<<"$metrics")"

step "velmora@studio beside it"
settings_json "${studio_groups[@]}" | write_inside /etc/velmora/studio.json
inside systemctl start velmora@studio || fail "systemctl start velmora@studio failed"
wait_status velmora@studio "^${#studio_groups[@]} of ${#studio_groups[@]} groups joined"
expect_members "${groups[@]}" "${studio_groups[@]}"
for _ in $(seq 50); do inside test -s /var/lib/prometheus/node-exporter/velmora-studio.prom && break; sleep 0.2; done
inside test -s /var/lib/prometheus/node-exporter/velmora-studio.prom || fail "velmora@studio wrote no velmora-studio.prom"
[ "$(inside systemctl is-active velmora)" = active ] || fail "velmora.service stopped when the instance started"
# Both files in the exporter's folder: the instance's series name it, so
# none collides with the plain service's.
for _ in $(seq 50); do
  metrics=$(scrape 2>/dev/null || true)
  grep -q '^velmora_up{unit="velmora@studio"} 1' <<<"$metrics" && break
  sleep 0.2
done
grep -q '^velmora_up{unit="velmora@studio"} 1' <<<"$metrics" || fail "the node exporter shows no series of velmora@studio"
grep -qx 'velmora_up 1' <<<"$metrics" || fail "the node exporter lost the plain service's series beside the instance's"
grep -qx 'node_textfile_scrape_error 0' <<<"$metrics" ||
  fail "with both files the node exporter says: $(grep node_textfile_scrape_error <<<"$metrics")"

step "an upgrade (the same package again) restarts the service and the instance"
studio_main=$(inside systemctl show -P MainPID velmora@studio)
main=$(inside systemctl show -P MainPID velmora)
inside dpkg -i "/velmora-debs/$(basename "$headless")" >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log" >&2; fail "dpkg -i over the installed package failed"; }
for unit in velmora velmora@studio; do
  [ "$(inside systemctl is-active "$unit")" = active ] || fail "$unit is not active after the upgrade"
done
[ "$(inside systemctl show -P MainPID velmora)" != "$main" ] || fail "the upgrade did not restart velmora.service"
[ "$(inside systemctl show -P MainPID velmora@studio)" != "$studio_main" ] || fail "the upgrade did not restart velmora@studio"
wait_status velmora@studio "^${#studio_groups[@]} of ${#studio_groups[@]} groups joined"
expect_members "${groups[@]}" "${studio_groups[@]}"

step "dpkg --purge leaves no process and no membership"
inside dpkg --purge velmora-headless >"$run/dpkg.log" 2>&1 || { cat "$run/dpkg.log" >&2; fail "dpkg --purge failed"; }
left=$(grep velmora <<<"$(processes)" || true)
[ -z "$left" ] || fail "processes of the package run after the purge: $left"
expect_no_member "${groups[@]}" "${studio_groups[@]}"
if grep -qE '^(user:velmora|mask):' <<<"$(inside getfacl -p "$textfiles")"; then
  fail "the purge left the ACL on $textfiles: $(inside getfacl -p -c "$textfiles" | paste -sd' ')"
fi
# The administrator's own studio.json stays, as dpkg keeps files it did not install.
for file in /etc/velmora/velmora.json /etc/default/velmora; do
  inside test -e "$file" && fail "$file is left after the purge"
done

step "all checks passed"
