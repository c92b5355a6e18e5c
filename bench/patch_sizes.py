#!/usr/bin/env python3
"""The patch-size report: our compact patch against its peers.

For the demo and two npm package pairs (packed with `npm pack NAME@VERSION`),
lays both versions out as installations: the package's top-level files are
whole files; each folder's own files are resources of archives of at most
600, packed with `patchtool archive pack` (an archive is named by a hash of
its folder and its part, so the same folder gets the same name in both
versions). The manifest lists the targets that differ; an archive from which
resources were removed, or that is new, is a whole file. Then it builds our
patch (compact; compact with --resource-table, whose table is reported; and
classic for reference), and the peers' patches of tars
of the two folders: bsdiff, `xdelta3 -9 -S djw`, `zstd -19 --long=31
--patch-from` (and on the demo plain `xdelta3 -9`). It times applying (our
patch on a copy of the old installation, `xdelta3 -d` of the tars; the
median of 7 runs each) and building (time and peak memory: ours, bsdiff's),
and writes the table into RESULTS.md between its patch-size markers. Given
the updater linked dynamically and bench/noflush.so, it also times applying
with the flushes and with them turned off (xdelta3 does not flush).

    bench/patch_sizes.py --tool build-bench/bin/patchtool --stub build-bench/bin/orvexupd \\
        --work /tmp/sizes [--results bench/RESULTS.md] \\
        [--dynamic-stub build-bench/bench/orvexupd-dynamic --noflush build-bench/bench/noflush.so]
"""
import argparse
import hashlib
import json
import os
import re
import shutil
import statistics
import subprocess
import sys
import tarfile
import time

APPLY_RUNS = 7  # applying is timed as the median of this many runs, each on a fresh copy
PAIRS = [("typescript", "5.8.2", "5.8.3"), ("next", "15.3.1", "15.3.2")]
MAX_RESOURCES = 600
BEGIN, END = "<!-- patch sizes: begin -->", "<!-- patch sizes: end -->"


def run(args, cwd=None, stdin=None):
    return subprocess.run(args, cwd=cwd, input=stdin, stdout=subprocess.PIPE, stderr=subprocess.PIPE, check=True)


def timed(args, cwd=None, stdin=None):
    """Wall time in seconds and peak RSS in KiB of one run (GNU time)."""
    r = subprocess.run(["/usr/bin/time", "-f", "%e %M"] + args, cwd=cwd, input=stdin, stdout=subprocess.PIPE,
                       stderr=subprocess.PIPE)
    if r.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {r.stderr.decode(errors='replace')[-2000:]}")
    last = r.stderr.decode().strip().splitlines()[-1].split()
    return float(last[0]), int(last[1])


def wall(args, cwd=None, stdin=None, env=None):
    """Wall time in seconds of one run, to the microsecond (GNU time's is in hundredths)."""
    start = time.perf_counter()
    r = subprocess.run(args, cwd=cwd, input=stdin, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, env=env)
    elapsed = time.perf_counter() - start
    if r.returncode != 0:
        raise RuntimeError(f"{args[0]} failed: {r.stderr.decode(errors='replace')[-2000:]}")
    return elapsed


def applying(patch, old, game, env=None):
    """The median wall time of applying `patch` to fresh copies of `old` in `game` (the copies are not timed);
    `game` is left updated."""
    times = []
    for _ in range(APPLY_RUNS):
        if os.path.isdir(game):
            shutil.rmtree(game)
        shutil.copytree(old, game)
        times.append(wall([patch], cwd=game, stdin=b"y", env=env))
    return statistics.median(times)


def unpack(tgz, dest):
    if os.path.isdir(dest):
        return dest
    with tarfile.open(tgz) as t:
        t.extractall(dest + ".tmp", filter="data")
    os.rename(os.path.join(dest + ".tmp", "package"), dest)
    shutil.rmtree(dest + ".tmp")
    return dest


def resource_name(name):
    if len(name.encode()) <= 31:
        return name
    return name[:22] + "~" + hashlib.sha1(name.encode()).hexdigest()[:8]


def layout(package, inst, tool):
    """The installation of one version; returns {target: [resource names]} of its archives."""
    if os.path.isdir(inst):
        shutil.rmtree(inst)
    os.makedirs(inst)
    archives = {}
    for root, dirs, files in os.walk(package):
        dirs.sort()
        files = sorted(f for f in files if os.path.isfile(os.path.join(root, f)))
        rel = os.path.relpath(root, package)
        if rel == ".":
            for f in files:
                if len(f.encode()) <= 15:
                    shutil.copyfile(os.path.join(root, f), os.path.join(inst, f))
            # a name the updater cannot take goes into the top folder's archive
            files = [f for f in files if len(f.encode()) > 15]
            if not files:
                continue
        tag = hashlib.sha1(rel.encode()).hexdigest()[:8]
        for part in range(0, len(files), MAX_RESOURCES):
            chunk = files[part:part + MAX_RESOURCES]
            target = f"{tag}-{part // MAX_RESOURCES}.dat"
            src = os.path.join(inst, ".pack-" + target)
            os.makedirs(src)
            names = []
            for f in chunk:
                n = resource_name(f)
                shutil.copyfile(os.path.join(root, f), os.path.join(src, n))
                names.append(n)
            run([tool, "archive", "pack", src, "-o", os.path.join(inst, target)])
            shutil.rmtree(src)
            archives[target] = names
    return archives


def same(a, b):
    if os.path.getsize(a) != os.path.getsize(b):
        return False
    with open(a, "rb") as fa, open(b, "rb") as fb:
        return fa.read() == fb.read()


def manifest_for(old, new, old_archives, new_archives):
    lines = []
    for name in sorted(os.listdir(new)):
        o, n = os.path.join(old, name), os.path.join(new, name)
        if os.path.exists(o) and same(o, n):
            continue
        patchable = (name in new_archives and name in old_archives and
                     {x.lower() for x in old_archives[name]} <= {x.lower() for x in new_archives[name]})
        lines.append(name + (" archive" if patchable else ""))
    return "".join(l + "\n" for l in lines)


def tar_of(folder, out):
    run(["tar", "--sort=name", "--mtime=@0", "--owner=0", "--group=0", "--numeric-owner", "-cf", out, "-C", folder,
         "."])
    return out


def peers(old_tar, new_tar, work, demo):
    sizes, times = {}, {}
    p = os.path.join(work, "peer")
    times["bsdiff"] = timed(["bsdiff", old_tar, new_tar, p + ".bsdiff"])
    sizes["bsdiff"] = os.path.getsize(p + ".bsdiff")
    timed(["xdelta3", "-f", "-9", "-S", "djw", "-e", "-s", old_tar, new_tar, p + ".xd"])
    sizes["xdelta3 -9 -S djw"] = os.path.getsize(p + ".xd")
    timed(["zstd", "-q", "-f", "-19", "--long=31", "--patch-from=" + old_tar, new_tar, "-o", p + ".zst"])
    sizes["zstd --patch-from"] = os.path.getsize(p + ".zst")
    if demo:
        timed(["xdelta3", "-f", "-9", "-e", "-s", old_tar, new_tar, p + ".xd9"])
        sizes["xdelta3 -9"] = os.path.getsize(p + ".xd9")
    times["xdelta3 -d"] = statistics.median(
        wall(["xdelta3", "-f", "-d", "-s", old_tar, p + ".xd", p + ".out"]) for _ in range(APPLY_RUNS))
    return sizes, times


def measure(name, old, new, manifest_text, tool, stub, work, dynamic=None, noflush=None):
    manifest = os.path.join(work, "manifest")
    with open(manifest, "w") as f:
        f.write(manifest_text)
    compact, classic = os.path.join(work, "compact"), os.path.join(work, "classic")
    build_time = timed([tool, "build", "--stub", stub, "--old", old, "--new", new, "--manifest", manifest, "-o",
                        compact])
    timed([tool, "build", "--classic", "--stub", stub, "--old", old, "--new", new, "--manifest", manifest, "-o",
           classic])
    # The old archives' resource table is left out of a compact patch unless
    # asked for; what it would cost is reported beside.
    tabled = os.path.join(work, "compact-table")
    timed([tool, "build", "--resource-table", "--stub", stub, "--old", old, "--new", new, "--manifest", manifest,
           "-o", tabled])
    table = json.loads(run([tool, "info", "--json", tabled]).stdout.decode())["resourceTable"]
    info = run([tool, "info", compact]).stdout.decode()
    codings = re.findall(r"^\s+\d+\s+(\S+)\s+(\S+)\s+(\d+)", info, re.M)
    game = os.path.join(work, "game")
    if os.path.isdir(game):
        shutil.rmtree(game)
    shutil.copytree(old, game)
    apply_time = timed([compact], cwd=game, stdin=b"y")  # its peak memory
    # What durability costs: the same patch on the updater linked
    # dynamically, with its flushes and with them turned off
    # (bench/noflush.c preloaded); xdelta3 does not flush.
    flushes = None
    if dynamic and noflush:
        linked = os.path.join(work, "compact-dynamic")
        run([tool, "build", "--stub", dynamic, "--old", old, "--new", new, "--manifest", manifest, "-o", linked])
        other = os.path.join(work, "game-dynamic")
        flushes = (applying(linked, old, other),
                   applying(linked, old, other, env=dict(os.environ, LD_PRELOAD=noflush)))
    apply_median = applying(compact, old, game)
    # The classic patch's result is the reference: an archive is patched, not
    # packed anew, so it need not be the new archive byte for byte.
    reference = os.path.join(work, "reference")
    if os.path.isdir(reference):
        shutil.rmtree(reference)
    shutil.copytree(old, reference)
    timed([classic], cwd=reference, stdin=b"y")
    for entry in sorted(os.listdir(reference)):
        if not same(os.path.join(game, entry), os.path.join(reference, entry)):
            raise RuntimeError(f"{name}: {entry} differs from the classic patch's result")
    for entry in sorted(os.listdir(new)):
        if not entry.endswith(".dat") and not same(os.path.join(game, entry), os.path.join(new, entry)):
            raise RuntimeError(f"{name}: {entry} differs after the update")
    stub_length = os.path.getsize(stub)
    return {
        "payload": os.path.getsize(compact) - stub_length, "patch": os.path.getsize(compact),
        "classic": os.path.getsize(classic), "table": table["length"] if table else 0,
        "tabled": os.path.getsize(tabled) - stub_length, "build": build_time, "apply": apply_time,
        "apply median": apply_median, "flushes": flushes,
        "targets": len(codings), "entries": codings,
    }


def coded_summary(tool, patch):
    """Which coding won where: the payload's blocks by coding, and an archive's pieces by theirs."""
    info = json.loads(run([tool, "info", "--json", patch]).stdout.decode())
    blocks, pieces = {}, {}
    for e in info["entries"]:
        coding = "the shared block" if e["flags"] & 8 else e.get("coding", "as it is")
        n, size = blocks.get(coding, (0, 0))
        blocks[coding] = (n + 1, size + e["size"])
        for p in e.get("pieces", []):
            pieces[p["coding"]] = pieces.get(p["coding"], 0) + 1
    text = ", ".join(f"{c} {size:,} B in {n}" for c, (n, size) in sorted(blocks.items()))
    # The blocks that take their bytes from the shared block, and how much.
    joined = [e for e in info["entries"] if "shared" in e]
    if joined:
        text += (f"; {len(joined)} blocks take {sum(e['shared']['length'] for e in joined):,} B of the shared "
                 f"block's content")
    if pieces:
        text += " (archive pieces: " + ", ".join(f"{n} {c}" for c, n in sorted(pieces.items())) + ")"
    return text


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--tool", required=True)
    ap.add_argument("--stub", required=True)
    ap.add_argument("--work", required=True)
    ap.add_argument("--dynamic-stub", help="the updater linked dynamically (build-bench/bench/orvexupd-dynamic)")
    ap.add_argument("--noflush", help="bench/noflush.c built (build-bench/bench/noflush.so)")
    ap.add_argument("--results", default=os.path.join(os.path.dirname(os.path.abspath(__file__)), "RESULTS.md"))
    a = ap.parse_args()
    tool, stub, work = os.path.abspath(a.tool), os.path.abspath(a.stub), os.path.abspath(a.work)
    dynamic = os.path.abspath(a.dynamic_stub) if a.dynamic_stub else None
    noflush = os.path.abspath(a.noflush) if a.noflush else None
    os.makedirs(work, exist_ok=True)
    rows = []

    demo = os.path.join(work, "demo")
    if not os.path.isdir(demo):
        run([tool, "demo", "--stub", stub, demo])
    d_old, d_new = os.path.join(demo, "old"), os.path.join(demo, "new")
    with open(os.path.join(demo, "manifest")) as f:
        demo_manifest = f.read()
    dw = os.path.join(work, "demo-run")
    os.makedirs(dw, exist_ok=True)
    ours = measure("demo", d_old, d_new, demo_manifest, tool, stub, dw, dynamic, noflush)
    ours["summary"] = coded_summary(tool, os.path.join(dw, "compact"))
    s, t = peers(tar_of(d_old, os.path.join(dw, "old.tar")), tar_of(d_new, os.path.join(dw, "new.tar")), dw, True)
    rows.append(("the demo", ours, s, t))

    for pkg, v1, v2 in PAIRS:
        pw = os.path.join(work, f"{pkg}-{v1}-{v2}")
        os.makedirs(pw, exist_ok=True)
        tgz = {}
        for v in (v1, v2):
            name = f"{pkg.replace('@', '').replace('/', '-')}-{v}.tgz"
            if not os.path.exists(os.path.join(work, name)):
                run(["npm", "pack", "--silent", f"{pkg}@{v}"], cwd=work)
            tgz[v] = unpack(os.path.join(work, name), os.path.join(work, f"{pkg}-{v}"))
        old, new = os.path.join(pw, "old"), os.path.join(pw, "new")
        oa, na = layout(tgz[v1], old, tool), layout(tgz[v2], new, tool)
        ours = measure(f"{pkg} {v1} → {v2}", old, new, manifest_for(old, new, oa, na), tool, stub, pw,
                       dynamic, noflush)
        ours["summary"] = coded_summary(tool, os.path.join(pw, "compact"))
        s, t = peers(tar_of(tgz[v1], os.path.join(pw, "old.tar")), tar_of(tgz[v2], os.path.join(pw, "new.tar")), pw,
                     False)
        files = sum(len(f) for _, _, f in os.walk(tgz[v2]))
        size = sum(os.path.getsize(os.path.join(r, f)) for r, _, fs in os.walk(tgz[v2]) for f in fs)
        rows.append((f"{pkg} {v1} → {v2} ({files} files, {size / 1e6:.1f} MB; "
                     f"{len(os.listdir(old))} targets, {ours['targets']} differ)", ours, s, t))

    command = os.environ.get("ORVEX_BENCH_COMMAND") or "bench/patch_sizes.py " + " ".join(sys.argv[1:])
    out = [BEGIN, "", f"Command: `{command}` (bench/patch_sizes.py), updater stub "
           f"{os.path.getsize(stub):,} bytes.", "",
           "| pair | our payload | our patch | classic patch | bsdiff | xdelta3 -9 -S djw | zstd -19 --long=31 "
           "--patch-from | xdelta3 -9 | with --resource-table: payload (table) | applying: ours (peak RSS) / "
           "xdelta3 -d | applying linked dynamically: with / without flushes | building: ours / bsdiff (s, "
           "peak MiB) |",
           "|---|---:|---:|---:|---:|---:|---:|---:|---:|---|---|---|"]
    for label, ours, s, t in rows:
        out.append(f"| {label} | {ours['payload']:,} | {ours['patch']:,} | {ours['classic']:,} | {s['bsdiff']:,} | "
                   f"{s['xdelta3 -9 -S djw']:,} | {s['zstd --patch-from']:,} | "
                   f"{s['xdelta3 -9']:,} |" if "xdelta3 -9" in s else
                   f"| {label} | {ours['payload']:,} | {ours['patch']:,} | {ours['classic']:,} | {s['bsdiff']:,} | "
                   f"{s['xdelta3 -9 -S djw']:,} | {s['zstd --patch-from']:,} | – |")
        out[-1] += f" {ours['tabled']:,} ({ours['table']:,}) |"
        flushes = ours["flushes"]
        out[-1] += (f" {ours['apply median'] * 1000:.1f} ms ({ours['apply'][1] / 1024:.1f} MiB) / "
                    f"{t['xdelta3 -d'] * 1000:.1f} ms |" +
                    (f" {flushes[0] * 1000:.1f} / {flushes[1] * 1000:.1f} ms |" if flushes else " – |") +
                    f" {ours['build'][0]:.2f} s, {ours['build'][1] / 1024:.0f} / {t['bsdiff'][0]:.2f} s, "
                    f"{t['bsdiff'][1] / 1024:.0f} |")
    out += ["", "Codings chosen (entry, flags, coded size):", ""]
    for label, ours, _, _ in rows:
        out.append(f"- {label}: " + ", ".join(f"{n} {fl} {sz}" for n, fl, sz in ours["entries"]))
    out += ["", "Blocks by coding (the smallest of stored, zstd and the suffix-array delta won each):", ""]
    for label, ours, _, _ in rows:
        out.append(f"- {label}: {ours['summary']}")
    out += ["", END]
    text = open(a.results).read() if os.path.exists(a.results) else ""
    block = "\n".join(out)
    if BEGIN in text:
        text = text[:text.index(BEGIN)] + block + text[text.index(END) + len(END):]
    else:
        text = text.rstrip("\n") + "\n\n## Patch sizes\n\n" + block + "\n"
    with open(a.results, "w") as f:
        f.write(text)
    print(block)


if __name__ == "__main__":
    sys.exit(main())
