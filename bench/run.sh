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
#   bench/run.sh --compact-apply [--size 200M] [--runs 5] [--work DIR] [--no-build]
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
# --compact-apply times applying the compact demo patch (`demo --compact`)
# beside the classic one and beside `cp --reflink=never` of the new archive
# plus `mv` over the old one, the floor of replacing it, at one archive size
# (`demo --archive-size`, default 200M), alternating, each from a fresh copy
# of the old installation, in a work folder on a tmpfs (default: one under
# /dev/shm); it prints the medians and each patch's ratio to the floor.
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
compact_apply=0
apply_size=200M
apply_runs=5
apply_work=
args=()
expect=
for a in "$@"; do
  if [[ -n $expect ]]; then
    printf -v "$expect" %s "$a"
    expect=
    continue
  fi
  case "$a" in
    --compact-apply) compact_apply=1 ;;
    --size) expect=apply_size ;;
    --work) ((compact_apply)) && expect=apply_work || args+=("$a") ;;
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
  ((compact_apply)) || {
  ((inplace)) && cmake --build "$build" -j"$(nproc)" --target orvexupd-faulty spawn >/dev/null
  # The checksum benchmark needs Google Benchmark; without it, it is skipped.
  cmake --build "$build" -j"$(nproc)" --target crc_bench >/dev/null 2>&1 || true
  cmake --build "$build" -j"$(nproc)" --target orvexupd-dynamic spawn noflush >/dev/null 2>&1 || true
  }
fi

if ((compact_apply)); then
  # --runs N, as the other reports take it.
  for ((i = 0; i < ${#args[@]}; ++i)); do [[ ${args[i]} == --runs ]] && apply_runs=${args[i + 1]}; done
  work=${apply_work:-$(mktemp -d /dev/shm/orvex-apply.XXXXXX)}
  mkdir -p "$work"
  echo "work folder $work on $(stat -f -c %T "$work")" >&2
  trap 'rm -rf "$work"' EXIT
  tool="$build/bin/patchtool"
  "$tool" demo --archive-size "$apply_size" "$work/classic" >/dev/null
  "$tool" demo --compact --archive-size "$apply_size" "$work/compact" >/dev/null
  cmp -s "$work/classic/old/orvex.dat" "$work/compact/old/orvex.dat"
  old="$work/classic/old" new="$work/classic/new"
  echo "archive $(stat -c %s "$old/orvex.dat") -> $(stat -c %s "$new/orvex.dat") bytes;" \
    "patches: classic $(stat -c %s "$work/classic/orvex110"), compact $(stat -c %s "$work/compact/orvex110") bytes" >&2
  # One contender: its fresh state, then the timed command, then its check.
  prepare() {
    rm -rf "$work/game"
    case $1 in
      replace) mkdir "$work/game" && cp --reflink=never "$old/orvex.dat" "$work/game/orvex.dat" ;;
      *) cp -a "$old" "$work/game" ;;
    esac
    sync
  }
  contend() {
    case $1 in
      replace) cp --reflink=never "$new/orvex.dat" "$work/game/~orvex.dat" && mv -f "$work/game/~orvex.dat" "$work/game/orvex.dat" ;;
      *) (cd "$work/game" && "$work/$1/orvex110" <<<y >/dev/null) ;;
    esac
  }
  contenders=(replace classic compact)
  declare -A times
  for ((run = 0; run < apply_runs; ++run)); do
    for ((k = 0; k < ${#contenders[@]}; ++k)); do
      c=${contenders[(run + k) % ${#contenders[@]}]}
      prepare "$c"
      start=$(date +%s%N)
      contend "$c"
      times[$c]+="$(($(date +%s%N) - start)) "
      cmp -s "$work/game/orvex.dat" "$new/orvex.dat" || { echo "$c: the archive is not the new one" >&2; exit 1; }
    done
  done
  python3 - "$apply_size" "$apply_runs" "${times[replace]}" "${times[classic]}" "${times[compact]}" <<'PY'
import statistics, sys
size, runs, *rows = sys.argv[1:]
medians = [statistics.median(int(t) for t in row.split()) / 1e6 for row in rows]
names = ["cp --reflink=never + mv over the old archive", "classic demo patch", "compact demo patch (demo --compact)"]
print(f"archive size {size}, median of {runs} runs, ms")
for name, m, row in zip(names, medians, rows):
    spread = sorted(int(t) / 1e6 for t in row.split())
    ratio = "" if name.startswith("cp") else f"  {m / medians[0]:.2f} x the floor"
    print(f"  {name:48s} {m:8.1f}  (low {spread[0]:.1f}, high {spread[-1]:.1f}){ratio}")
PY
  exit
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
