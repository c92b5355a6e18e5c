#!/usr/bin/env bash
# Fuzzing of payload loading and of the archive patcher (libFuzzer, clang):
# builds the targets in build-fuzz/, seeds their corpora from the demo and
# from small synthetic inputs, runs each for a bounded time and fails on a
# crash, a sanitizer report, a leak or a hang.
#
#   ORVEX_FUZZ_SECONDS  time per target (default 60); the archive patcher
#                       also gets a third of it on the demo-sized inputs
#
# The corpora grow in build-fuzz/corpus/ from run to run; fuzz/corpus/ holds
# the small committed inputs (each a fault found once), run first every time.
set -euo pipefail
cd "$(dirname "$0")/.."

seconds="${ORVEX_FUZZ_SECONDS:-60}"
build=build-fuzz
bin="$build/bin"
seeds="$build/seeds"
corpus="$build/corpus"
artifacts="$build/artifacts"

# clang and its libFuzzer runtime, installed where missing and we can.
need=()
command -v clang++ >/dev/null || need+=(clang)
compgen -G "/usr/lib/llvm-*/lib/clang/*/lib/linux/libclang_rt.fuzzer-x86_64.a" >/dev/null || need+=(libclang-rt-dev)
if [ "${#need[@]}" -gt 0 ] && [ "$(id -u)" = 0 ]; then
  apt-get update -qq && DEBIAN_FRONTEND=noninteractive apt-get install -y -qq "${need[@]}" || true
fi
if ! command -v clang++ >/dev/null; then
  echo "fuzz: clang++ is not installed" >&2
  exit 1
fi

cmake -S . -B "$build" -DCMAKE_C_COMPILER=clang -DCMAKE_CXX_COMPILER=clang++ -DORVEX_FUZZ=ON -DORVEX_TESTS=OFF \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build "$build" -j"$(nproc)" --target payload_fuzz archive_fuzz codec_fuzz make_seeds patchtool orvexupd

# Seeds: the demo's patch and damaged copies of it, the demo's archive with
# its delta, and small synthetic patches and archive pairs that run fast.
rm -rf "$seeds"
mkdir -p "$seeds/payload" "$seeds/archive" "$seeds/archive-demo" "$seeds/codec" "$corpus/payload" "$corpus/archive" \
  "$corpus/codec" "$artifacts"
"$bin/patchtool" demo "$seeds/demo" >/dev/null
"$bin/make_seeds" payload "$seeds/payload"
"$bin/make_seeds" variants "$seeds/demo/orvex110" "$seeds/payload"
cp "$seeds/demo/orvex110" "$seeds/payload/demo"
"$bin/make_seeds" archive "$seeds/archive"
"$bin/make_seeds" pair "$seeds/demo/old/orvex.dat" "$seeds/demo/orvex110" "$seeds/archive-demo/demo"
# The coded blocks of a compact demo patch, each behind the base it decodes
# from (four bytes of length, the base, the block); a block that takes its
# bytes from the shared block behind the shared block's content, which the
# target hands the decoder as that content too.
"$bin/patchtool" demo --compact "$seeds/compact" >/dev/null
cp "$seeds/compact/orvex110" "$seeds/payload/compact"
python3 - "$seeds/compact" "$seeds/codec" "$bin/patchtool" <<'PY'
import json, os, struct, subprocess, sys
demo, out, tool = sys.argv[1:]
info = json.loads(subprocess.run([tool, "info", "--json", demo + "/orvex110"], check=True, stdout=subprocess.PIPE).stdout)
patch = open(demo + "/orvex110", "rb").read()
shared = b""
first = info["entries"][0]
if first["flags"] & 8:
    block = patch[first["dataOffset"]:first["dataOffset"] + first["size"]]
    at = 1
    while block[at] & 0x80:
        at += 1
    # Behind the length: the decoded checksum (left out where the coding
    # byte has 0x40) and the coded data's checksum.
    at += 5 if block[0] & 0x40 else 9
    frame = b"\x28\xb5\x2f\xfd" + block[at:]  # the frame behind the header, with its magic number
    shared = subprocess.run(["zstd", "-d", "-c", "-q"], input=frame, check=True, stdout=subprocess.PIPE).stdout
for e in info["entries"]:
    if "coding" not in e or e["size"] > 200000 or e["flags"] & 8:
        continue
    old = os.path.join(demo, "old", e["name"])
    base = open(old, "rb").read() if e["coding"] == "delta" and os.path.exists(old) else b""
    if "shared" in e:
        base = shared
    block = patch[e["dataOffset"]:e["dataOffset"] + e["size"]]
    open(os.path.join(out, e["name"]), "wb").write(struct.pack("<I", len(base)) + base + block)
PY
# A delta whose split differences lie in the shared content, which is its
# base too.
"$bin/make_seeds" codec "$seeds/codec"
# A whole file's delta whose three streams all hold bytes (edits, an
# insertion), behind its base.
python3 - "$seeds/delta-pair" "$seeds/codec" "$bin/patchtool" <<'PY'
import json, os, random, struct, subprocess, sys
work, out, tool = sys.argv[1:]
rng = random.Random(5)
words = [b"const ", b"return ", b"value", b" = ", b";\n", b"module", b"15.3.1", b"index"]
old = b"".join(rng.choice(words) for _ in range(3000))
new = bytearray(old)
for at in range(100, len(new), 1500):
    new[at:at + 3] = bytes(rng.randrange(256) for _ in range(3))
new[5000:5000] = bytes(rng.randrange(256) for _ in range(300))
for side, data in (("old", old), ("new", bytes(new))):
    os.makedirs(os.path.join(work, side), exist_ok=True)
    open(os.path.join(work, side, "a.bin"), "wb").write(data)
open(os.path.join(work, "manifest"), "w").write("a.bin\n")
subprocess.run([tool, "build", "--old", work + "/old", "--new", work + "/new", "--manifest", work + "/manifest",
                "-o", work + "/patch"], check=True, stdout=subprocess.DEVNULL)
info = json.loads(subprocess.run([tool, "info", "--json", work + "/patch"], check=True, stdout=subprocess.PIPE).stdout)
e = info["entries"][0]
assert e.get("coding") == "delta", e
block = open(work + "/patch", "rb").read()[e["dataOffset"]:e["dataOffset"] + e["size"]]
open(os.path.join(out, "delta"), "wb").write(struct.pack("<I", len(old)) + old + block)
PY
# A delta archive whose header and directory the decoder derives: one
# resource a delta from the installed one (by its index; renamed in case,
# so that the directory piece names it and the target's stand-in name does
# not matter), one added; behind the base its delta piece starts from.
python3 - "$seeds/archive-pair" "$seeds/codec" "$bin/patchtool" <<'PY'
import json, os, random, struct, subprocess, sys
work, out, tool = sys.argv[1:]
rng = random.Random(7)
words = [b"const ", b"return ", b"value", b" = ", b";\n", b"module", b"15.3.1", b"index"]
old = b"".join(rng.choice(words) for _ in range(800))
new = old.replace(b"15.3.1", b"15.3.2")
for side, files in (("old", {"main.js": old}), ("new", {"MAIN.JS": new, "added.js": b"export const added = 1;\n"})):
    os.makedirs(os.path.join(work, "res", side), exist_ok=True)
    os.makedirs(os.path.join(work, side), exist_ok=True)
    for name, data in files.items():
        open(os.path.join(work, "res", side, name), "wb").write(data)
    subprocess.run([tool, "archive", "pack", os.path.join(work, "res", side), "-o", os.path.join(work, side, "a.dat")],
                   check=True, stdout=subprocess.DEVNULL)
open(os.path.join(work, "manifest"), "w").write("a.dat archive\n")
subprocess.run([tool, "build", "--old", work + "/old", "--new", work + "/new", "--manifest", work + "/manifest",
                "-o", work + "/patch"], check=True, stdout=subprocess.DEVNULL)
info = json.loads(subprocess.run([tool, "info", "--json", work + "/patch"], check=True, stdout=subprocess.PIPE).stdout)
e = info["entries"][0]
codings = [p["coding"] for p in e.get("pieces", [])]
assert e.get("coding") == "archive" and codings[0] == "header" and "delta" in codings, e
block = open(work + "/patch", "rb").read()[e["dataOffset"]:e["dataOffset"] + e["size"]]
open(os.path.join(out, "archive"), "wb").write(struct.pack("<I", len(old)) + old + block)
PY
# The committed inputs of each target, where there are any.
committed() { [ -d "fuzz/corpus/$1" ] && echo "fuzz/corpus/$1" || true; }

# The seeds must reach what they are for: the demo's patch passes the
# payload check, and the readiness check accepts every archive pair (so the
# patcher and the comparison with its dry run are exercised).
check_seed() {
  local target="$1" file="$2" want="$3" out
  out=$(ORVEX_FUZZ_TRACE=1 "$bin/$target" "$file" 2>&1) || { echo "$out" >&2; echo "fuzz: $file fails" >&2; exit 1; }
  if ! grep -q "$want" <<<"$out"; then
    echo "$out" >&2
    echo "fuzz: seed $file does not reach '$want'" >&2
    exit 1
  fi
}
check_seed payload_fuzz "$seeds/payload/demo" "^payload: sound"
check_seed payload_fuzz "$seeds/payload/sealed" "^payload: sound"
check_seed payload_fuzz "$seeds/payload/compact" "^payload: sound"
check_seed codec_fuzz "$seeds/codec/delta" "^decoded: done"
check_seed codec_fuzz "$seeds/codec/split" "^decoded: done"
check_seed codec_fuzz "$seeds/codec/lengths" "^decoded: done"
check_seed codec_fuzz "$seeds/codec/archive" "^decoded: done"
for file in "$seeds"/archive/* "$seeds"/archive-demo/*; do
  check_seed archive_fuzz "$file" "^applied:"
done
# Every committed input still runs clean.
for kind in payload archive; do
  dir=$(committed "$kind")
  [ -n "$dir" ] || continue
  for file in "$dir"/*; do
    "$bin/${kind}_fuzz" "$file" >/dev/null 2>&1 || { "$bin/${kind}_fuzz" "$file"; echo "fuzz: $file fails" >&2; exit 1; }
  done
done

largest() { find "$@" -type f -printf '%s\n' | sort -n | tail -1; }

# coverage TARGET CORPUS FILE...: of the functions in FILE... (paths from
# the source root), how many the corpus reaches, and which it does not.
coverage() {
  local target="$1" dir="$2"
  shift 2
  "$bin/$target" -runs=0 -print_coverage=1 "$dir" 2>&1 |
    awk -v root="$PWD/" -v files="$*" '
      BEGIN { n = split(files, list, " "); for (i = 1; i <= n; ++i) wanted[list[i]] = 1 }
      /^(COVERED|UNCOVERED)_FUNC/ {
        where = $NF; sub(/:[0-9]+$/, "", where); sub(root, "", where)
        if (!(where in wanted)) next
        name = $0; sub(/^[A-Z_]+: hits: [0-9]+ edges: [0-9]+\/[0-9]+ /, "", name); sub(/ [^ ]+$/, "", name)
        if (seen[where, name]++) next
        all[where]++
        if ($1 == "COVERED_FUNC:") got[where]++; else missed[where] = missed[where] "  " name "\n"
      }
      END {
        for (i = 1; i <= n; ++i) {
          f = list[i]
          printf "  %-24s %3d of %3d functions reached\n", f, got[f], all[f]
          if (missed[f] != "") printf "%s", missed[f]
        }
      }'
}

# run NAME TARGET SECONDS MAXLEN CORPUS SEED_DIR...
run() {
  local name="$1" target="$2" time="$3" maxlen="$4" out="$5"
  shift 5
  local log="$build/$name.log"
  local options=(-max_total_time="$time" -timeout=10 -rss_limit_mb=2048 -print_final_stats=1
                 -artifact_prefix="$artifacts/$name-")
  [ "$maxlen" -gt 0 ] && options+=(-max_len="$maxlen")
  if "$bin/$target" "${options[@]}" "$out" "$@" >"$log" 2>&1; then
    local done_line rate
    done_line=$(grep -E '^#[0-9]+[[:space:]]+DONE' "$log" | tail -1)
    rate=$(sed -n 's/^stat::average_exec_per_sec:[[:space:]]*//p' "$log")
    echo "$name: ${time} s, $rate executions per second; ${done_line#*DONE }"
  else
    tail -60 "$log" >&2
    echo "fuzz: $name found a fault (log $log, input in $artifacts/)" >&2
    return 1
  fi
}

status=0
# The two targets side by side, then the archive patcher on the demo.
run payload payload_fuzz "$seconds" "$(largest "$seeds/payload")" "$corpus/payload" "$seeds/payload" \
  $(committed payload) &
payload=$!
run archive archive_fuzz "$seconds" 0 "$corpus/archive" "$seeds/archive" $(committed archive) &
archive=$!
run codec codec_fuzz "$seconds" 0 "$corpus/codec" "$seeds/codec" &
codec=$!
wait "$payload" || status=1
wait "$archive" || status=1
wait "$codec" || status=1
# Inputs of the demo's size add megabytes to a corpus for every unit kept:
# this corpus lives for one run only.
rm -rf "$build/corpus-demo"
mkdir -p "$build/corpus-demo"
run archive-demo archive_fuzz "$((seconds / 3 > 0 ? seconds / 3 : 1))" "$(largest "$seeds/archive-demo")" \
  "$build/corpus-demo" "$seeds/archive-demo" || status=1
rm -rf "$build/corpus-demo"
echo "functions reached by the corpora (payload, then archive):"
coverage payload_fuzz "$corpus/payload" payload/payload.cc
coverage codec_fuzz "$corpus/codec" codec/decode.cc
coverage archive_fuzz "$corpus/archive" update/archive.cc update/bitmaps.cc update/splice.cc update/virtual_file.cc
exit "$status"
