#!/usr/bin/env bash
# Takes the README's screenshots of the real program on a virtual X display:
# the main window, the log window, the memberships window (with traffic:
# one group receiving, one fallen silent, the rest without any, a refused
# line; and again with its filter in use), the settings dialog and the
# About box,
# into docs/screenshots/. Run it again whenever a window changes.
# Needs Xvfb (xvfb), xdotool and ImageMagick's import (imagemagick).
set -euo pipefail
top=$(cd "$(dirname "$0")/.." && pwd)
program=$(realpath "${1:-$top/build/app/velmora}")
out="$top/docs/screenshots"

# As root, the program runs in a network namespace of its own, on one end of
# a veth pair, so that its joins reach no real network.
if [ "$(id -u)" -eq 0 ] && [ -z "${VELMORA_SCREENSHOTS_NETNS:-}" ] && command -v unshare >/dev/null; then
  exec unshare --net env VELMORA_SCREENSHOTS_NETNS=1 "$0" "$@"
fi
if [ -n "${VELMORA_SCREENSHOTS_NETNS:-}" ] && [ -z "${VELMORA_SCREENSHOTS_INNER:-}" ]; then
  "$top/scripts/test-link.sh"
fi
if [ -z "${VELMORA_SCREENSHOTS_INNER:-}" ]; then
  for tool in xvfb-run xdotool import; do
    command -v "$tool" >/dev/null || { echo "$tool is missing: apt-get install xvfb xdotool imagemagick" >&2; exit 1; }
  done
  exec env VELMORA_SCREENSHOTS_INNER=1 xvfb-run -a -s "-screen 0 1280x800x24 -nolisten tcp" "$0" "$program"
fi

work=$(mktemp -d)
pid=
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; [ -n "${sender:-}" ] && kill "$sender" 2>/dev/null; rm -rf "$work"' EXIT
mkdir -p "$out"
cat >"$work/velmora.json" <<'JSON'
{
   "frmMain" : { "AppPositionX" : 40, "AppPositionY" : 40 },
   "multicast" : {
      "bindAddress" : "0.0.0.0",
      "groups" : [
         "# studio feeds",
         "224.0.1.75",
         "239.192.0.1 camera 1",
         "192.0.2.10@232.1.1.1 market data",
         "239.255.10.0/30 test ranges",
         "ff3e::8000:1 IPv6 feed",
         "239.300.1.1 mistyped feed"
      ]
   }
}
JSON

"$program" --settings "$work/velmora.json" 2>"$work/stderr" &
pid=$!

# Traffic for the memberships window, from the other end of the test link:
# 239.192.0.1 all along, 239.255.10.1 for its first two seconds only, so
# that it has fallen silent when the window is taken.
sender=
if [ -n "${VELMORA_SCREENSHOTS_NETNS:-}" ] && command -v python3 >/dev/null; then
  ip addr add 198.51.100.7/24 dev vp-other 2>/dev/null || true
  python3 - <<'PY' &
import socket, time
s = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
s.setsockopt(socket.SOL_SOCKET, socket.SO_BINDTODEVICE, b"vp-other")
s.setsockopt(socket.IPPROTO_IP, socket.IP_MULTICAST_IF, socket.inet_aton("198.51.100.7"))
start = time.time()
while time.time() - start < 120:
    s.sendto(b"x" * 1316, ("239.192.0.1", 5000))
    if time.time() - start < 2:
        s.sendto(b"x" * 1316, ("239.255.10.1", 5000))
    time.sleep(0.01)
PY
  sender=$!
fi

window() { # the first window whose title is exactly $1, waiting for it
  for _ in $(seq 50); do
    id=$(xdotool search --onlyvisible --name "^$1\$" 2>/dev/null | head -n 1 || true)
    [ -n "$id" ] && { echo "$id"; return; }
    sleep 0.1
  done
  echo "no window '$1' appeared" >&2; cat "$work/stderr" >&2; exit 1
}
shoot() { # window title, file name
  local id
  id=$(window "$1")
  sleep 0.5
  import -window "$id" "$out/$2"
  echo "$out/$2"
}
# Opens an item of a menu from the keyboard: Alt, then Right `n` times, then
# Down to the item (the first one unless a second number says otherwise).
menu() {
  xdotool windowfocus --sync "$(window 'Velmora groups')"
  xdotool key alt
  sleep 0.2
  for _ in $(seq "$1"); do xdotool key Right; done
  for _ in $(seq "${2:-1}"); do xdotool key Down; done
  xdotool key Return
}
close() { xdotool windowfocus --sync "$(window "$1")"; xdotool key Escape; sleep 0.3; }

# After the start-up join, whose report of the mistyped line is closed first.
sleep 1.5
close "Velmora"
shoot "Velmora groups" main-window.png
menu 1; shoot "Log" log-window.png; close "Log"
# Past the 10 s after which the group that stopped counts as silent.
sleep 11
menu 1 2; shoot "Memberships" memberships-window.png
# The filter, from Ctrl+F, showing the test range.
xdotool windowfocus --sync "$(window Memberships)"
xdotool key ctrl+f; sleep 0.2; xdotool type --delay 50 "239.255"
shoot "Memberships" memberships-filtered.png
xdotool key ctrl+a BackSpace; close "Memberships"
# The Logging page, which holds the most.
menu 2; window "Settings" >/dev/null; xdotool key alt+o; shoot "Settings" settings-dialog.png; close "Settings"
menu 3; shoot "About" about-box.png; close "About"
[ -n "$sender" ] && kill "$sender" 2>/dev/null
sender=
kill -TERM "$pid"
# A program that does not end within 5 s of SIGTERM is a fault, not a wait.
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null && { echo "the program did not end within 5 s of SIGTERM" >&2; exit 1; }
wait "$pid" || true
pid=
