#!/usr/bin/env bash
# Takes the README's screenshots of the real program on a virtual X display:
# the main window, the log window, the memberships window, the settings
# dialog and the About box,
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
trap '[ -n "$pid" ] && kill "$pid" 2>/dev/null; rm -rf "$work"' EXIT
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
         "ff3e::8000:1 IPv6 feed"
      ]
   }
}
JSON

"$program" --settings "$work/velmora.json" 2>"$work/stderr" &
pid=$!

window() { # the first window whose title is exactly $1, waiting for it
  for _ in $(seq 50); do
    id=$(xdotool search --name "^$1\$" 2>/dev/null | head -n 1 || true)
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

# After the start-up join.
sleep 1.5
shoot "Velmora groups" main-window.png
menu 1; shoot "Log" log-window.png; close "Log"
menu 1 2; shoot "Memberships" memberships-window.png; close "Memberships"
# The Logging page, which holds the most.
menu 2; window "Settings" >/dev/null; xdotool key alt+o; shoot "Settings" settings-dialog.png; close "Settings"
menu 3; shoot "About" about-box.png; close "About"
kill -TERM "$pid"
# A program that does not end within 5 s of SIGTERM is a fault, not a wait.
for _ in $(seq 50); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
kill -KILL "$pid" 2>/dev/null && { echo "the program did not end within 5 s of SIGTERM" >&2; exit 1; }
wait "$pid" || true
pid=
