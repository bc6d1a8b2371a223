#!/usr/bin/env python3
"""Page assets fetched whole, in the shell (embedded, served by its scheme handler) beside the bare
engine fetching the same files over http on 127.0.0.1, one page for both (fetch-bench/index.html):
a 235 MB file that barely compresses (as a video does) read as a stream (the response body's reader),
then fetched whole (arrayBuffer), then with "Range: bytes=0-",
then 60 fetches at once of a 20 MiB script that is kept as one compressed stream; during each, a
small file fetched every 20 ms. Reported: the time of each, the small file's worst and median wait,
and the UI process's memory (VmRSS and RssAnon) idle before and at its peak during each.

    bench/desktop/fetch-bench.py --build <build dir> [--runs 3]

It makes the files into <build>/bench/desktop/fetch-www/ (once) and builds the shell's benchmark
program with them. Without a display it runs itself again under Xvfb.
"""
import argparse
import http.server
import importlib.util
import json
import os
import queue
import random
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
_spec = importlib.util.spec_from_file_location("run_bench", os.path.join(HERE, "run-bench.py"))
run_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_bench)
BIG_BYTES = 235 * 1000 * 1000
SCRIPT_BYTES = 20 * 1024 * 1024
PHASES = ("stream", "whole", "range", "script60")


def make_files(folder):
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(os.path.join(HERE, "fetch-bench", "index.html"), os.path.join(folder, "index.html"))
    with open(os.path.join(folder, "small.txt"), "w") as f:
        f.write("small\n" * 100)
    big = os.path.join(folder, "big.bin")
    if not os.path.exists(big) or os.path.getsize(big) != BIG_BYTES:
        with open(big, "wb") as f:
            left = BIG_BYTES
            while left:
                chunk = os.urandom(min(left, 1 << 20))
                f.write(chunk)
                left -= len(chunk)
    script = os.path.join(folder, "script.js")
    if not os.path.exists(script) or os.path.getsize(script) != SCRIPT_BYTES:
        # 1.5 MiB of varied text repeated: each 1 MiB block compresses poorly alone, the whole far
        # better, so the embedder keeps it as one stream.
        rng = random.Random(7)
        words = ["".join(rng.choice("abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(3, 12)))
                 for _ in range(50000)]
        base, size = [], 0
        while size < 3 * (1 << 19):
            line = f"var {rng.choice(words)}_{rng.randint(0, 1 << 30)} = \"{rng.choice(words)} {rng.choice(words)}\";\n"
            base.append(line)
            size += len(line)
        text = "".join(base)
        with open(script, "w") as f:
            f.write((text * (SCRIPT_BYTES // len(text) + 1))[:SCRIPT_BYTES])
    return folder


class Files(http.server.SimpleHTTPRequestHandler):
    """Static files with single byte ranges, sent with sendfile."""
    protocol_version = "HTTP/1.1"

    def log_message(self, *args):
        pass

    def do_GET(self):
        path = self.translate_path(self.path.split("?")[0])
        if not os.path.isfile(path):
            self.send_error(404)
            return
        size = os.path.getsize(path)
        first, last, status = 0, size - 1, 200
        header = self.headers.get("Range", "")
        if header.startswith("bytes="):
            start, _, end = header[6:].partition("-")
            first = int(start) if start else max(size - int(end), 0)
            last = min(int(end), size - 1) if start and end else size - 1
            status = 206
        self.send_response(status)
        types = {".html": "text/html", ".js": "text/javascript", ".txt": "text/plain"}
        self.send_header("Content-Type", types.get(os.path.splitext(path)[1], "application/octet-stream"))
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Cache-Control", "no-cache")
        self.send_header("Content-Length", str(last + 1 - first))
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.end_headers()
        try:
            with open(path, "rb") as f:
                self.wfile.flush()
                self.connection.sendfile(f, first, last + 1 - first)
        except (BrokenPipeError, ConnectionResetError):
            pass


def status_kb(pid):
    values = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "RssAnon"):
                    values[key] = int(rest.split()[0])
    except OSError:
        pass
    return values


def run_once(argv, shell):
    home = tempfile.mkdtemp(prefix="nalvo-fetch-bench-")
    env = run_bench.private_env(home)
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            start_new_session=True, text=True, errors="replace")
    result, peak, sampling, sampler, probes = {}, {}, threading.Event(), None, []

    def sample():
        while not sampling.wait(0.02):
            now = status_kb(proc.pid)
            for key in ("VmRSS", "RssAnon"):
                peak[key] = max(peak.get(key, 0), now.get(key, 0))

    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout] + [lines.put("")], daemon=True).start()
    try:
        deadline = time.monotonic() + 300
        while time.monotonic() < deadline:
            try:
                line = lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                break
            marker = "REPORT " if shell else "BENCH "
            if not line:
                break
            if marker not in line:
                continue
            event = json.loads(line[line.index(marker) + len(marker):])
            kind, phase = event.get("event"), event.get("phase")
            if kind == "probe":
                probes.extend(event["waits"])
            elif kind == "idle":
                idle = status_kb(proc.pid)
                result[f"{phase}_rss_idle"] = idle.get("VmRSS", 0)
                result[f"{phase}_anon_idle"] = idle.get("RssAnon", 0)
            elif kind == "start":
                peak.clear()
                sampling.clear()
                sampler = threading.Thread(target=sample)
                sampler.start()
            elif kind == "done":
                sampling.set()
                sampler.join()
                result[f"{phase}_rss_peak"] = peak.get("VmRSS", 0)
                result[f"{phase}_anon_peak"] = peak.get("RssAnon", 0)
                for key in ("ms", "bytes", "small_max_ms", "small_median_ms"):
                    result[f"{phase}_{key}"] = event[key]
                if shell:
                    result[f"{phase}_window"] = (event["from"], event["to"])
            elif kind == "end":
                break
        # The other window's waits that began during each phase (its batches come every 250 ms).
        time.sleep(0.5)
        while not lines.empty():
            line = lines.get()
            if "REPORT " in line:
                event = json.loads(line[line.index("REPORT ") + 7:])
                if event.get("event") == "probe":
                    probes.extend(event["waits"])
        for phase in PHASES:
            if f"{phase}_window" in result:
                first, last = result.pop(f"{phase}_window")
                waits = [wait for start, wait in probes if first <= start <= last]
                if waits:
                    result[f"{phase}_other_max_ms"] = max(waits)
    finally:
        sampling.set()
        if sampler and sampler.is_alive():
            sampler.join()
        run_bench.end_program(proc)
        shutil.rmtree(home, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=3)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", "xvfb-run", "-a", "-s",
                                       "-screen 0 1280x1024x24 -nolisten tcp", sys.executable, *sys.argv])
    build = os.path.abspath(args.build)
    folder = make_files(os.path.join(build, "bench", "desktop", "fetch-www"))
    subprocess.run(["ninja", "-C", build, "-j", "3", "desktop_fetch_bench_host", "desktop_bare_webkit"], check=True,
                   stdout=subprocess.DEVNULL)
    handler = lambda *a, **k: Files(*a, directory=folder, **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    programs = {
        "shell": ([os.path.join(build, "src", "desktop_fetch_bench_host")], True),
        "bare": ([os.path.join(build, "bench", "desktop", "desktop_bare_webkit"), "--url",
                  f"http://127.0.0.1:{server.server_address[1]}/index.html"], False),
        # The bare engine with the simplest custom scheme handler: each file mapped and answered
        # whole from memory on the main loop. What any page of a custom scheme costs in the engine.
        "scheme": ([os.path.join(build, "bench", "desktop", "desktop_bare_webkit"), "--app", folder, "--url",
                    "nalvo://localhost/index.html"], False),
    }
    runs = {name: [] for name in programs}
    for round_ in range(args.runs):
        for name in (list(programs) if round_ % 2 == 0 else list(programs)[::-1]):
            argv, shell = programs[name]
            runs[name].append(run_once(argv, shell))
    server.shutdown()

    def med(name, key):
        values = [r[key] for r in runs[name] if key in r]
        return statistics.median(values) if values else float("nan")

    mb = lambda kb: kb / 1024
    print(f"{BIG_BYTES / 1e6:.0f} MB file read as a stream, fetched whole and as bytes=0-; 60 x a {SCRIPT_BYTES >> 20} MiB "
          f"script at once; "
          f"{args.runs} runs each, medians")
    print(f"{'':18}{'time':>9}{'small max':>11}{'median':>8}{'other max':>11}{'UI RSS MB':>11}{'peak':>7}"
          f"{'anon MB':>9}{'peak':>7}")
    for phase in PHASES:
        for name in programs:
            missing = sum(1 for r in runs[name] if f"{phase}_ms" not in r)
            print(f"{phase + ' ' + name:18}{med(name, phase + '_ms'):7.0f}ms{med(name, phase + '_small_max_ms'):9.0f}ms"
                  f"{med(name, phase + '_small_median_ms'):6.0f}ms{med(name, phase + '_other_max_ms'):9.0f}ms"
                  f"{mb(med(name, phase + '_rss_idle')):11.1f}"
                  f"{mb(med(name, phase + '_rss_peak')):7.1f}{mb(med(name, phase + '_anon_idle')):9.1f}"
                  f"{mb(med(name, phase + '_anon_peak')):7.1f}" + (f"   {missing} runs failed" if missing else ""))
    print("small: the waits of a small file fetched every 20 ms meanwhile by the same page; other: the longest wait "
          "of the same file fetched over and over by the shell's other window, whose page has a process of its own. "
          "Memory: of the UI process (the shell's, or the bare program's), just before each and its peak during it "
          "(every 20 ms). bare: the engine over http on 127.0.0.1; scheme: the engine with the simplest custom scheme "
          "handler.")


if __name__ == "__main__":
    main()
