#!/usr/bin/env bash
# The upgrade benchmark in one command: builds the Release programs in
# build-bench/, installs the comparison tools where it can, and runs
# bench/upgrade_bench.py, which generates the demo installations, times the
# updater against xdelta3, bspatch and two copies (cp as it chooses, and
# cp --reflink=never) and writes RESULTS.md.
#
#   bench/run.sh [--sizes demo,200M,500M] [--runs N] [--out FILE] [--work DIR] [--no-build]
#
# Every option is passed on to upgrade_bench.py (see its --help); --no-build
# skips the build step and uses what is already in build-bench/.
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build-bench"

build_it=1
args=()
for a in "$@"; do
  if [[ "$a" == "--no-build" ]]; then build_it=0; else args+=("$a"); fi
done

if ((build_it)); then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target orvexupd patchtool >/dev/null
  # The checksum benchmark needs Google Benchmark; without it, it is skipped.
  cmake --build "$build" -j"$(nproc)" --target crc_bench >/dev/null 2>&1 || true
  cmake --build "$build" -j"$(nproc)" --target orvexupd-dynamic spawn >/dev/null 2>&1 || true
fi

# The comparison tools: installed from the distribution when missing and
# possible; otherwise the benchmark says what is missing and skips it.
missing=()
command -v xdelta3 >/dev/null || missing+=(xdelta3)
command -v bsdiff >/dev/null && command -v bspatch >/dev/null || missing+=(bsdiff)
if ((${#missing[@]})) && [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
  echo "installing ${missing[*]}" >&2
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } >/dev/null 2>&1 ||
    echo "could not install ${missing[*]}: those comparisons are skipped" >&2
fi

exec python3 "$here/upgrade_bench.py" --build "$build" "${args[@]}"
