#!/usr/bin/env bash
# Builds test programs under a sanitizer, in a build folder of its own, and runs each of their
# tests in a process of its own, as CTest does (a test may rely on starting with a fresh process:
# logging starts once per process, a forked child inherits the parent's signal handling):
#   scripts/sanitize.sh thread|address [test program ...] [-- more ctest options, e.g. -R Regex]
# Without a program it runs the unit programs below. "address" brings UndefinedBehaviorSanitizer
# with it. Every report, also from a child process a test starts, lands in a file of its own in
# build-<kind>/sanitizer-reports/; a report or a failed test fails the run.
set -euo pipefail
root="$(cd "$(dirname "${BASH_SOURCE[0]}")/.." && pwd)"
kind="${1:-}"
case "$kind" in
  thread|address) shift ;;
  *) echo "usage: $0 thread|address [test program ...] [-- ctest options]" >&2; exit 2 ;;
esac
programs=()
while (($#)) && [[ "$1" != "--" ]]; do programs+=("$1"); shift; done
if (($#)); then shift; fi
if ((${#programs[@]} == 0)); then
  programs=(test_util test_core test_net test_text test_stt test_bridge test_update test_veltrin test_app)
fi

build="$root/build-$kind"
deps="${VV_DEPS_DIR:-$root/build/_deps}"
VV_DEPS_DIR="$deps" "$root/scripts/bootstrap.sh"
if [[ ! -f "$build/build.ninja" ]]; then
  # Unoptimised: builds in about half the time, and these tests need no speed.
  cmake -S "$root" -B "$build" -G Ninja -DCMAKE_BUILD_TYPE=Debug -DVV_SANITIZE="$kind" -DVV_DEPS_DIR="$deps"
fi
cmake --build "$build" -j "${VV_BUILD_JOBS:-$(nproc)}" --target "${programs[@]}" veltrinvoice

reports="$build/sanitizer-reports"
rm -rf "$reports"
mkdir -p "$reports"
# Reports go to files named after the program and its process, not to the test's output: a
# test that reads a child's standard error would otherwise swallow the child's report.
common="halt_on_error=1 log_exe_name=1 print_suppressions=0"
# Qt and the ONNX runtimes are not built with ThreadSanitizer: it sees none of their own
# memory accesses, only the copies, allocations and frees they make through functions it
# intercepts, and none of the locks they build on atomics (Qt's mutexes, the runtimes' thread
# pools), so such a copy on one thread and a free on the next look like a race inside the
# library. Those accesses are ignored; the locks, pipes and threads they use stay visible, and
# every access from our own code is checked.
export TSAN_OPTIONS="$common log_path=$reports/tsan suppressions=$root/scripts/tsan.supp second_deadlock_stack=1 ignore_noninstrumented_modules=1 ${TSAN_OPTIONS:-}"
# The language-model test helper is preloaded ahead of the sanitizer runtime on purpose.
export ASAN_OPTIONS="$common log_path=$reports/asan detect_stack_use_after_return=1 verify_asan_link_order=0 ${ASAN_OPTIONS:-}"
export UBSAN_OPTIONS="$common log_path=$reports/ubsan print_stacktrace=1 suppressions=$root/scripts/ubsan.supp ${UBSAN_OPTIONS:-}"
export LSAN_OPTIONS="suppressions=$root/scripts/lsan.supp print_suppressions=0 ${LSAN_OPTIONS:-}"

# Instrumented programs run several times slower (ThreadSanitizer the most); tests multiply the
# bounds that only mean "soon" by this factor (tests/support/time_scale.h).
case "$kind" in
  thread) scale=10 ;;
  address) scale=3 ;;
esac
export VV_TEST_TIME_SCALE="${VV_TEST_TIME_SCALE:-$scale}"

# The tests of exactly these programs, by their numbers in CTest's list.
selection="$build/sanitize-tests"
ctest --test-dir "$build" --show-only=json-v1 |
  jq -r --arg programs "${programs[*]}" '
    ($programs | split(" ")) as $want
    | [.tests | to_entries[]
       | select((.value.command // [""])[0] | split("/") | last | IN($want[]))
       | .key + 1]
    | if length == 0 then error("no tests in these programs") else "0,0,0," + (map(tostring) | join(",")) end' \
  >"$selection"
status=0
"$root/scripts/with-test-session.sh" ctest --test-dir "$build" -I "$selection" --output-on-failure \
  --timeout "${VV_TEST_TIMEOUT:-900}" -j "${VV_TEST_JOBS:-4}" "$@" || status=$?
rm -f "$selection"

mapfile -t found < <(grep -l -E 'ERROR: [A-Za-z]+Sanitizer|WARNING: ThreadSanitizer|runtime error:' "$reports"/* 2>/dev/null)
if ((${#found[@]})); then
  echo "sanitizer reports: ${#found[@]} (in $reports)" >&2
  for f in "${found[@]}"; do
    echo "--- ${f##*/}: $(grep -m1 -E '^SUMMARY:|runtime error:' "$f" || head -n1 "$f")" >&2
  done
  status=1
else
  echo "sanitizer reports: none" >&2
fi
exit "$status"
