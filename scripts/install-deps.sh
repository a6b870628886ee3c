#!/usr/bin/env bash
# Installs every package that building, running and testing Velmora needs, from Debian's archive.
# Safe to run again: when everything is present it returns at once without touching apt.
set -euo pipefail

packages=(
  build-essential make cmake pkg-config
  qt6-base-dev libjsoncpp-dev libelf-dev
  libgtest-dev libspdlog-dev
  clang libclang-rt-14-dev
  iproute2 xvfb xauth fonts-liberation2 binutils
  # firewall rules in the diagnosis tests' own namespaces
  nftables
  dpkg-dev lintian desktop-file-utils appstream
  # the Debian packages (dpkg-buildpackage) and their checks
  debhelper fakeroot jq python3
  # reads saved logs back as a word processor does (about 200 MB, well under a minute)
  libreoffice-writer-nogui
  # checks the system unit (systemd-analyze verify)
  systemd
  # the observing helper's file capability (setcap, getcap), and the ACL
  # that lets the service write the node exporter's folder (setfacl, getfacl)
  libcap2-bin acl
  # promtool checks the metrics file and the shipped rules; the fleet test runs a real
  # Prometheus scraping real node exporters
  prometheus prometheus-node-exporter
  # a Debian 12 tree booted under its own systemd for the packages' check
  # (scripts/check-systemd.sh)
  debootstrap systemd-container
)

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed'; then
    missing+=("$p")
  fi
done
[ ${#missing[@]} -eq 0 ] && exit 0

sudo=()
[ "$(id -u)" -eq 0 ] || sudo=(sudo)
echo "Installing: ${missing[*]}"
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get update -q
"${sudo[@]}" env DEBIAN_FRONTEND=noninteractive apt-get install -y -q --no-install-recommends "${missing[@]}"
