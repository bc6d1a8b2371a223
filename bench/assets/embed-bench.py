#!/usr/bin/env python3
"""Wall time of the asset embedder on a generated 40 MB web application, one thread against
one per core (4 by default), side by side in one run; the outputs must be byte-identical.

    bench/assets/embed-bench.py --build <build dir> [--jobs 4] [--runs 1]

The application is generated into a temporary folder and removed afterwards: 389 files, 217
distinct contents, shaped like the real bundle (images, videos and WebAssembly that barely
compress; scripts, a style sheet and a manifest that do).
"""
import argparse
import filecmp
import os
import random
import resource
import shutil
import subprocess
import tempfile
import time


def text_file(rng, size):
    words = ["const", "function", "return", "export", "import", "await", "async", "this", "props", "state",
             "value", "index", "length", "render", "effect", "memo", "null", "undefined", "true", "false"]
    parts, n = [], 0
    while n < size:
        line = " ".join(rng.choice(words) + str(rng.randrange(5000)) for _ in range(12)) + ";\n"
        parts.append(line)
        n += len(line)
    return "".join(parts)[:size].encode()


def generate(root, rng):
    kinds = [  # (folder, extension, count, min size, max size, compressible)
        ("assets", "js", 90, 2_000, 160_000, True),
        ("assets", "css", 1, 300_000, 300_000, True),
        ("img", "png", 50, 5_000, 500_000, False),
        ("img", "webp", 30, 5_000, 300_000, False),
        ("img", "svg", 20, 500, 20_000, True),
        ("wasm", "wasm", 4, 1_000_000, 3_000_000, False),
        ("fonts", "woff2", 12, 20_000, 120_000, False),
        ("video", "webm", 8, 600_000, 2_400_000, False),
    ]
    distinct = []
    for folder, ext, count, low, high, compressible in kinds:
        for i in range(count):
            size = rng.randint(low, high)
            data = text_file(rng, size) if compressible else rng.randbytes(size)
            distinct.append((f"{folder}/{i:03d}.{ext}", data))
    distinct.append(("manifest.webmanifest", b'{"name":"Nalvo","display":"standalone"}'))
    distinct.append(("index.html", b"<!doctype html><title>Nalvo</title><script src=/assets/000.js></script>"))
    assert len(distinct) == 217, len(distinct)
    # The other 172 keys repeat small contents under other names, as hashed and locale copies do.
    files = list(distinct)
    small = [item for item in distinct if len(item[1]) < 100_000]
    for i in range(389 - len(distinct)):
        name, data = rng.choice(small)
        files.append((f"copies/{i:03d}-{os.path.basename(name)}", data))
    total = 0
    for name, data in files:
        path = os.path.join(root, name)
        os.makedirs(os.path.dirname(path), exist_ok=True)
        with open(path, "wb") as f:
            f.write(data)
        total += len(data)
    return len(files), sum(len(d) for _, d in distinct), total


def run(tool, jobs, www, out):
    """(wall seconds, CPU seconds) of one run."""
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.monotonic()
    subprocess.run([tool, "--jobs", str(jobs), www, "bench", out], check=True)
    wall = time.monotonic() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--jobs", type=int, default=4)
    parser.add_argument("--runs", type=int, default=1)
    parser.add_argument("--reference", help="an earlier embedder (no --jobs) whose output must be the same")
    args = parser.parse_args()
    tool = os.path.join(os.path.abspath(args.build), "tools", "embed-assets", "nalvo-embed-assets")
    work = tempfile.mkdtemp(prefix="nalvo-embed-bench-")
    try:
        www = os.path.join(work, "www")
        keys, distinct_bytes, all_bytes = generate(www, random.Random(15))
        print(f"web app: {keys} files, {all_bytes / 1e6:.1f} MB, {distinct_bytes / 1e6:.1f} MB distinct")
        times = {1: [], args.jobs: []}
        for r in range(args.runs):
            for jobs in times:  # taking turns, so drift hits both alike
                times[jobs].append(run(tool, jobs, www, os.path.join(work, f"out-{jobs}")))
        blob = os.path.join(work, f"out-{args.jobs}", "blob.bin")
        same = all(filecmp.cmp(os.path.join(work, "out-1", f), os.path.join(work, f"out-{args.jobs}", f), shallow=False)
                   for f in ("blob.bin", "table.cpp"))
        print(f"compressed: {os.path.getsize(blob) / 1e6:.1f} MB; outputs byte-identical: {same}")
        if args.reference:
            start = time.monotonic()
            subprocess.run([args.reference, www, "bench", os.path.join(work, "out-reference")], check=True)
            took = time.monotonic() - start
            same_ref = all(filecmp.cmp(os.path.join(work, "out-reference", f), os.path.join(work, "out-1", f), shallow=False)
                           for f in ("blob.bin", "table.cpp"))
            print(f"reference embedder: {took:.1f} s; byte-identical to it: {same_ref}")
        (one, one_cpu), (many, many_cpu) = min(times[1]), min(times[args.jobs])
        print(f"wall time, 1 thread: {one:.1f} s ({one_cpu:.1f} s CPU); {args.jobs} threads: {many:.1f} s "
              f"({many_cpu:.1f} s CPU, {one / many:.1f}x); goal < 15 s: {'ok' if many < 15 else 'MISSED'}")
        print(f"load average while it ran: {os.getloadavg()[0]:.1f} on {os.cpu_count()} cores")
    finally:
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
