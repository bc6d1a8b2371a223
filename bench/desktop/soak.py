#!/usr/bin/env python3
"""Soak of the linux desktop: batches of each kind of operation driven through a real window
(commands, byte answers, failures, events, native-style channel requests) and review-like
windows opened and destroyed, with the growth of the UI process (anonymous RSS) and of the
main page's web and network processes (anonymous RSS) per 1,000 operations after a warm-up batch.
Those processes are read by their own anonymous memory, not PSS: PSS shares library pages with
every other WebKit process on the machine and moved by megabytes as those came and went. The
page's script heap rises and falls by up to 8 MB between collections, so their growth is that of
the low points: the lowest reading of the batch's second half against that of its first half.
Five thousand operations may pass without a collection, so for the kinds that reach the page
--ops 20000 gives the steadier figure (still some 200 kB/1000 either way).

    bench/desktop/soak.py --build <build dir> [--ops 5000] [--windows 200] [--kinds native,window]

Without a display it runs itself again under Xvfb and a private session bus. Goal: under
50 kB per 1,000 operations for every kind.
"""
import argparse
import json
import os
import queue
import shutil
import signal
import subprocess
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))
sys.path.insert(0, HERE)
from importlib import import_module  # noqa: E402

bench = import_module("run-bench")


def status_kb(pid, key):
    try:
        with open(f"/proc/{pid}/status") as f:
            for line in f:
                if line.startswith(key + ":"):
                    return int(line.split()[1])
    except OSError:
        pass
    return 0


def snapshot(root, web):
    """UI process: anonymous RSS, threads and fds; the given web processes: summed anonymous RSS."""
    try:
        fds = len(os.listdir(f"/proc/{root}/fd"))
    except OSError:
        fds = 0
    return {
        "ui_anon_kb": status_kb(root, "RssAnon"),
        "ui_threads": status_kb(root, "Threads"),
        "ui_fds": fds,
        "web_anon_kb": sum(status_kb(pid, "RssAnon") for pid in web),
    }


class Host:
    def __init__(self, build, home):
        argv = [os.path.join(build, "tests", "e2e", "e2e_host"), "--id", f"org.nalvo.soak.p{os.getpid()}",
                "--pages", os.path.join(SOURCE, "tests", "e2e", "pages"), "--source", SOURCE,
                "--window", "main:/soak.html:visible"]
        env = dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1", HOME=home, XDG_CONFIG_HOME=f"{home}/config",
                   XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/run")
        os.makedirs(f"{home}/run", mode=0o700)
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=env, start_new_session=True, text=True)
        self.lines = queue.Queue()
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        for line in self.proc.stdout:
            self.lines.put(line.rstrip("\n"))

    def send(self, line):
        self.proc.stdin.write(line + "\n")
        self.proc.stdin.flush()

    def wait(self, match, limit):
        deadline = time.monotonic() + limit
        while time.monotonic() < deadline:
            try:
                line = self.lines.get(timeout=max(0.0, deadline - time.monotonic()))
            except queue.Empty:
                break
            if match(line):
                return line
        raise RuntimeError("the host did not answer in time")

    def stop(self):
        try:
            os.killpg(self.proc.pid, signal.SIGKILL)
        except ProcessLookupError:
            pass
        self.proc.wait()


def report_of(line, case):
    if not line.startswith("REPORT "):
        return False
    return json.loads(line[7:]).get("case") == case


KINDS = ["command", "bytes", "failure", "event", "native", "window"]


def run_batch(host, kind, count):
    """Runs one batch and gives the seconds it took."""
    started = time.monotonic()
    if kind == "window":
        host.send(f"CHURN {count} /events.html")
        host.wait(lambda line: line.startswith("CHURN"), 900)
    else:
        host.send("EMIT_TO main e2e:soak " + json.dumps({"kind": kind, "count": count}))
        host.wait(lambda line: report_of(line, "soaked"), 900)
    seconds = time.monotonic() - started
    time.sleep(1.5)  # WebKit ends a closed page's threads a moment after its view goes
    return seconds


PARTS = 10  # readings of the web processes over one batch


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--ops", type=int, default=5000, help="operations per kind after the warm-up")
    parser.add_argument("--windows", type=int, default=200, help="review-like windows after the warm-up")
    parser.add_argument("--kinds", default=",".join(KINDS), help="comma-separated kinds to run")
    args = parser.parse_args()
    if not os.environ.get("DISPLAY"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", "xvfb-run", "-a", "-s",
                                       "-screen 0 1280x1024x24 -nolisten tcp", sys.executable, *sys.argv])

    home = tempfile.mkdtemp(prefix="nalvo-soak-")
    host = Host(os.path.abspath(args.build), home)
    rows = []
    try:
        host.wait(lambda line: report_of(line, "listening"), 60)
        # The main page's web process and the network process; churned windows' processes come
        # and go and are not counted.
        web = [pid for pid in bench.descendants(host.proc.pid) if pid != host.proc.pid]
        for kind in args.kinds.split(","):
            count = args.windows if kind == "window" else args.ops
            run_batch(host, kind, max(1, count // 5))  # warm-up: caches, pools, allocator arenas
            part = max(1, count // PARTS)
            count = part * PARTS
            before = snapshot(host.proc.pid, web)
            seconds, readings = 0.0, []
            for _ in range(PARTS):
                seconds += run_batch(host, kind, part)
                readings.append(snapshot(host.proc.pid, web)["web_anon_kb"])
            after = snapshot(host.proc.pid, web)
            half = PARTS // 2
            web_growth = (min(readings[half:]) - min(readings[:half])) * 1000.0 / (part * half)
            rows.append((kind, count, seconds, (after["ui_anon_kb"] - before["ui_anon_kb"]) * 1000.0 / count,
                         web_growth, after["ui_threads"] - before["ui_threads"], after["ui_fds"] - before["ui_fds"]))
    finally:
        host.stop()
        shutil.rmtree(home, ignore_errors=True)

    print(f"{'kind':10}{'ops':>7}{'s':>8}{'UI kB/1000':>12}{'web kB/1000':>13}{'threads':>9}{'fds':>6}  goal < 50 kB")
    for kind, count, seconds, ui, web, threads, fds in rows:
        ok = "ok" if max(ui, web) < 50 else "MISSED"
        print(f"{kind:10}{count:7d}{seconds:8.1f}{ui:12.1f}{web:13.1f}{threads:+9d}{fds:+6d}  {ok}")


if __name__ == "__main__":
    main()
