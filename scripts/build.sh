#!/usr/bin/env bash
# Bootstrap (idempotent), configure once, then an incremental build.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
build="${VV_BUILD_DIR:-$root/build}"
"$root/scripts/bootstrap.sh"
if [[ ! -f "$build/build.ninja" ]]; then
  cmake -S "$root" -B "$build" -G Ninja -DVV_DEPS_DIR="${VV_DEPS_DIR:-$root/build/_deps}"
fi
cmake --build "$build" -j "${VV_BUILD_JOBS:-$(nproc)}"
