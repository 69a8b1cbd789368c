#!/usr/bin/env bash
# Runs a Windows test program under Wine inside the test session (scripts/with-test-session.sh),
# once the session's Wine prefix has booted. Fails loudly, never passes, when Wine or the
# session's prefix is missing.
set -uo pipefail
if ! command -v wine >/dev/null; then
  echo "wine-run: wine is not installed (scripts/bootstrap.sh installs it); this Windows test cannot run" >&2
  exit 1
fi
if [[ -z "${WINEPREFIX:-}" || -z "${VV_WINE_READY:-}" ]]; then
  echo "wine-run: no Wine prefix of a test session; run the tests through scripts/with-test-session.sh" >&2
  exit 1
fi
for _ in $(seq 1 1800); do
  [[ -f "$VV_WINE_READY" ]] && break
  sleep 0.1
done
if [[ ! -f "$VV_WINE_READY" ]]; then
  echo "wine-run: the Wine prefix did not finish booting within 180 s" >&2
  exit 1
fi
if [[ "$(cat "$VV_WINE_READY")" != 0 ]]; then
  echo "wine-run: wineboot failed (exit $(cat "$VV_WINE_READY")); see the session's wineboot.log" >&2
  exit 1
fi
exec wine "$@"
