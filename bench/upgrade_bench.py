#!/usr/bin/env python3
"""The upgrade benchmark.

For each archive size asked for, generates the demo installation with
`patchtool demo [--archive-size BYTES]`, then times in one run, alternating,
from a fresh state each time:

  updater      the full upgrade: the patch run in a copy of the old
               installation, key "y" from a pipe, standard output to /dev/null
  xdelta3 -d   the resource archive, old -> new, from `xdelta3 -e` (defaults)
  bspatch      the same from `bsdiff`, up to --bsdiff-limit (bsdiff needs about
               17 times the file's size in memory)
  xdelta3 -d x9  every changed file of the installation, one xdelta3 run each
  copy         `cp` of the new archive (coreutils' own choice: a shared
               extent or an in-kernel copy where the filesystem offers one)
  copy-bytes   `cp --reflink=never` of the new archive: every byte of the
               result written once, the floor for writing it
  replace      `cp --reflink=never` beside a copy of the old archive, then
               `mv` over it: the floor for replacing the archive, which
               frees the old one's blocks
  durable replace   the same job made durable as the updater makes it: the
               copy flushed (`sync --data`: fdatasync) before the `mv`, the
               folder flushed after it (`sync DIR`: fsync of the folder)
  xdelta3 -d durable  the archive made by `xdelta3 -d` beside the old one,
               then the same flush, `mv` and folder flush
  updater dynamic, without flushes  the same objects linked dynamically,
               with and without bench/noflush.so preloaded (fsync and
               fdatasync return at once): the cost of durability

It reports medians, the ratio of the updater's median to each, peak memory
(from wait4), every contender's bytes read and written (/proc/PID/io rchar
and wchar, read while the process is a zombie; a copy inside the kernel
counts there too) beside the archive's size, the updater's against what the
update's algorithm must move, computed from the patch and the old archive's
directory, and the patch sizes. The machine, the filesystem of the work
folder (where every contender reads and writes), the stub's size, the
checksum benchmark and an audit of the updater's system calls and
allocations go into the same report (--out, default bench/RESULTS.md).
"""
import argparse
import datetime
import filecmp
import json
import os
import platform
import re
import shutil
import statistics
import struct
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
ARCHIVE = "orvex.dat"
PATCH = "orvex110"

# ---- sizes and small helpers ------------------------------------------------


def parse_size(text):
    """'demo' -> None (the demo's own size); '50M' -> 50,000,000 bytes."""
    if text == "demo":
        return None
    m = re.fullmatch(r"(\d+)([KMG]?)", text.upper())
    if not m:
        raise argparse.ArgumentTypeError(f"bad size {text!r} (demo, BYTES, or a number with K, M or G)")
    return int(m.group(1)) * {"": 1, "K": 10**3, "M": 10**6, "G": 10**9}[m.group(2)]


def mb(n):
    return f"{n / 1e6:.1f} MB" if n >= 1e6 else f"{n / 1e3:.1f} KB"


def ms(seconds):
    return f"{seconds * 1e3:.1f}" if seconds < 10 else f"{seconds * 1e3:.0f}"


def have(program):
    return shutil.which(program) is not None


def note(*parts):
    print(*parts, file=sys.stderr, flush=True)


def run_quiet(argv, **kw):
    return subprocess.run(argv, check=True, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE, **kw)


# ---- one timed process --------------------------------------------------------


class Measured:
    def __init__(self, seconds, user, system, maxrss_kb, io):
        self.seconds, self.user, self.system, self.maxrss_kb, self.io = seconds, user, system, maxrss_kb, io


SPAWN = None  # bench/spawn.c, built beside the benchmark


def timed(argv, cwd=None, stdin_bytes=b"", stdout=None):
    """Runs argv once through the launcher: wall time from the fork to the
    exit, user and system time and peak RSS from wait4, and the counters of
    /proc/PID/io read before the reap."""
    command = [SPAWN] + (["-C", cwd] if cwd else []) + ["-i", stdin_bytes.decode()]
    command += (["-o", stdout] if stdout else []) + ["--"] + argv
    p = subprocess.run(command, capture_output=True, text=True)
    if p.returncode != 0:
        raise RuntimeError(f"{' '.join(argv)}: status {p.returncode}: {p.stderr[-400:]}")
    f = p.stdout.split()
    io = dict(zip(("rchar", "wchar", "syscr", "syscw", "read_bytes", "write_bytes"), (int(x) for x in f[4:10])))
    return Measured(float(f[0]), float(f[1]), float(f[2]), int(f[3]), io)


# ---- the bytes the update must move --------------------------------------------


def entries_of(patch):
    magic, count, dir_offset = struct.unpack_from("<III", patch, len(patch) - 12)
    assert magic == 0x83C63AF1, "no patch trailer"
    out = []
    for i in range(count):
        raw = patch[dir_offset + 36 * i : dir_offset + 36 * (i + 1)]
        name = raw[:16].split(b"\0")[0].decode()
        old_crc, new_crc, size, data, flags = struct.unpack_from("<IIIII", raw, 16)
        out.append(dict(name=name, old=old_crc, new=new_crc, size=size, data=data, flags=flags))
    return out, dir_offset, count


def archive_directory(raw, base=0):
    """[(name, offset, size)] of an archive (or a delta block at `base`)."""
    count, dir_offset = struct.unpack_from("<II", raw, base + 17)
    entries = []
    for i in range(count):
        at = base + dir_offset + 46 * i
        name = raw[at : at + 32].split(b"\0")[0].decode().lower()
        offset, size = struct.unpack_from("<II", raw, at + 32)
        entries.append([name, offset, size])
    return entries, dir_offset


def is_collection(name):
    return name in ("wallbitmaps", "objectbitmaps")


def model_bytes(patch_path, old_dir):
    """What the update reads and writes, by the steps of its algorithm: the
    payload check, the verification pass, the readiness check (the delta
    applied to a virtual copy: the records it reads, the directory's
    checksums and the result's checksum), the whole-file copies and their
    checks, and for the archive every resource's tail move and copy, the
    directory's checksums and the final checksum. Records of a few bytes
    that the virtual copy serves from its own memory are counted as read;
    the console's output is not counted (it is added by the caller)."""
    with open(patch_path, "rb") as f:
        patch = f.read()
    entries, _, count = entries_of(patch)
    reads, writes = {}, {}

    def add(table, key, n):
        table[key] = table.get(key, 0) + n

    add(reads, "payload check", 12 + 36 * count)
    magic, covered, _ = struct.unpack_from("<III", patch, len(patch) - 24)
    if magic == 0x4C414553:
        add(reads, "payload check", 12 + covered + 12)
    for e in entries:
        if e["flags"] & 1:
            delta, _ = archive_directory(patch, e["data"])
            add(reads, "payload check", 25 + 46 * len(delta) + sum(s for _, _, s in delta)
                + 6 * sum(is_collection(n) for n, _, _ in delta))
        else:
            add(reads, "payload check", e["size"])

    # Every target is read whole once; one that holds its new content
    # already (the block, for a whole file) is left alone from then on.
    current = set()
    for e in entries:
        path = os.path.join(old_dir, e["name"])
        if os.path.exists(path):
            add(reads, "verification", os.path.getsize(path))
            if not e["flags"] & 1:
                with open(path, "rb") as f:
                    if f.read() == patch[e["data"]:e["data"] + e["size"]]:
                        current.add(e["name"])

    for e in entries:
        if e["name"] in current:
            continue
        if not e["flags"] & 1:
            add(reads, "whole files: copy", e["size"])
            add(writes, "whole files: copy", e["size"])
            add(reads, "whole files: check", e["size"])
            continue
        with open(os.path.join(old_dir, e["name"]), "rb") as f:
            old = f.read()
        directory, end = archive_directory(old)
        length = len(old)
        delta, _ = archive_directory(patch, e["data"])
        base = e["data"]
        ncoll = sum(is_collection(n) for n, _, _ in directory)
        add(reads, "readiness: records", 25 + 46 * len(directory) + 6 * ncoll)  # the installed archive fits
        add(reads, "archive: records", 25 + 46 * len(directory))  # real run and dry run alike
        add(reads, "readiness: records", 25 + 46 * len(directory) + 25)
        add(reads, "archive: records", 25)
        moved = copied = records_r = records_w = 0
        bitmaps = {}  # collection -> [count, table position]
        for n, off, _ in directory:
            if is_collection(n):
                bitmaps[n] = list(struct.unpack_from("<HI", old, off))
        for name, doff, dsize in delta:
            records_r += 46
            idx = next((i for i, d in enumerate(directory) if d[0] == name), None)
            if idx is None:  # added behind the data
                copied += dsize
                directory.append([name, end, dsize])
                if is_collection(name):  # rebased where it was written
                    c, td = struct.unpack_from("<HI", patch, base + doff)
                    bitmaps[name] = [c, td - doff + end]
                    records_r += 6 + 40 * c
                    records_w += 6 + 40 * c
                end += dsize
                length = max(length, end)
                continue
            _, ioff, isize = directory[idx]
            if is_collection(name):
                # The new bitmaps' data go in behind the installed data (the
                # tail from the installed table on moves up by d), the tail
                # behind the moved table moves up by l for the new entries.
                cd, td = struct.unpack_from("<HI", patch, base + doff)
                ci, ti = bitmaps[name]
                d = td - doff - 6
                l = dsize - (td - doff)
                records_r += 12
                records_w += 6
                moved += end - ti
                copied += d
                room = ti + d + 40 * ci
                moved += end + d - room
                records_r += 40 * cd
                records_w += 40 * cd
                length = max(length, end + d + l)
                new_size = isize + d + l
                bitmaps[name] = [ci + cd, ti + d]
            else:
                if dsize != isize:
                    moved += end - (ioff + isize)
                    length = max(length, end + dsize - isize)
                copied += dsize
                new_size = dsize
            shift = new_size - isize
            old_end = ioff + isize
            directory[idx][2] = new_size
            end += shift
            if shift:
                for j, other in enumerate(directory):
                    if j != idx and other[1] >= old_end:
                        other[1] += shift
                        if is_collection(other[0]):
                            bitmaps[other[0]][1] += shift
                            records_r += 6 + 40 * bitmaps[other[0]][0]
                            records_w += 6 + 40 * bitmaps[other[0]][0]
        data = sum(s for _, _, s in directory)
        length = max(length, end + 46 * len(directory))
        add(reads, "archive: tail moves", moved)
        add(writes, "archive: tail moves", moved)
        add(reads, "archive: resources copied", copied)
        add(writes, "archive: resources copied", copied)
        add(reads, "archive: records", records_r)
        add(writes, "archive: records", records_w + 25 + 46 * len(directory))
        add(reads, "readiness: records", records_r)
        add(reads, "readiness: directory checksums", data)
        add(reads, "readiness: result checksum", length)
        add(reads, "archive: directory checksums", data)
        add(reads, "archive: final checksum", length)
    return reads, writes


# ---- the contenders ---------------------------------------------------------------


class Contender:
    def __init__(self, key, label, prepare, commands, verify=None):
        self.key, self.label, self.prepare, self.commands, self.verify = key, label, prepare, commands, verify
        self.runs = []

    def run_once(self):
        self.prepare()
        os.sync()
        total = Measured(0.0, 0.0, 0.0, 0, {})
        for argv, cwd, stdin in self.commands:
            m = timed(argv, cwd, stdin)
            total.seconds += m.seconds
            total.user += m.user
            total.system += m.system
            total.maxrss_kb = max(total.maxrss_kb, m.maxrss_kb)
            for k, v in m.io.items():
                total.io[k] = total.io.get(k, 0) + v
        self.runs.append(total)

    def median(self):
        return statistics.median(r.seconds for r in self.runs)


def fresh_dir(path):
    shutil.rmtree(path, ignore_errors=True)
    os.makedirs(path)


def same_folders(a, b, skip=()):
    names_a = sorted(n for n in os.listdir(a) if n not in skip)
    names_b = sorted(os.listdir(b))
    if names_a != names_b:
        return f"files differ: {names_a} vs {names_b}"
    for n in names_a:
        if not filecmp.cmp(os.path.join(a, n), os.path.join(b, n), shallow=False):
            return f"{n} differs"
    return None


def bench_size(size, args, bins, work):
    label = "demo" if size is None else mb(size)
    note(f"== {label}")
    top = os.path.join(work, "demo" if size is None else f"a{size}")
    shutil.rmtree(top, ignore_errors=True)
    demo = [bins["patchtool"], "demo"] + ([] if size is None else ["--archive-size", str(size)]) + [top]
    started = time.perf_counter()
    run_quiet(demo)
    note(f"   demo generated in {time.perf_counter() - started:.1f} s")
    old, new, patch = os.path.join(top, "old"), os.path.join(top, "new"), os.path.join(top, PATCH)
    sizes = {"old archive": os.path.getsize(os.path.join(old, ARCHIVE)),
             "new archive": os.path.getsize(os.path.join(new, ARCHIVE)),
             "patch (updater and payload)": os.path.getsize(patch),
             "updater alone": os.path.getsize(bins["orvexupd"])}
    entries, _, _ = entries_of(open(patch, "rb").read())
    sizes["delta block of " + ARCHIVE] = next(e["size"] for e in entries if e["flags"] & 1)

    game = os.path.join(top, "game")
    out = os.path.join(top, "out")
    patches = os.path.join(top, "patches")
    os.makedirs(patches)
    skipped = []
    encode = {}

    def prepare_game():
        shutil.rmtree(game, ignore_errors=True)
        run_quiet(["cp", "-a", old, game])

    def prepare_out():
        fresh_dir(out)

    def verify_game():
        problem = same_folders(game, new)
        if problem:
            raise RuntimeError(f"the updater's result is not {new}: {problem}")

    def verify_archive():
        if not filecmp.cmp(os.path.join(out, ARCHIVE), os.path.join(new, ARCHIVE), shallow=False):
            raise RuntimeError(f"{os.path.join(out, ARCHIVE)} is not the updater's result")

    def verify_changed():
        for name in changed:
            if not filecmp.cmp(os.path.join(out, name), os.path.join(new, name), shallow=False):
                raise RuntimeError(f"{os.path.join(out, name)} is not the updater's result")

    contenders = [Contender("updater", "updater (full upgrade)", prepare_game,
                            [([patch], game, b"y\n")], verify_game)]
    changed = [e["name"] for e in entries
               if not filecmp.cmp(os.path.join(old, e["name"]), os.path.join(new, e["name"]), shallow=False)]
    if have("xdelta3"):
        xd = os.path.join(patches, ARCHIVE + ".vcdiff")
        started = time.perf_counter()
        run_quiet(["xdelta3", "-e", "-f", "-s", os.path.join(old, ARCHIVE), os.path.join(new, ARCHIVE), xd])
        encode["xdelta3 -e"] = time.perf_counter() - started
        sizes["xdelta3 patch of " + ARCHIVE] = os.path.getsize(xd)
        contenders.append(Contender("xdelta3", "xdelta3 -d (archive)", prepare_out,
                                    [(["xdelta3", "-d", "-s", os.path.join(old, ARCHIVE), xd, os.path.join(out, ARCHIVE)],
                                      None, b"")], verify_archive))
        per_file = []
        total = 0
        for name in changed:
            p = os.path.join(patches, name + ".vcdiff")
            run_quiet(["xdelta3", "-e", "-f", "-s", os.path.join(old, name), os.path.join(new, name), p])
            total += os.path.getsize(p)
            per_file.append((["xdelta3", "-d", "-s", os.path.join(old, name), p, os.path.join(out, name)], None, b""))
        sizes[f"xdelta3 patches of the {len(changed)} changed files"] = total
        contenders.append(Contender("xdelta3-all", f"xdelta3 -d x{len(changed)} (every changed file)", prepare_out,
                                    per_file, verify_changed))
    else:
        skipped.append("xdelta3 (not installed)")
    if have("bsdiff") and have("bspatch") and sizes["old archive"] <= args.bsdiff_limit:
        bd = os.path.join(patches, ARCHIVE + ".bsdiff")
        started = time.perf_counter()
        run_quiet(["bsdiff", os.path.join(old, ARCHIVE), os.path.join(new, ARCHIVE), bd])
        encode["bsdiff"] = time.perf_counter() - started
        sizes["bsdiff patch of " + ARCHIVE] = os.path.getsize(bd)
        contenders.append(Contender("bspatch", "bspatch (archive)", prepare_out,
                                    [(["bspatch", os.path.join(old, ARCHIVE), os.path.join(out, ARCHIVE), bd],
                                      None, b"")], verify_archive))
    elif not (have("bsdiff") and have("bspatch")):
        skipped.append("bsdiff/bspatch (not installed)")
    else:
        skipped.append(f"bspatch (archive above {mb(args.bsdiff_limit)}: bsdiff needs ~17x its size in memory)")
    contenders.append(Contender("copy", "cp of the new archive", prepare_out,
                                [(["cp", os.path.join(new, ARCHIVE), os.path.join(out, ARCHIVE)], None, b"")],
                                verify_archive))
    contenders.append(Contender("copy-bytes", "cp --reflink=never of the new archive (floor)", prepare_out,
                                [(["cp", "--reflink=never", os.path.join(new, ARCHIVE), os.path.join(out, ARCHIVE)],
                                  None, b"")], verify_archive))
    # Replacing the installed archive, as any atomic update must: the new
    # one written beside it, then renamed over it, which frees the old one.
    def prepare_replace():
        fresh_dir(out)
        run_quiet(["cp", "--reflink=never", os.path.join(old, ARCHIVE), os.path.join(out, ARCHIVE)])

    staged = os.path.join(out, "~" + ARCHIVE)
    contenders.append(Contender("replace", "cp --reflink=never + mv over the old archive (floor of replacing it)",
                                prepare_replace,
                                [(["cp", "--reflink=never", os.path.join(new, ARCHIVE), staged], None, b""),
                                 (["mv", "-f", staged, os.path.join(out, ARCHIVE)], None, b"")], verify_archive))
    # The same replacement, durable as the updater makes it: the new file's
    # data flushed before the rename, the folder flushed after it.
    durable_tail = [(["sync", "--data", staged], None, b""),
                    (["mv", "-f", staged, os.path.join(out, ARCHIVE)], None, b""),
                    (["sync", out], None, b"")]
    contenders.append(Contender("replace-durable", "cp --reflink=never + sync --data + mv + sync of the folder "
                                "(durable replace)", prepare_replace,
                                [(["cp", "--reflink=never", os.path.join(new, ARCHIVE), staged], None, b"")]
                                + durable_tail, verify_archive))
    if have("xdelta3"):
        contenders.append(Contender("xdelta3-durable", "xdelta3 -d + sync --data + mv + sync of the folder "
                                    "(durable, archive)", prepare_replace,
                                    [(["xdelta3", "-d", "-f", "-s", os.path.join(out, ARCHIVE), xd, staged], None, b"")]
                                    + durable_tail, verify_archive))
    # The cost of durability: the same objects linked dynamically, with the
    # flushes and with them turned off (bench/noflush.so preloaded). Both
    # through env, so that both pay for the same extra exec.
    noflush = bins.get("noflush")
    if bins.get("orvexupd-dynamic") and noflush:
        dynamic_patch = os.path.join(patches, PATCH + "-dynamic")
        run_quiet([bins["patchtool"], "build", "--stub", bins["orvexupd-dynamic"], "--old", old, "--new", new,
                   "--manifest", os.path.join(top, "manifest"), "-o", dynamic_patch])
        contenders.append(Contender("updater-dynamic", "updater linked dynamically (full upgrade)", prepare_game,
                                    [(["env", dynamic_patch], game, b"y\n")], verify_game))
        contenders.append(Contender("updater-noflush", "updater linked dynamically, flushes turned off", prepare_game,
                                    [(["env", "LD_PRELOAD=" + noflush, dynamic_patch], game, b"y\n")], verify_game))
    else:
        skipped.append("the cost of durability (orvexupd-dynamic or noflush.so not built)")
    contenders.append(Contender("start", "process start (/bin/true)", lambda: None, [(["true"], None, b"")]))

    # One run of each, checked, untimed; the console's output of the updater
    # is counted for the model of its writes.
    prepare_game()
    console = os.path.join(top, "console.txt")
    timed([patch], game, b"y\n", stdout=console)
    verify_game()
    console_bytes = os.path.getsize(console)
    for c in contenders[1:]:
        c.prepare()
        for argv, cwd, stdin in c.commands:
            timed(argv, cwd, stdin)
        if c.verify:
            c.verify()

    runs = args.runs if args.runs else (21 if size is None or size < 20e6 else 9 if size < 200e6 else 7)
    for i in range(runs):
        order = contenders[i % len(contenders):] + contenders[:i % len(contenders)]
        for c in order:
            c.run_once()
    note(f"   {runs} runs of {len(contenders)} contenders")

    reads, writes = model_bytes(patch, old)
    writes["console output"] = console_bytes
    reads["key from the pipe"] = 1
    up = contenders[0]
    measured = {k: statistics.median(r.io.get(k, 0) for r in up.runs) for k in ("rchar", "wchar", "syscr", "syscw")}
    new_bytes = sum(os.path.getsize(os.path.join(new, n)) for n in os.listdir(new))
    result = dict(label=label, size=size, runs=runs, sizes=sizes, whole_files=len(changed) - 1,
                  archive_share=sizes["new archive"] / new_bytes, encode=encode, skipped=skipped,
                  model_reads=reads, model_writes=writes, measured=measured,
                  contenders=[dict(key=c.key, label=c.label, median=c.median(),
                                   low=min(r.seconds for r in c.runs), high=max(r.seconds for r in c.runs),
                                   user=statistics.median(r.user for r in c.runs),
                                   system=statistics.median(r.system for r in c.runs),
                                   maxrss_kb=max(r.maxrss_kb for r in c.runs),
                                   rchar=statistics.median(r.io.get("rchar", 0) for r in c.runs),
                                   wchar=statistics.median(r.io.get("wchar", 0) for r in c.runs))
                              for c in contenders])
    if not args.keep:
        shutil.rmtree(top, ignore_errors=True)
    return result


# ---- the archive patched in place ------------------------------------------------
#
# Without room for a second copy of the archive the updater patches it in
# place. Two ways to get there: the test stub's free-space override
# (ORVEX_FREE_SPACE, in orvexupd-faulty, beside the same stub run with room),
# and, as root, a small drive (a tmpfs with room for the installation and
# the patch's length but not for a second archive, beside a roomy tmpfs
# running the shipped patch written once). Reported: times, the ratio
# in place / atomic, bytes written (wchar) against the archive's length, and
# peak RSS; the rows are kept by the label of the code measured, so a run on
# the old code and one on the new stand side by side.

INPLACE_BEGIN, INPLACE_END = "<!-- in place: begin -->", "<!-- in place: end -->"
INPLACE_DATA = "<!-- in place data: "


def mount_tmpfs(path, size):
    os.makedirs(path, exist_ok=True)
    subprocess.run(["umount", path], stderr=subprocess.DEVNULL)
    run_quiet(["mount", "-t", "tmpfs", "-o", f"size={size}", "tmpfs", path])


def bench_inplace_size(size, args, bins, work):
    label = "demo" if size is None else mb(size)
    note(f"== in place, {label}")
    top = os.path.abspath(os.path.join(work, "inplace-" + ("demo" if size is None else f"a{size}")))
    shutil.rmtree(top, ignore_errors=True)
    run_quiet([bins["patchtool"], "demo"] + ([] if size is None else ["--archive-size", str(size)]) + [top])
    old, new, patch = os.path.join(top, "old"), os.path.join(top, "new"), os.path.join(top, PATCH)
    faulty_patch = os.path.join(top, PATCH + "-faulty")
    run_quiet([bins["patchtool"], "build", "--stub", bins["orvexupd-faulty"], "--old", old, "--new", new,
               "--manifest", os.path.join(top, "manifest"), "--classic", "-o", faulty_patch])
    archive = os.path.getsize(os.path.join(new, ARCHIVE))
    install = sum(os.path.getsize(os.path.join(old, n)) for n in os.listdir(old))
    growth = sum(max(0, os.path.getsize(os.path.join(new, n)) - os.path.getsize(os.path.join(old, n)))
                 for n in os.listdir(new) if n != ARCHIVE and os.path.exists(os.path.join(old, n)))
    roomy_free = "ORVEX_FREE_SPACE=" + str(1 << 40)
    no_room = "ORVEX_FREE_SPACE=" + str(os.path.getsize(faulty_patch))

    pairs = []  # (mode key, label, game folder, argv, archive in place)

    def add(key, text, game, argv, inplace):
        pairs.append(dict(key=key, label=text, game=game, argv=argv, inplace=inplace, runs=[]))

    add("atomic-override", "test stub, room reported (atomic)", os.path.join(top, "game"),
        ["env", roomy_free, faulty_patch], False)
    add("inplace-override", "test stub, ORVEX_FREE_SPACE = the patch's length (in place)", os.path.join(top, "game"),
        ["env", no_room, faulty_patch], True)
    mounts = []
    if os.geteuid() == 0 and not args.no_small_drive:
        small, roomy = os.path.join(top, "small"), os.path.join(top, "roomy")
        # The installation, its growth, the largest whole file's temporary
        # copy, the patch's length (the free-space check) and the folder's
        # own pages fit; a second archive does not.
        largest = max(os.path.getsize(os.path.join(new, n)) for n in os.listdir(new) if n != ARCHIVE)
        small_size = install + growth + largest + os.path.getsize(patch) + (1 << 20) + 4096 * (len(os.listdir(new)) + 8)
        mount_tmpfs(small, small_size)
        mount_tmpfs(roomy, install + archive + (64 << 20))
        mounts += [small, roomy]
        add("atomic-drive", "shipped patch, roomy tmpfs (atomic)", os.path.join(roomy, "game"), ["env", patch], False)
        add("inplace-drive", f"shipped patch, tmpfs of {mb(small_size)} (in place)", os.path.join(small, "game"),
            ["env", patch], True)
    else:
        note("   the small drive needs root (a tmpfs mount): left out")
    try:
        def prepare(p):
            shutil.rmtree(p["game"], ignore_errors=True)
            run_quiet(["cp", "-a", old, p["game"]])
            return os.stat(os.path.join(p["game"], ARCHIVE)).st_ino

        def check(p, inode):
            problem = same_folders(p["game"], new)
            if problem:
                raise RuntimeError(f"{p['label']}: the result is not {new}: {problem}")
            if (os.stat(os.path.join(p["game"], ARCHIVE)).st_ino == inode) != p["inplace"]:
                raise RuntimeError(f"{p['label']}: the readiness check chose the other mode")

        runs = args.runs if args.runs else (9 if size is None or size < 200e6 else 5)
        for i in range(runs + 1):
            for p in pairs[i % len(pairs):] + pairs[:i % len(pairs)]:
                inode = prepare(p)
                os.sync()
                m = timed(p["argv"], p["game"], b"y\n")
                check(p, inode)
                if i:  # the first round warms the caches, untimed
                    p["runs"].append(m)
        note(f"   {runs} runs of {len(pairs)} modes")
    finally:
        for m in mounts:
            subprocess.run(["umount", m], stderr=subprocess.DEVNULL)
        if not args.keep:
            shutil.rmtree(top, ignore_errors=True)
    rows = []
    for p in pairs:
        rows.append(dict(key=p["key"], label=p["label"], median=statistics.median(r.seconds for r in p["runs"]),
                         low=min(r.seconds for r in p["runs"]), high=max(r.seconds for r in p["runs"]),
                         maxrss_kb=max(r.maxrss_kb for r in p["runs"]),
                         wchar=statistics.median(r.io["wchar"] for r in p["runs"]),
                         syscw=statistics.median(r.io["syscw"] for r in p["runs"]),
                         rchar=statistics.median(r.io["rchar"] for r in p["runs"])))
    return dict(label=label, size=size, archive=archive, runs=runs, rows=rows, filesystem=filesystem(work)["type"])


def code_label():
    """The code measured: the branch and commit of the work tree."""
    def git(*a):
        return subprocess.run(["git", "-C", ROOT] + list(a), capture_output=True, text=True).stdout.strip()
    return f"{git('rev-parse', '--abbrev-ref', 'HEAD')} {git('rev-parse', '--short', 'HEAD')}"


def inplace_report(measured, args):
    """The in-place section of RESULTS.md, with the rows of earlier runs of
    other code kept (a run replaces the rows of its own label)."""
    old_text = open(args.out).read() if args.out != "-" and os.path.exists(args.out) else ""
    kept = []
    if INPLACE_DATA in old_text:
        raw = old_text.split(INPLACE_DATA, 1)[1].split(" -->", 1)[0]
        kept = [r for r in json.loads(raw) if r["code"] != measured[0]["code"]] if measured else json.loads(raw)
    data = kept + measured
    lines = [INPLACE_BEGIN, "", "## The archive patched in place", ""]
    w = lines.append
    shown = os.environ.get("ORVEX_BENCH_COMMAND") or " ".join(["bench/run.sh"] + args.argv)
    w(f"Generated by `{shown}`. Without room for a second copy of the archive it is patched in place. "
      "Two ways to force that: the test stub (orvexupd-faulty) told by ORVEX_FREE_SPACE that the drive holds only "
      "the patch's length, timed against the same stub with room; and a small tmpfs (as root) with room for the "
      "installation but not a second archive, the shipped patch timed against a roomy tmpfs. Medians of the runs, "
      "each from a fresh copy of the old installation, the caches warmed by one untimed round. Written: wchar of "
      "/proc/PID/io (the whole upgrade: the whole files, the archive, the console lines), against the new "
      "archive's length. Targets in place: at most 1.5 x the atomic time, at most 1.1 x the archive's length "
      "written, peak RSS below 4 MiB.")
    w("")
    w("| code | work folder on | archive | mode | median ms | min | max | in place / atomic | written | "
      "written / archive | write calls | peak RSS |")
    w("| --- | --- | ---: | --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for res in data:
        by_key = {r["key"]: r for r in res["rows"]}
        for r in res["rows"]:
            ratio = ""
            if r["key"].startswith("inplace-"):
                atomic = by_key.get("atomic-" + r["key"].split("-", 1)[1])
                if atomic:
                    ratio = f"**{r['median'] / atomic['median']:.2f}**"
            w(f"| {res['code']} | {res.get('filesystem', '?')} | {mb(res['archive'])} | {r['label']} | {ms(r['median'])} | {ms(r['low'])} | "
              f"{ms(r['high'])} | {ratio} | {mb(r['wchar'])} | {r['wchar'] / res['archive']:.2f} | "
              f"{int(r['syscw']):,} | {r['maxrss_kb'] / 1024:.2f} MiB |")
    w("")
    w(INPLACE_DATA + json.dumps(data) + " -->")
    w("")
    w(INPLACE_END)
    section = "\n".join(lines) + "\n"
    if INPLACE_BEGIN in old_text and INPLACE_END in old_text:
        head, rest = old_text.split(INPLACE_BEGIN, 1)
        tail = rest.split(INPLACE_END, 1)[1].lstrip("\n")
        return head + section + ("\n" + tail if tail else "")
    return old_text + ("\n" if old_text else "") + section


# ---- the machine, the stub, the checksum benchmark, the audit ---------------------


def machine():
    cpu = "?"
    with open("/proc/cpuinfo") as f:
        for line in f:
            if line.startswith("model name"):
                cpu = line.split(":", 1)[1].strip()
                break
    with open("/proc/meminfo") as f:
        mem_kb = int(f.readline().split()[1])
    mount = subprocess.run(["findmnt", "-n", "-T", ROOT, "-o", "SOURCE,FSTYPE"], capture_output=True, text=True).stdout.split()
    disk = " ".join(mount) if mount else "?"
    if mount:
        dev = os.path.basename(mount[0])
        model = subprocess.run(["lsblk", "-dn", "-o", "MODEL,SIZE", mount[0]], capture_output=True, text=True).stdout.strip()
        if os.path.exists(f"/sys/block/{dev}/device/vendor") or dev.startswith("vd"):
            model = (model + " virtio block device").strip()
        disk += f" ({model})" if model else ""
    return dict(cpu=cpu, cores=os.cpu_count(), memory=f"{mem_kb / 2**20:.1f} GiB", disk=disk,
                kernel=platform.release(), os=distribution(), load=open("/proc/loadavg").read().split()[:3])


def filesystem(path):
    """The filesystem a folder lies on: df -T's type (ext4, xfs, btrfs, tmpfs),
    stat -f's name for it (which says ext2/ext3 for ext4), and the mount."""
    df = subprocess.run(["df", "-T", "-P", path], capture_output=True, text=True).stdout.splitlines()
    fields = df[1].split() if len(df) > 1 else []
    kind = fields[1] if len(fields) > 1 else "?"
    mount = fields[-1] if fields else "?"
    stat = subprocess.run(["stat", "-f", "-c", "%T", path], capture_output=True, text=True).stdout.strip() or "?"
    options, device = "?", fields[0] if fields else "?"
    try:
        with open("/proc/mounts") as f:
            for line in f:
                parts = line.split()
                if len(parts) > 3 and parts[1] == mount:
                    options = parts[3]
    except OSError:
        pass
    return dict(path=path, type=kind, stat=stat, mount=mount, options=options, device=device)


def distribution():
    try:
        with open("/etc/os-release") as f:
            for line in f:
                if line.startswith("PRETTY_NAME="):
                    return line.split("=", 1)[1].strip().strip('"')
    except OSError:
        pass
    return platform.system()


def stub_facts(path):
    kind = subprocess.run(["file", "-b", path], capture_output=True, text=True).stdout.strip() if have("file") else ""
    return dict(size=os.path.getsize(path), static="statically linked" in kind or "static-pie" in kind,
                stripped=", stripped" in kind or kind.endswith("stripped") and "not stripped" not in kind)


def crc_benchmark(build):
    exe = next((p for p in (os.path.join(build, "bench", "crc_bench"), os.path.join(build, "bin", "crc_bench"))
                if os.path.exists(p)), None)
    if exe is None:
        return None
    out = subprocess.run([exe, "--benchmark_min_time=0.5", "--benchmark_format=json"], capture_output=True, text=True)
    if out.returncode != 0:
        return None
    data = json.loads(out.stdout)
    rows = []
    for b in data["benchmarks"]:
        name, _, arg = b["name"].partition("/")
        rows.append((name.replace("BM_", ""), int(arg) if arg.isdigit() else arg, b["bytes_per_second"] / 1e9,
                     b.get("label", "")))
    return rows


def audit(bins, work):
    """System calls and allocations of one upgrade of the demo: strace -c on
    the stub as shipped, memcheck's allocation log on the same objects
    linked dynamically (a static program's allocator cannot be traced)."""
    found = {}
    top = os.path.join(work, "audit")
    shutil.rmtree(top, ignore_errors=True)
    stub = bins.get("orvexupd-dynamic")
    run_quiet([bins["patchtool"], "demo", top])
    old, patch = os.path.join(top, "old"), os.path.join(top, PATCH)
    game = os.path.join(top, "game")
    if have("strace"):
        shutil.rmtree(game, ignore_errors=True)
        run_quiet(["cp", "-a", old, game])
        log = os.path.join(top, "strace.txt")
        subprocess.run(["strace", "-f", "-c", "-o", log, patch], cwd=game, input=b"y\n", stdout=subprocess.DEVNULL,
                       check=True)
        calls = {}
        for line in open(log):
            parts = line.split()
            if len(parts) >= 5 and parts[-1].isidentifier() and parts[3].isdigit():
                calls[parts[-1]] = int(parts[3])
            elif len(parts) >= 4 and parts[-1].isidentifier() and parts[2].isdigit():
                calls[parts[-1]] = int(parts[2])
        calls.pop("total", None)
        found["syscalls"] = calls
    if stub and have("valgrind"):
        dyn = os.path.join(top, "dynamic")
        run_quiet([bins["patchtool"], "demo", "--stub", stub, dyn])
        shutil.rmtree(game, ignore_errors=True)
        run_quiet(["cp", "-a", os.path.join(dyn, "old"), game])
        log = os.path.join(top, "memcheck.txt")
        subprocess.run(["valgrind", "--trace-malloc=yes", f"--log-file={log}", os.path.join(dyn, PATCH)],
                       cwd=game, input=b"y\n", stdout=subprocess.DEVNULL, check=True)
        sizes = {}
        peak = live = 0
        blocks = {}
        for line in open(log):
            # A realloc of nothing is logged as "realloc(0x0,N)malloc(N) = P".
            m = re.search(r"--\d+-- (?:realloc\(0x0,\d+\))?(malloc|calloc|realloc)\(([^)]*)\) = (0x[0-9A-F]+)", line)
            if m:
                args_ = [int(a, 0) for a in m.group(2).split(",")]
                n = args_[0] * args_[1] if m.group(1) == "calloc" else args_[-1]
                if m.group(1) == "realloc" and args_[0] in blocks:
                    live -= blocks.pop(args_[0])
                sizes[n] = sizes.get(n, 0) + 1
                blocks[int(m.group(3), 16)] = n
                live += n
                peak = max(peak, live)
                continue
            m = re.search(r"--\d+-- free\((0x[0-9A-F]+)\)", line)
            if m and int(m.group(1), 16) in blocks:
                live -= blocks.pop(int(m.group(1), 16))
        with open(os.path.join(dyn, PATCH), "rb") as f:
            _, _, entry_count = entries_of(f.read())
        with open(os.path.join(dyn, "old", ARCHIVE), "rb") as f:
            resources = len(archive_directory(f.read())[0])
        found["allocations"] = dict(by_size=sizes, peak=peak, leaked=live, entries=entry_count, resources=resources)
    shutil.rmtree(top, ignore_errors=True)
    return found


# ---- the report ------------------------------------------------------------------


def report(results, facts, crc, audit_found, args):
    lines = []
    w = lines.append
    m = facts["machine"]
    w("# Upgrade benchmark")
    w("")
    shown = os.environ.get("ORVEX_BENCH_COMMAND") or " ".join(["bench/run.sh"] + args.argv)
    w(f"Generated by `{shown}` on {datetime.date.today().isoformat()}; "
      f"the whole run took {facts['elapsed']:.0f} s.")
    w("")
    w("## Machine")
    w("")
    w(f"- CPU: {m['cpu']}, {m['cores']} cores")
    w(f"- memory: {m['memory']}")
    w(f"- disk: {m['disk']}")
    w(f"- system: {m['os']}, kernel {m['kernel']}")
    w(f"- load average at the start and the end: {' '.join(m['load'])}; {' '.join(m['load_end'])} "
      "(a shared machine: other work ran beside the benchmark)")
    fs = facts["filesystem"]
    w(f"- filesystem of the work folder, where every contender reads and writes: {fs['type']} "
      f"(`stat -f`: {fs['stat']}) on {fs['device']}, mounted on {fs['mount']} with `{fs['options']}`")
    if "discard" in fs["options"].split(","):
        w("  (`discard`: every block a removed file frees is trimmed on the device before the removal")
        w("  returns, so replacing a file costs the trim of the old one's blocks; see \"cp --reflink=never")
        w("  + mv over the old archive\")")
    w("")
    w("Every timed run starts from a fresh state (a copy of the old installation, or an empty output")
    w("folder) written back with sync; the files read are in the page cache, as they are when a user runs")
    w("the update right after unpacking it. Times are wall time from the spawn to the exit.")
    w("")
    s = facts["stub"]
    w("## The updater's size")
    w("")
    w(f"`orvexupd`: {s['size']:,} bytes ({s['size'] / 1024:.0f} KiB), "
      f"{'static' if s['static'] else 'NOT static'}, {'stripped' if s['stripped'] else 'NOT stripped'} "
      f"(target: 800 KB at most).")
    w("")
    if crc:
        w("## Checksum throughput")
        w("")
        w("`crc_bench --benchmark_min_time=0.5` (GB/s = 10^9 bytes per second):")
        w("")
        w("| implementation | 64,000 bytes | 16 MiB | |")
        w("| --- | ---: | ---: | --- |")
        by = {}
        for name, arg, gbs, label in crc:
            by.setdefault(name, {})[arg] = gbs
            if label:
                by[name]["label"] = label
        for name, row in by.items():
            cells = [f"{row[k]:.2f}" if k in row else "" for k in (64000, 16777216)]
            w(f"| {name} | {cells[0]} | {cells[1]} | {row.get('label', '')} |")
        w("")
        w("Fast is what the updater uses (the path chosen at run time); Reference is the table-driven")
        w("path it is tested against.")
        w("")
    w("## Upgrade times")
    w("")
    first = results[0]
    w("The updater does the whole upgrade: payload check, verification of every file, readiness check,")
    w(f"{first['whole_files']} whole files replaced, the archive written once beside the old one and renamed over it "
      "(the drive has room for a second copy) and the obsolete file removed. xdelta3 -d, bspatch and")
    w(f"cp make only the new archive ({first['archive_share'] * 100:.0f} % of the new installation's bytes at the demo's size); "
      f"\"xdelta3 -d x{first['whole_files'] + 1}\"")
    w("applies one xdelta3 patch to every changed file, which is the whole job. Ratio = the updater's")
    w("median divided by the other's: at most 1.0 means the updater is as fast or faster.")
    w("")
    for r in results:
        w(f"### {r['label']} (old archive {r['sizes']['old archive']:,} bytes), {r['runs']} runs each")
        w("")
        w("| | median ms | min | max | user + system ms | ratio | peak RSS | read (x new archive) | "
          "written (x new archive) |")
        w("| --- | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
        up = r["contenders"][0]
        archive = r["sizes"]["new archive"]
        for c in r["contenders"]:
            ratio = up["median"] / c["median"] if c["median"] > 0 else float("nan")
            w(f"| {c['label']} | {ms(c['median'])} | {ms(c['low'])} | {ms(c['high'])} | "
              f"{ms(c['user'])} + {ms(c['system'])} | {ratio:.2f} | "
              f"{c['maxrss_kb'] / 1024:.2f} MiB | {mb(c['rchar'])} ({c['rchar'] / archive:.1f}) | "
              f"{mb(c['wchar'])} ({c['wchar'] / archive:.1f}) |")
        if r["skipped"]:
            w("")
            w("Skipped: " + "; ".join(r["skipped"]) + ".")
        w("")
        w("Read and written: rchar and wchar of /proc/PID/io, medians of the runs, for the whole contender")
        w("(the updater's whole upgrade, every xdelta3 run of the x8 contender); a copy made inside the")
        w("kernel counts as read and written there as well.")
        w("")
        w("| file | bytes |")
        w("| --- | ---: |")
        for k, v in r["sizes"].items():
            w(f"| {k} | {v:,} |")
        if r["encode"]:
            w("")
            w("Making the comparison patches took " +
              ", ".join(f"{k} {v:.1f} s" for k, v in r["encode"].items()) + ".")
        w("")
        mr, mw = r["model_reads"], r["model_writes"]
        tr, tw = sum(mr.values()), sum(mw.values())
        meas = r["measured"]
        w("The updater's bytes (rchar/wchar of /proc/PID/io, every run alike) against what the in-place")
        w("algorithm (the mode without room for a second archive) must move, step by step:")
        w("")
        w("| step | read | written |")
        w("| --- | ---: | ---: |")
        for k in sorted(set(mr) | set(mw), key=lambda k: -(mr.get(k, 0) + mw.get(k, 0))):
            w(f"| {k} | {mr.get(k, 0):,} | {mw.get(k, 0):,} |")
        w(f"| **in place, total** | **{tr:,}** | **{tw:,}** |")
        w(f"| **updater, measured (written once)** | **{int(meas['rchar']):,}** | **{int(meas['wchar']):,}** |")
        w(f"| measured - in place | {int(meas['rchar']) - tr:+,} | {int(meas['wchar']) - tw:+,} |")
        w("")
        w(f"System calls: {int(meas['syscr']):,} reads, {int(meas['syscw']):,} writes "
          f"({meas['rchar'] / max(meas['syscr'], 1) / 1000:.1f} KB and {meas['wchar'] / max(meas['syscw'], 1) / 1000:.1f} KB "
          f"a call on average).")
        w("")

    w("## The curve")
    w("")
    w("| old archive | updater ms | xdelta3 -d ms (ratio) | xdelta3 -d x8 ms (ratio) | cp ms | "
      "cp --reflink=never ms (ratio) | cp + mv over the old ms (ratio) | bytes the updater moved | "
      "in place would move | updater GB/s moved | peak RSS |")
    w("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for r in results:
        c = {x["key"]: x for x in r["contenders"]}
        up = c["updater"]

        def vs(key):
            x = c.get(key)
            return f"{ms(x['median'])} ({up['median'] / x['median']:.2f})" if x else "-"

        moved = r["measured"]["rchar"] + r["measured"]["wchar"]
        inplace = sum(r["model_reads"].values()) + sum(r["model_writes"].values())
        w(f"| {r['sizes']['old archive'] / 1e6:.1f} MB | {ms(up['median'])} | {vs('xdelta3')} | {vs('xdelta3-all')} | "
          f"{ms(c['copy']['median'])} | {vs('copy-bytes')} | {vs('replace')} | "
          f"{moved / 1e6:,.0f} MB ({moved / r['sizes']['old archive']:.1f}x the archive) | "
          f"{inplace / 1e6:,.0f} MB | {moved / up['median'] / 1e9:.1f} | {up['maxrss_kb'] / 1024:.2f} MiB |")
    w("")
    r = results[-1]
    tails = r["model_reads"].get("archive: tail moves", 0)
    meas = r["measured"]
    up = r["contenders"][0]
    old = r["sizes"]["old archive"]
    w(f"Where the time goes ({r['label']}): the readiness check applies the delta to a virtual copy of the")
    w("archive (extents over the installed archive and the patch: no data moves) and keeps it; the update")
    w("pass replays its lines and writes the result once: the room for all of it set aside first (fallocate),")
    w("the installed archive's and the patch's extents copied inside the kernel, then the new file read back")
    w("for its post-check and renamed over the old one.")
    w(f"The updater reads {meas['rchar'] / old:.1f} times the archive and writes {meas['wchar'] / old:.1f} times it "
      "(/proc/PID/io counts a copy in the kernel")
    w("as read and written): the checksum passes the integrity rules require (verification, the directory's")
    w("checksums, the post-check; the result's own checksum is combined from the resources' and reads only")
    w("the bytes no resource covers), each read by up to 8 worker processes at once, and the copy. Patched")
    w(f"in place, the same upgrade would move {tails * 2 / 1e6:,.0f} MB through the copy buffer for the tails alone "
      f"({tails / old:.0f} times the archive each way).")
    w(f"User time is {up['user'] / max(up['user'] + up['system'], 1e-9) * 100:.0f} % of the "
      "updater's CPU time (its workers' included); the rest is the kernel: copying page cache to the")
    w("checksums' buffers, the copy, and freeing the old archive's blocks at the rename (\"cp + mv over the old\"")
    w("shows what that costs on this filesystem).")
    ratios = [(x["label"], x["contenders"][0]["median"] / next(c["median"] for c in x["contenders"] if c["key"] == "xdelta3"))
              for x in results if any(c["key"] == "xdelta3" for c in x["contenders"])]
    if ratios:
        w("The ratio to xdelta3 -d on the archive: " + ", ".join(f"{l} {q:.2f}" for l, q in ratios) + ".")
    w("")
    w("## The cost of durability")
    w("")
    w("The updater flushes each temporary file before its rename, the folder after the renames, and a file")
    w("written in place before the closing lines. Its cost: the same objects linked dynamically, timed with")
    w("the flushes and with fsync and fdatasync turned off (bench/noflush.so preloaded; both started through")
    w("env). The durable contenders do the same job on the archive alone: the new file written beside the old")
    w("one, flushed (`sync --data`), renamed over it (`mv`) and the folder flushed (`sync DIR`).")
    w("")
    w("| old archive | updater ms | flushes off ms | durability costs | durable replace ms (ratio) | "
      "xdelta3 -d durable ms (ratio) | replace without flushes ms | its flushes cost |")
    w("| ---: | ---: | ---: | ---: | ---: | ---: | ---: | ---: |")
    for r in results:
        c = {x["key"]: x for x in r["contenders"]}
        up = c["updater"]

        def vs(key):
            x = c.get(key)
            return f"{ms(x['median'])} ({up['median'] / x['median']:.2f})" if x else "-"

        dyn, off = c.get("updater-dynamic"), c.get("updater-noflush")
        cost = (f"{ms(dyn['median'] - off['median'])} ms ({(dyn['median'] / off['median'] - 1) * 100:+.0f} %)"
                if dyn and off else "-")
        rep, repd = c.get("replace"), c.get("replace-durable")
        rcost = (f"{ms(repd['median'] - rep['median'])} ms ({(repd['median'] / rep['median'] - 1) * 100:+.0f} %)"
                 if rep and repd else "-")
        w(f"| {r['sizes']['old archive'] / 1e6:.1f} MB | {ms(dyn['median']) if dyn else '-'} | "
          f"{ms(off['median']) if off else '-'} | {cost} | {vs('replace-durable')} | {vs('xdelta3-durable')} | "
          f"{ms(rep['median']) if rep else '-'} | {rcost} |")
    w("")
    w("Ratios are the (static) updater's median divided by the other's, as above.")
    w("")
    if audit_found:
        w("## Audit of one demo upgrade")
        w("")
        calls = audit_found.get("syscalls")
        if calls:
            top = sorted(calls.items(), key=lambda kv: -kv[1])
            w("System calls (strace -c -f, the static stub): " + ", ".join(f"{k} {v}" for k, v in top) + ".")
            w(f"No lseek: {'yes' if 'lseek' not in calls else 'NO (' + str(calls['lseek']) + ')'}; "
              "every transfer is positional (pread/pwrite).")
            w("")
        alloc = audit_found.get("allocations")
        if alloc:
            total = sum(alloc["by_size"].values())
            w(f"Heap allocations (valgrind --trace-malloc, the same objects linked dynamically): {total} in all, "
              f"peak live heap {alloc['peak']:,} bytes, {alloc['leaked']:,} bytes live at exit (the run state, "
              "which lives until the process ends):")
            w("")
            legend = {64000: "the copy buffer (1), and the checksum buffer, taken and given back by every checksum "
                             "of a file or resource (ValidateFP)",
                      34500: "the archive's directory buffer (750 entries): the readiness check's test of the "
                             "installed archive, its dry run, the patch itself",
                      32816: "the C library's buffer of an opened folder: every target's name is resolved by "
                             "listing the folder (the names are matched without regard to case)",
                      65536: "the readiness check's arena of the records written through the virtual copy",
                      36 * alloc["entries"]: "the patch's directory",
                      24 * alloc["resources"]: "the C library's qsort, merging the installed resources sorted by "
                                               "position (the readiness check's overlap test)",
                      64: "the readiness check's two virtual files",
                      32: "a file handle of the file layer, one per open"}
            w("| bytes | times | what |")
            w("| ---: | ---: | --- |")
            for n, k in sorted(alloc["by_size"].items(), key=lambda kv: -kv[0]):
                what = legend.get(n, "an extent list of the readiness check (40 bytes an extent, grown by doubling)"
                                  if n % 640 == 0 and (n // 640) & (n // 640 - 1) == 0 else "?")
                w(f"| {n:,} | {k} | {what} |")
            w("")
    return "\n".join(lines) + "\n"


def main():
    ap = argparse.ArgumentParser(description=__doc__, formatter_class=argparse.RawDescriptionHelpFormatter)
    ap.add_argument("--sizes", default="demo,50M,500M",
                    help="archive sizes, comma-separated: demo (its own, ~5 MB) or BYTES with K, M, G (powers of "
                         "1000), up to the demo's 1 GiB; e.g. demo,200M,500M")
    ap.add_argument("--runs", type=int, default=0,
                    help="timed runs of each contender per size (default: 21 below 20 MB, 9 below 200 MB, else 7)")
    ap.add_argument("--build", default=os.path.join(ROOT, "build-bench"), help="the Release build folder")
    ap.add_argument("--work", default=None, help="scratch folder (default: BUILD/bench-work)")
    ap.add_argument("--out", default=os.path.join(HERE, "RESULTS.md"), help="the report (- for standard output only)")
    ap.add_argument("--bsdiff-limit", type=parse_size, default=parse_size("64M"),
                    help="largest archive that bsdiff is run on (default 64M)")
    ap.add_argument("--no-audit", action="store_true", help="leave out the strace and valgrind audit")
    ap.add_argument("--no-crc", action="store_true", help="leave out the checksum benchmark")
    ap.add_argument("--keep", action="store_true", help="keep the generated installations")
    ap.add_argument("--inplace", action="store_true",
                    help="only the archive patched in place against the atomic mode (default sizes 200M,500M), "
                         "into RESULTS.md between its in-place markers")
    ap.add_argument("--label", default=None,
                    help="with --inplace: the rows' label for the code measured (default: its branch and commit)")
    ap.add_argument("--no-small-drive", action="store_true",
                    help="with --inplace: only the free-space override, no tmpfs")
    args = ap.parse_args()
    args.argv = sys.argv[1:]
    args.argv = [a for i, a in enumerate(args.argv) if a != "--build" and (i == 0 or args.argv[i - 1] != "--build")]
    if args.inplace and args.sizes == ap.get_default("sizes"):
        args.sizes = "200M,500M"
    sizes = [parse_size(s) for s in args.sizes.split(",") if s]
    bins = {n: os.path.join(args.build, "bin", n) for n in ("orvexupd", "patchtool")
            + (("orvexupd-faulty",) if args.inplace else ())}
    for n, p in bins.items():
        if not os.path.exists(p):
            sys.exit(f"{p}: missing (build the Release programs first, or run bench/run.sh)")
    global SPAWN
    SPAWN = os.path.join(args.build, "bench", "spawn")
    if not os.path.exists(SPAWN):
        sys.exit(f"{SPAWN}: missing (cmake --build {args.build} --target spawn, or run bench/run.sh)")
    dyn = os.path.join(args.build, "bench", "orvexupd-dynamic")
    if os.path.exists(dyn):
        bins["orvexupd-dynamic"] = dyn
    noflush = os.path.join(args.build, "bench", "noflush.so")
    if os.path.exists(noflush):
        bins["noflush"] = noflush
    work = args.work or os.path.join(args.build, "bench-work")
    os.makedirs(work, exist_ok=True)

    if args.inplace:
        code = args.label or code_label()
        measured = [dict(bench_inplace_size(s, args, bins, work), code=code) for s in sizes]
        text = inplace_report(measured, args)
        print(text.split(INPLACE_BEGIN, 1)[1].split(INPLACE_END, 1)[0])
        if args.out != "-":
            with open(args.out, "w") as f:
                f.write(text)
            note(f"written to {args.out}")
        return

    facts = dict(machine=machine(), stub=stub_facts(bins["orvexupd"]), filesystem=filesystem(work))
    started = time.perf_counter()
    results = [bench_size(s, args, bins, work) for s in sizes]
    crc = None if args.no_crc else crc_benchmark(args.build)
    audit_found = None if args.no_audit else audit(bins, work)
    facts["elapsed"] = time.perf_counter() - started
    facts["machine"]["load_end"] = open("/proc/loadavg").read().split()[:3]
    text = report(results, facts, crc, audit_found, args)
    print(text)
    if args.out != "-":
        with open(args.out, "w") as f:
            f.write(text)
        note(f"written to {args.out}")


if __name__ == "__main__":
    main()
