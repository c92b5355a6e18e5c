#!/usr/bin/env bash
# The whole test suite built and run with AddressSanitizer and
# UndefinedBehaviorSanitizer (the `sanitize` preset, linked dynamically:
# the static-link test skips itself there). The fault and crash sweeps run
# on a sample of their points.
#
#   ORVEX_SWEEP_STEP  every how many points the sweeps run (default 25)
#
# Every sanitizer report, from the test program or from any program it
# starts, goes to a log of its own and fails the script, whatever the test
# that saw it concluded: a report in a child that was expected to fail
# would otherwise pass as the failure itself.
set -euo pipefail
cd "$(dirname "$0")/.."

start=$(date +%s)
cmake --preset sanitize
cmake --build --preset sanitize -j"$(nproc)"

logs="$PWD/build-sanitize/sanitizer-reports"
rm -rf "$logs"
mkdir -p "$logs"
export ORVEX_SWEEP_STEP="${ORVEX_SWEEP_STEP:-25}"
common="log_path=$logs/report:exitcode=86:print_stacktrace=1"
export ASAN_OPTIONS="$common:detect_leaks=1:check_initialization_order=1:strict_init_order=1"
export UBSAN_OPTIONS="$common:halt_on_error=1"
export LSAN_OPTIONS="$common"

status=0
ctest --preset sanitize -j"$(nproc)" || status=1

if compgen -G "$logs/report.*" >/dev/null; then
  for report in "$logs"/report.*; do
    echo "== $report"
    cat "$report"
  done
  echo "sanitize: sanitizer reports above" >&2
  status=1
fi
echo "sanitize: the suite under ASan and UBSan (sweep step $ORVEX_SWEEP_STEP) in $(($(date +%s) - start)) s"
exit "$status"
