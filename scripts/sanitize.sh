#!/usr/bin/env bash
# Builds the bridge's tests under a sanitizer, in a build folder of its own, and runs them:
#   scripts/sanitize.sh thread|address [gtest filter]
# A report from the sanitizer fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-}"
filter="${2:-*}"
case "$kind" in
  thread|address) ;;
  *) echo "usage: $0 thread|address [gtest filter]" >&2; exit 2 ;;
esac
build="$root/build-$kind"
deps="${VV_DEPS_DIR:-$root/build/_deps}"
VV_DEPS_DIR="$deps" "$root/scripts/bootstrap.sh"
if [[ ! -f "$build/build.ninja" ]]; then
  # Unoptimised: builds in about half the time, and the bridge tests need no speed.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVV_SANITIZE="$kind" -DVV_DEPS_DIR="$deps"
fi
cmake --build "$build" -j "${VV_BUILD_JOBS:-$(nproc)}" --target test_bridge veltrinvoice
export TSAN_OPTIONS="halt_on_error=1 abort_on_error=0 exitcode=66 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="halt_on_error=1 detect_stack_use_after_return=1 ${ASAN_OPTIONS:-}"
export QT_QPA_PLATFORM=offscreen
exec "$build/bin/test_bridge" --gtest_filter="$filter"
