#!/usr/bin/env bash
# Runs a command inside a private desktop for tests: an Xvfb display with the openbox window
# manager, and a private runtime folder. Everything started here is stopped on exit.
set -uo pipefail

runtime=$(mktemp -d /tmp/vv-test-session.XXXXXX)
chmod 700 "$runtime"
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done
  for p in "${pids[@]}"; do wait "$p" 2>/dev/null; done
  rm -rf "$runtime"
}
trap cleanup EXIT

# Find a free display number.
disp=""
for n in $(seq 91 140); do
  if [[ ! -e /tmp/.X${n}-lock && ! -e /tmp/.X11-unix/X${n} ]]; then disp=$n; break; fi
done
if [[ -n "$disp" ]] && command -v Xvfb >/dev/null; then
  Xvfb ":$disp" -screen 0 1280x800x24 -nolisten tcp >"$runtime/xvfb.log" 2>&1 &
  pids+=($!)
  for _ in $(seq 1 100); do [[ -e /tmp/.X11-unix/X${disp} ]] && break; sleep 0.05; done
  export DISPLAY=":$disp"
  if command -v openbox >/dev/null; then
    openbox --sm-disable >"$runtime/openbox.log" 2>&1 &
    pids+=($!)
  fi
  export VV_TEST_DISPLAY=":$disp"
fi
export XDG_RUNTIME_DIR="$runtime"
"$@"
