#!/usr/bin/env bash
# The upgrade benchmark in one command: builds the Release programs in
# build-bench/, installs the comparison tools where it can, and runs
# bench/upgrade_bench.py, which generates the demo installations, times the
# updater against xdelta3, bspatch, copies (cp as it chooses, and
# cp --reflink=never) and the same durable job done by cp or xdelta3 with
# the flushes (fsync, mv, folder flush), measures what the updater's flushes
# cost, and writes RESULTS.md.
#
#   bench/run.sh [--sizes demo,200M,500M] [--runs N] [--out FILE] [--work DIR] [--no-build] [--plain-ext4]
#   bench/run.sh --patch-sizes [--no-build]
#   bench/run.sh --inplace [--sizes 200M,500M] [--runs N] [--no-small-drive] [--no-build]
#
# Every option is passed on to upgrade_bench.py (see its --help); --no-build
# skips the build step and uses what is already in build-bench/.
# --plain-ext4 (as root) runs it on a fresh ext4 with the default mount
# options, in an image file on a loop device (direct I/O, so its blocks are
# not cached twice), made in build-bench/ and removed after: a desktop's
# setting, where removing a file does not wait for its blocks to be trimmed
# as a filesystem mounted with `discard` does.
# --patch-sizes runs the patch-size report instead (bench/patch_sizes.py):
# the compact patch's payload and length, the peers' patches (bsdiff,
# xdelta3, zstd --patch-from) of the demo and two npm package pairs (npm
# pack, so it needs the registry), applying and building times, into
# RESULTS.md between its patch-size markers.
# --inplace runs the in-place report instead: the archive patched in place
# (forced by the test stub's free-space override and, as root, by a small
# tmpfs) against the atomic mode, at 200 MB and 500 MB: times, bytes
# written, peak RSS, into RESULTS.md between its in-place markers, beside
# the rows an earlier run measured on other code (labelled by branch and
# commit).
set -euo pipefail

here="$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)"
root="$(dirname "$here")"
build="$root/build-bench"

# The command as given, for the report's first line.
export ORVEX_BENCH_COMMAND="bench/run.sh${*:+ $*}"

build_it=1
plain_ext4=0
patch_sizes=0
inplace=0
args=()
for a in "$@"; do
  case "$a" in
    --no-build) build_it=0 ;;
    --plain-ext4) plain_ext4=1 ;;
    --patch-sizes) patch_sizes=1 ;;
    --inplace) inplace=1; args+=("$a") ;;
    *) args+=("$a") ;;
  esac
done

if ((build_it)); then
  cmake -S "$root" -B "$build" -DCMAKE_BUILD_TYPE=Release >/dev/null
  cmake --build "$build" -j"$(nproc)" --target orvexupd patchtool >/dev/null
  ((inplace)) && cmake --build "$build" -j"$(nproc)" --target orvexupd-faulty spawn >/dev/null
  # The checksum benchmark needs Google Benchmark; without it, it is skipped.
  cmake --build "$build" -j"$(nproc)" --target crc_bench >/dev/null 2>&1 || true
  cmake --build "$build" -j"$(nproc)" --target orvexupd-dynamic spawn noflush >/dev/null 2>&1 || true
fi

# The comparison tools: installed from the distribution when missing and
# possible; otherwise the benchmark says what is missing and skips it.
missing=()
command -v xdelta3 >/dev/null || missing+=(xdelta3)
command -v bsdiff >/dev/null && command -v bspatch >/dev/null || missing+=(bsdiff)
((patch_sizes)) && ! command -v zstd >/dev/null && missing+=(zstd)
((patch_sizes)) && ! command -v npm >/dev/null && missing+=(npm)
if ((${#missing[@]})) && [[ $(id -u) == 0 ]] && command -v apt-get >/dev/null; then
  echo "installing ${missing[*]}" >&2
  { apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${missing[@]}"; } >/dev/null 2>&1 ||
    echo "could not install ${missing[*]}: those comparisons are skipped" >&2
fi

if ((patch_sizes)); then
  # What the flushes cost, where the dynamic updater and noflush.so were built.
  flushes=()
  [[ -x $build/bench/orvexupd-dynamic && -f $build/bench/noflush.so ]] &&
    flushes=(--dynamic-stub "$build/bench/orvexupd-dynamic" --noflush "$build/bench/noflush.so")
  exec python3 "$here/patch_sizes.py" --tool "$build/bin/patchtool" --stub "$build/bin/orvexupd" \
    --work "$build/patch-sizes" --results "$here/RESULTS.md" "${flushes[@]}"
fi

if ((plain_ext4)); then
  if [[ $(id -u) != 0 ]]; then
    echo "--plain-ext4 needs root (a loop device and a mount)" >&2
    exit 2
  fi
  mkdir -p "$build"
  image="$build/plain-ext4.img"
  mnt="$build/plain-ext4"
  mkdir -p "$mnt"
  rm -f "$image"
  truncate -s 8G "$image"
  mkfs.ext4 -q -F "$image"
  device=$(losetup --direct-io=on -f --show "$image")
  cleanup() {
    umount "$mnt" 2>/dev/null || true
    losetup -d "$device" 2>/dev/null || true
    rm -f "$image"
  }
  trap cleanup EXIT
  mount "$device" "$mnt"
  python3 "$here/upgrade_bench.py" --build "$build" --work "$mnt/work" "${args[@]}"
  exit
fi

exec python3 "$here/upgrade_bench.py" --build "$build" "${args[@]}"
