#!/usr/bin/env bash
# Runs a command inside a private desktop for tests: an Xvfb display with the openbox window
# manager, a private runtime folder, and (when Wine is installed) a private Wine prefix whose
# server is up before any Windows test starts. Everything started here is stopped on exit.
set -uo pipefail

runtime=$(mktemp -d /tmp/vv-test-session.XXXXXX)
chmod 700 "$runtime"
pids=()
cleanup() {
  if [[ -n "${WINEPREFIX:-}" ]]; then wineserver -k </dev/null >/dev/null 2>&1; fi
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

# Wine: a prefix of our own, its server kept running (-p) and the prefix booted in the
# background while other tests run; scripts/wine-run.sh waits for the boot before it starts a
# Windows test. Every Wine process started here has its standard streams on /dev/null: Wine's
# services outlive the command that started them, and would otherwise hold CTest's output pipes
# open, so that every test waited for them.
if command -v wine >/dev/null && command -v wineserver >/dev/null; then
  export WINEPREFIX="$runtime/wine"
  export WINEDEBUG=-all
  # No Mono or Gecko installer prompts: the tests need neither .NET nor the HTML engine.
  export WINEDLLOVERRIDES="mscoree,mshtml="
  export VV_WINE_READY="$runtime/wine.ready"
  mkdir -p "$WINEPREFIX"
  wineserver -p </dev/null >/dev/null 2>&1
  ( wine wineboot </dev/null >"$runtime/wineboot.log" 2>&1
    echo "$?" >"$VV_WINE_READY.tmp" && mv "$VV_WINE_READY.tmp" "$VV_WINE_READY" ) </dev/null >/dev/null 2>&1 &
  pids+=($!)
fi
"$@"
