#!/usr/bin/env python3
"""Soak of the linux desktop: batches of each kind of operation driven through a real window,
with the growth per 1,000 operations (after a warm-up batch) of the UI process (anonymous RSS,
threads, fds), of the web process of the page that runs the loop (PSS and anonymous RSS) and of
the network process (PSS).

    bench/desktop/soak.py --build <build dir> [--ops 5000] [--windows 200] [--kinds native,window]
    bench/desktop/soak.py --build <build dir> --shell [--ops 5000] [--windows 100] [--kinds ...]

Without --shell it drives the platform layer's test host (tests/e2e/e2e_host with
tests/e2e/pages/soak.html: test commands, review-like windows). With --shell it drives the
shell itself (desktop_shell_soak_host: the shell's command table, modules and quick-capture
review windows, with the page bench/desktop/shell-soak/index.html in every window); toasts go
to the tests' fake notification service (built with the tests). Without a display it runs
itself again under Xvfb and a private session bus.

Goal: under 50 kB per 1,000 operations for every kind; the verdict judges the UI process. The
page's memory is a sawtooth of megabytes (its garbage waits for the engine's timers), so a
default batch resolves its growth only to a few hundred kB per 1,000: for the goal, run one kind
longer (--kinds event --ops 50000). Its PSS also moves with the pages it shares with web
processes that come and go; its anonymous memory does not.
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


def cpu_ticks(pid):
    try:
        with open(f"/proc/{pid}/stat") as f:
            fields = f.read().rsplit(")", 1)[1].split()
        return int(fields[11]) + int(fields[12])
    except (OSError, ValueError, IndexError):
        return 0


def processes_named(root, name):
    found = []
    for pid in bench.descendants(root):
        try:
            with open(f"/proc/{pid}/cmdline", "rb") as f:
                if name in f.read():
                    found.append(pid)
        except OSError:
            pass
    return found


def snapshot(root, page, network):
    """UI process: anonymous RSS, threads and fds; the page's web process: PSS and anonymous RSS;
    the network process: PSS."""
    try:
        fds = len(os.listdir(f"/proc/{root}/fd"))
    except OSError:
        fds = 0
    return {
        "time": time.monotonic(),
        "ui_anon_kb": status_kb(root, "RssAnon"),
        "ui_threads": status_kb(root, "Threads"),
        "ui_fds": fds,
        "page_pss_kb": bench.memory_kb(page)[1],
        # Shared with no other process: it does not move when other web processes come and go.
        "page_anon_kb": status_kb(page, "RssAnon"),
        "network_pss_kb": sum(bench.memory_kb(pid)[1] for pid in network),
    }


class Sampler:
    """Snapshots every 0.2 s while a batch runs. A page's garbage waits for the engine's timers,
    so its memory is a sawtooth of megabytes: its growth is the least-squares slope over the
    samples, with twice its standard error. The UI process's growth is read between the floors
    (lowest samples) of the batch's first and last quarters, about three quarters apart."""

    def __init__(self, root, page, network):
        self.args = (root, page, network)
        self.samples = [snapshot(*self.args)]
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.wait(0.2):
            self.samples.append(snapshot(*self.args))

    def finish(self):
        self.done.set()
        self.thread.join()
        self.samples.append(snapshot(*self.args))
        self.seconds = self.samples[-1]["time"] - self.samples[0]["time"]
        time.sleep(1.5)  # WebKit ends a closed page's threads a moment after its view goes
        self.settled = snapshot(*self.args)

    def floor_growth_per_1000(self, key, count):
        samples = self.samples + [self.settled]
        start, end = samples[0]["time"], samples[-1]["time"]
        quarter = (end - start) / 4
        first = min(s[key] for s in samples if s["time"] <= start + quarter)
        last = min(s[key] for s in samples if s["time"] >= end - quarter)
        return (last - first) * 1000.0 / (0.75 * count)

    def largest_step(self, key):
        """The largest rise between two snapshots in a row: a one-time step (a new allocator
        arena, a pool's first use) shows here rather than as growth per operation."""
        samples = self.samples + [self.settled]
        return max(b[key] - a[key] for a, b in zip(samples, samples[1:]))

    def slope_per_1000(self, key, count):
        """(growth, twice its standard error) in kB per 1,000 operations."""
        xs = [s["time"] for s in self.samples]
        ys = [s[key] for s in self.samples]
        n = len(xs)
        if n < 3:
            return (ys[-1] - ys[0]) * 1000.0 / count, float("nan")
        mx, my = sum(xs) / n, sum(ys) / n
        sxx = sum((x - mx) ** 2 for x in xs)
        slope = sum((x - mx) * (y - my) for x, y in zip(xs, ys)) / sxx
        residual = sum((y - my - slope * (x - mx)) ** 2 for x, y in zip(xs, ys))
        error = (residual / (n - 2) / sxx) ** 0.5
        scale = self.seconds * 1000.0 / count
        return slope * scale, 2 * error * scale


class Host:
    def __init__(self, argv, home):
        self.proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                                     env=bench.private_env(home), start_new_session=True, text=True)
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
        return None
    report = json.loads(line[7:])
    return report if report.get("case") == case else None


KINDS = ["command", "bytes", "failure", "event", "native", "window"]
SHELL_KINDS = ["command", "failure", "bytes", "event", "native", "clipboard", "clipboard-image", "toast", "review"]


class TestHost:
    """tests/e2e/e2e_host with the platform layer's test commands."""
    kinds = KINDS
    windows_kind = "window"

    def __init__(self, build, home):
        self.host = Host([os.path.join(build, "tests", "e2e", "e2e_host"), "--id", f"org.nalvo.soak.p{os.getpid()}",
                          "--pages", os.path.join(SOURCE, "tests", "e2e", "pages"), "--source", SOURCE,
                          "--window", "main:/soak.html:visible"], home)
        self.host.wait(lambda line: report_of(line, "listening"), 60)

    def run_batch(self, kind, count):
        if kind == "window":
            self.host.send(f"CHURN {count} /events.html")
            self.host.wait(lambda line: line.startswith("CHURN"), 900)
        else:
            self.host.send("EMIT_TO main e2e:soak " + json.dumps({"kind": kind, "count": count}))
            self.host.wait(lambda line: report_of(line, "soaked"), 900)
        return 0, None

    def stop(self):
        self.host.stop()


class ShellHost:
    """The shell itself with the soak page; review windows are opened by the inbox reader."""
    kinds = SHELL_KINDS
    windows_kind = "review"

    def __init__(self, build, home):
        self.notifications = None
        fake = os.path.join(build, "tests", "e2e", "fake_notifications")
        if os.path.exists(fake):
            self.notifications = subprocess.Popen([fake], stdin=subprocess.PIPE, stdout=subprocess.PIPE,
                                                  stderr=subprocess.DEVNULL, text=True)
            if self.notifications.stdout.readline().strip() != "OWNED":
                raise RuntimeError("the fake notification service did not get its name")
            # Its NOTIFY lines are drained so it never blocks on a full pipe.
            threading.Thread(target=lambda: [None for _ in self.notifications.stdout], daemon=True).start()
        else:
            print(f"no {fake} in the build: toasts left out", file=sys.stderr)
            self.kinds = [kind for kind in SHELL_KINDS if kind != "toast"]
        self.host = Host([os.path.join(build, "src", "desktop_shell_soak_host")], home)
        waiting = {"main", "quick-nalvo"}
        while waiting:
            line = self.host.wait(lambda line: report_of(line, "listening") or report_of(line, "broken"), 60)
            report = json.loads(line[7:])
            if report["case"] == "broken":
                raise RuntimeError("the soak page failed: " + report["error"])
            waiting.discard(report["label"])

    def run_batch(self, kind, count):
        if kind == "toast" and not self.notifications:
            raise RuntimeError("toasts need tests/e2e/fake_notifications in the build")
        label = "quick-nalvo" if kind == "review" else "main"
        self.host.send(f"EMIT_TO {label} soak:run " + json.dumps({"kind": kind, "count": count}))
        report = json.loads(self.host.wait(lambda line: report_of(line, "soaked"), 900)[7:])
        return report["failed"], report["error"]

    def stop(self):
        self.host.stop()
        if self.notifications:
            self.notifications.stdin.close()
            self.notifications.wait()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--shell", action="store_true", help="drive the shell itself instead of the test host")
    parser.add_argument("--ops", type=int, default=5000, help="operations per kind after the warm-up")
    parser.add_argument("--windows", type=int, help="(review) windows after the warm-up (200; 100 with --shell)")
    parser.add_argument("--kinds", help="comma-separated kinds to run (default: all)")
    args = parser.parse_args()
    if args.windows is None:
        # A review window takes about a second to open, be shown, complete and go.
        args.windows = 100 if args.shell else 200
    if not os.environ.get("DISPLAY"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", "xvfb-run", "-a", "-s",
                                       "-screen 0 1280x1024x24 -nolisten tcp", sys.executable, *sys.argv])

    home = tempfile.mkdtemp(prefix="nalvo-soak-")
    driver = None
    rows = []
    try:
        driver = (ShellHost if args.shell else TestHost)(os.path.abspath(args.build), home)
        root = driver.host.proc.pid
        network = processes_named(root, b"WebKitNetworkProcess")
        for kind in (args.kinds.split(",") if args.kinds else driver.kinds):
            count = args.windows if kind == driver.windows_kind else args.ops
            # The page that runs the kind's loop is the web process that worked hardest in the
            # warm-up (the main page's; the inbox reader's for review windows).
            pages = processes_named(root, b"WebKitWebProcess")
            ticks = {pid: cpu_ticks(pid) for pid in pages}
            # Warm-up: caches, pools, allocator arenas, and the page's heap, which takes longer.
            driver.run_batch(kind, max(1, count // 5 if kind == driver.windows_kind else count // 2))
            page = max(pages, key=lambda pid: cpu_ticks(pid) - ticks[pid])
            time.sleep(1.5)
            sampler = Sampler(root, page, network)
            failed, error = driver.run_batch(kind, count)
            sampler.finish()
            before, after = sampler.samples[0], sampler.settled
            rows.append((kind, count, sampler.seconds, failed, error,
                         sampler.floor_growth_per_1000("ui_anon_kb", count), sampler.largest_step("ui_anon_kb"),
                         *sampler.slope_per_1000("page_pss_kb", count),
                         *sampler.slope_per_1000("page_anon_kb", count),
                         sampler.slope_per_1000("network_pss_kb", count)[0],
                         after["ui_threads"] - before["ui_threads"], after["ui_fds"] - before["ui_fds"]))
    finally:
        if driver:
            driver.stop()
        shutil.rmtree(home, ignore_errors=True)

    print("kB per 1,000 operations: UI process anonymous RSS (and its largest single step in kB); the page's")
    print("web process PSS and anonymous RSS (slope, +- twice its standard error); the network process PSS.")
    print("Threads and fds: UI process, after the batch against before it. Goal: under 50 kB per 1,000")
    print("operations (verdict: UI process; the page's figures resolve the goal only in longer runs of one")
    print("kind, e.g. --kinds event --ops 50000).")
    print(f"{'kind':16}{'ops':>6}{'s':>6}{'failed':>7}{'UI anon':>9}{'step':>6}{'page PSS':>17}{'page anon':>17}"
          f"{'net PSS':>9}{'threads':>8}{'fds':>5}")
    for kind, count, seconds, failed, error, ui, step, pss, pss_error, anon, anon_error, net, threads, fds in rows:
        verdict = "failed" if failed else "ok" if ui < 50 else "MISSED"
        print(f"{kind:16}{count:6d}{seconds:6.1f}{failed:7d}{ui:9.1f}{step:6d}{pss:9.0f} +-{pss_error:5.0f}"
              f"{anon:9.0f} +-{anon_error:5.0f}{net:9.1f}{threads:+8d}{fds:+5d}  {verdict}")
        if error:
            print(f"    first failure: {error}")


if __name__ == "__main__":
    main()
