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

# Xvfb picks a free display itself and reports it, so parallel sessions never collide.
if command -v Xvfb >/dev/null; then
  exec {dfd}<> <(:)
  Xvfb -displayfd "$dfd" -noreset -screen 0 1280x800x24 -nolisten tcp >"$runtime/xvfb.log" 2>&1 &
  pids+=($!)
  disp=""
  read -r -t 10 -u "$dfd" disp || true
  exec {dfd}>&-
  if [[ -n "$disp" ]]; then
    export DISPLAY=":$disp"
    export VV_TEST_DISPLAY=":$disp"
    if command -v openbox >/dev/null; then
      openbox --sm-disable >"$runtime/openbox.log" 2>&1 &
      pids+=($!)
      # Wait until the window manager has announced itself, so the first test window is managed.
      for _ in $(seq 1 100); do
        xprop -root _NET_SUPPORTING_WM_CHECK 2>/dev/null | grep -q 'window id' && break
        sleep 0.05
      done
    fi
  else
    echo "with-test-session: Xvfb did not start; tests that need a display will be skipped" >&2
  fi
fi
export XDG_RUNTIME_DIR="$runtime"
"$@"
