#!/usr/bin/env python3
"""A 20 MB H.264 video played in the shell (embedded in its assets, read through its media server)
beside the bare engine playing the same file over http on 127.0.0.1 (Range requests), one page
for both (media-bench/index.html): the time from play() to the first timeupdate with currentTime
> 0 (and to the first frame the page sees the clock move), the time of a seek to 60% (to
'seeked', and until the clock moves past the target), the bytes read when play starts, and the
memory of the UI process and of the web process that plays.

    bench/desktop/media-bench.py --build <build dir> [--runs 5]

It makes the video with ffmpeg into <build>/bench/desktop/media-www/ (once) and builds the
shell's benchmark program with it. Without a display it runs itself again under Xvfb.
"""
import argparse
import http.server
import importlib.util
import json
import os
import queue
import shutil
import statistics
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
# The process helpers of the start-up benchmark beside this one.
_spec = importlib.util.spec_from_file_location("run_bench", os.path.join(HERE, "run-bench.py"))
run_bench = importlib.util.module_from_spec(_spec)
_spec.loader.exec_module(run_bench)
descendants = run_bench.descendants
VIDEO_BYTES = 20 * 1024 * 1024


def make_video(folder):
    os.makedirs(folder, exist_ok=True)
    shutil.copyfile(os.path.join(HERE, "media-bench", "index.html"), os.path.join(folder, "index.html"))
    path = os.path.join(folder, "movie.mp4")
    if os.path.exists(path) and os.path.getsize(path) >= VIDEO_BYTES:
        return path
    # Noise keeps the encoder at its rate: 40 s at about 4.2 Mbit/s.
    subprocess.run(["ffmpeg", "-loglevel", "error", "-y", "-f", "lavfi", "-i",
                    "testsrc2=size=640x360:rate=30:duration=40,noise=alls=30:allf=t+u", "-f", "lavfi", "-i",
                    "sine=frequency=440:sample_rate=48000:duration=40", "-c:v", "libx264", "-preset", "veryfast",
                    "-b:v", "4100k", "-maxrate", "4100k", "-bufsize", "8200k", "-pix_fmt", "yuv420p", "-c:a", "aac",
                    "-b:a", "128k", "-movflags", "+faststart", "-shortest", path], check=True)
    return path


class Counting(http.server.SimpleHTTPRequestHandler):
    """Static files with single byte ranges, counting what it sends."""
    sent = 0
    lock = threading.Lock()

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
            if start:
                first = int(start)
                last = min(int(end), size - 1) if end else size - 1
            else:
                first = max(size - int(end), 0)
            status = 206
        self.send_response(status)
        self.send_header("Content-Type", "video/mp4" if path.endswith(".mp4") else "text/html")
        self.send_header("Accept-Ranges", "bytes")
        self.send_header("Content-Length", str(last + 1 - first))
        if status == 206:
            self.send_header("Content-Range", f"bytes {first}-{last}/{size}")
        self.end_headers()
        with open(path, "rb") as f:
            f.seek(first)
            left = last + 1 - first
            try:
                while left > 0:
                    chunk = f.read(min(left, 65536))
                    self.wfile.write(chunk)
                    left -= len(chunk)
                    with Counting.lock:
                        Counting.sent += len(chunk)
            except (BrokenPipeError, ConnectionResetError):
                pass


def status_kb(pid):
    """VmRSS, RssAnon and RssFile of one process, in kB."""
    values = {}
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                key, _, rest = line.partition(":")
                if key in ("VmRSS", "RssAnon", "RssFile"):
                    values[key] = int(rest.split()[0])
    except OSError:
        pass
    return values


def web_processes(root):
    out = []
    for pid in descendants(root)[1:]:
        try:
            with open(f"/proc/{pid}/comm") as f:
                if f.read().startswith("WebKitWebProces"):
                    out.append(pid)
        except OSError:
            pass
    return out


def pss_kb(pids):
    return sum(run_bench.memory_kb(pid)[1] for pid in pids)


class SourceReads:
    """The bytes the shell's media source has read, from its log lines on stderr."""

    def __init__(self, stream):
        self.total = 0
        threading.Thread(target=self.follow, args=(stream,), daemon=True).start()

    def follow(self, stream):
        for line in stream:
            at = line.find("read ")
            if "nalvomedia" in line and at >= 0:
                self.total += int(line[at + 5:].split()[0])


def run_once(argv, shell):
    home = tempfile.mkdtemp(prefix="nalvo-media-bench-")
    env = run_bench.private_env(home)
    with Counting.lock:
        Counting.sent = 0
    if shell:
        env["GST_DEBUG"] = "nalvomedia:6"
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                            stderr=subprocess.PIPE if shell else subprocess.DEVNULL, env=env, start_new_session=True,
                            text=True, errors="replace")
    reads = SourceReads(proc.stderr) if shell else None
    read = lambda: reads.total if shell else Counting.sent
    result, peaks, sampling = {}, {"ui_anon": 0, "ui_rss": 0, "web_anon": 0, "all_pss": 0}, threading.Event()

    def sample():
        while not sampling.wait(0.05):
            ui = status_kb(proc.pid)
            peaks["ui_anon"] = max(peaks["ui_anon"], ui.get("RssAnon", 0))
            peaks["ui_rss"] = max(peaks["ui_rss"], ui.get("VmRSS", 0))
            for pid in web_processes(proc.pid):
                peaks["web_anon"] = max(peaks["web_anon"], status_kb(pid).get("RssAnon", 0))
            peaks["all_pss"] = max(peaks["all_pss"], pss_kb(descendants(proc.pid)))

    sampler = threading.Thread(target=sample)
    lines = queue.Queue()
    threading.Thread(target=lambda: [lines.put(line) for line in proc.stdout] + [lines.put("")], daemon=True).start()
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            try:
                line = lines.get(timeout=max(deadline - time.monotonic(), 0.01))
            except queue.Empty:
                break
            if not line:
                break
            marker = "REPORT " if shell else "BENCH "
            if marker not in line:
                continue
            event = json.loads(line[line.index(marker) + len(marker):])
            kind = event.get("event")
            if kind == "metadata":
                ui = status_kb(proc.pid)
                result["ui_anon_before"] = ui.get("RssAnon", 0)
                result["ui_rss_before"] = ui.get("VmRSS", 0)
                result["web_anon_before"] = max((status_kb(p).get("RssAnon", 0) for p in web_processes(proc.pid)),
                                                default=0)
                result["all_pss_before"] = pss_kb(descendants(proc.pid))
                sampler.start()
            elif kind == "playing":
                result.update(timeupdate_ms=event["timeupdate_ms"], advance_ms=event["advance_ms"])
                result["read_at_play"] = read()
            elif kind == "seeked":
                result.update(seeked_ms=event["seeked_ms"], seek_playing_ms=event["playing_ms"])
            elif kind == "done":
                result["read_total"] = read()
                break
            elif kind == "error":
                result["error"] = event.get("code")
                break
    finally:
        sampling.set()
        if sampler.is_alive():
            sampler.join()
        result.update({f"{k}_peak": v for k, v in peaks.items()})
        run_bench.end_program(proc)
        shutil.rmtree(home, ignore_errors=True)
    return result


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=5)
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", "xvfb-run", "-a", "-s",
                                       "-screen 0 1280x1024x24 -nolisten tcp", sys.executable, *sys.argv])
    build = os.path.abspath(args.build)
    folder = os.path.join(build, "bench", "desktop", "media-www")
    video = make_video(folder)
    subprocess.run(["ninja", "-C", build, "-j", "3", "desktop_media_bench_host", "desktop_bare_webkit"], check=True,
                   stdout=subprocess.DEVNULL)
    handler = lambda *a, **k: Counting(*a, directory=folder, **k)
    server = http.server.ThreadingHTTPServer(("127.0.0.1", 0), handler)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    programs = {  # the program, and whether it is the shell
        "shell": ([os.path.join(build, "src", "desktop_media_bench_host")], True),
        "bare": ([os.path.join(build, "bench", "desktop", "desktop_bare_webkit"), "--url",
                  f"http://127.0.0.1:{server.server_address[1]}/index.html"], False),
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

    size = os.path.getsize(video)
    mb = lambda kb: kb / 1024
    print(f"video: {size / 1e6:.1f} MB H.264 + AAC, 640x360, 40 s; {args.runs} runs each, medians")
    print(f"{'':7}{'play->timeupdate':>17}{'play->advance':>14}{'seek->seeked':>13}{'seek->advance':>14}"
          f"{'MB read at play':>16}{'in all':>8}")
    for name in programs:
        errors = [r["error"] for r in runs[name] if "error" in r]
        print(f"{name:7}{med(name, 'timeupdate_ms'):15.0f}ms{med(name, 'advance_ms'):12.0f}ms"
              f"{med(name, 'seeked_ms'):11.0f}ms{med(name, 'seek_playing_ms'):12.0f}ms"
              f"{med(name, 'read_at_play') / 1e6:16.2f}{med(name, 'read_total') / 1e6:8.1f}"
              + (f"   errors: {errors}" if errors else ""))
    print(f"{'':7}{'UI anon MB':>11}{'peak':>7}{'UI RSS MB':>11}{'peak':>7}{'web anon MB':>13}{'peak':>7}"
          f"{'all PSS MB':>12}{'peak':>7}")
    for name in programs:
        print(f"{name:7}{mb(med(name, 'ui_anon_before')):11.1f}{mb(med(name, 'ui_anon_peak')):7.1f}"
              f"{mb(med(name, 'ui_rss_before')):11.1f}{mb(med(name, 'ui_rss_peak')):7.1f}"
              f"{mb(med(name, 'web_anon_before')):13.1f}{mb(med(name, 'web_anon_peak')):7.1f}"
              f"{mb(med(name, 'all_pss_before')):12.1f}{mb(med(name, 'all_pss_peak')):7.1f}")
    print("MB read: what the shell's media source had read (its log), or what the http server had sent (bare), when "
          "the clock first moved and in all. Memory: before play() and the peak while it played (every 50 ms), of "
          "the UI process, the web process that plays, and all the program's processes together.")

if __name__ == "__main__":
    main()
