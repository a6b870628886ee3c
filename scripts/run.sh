#!/usr/bin/env bash
# Starts the program from the build tree. Without a display, it starts a
# virtual one so that the command also works on a headless machine.
set -euo pipefail
program=${1:-build/app/velmora}
if [ -z "${DISPLAY:-}" ] && [ -z "${WAYLAND_DISPLAY:-}" ] && [ -z "${QT_QPA_PLATFORM:-}" ]; then
  echo "No display found: starting the program on a virtual X display (xvfb-run)."
  exec xvfb-run -a "$program"
fi
exec "$program"
