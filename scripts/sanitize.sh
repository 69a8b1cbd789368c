#!/usr/bin/env bash
# Builds a test program under a sanitizer, in a build folder of its own, and runs it:
#   scripts/sanitize.sh thread|address [gtest filter] [test program, test_bridge by default]
# A report from the sanitizer fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-}"
filter="${2:-*}"
program="${3:-test_bridge}"
case "$kind" in
  thread|address) ;;
  *) echo "usage: $0 thread|address [gtest filter] [test program]" >&2; exit 2 ;;
esac
build="$root/build-$kind"
deps="${VV_DEPS_DIR:-$root/build/_deps}"
VV_DEPS_DIR="$deps" "$root/scripts/bootstrap.sh"
if [[ ! -f "$build/build.ninja" ]]; then
  # Unoptimised: builds in about half the time, and these tests need no speed.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVV_SANITIZE="$kind" -DVV_DEPS_DIR="$deps"
fi
cmake --build "$build" -j "${VV_BUILD_JOBS:-$(nproc)}" --target "$program" veltrinvoice
export TSAN_OPTIONS="halt_on_error=1 abort_on_error=0 exitcode=66 ${TSAN_OPTIONS:-}"
export ASAN_OPTIONS="halt_on_error=1 detect_stack_use_after_return=1 ${ASAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp ${LSAN_OPTIONS:-}"
export QT_QPA_PLATFORM=offscreen
exec "$build/bin/$program" --gtest_filter="$filter"
