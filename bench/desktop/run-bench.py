#!/usr/bin/env python3
"""Start-up time, memory, shared libraries and command round trip of the linux desktop, side by
side with a bare WebKitGTK program that shows the same page from memory: the platform layer
against the bare program with one view, and the whole shell (its embedded web application, two
windows as setup builds them) against the bare program with a second hidden view.

    bench/desktop/run-bench.py --build <build dir> [--runs 5] [--transport]

--transport measures instead one 30 MB command from a page, transport to answer, beside the bare
engine's fetch of the same body, and the worst wait of a cheap command from a second window while
the first sends those bodies.

Without a display it runs itself again under Xvfb and a private session bus.
"""
import argparse
import json
import os
import shutil
import signal
import statistics
import subprocess
import sys
import tempfile
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.dirname(os.path.dirname(HERE))


def descendants(root):
    children = {}
    for entry in os.listdir("/proc"):
        if not entry.isdigit():
            continue
        try:
            with open(f"/proc/{entry}/stat") as f:
                stat = f.read()
            ppid = int(stat[stat.rindex(")") + 2:].split()[1])
            children.setdefault(ppid, []).append(int(entry))
        except (OSError, ValueError):
            pass
    out, todo = [], [root]
    while todo:
        pid = todo.pop()
        out.append(pid)
        todo.extend(children.get(pid, []))
    return out


def memory_kb(pid):
    """(RSS, PSS) of one process in kB; PSS shares pages fairly between processes."""
    rss = pss = 0
    try:
        with open(f"/proc/{pid}/smaps_rollup") as f:
            for line in f:
                if line.startswith("Rss:"):
                    rss = int(line.split()[1])
                elif line.startswith("Pss:"):
                    pss = int(line.split()[1])
    except OSError:
        pass
    return rss, pss


def shared_libraries(pid):
    """The distinct shared objects mapped into one process."""
    names = set()
    try:
        with open(f"/proc/{pid}/maps") as f:
            for line in f:
                path = line.split(None, 5)[5].strip() if len(line.split(None, 5)) == 6 else ""
                if ".so" in os.path.basename(path):
                    names.add(path)
    except OSError:
        pass
    return len(names)


def private_env(home):
    """The environment of a program under test: its own home and XDG folders, no compositing."""
    os.makedirs(f"{home}/run", mode=0o700, exist_ok=True)
    return dict(os.environ, WEBKIT_DISABLE_COMPOSITING_MODE="1", HOME=home, XDG_CONFIG_HOME=f"{home}/config",
                XDG_DATA_HOME=f"{home}/data", XDG_CACHE_HOME=f"{home}/cache", XDG_RUNTIME_DIR=f"{home}/run")


def end_program(proc):
    """Kills a program started in a session of its own and waits until all its processes are gone:
    the next program must not start while this one's are still being torn down."""
    family = descendants(proc.pid)
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()
    gone_by = time.monotonic() + 10
    while time.monotonic() < gone_by and any(os.path.exists(f"/proc/{pid}/stat") for pid in family[1:]):
        time.sleep(0.02)


def run_once(argv, want_rtt, settle):
    home = tempfile.mkdtemp(prefix="nalvo-bench-")
    env = private_env(home)
    start = time.monotonic() * 1000
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env,
                            start_new_session=True, text=True)
    result = {}
    deadline = time.monotonic() + 60
    try:
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            if line.startswith("LOADED "):
                result["startup_ms"] = float(line.split()[1]) - start
                break
        time.sleep(settle)
        pids = descendants(proc.pid)
        main_rss, _ = memory_kb(proc.pid)
        totals = [memory_kb(pid) for pid in pids]
        result["rss_main_mb"] = main_rss / 1024
        result["libs"] = shared_libraries(proc.pid)
        result["rss_all_mb"] = sum(r for r, _ in totals) / 1024
        result["pss_all_mb"] = sum(p for _, p in totals) / 1024
        result["processes"] = len(pids)
        if want_rtt:
            proc.stdin.write("START\n")
            proc.stdin.flush()
            while time.monotonic() < deadline:
                line = proc.stdout.readline()
                if not line:
                    break
                if line.startswith("RTT "):
                    result["rtt"] = json.loads(line[4:])
                    break
    finally:
        end_program(proc)
        time.sleep(0.3)
        shutil.rmtree(home, ignore_errors=True)
    return result


def end(proc, home):
    """Ends a program under test with all its processes, and removes its home."""
    try:
        os.killpg(proc.pid, signal.SIGKILL)
    except ProcessLookupError:
        pass
    proc.wait()
    shutil.rmtree(home, ignore_errors=True)


def run_big(argv, command, answer):
    """The mean time of one 30 MB command from the page, transport to answer, in ms."""
    home = tempfile.mkdtemp(prefix="nalvo-bench-")
    proc = subprocess.Popen(argv, stdin=subprocess.PIPE, stdout=subprocess.PIPE, stderr=subprocess.DEVNULL,
                            env=private_env(home), start_new_session=True, text=True)
    big = None
    try:
        deadline = time.monotonic() + 120
        while time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line or line.startswith("LOADED "):
                break
        time.sleep(1)
        proc.stdin.write(command + "\n")
        proc.stdin.flush()
        while big is None and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            if line.startswith(answer):
                big = json.loads(line[len(answer):])["big_ms"]
    finally:
        end(proc, home)
    return big


def run_transport(bench, runs):
    """The 30 MB command beside the bare engine's fetch of the same body, interleaved."""
    sides = {"bare": ([os.path.join(bench, "desktop_bare_transport")], "BIG", "BIG "),
             "shell": ([os.path.join(bench, "desktop_bench_host"), SOURCE, "--big"], "STALL", "RTT ")}
    times = {name: [] for name in sides}
    for round_ in range(runs):
        for name in (list(sides) if round_ % 2 == 0 else list(sides)[::-1]):
            big = run_big(*sides[name])
            if big is not None:
                times[name].append(big)
    if not times["bare"] or not times["shell"]:
        print("transport: the large-body benchmark did not finish")
        return
    bare, shell = statistics.median(times["bare"]), statistics.median(times["shell"])
    print(f"one 30 MB command, transport to answer, median of {len(times['shell'])} runs: shell {shell:.0f} ms, "
          f"bare engine's fetch of the same body {bare:.0f} ms: {shell / bare:.2f}x "
          f"(goal <= 2: {'ok' if shell <= 2 * bare else 'MISSED'})")


def run_stall(bench):
    """The worst wait of a cheap command from a second window, idle and while "main" sends 30 MB bodies."""
    home = tempfile.mkdtemp(prefix="nalvo-bench-")
    env = private_env(home)
    proc = subprocess.Popen([os.path.join(bench, "desktop_bench_host"), SOURCE, "--stall"], stdin=subprocess.PIPE,
                            stdout=subprocess.PIPE, stderr=subprocess.DEVNULL, env=env, start_new_session=True, text=True)
    reports = {}
    try:
        deadline = time.monotonic() + 240
        loaded = 0
        while loaded < 2 and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            loaded += line.startswith("LOADED ")
        time.sleep(1)
        proc.stdin.write("STALL\n")
        proc.stdin.flush()
        while len(reports) < 2 and time.monotonic() < deadline:
            line = proc.stdout.readline()
            if not line:
                break
            if line.startswith("RTT "):
                report = json.loads(line[4:])
                reports[report["window"]] = report
    finally:
        end(proc, home)
    if len(reports) < 2:
        print("transport: the stall benchmark did not finish")
        return
    idle, loaded, big = reports["second"]["idle"], reports["second"]["loaded"], reports["main"]["big_ms"]
    print(f"second window, main idle:            {idle['calls']:6} calls, median {idle['median_ms']:.3f} ms, worst {idle['worst_ms']:.1f} ms")
    print(f"second window, main sending 30 MB:   {loaded['calls']:6} calls, median {loaded['median_ms']:.3f} ms, worst {loaded['worst_ms']:.1f} ms "
          f"(goal < 50: {'ok' if loaded['worst_ms'] < 50 else 'MISSED'})")
    print(f"one 30 MB command from main took {big:.0f} ms")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--build", required=True)
    parser.add_argument("--runs", type=int, default=5)
    parser.add_argument("--settle", type=float, default=1.5, help="seconds between load and the memory reading")
    parser.add_argument("--transport", action="store_true", help="only the large-body benchmark of the transport")
    args = parser.parse_args()

    if not os.environ.get("DISPLAY"):
        os.execvp("dbus-run-session", ["dbus-run-session", "--", "xvfb-run", "-a", "-s", "-screen 0 1280x1024x24 -nolisten tcp",
                                       sys.executable, *sys.argv])

    bench = os.path.join(os.path.abspath(args.build), "bench", "desktop")
    if args.transport:
        run_transport(bench, args.runs)
        run_stall(bench)
        return
    programs = {
        "bare": ([os.path.join(bench, "desktop_bare_webkit")], False),
        "platform": ([os.path.join(bench, "desktop_bench_host"), SOURCE], True),
        "bare2": ([os.path.join(bench, "desktop_bare_webkit"), "--two-views"], False),
        # The same two views showing the shell's own web application, so that the page's cost is on
        # both sides and the difference is what the shell adds.
        "bare2-app": ([os.path.join(bench, "desktop_bare_webkit"), "--two-views", "--app", os.path.join(SOURCE, "www")],
                      False),
        "bare-rtt": ([os.path.join(bench, "desktop_bare_transport")], True),
    }
    shell_host = os.path.join(os.path.abspath(args.build), "src", "desktop_shell_host")
    if os.path.exists(shell_host):
        programs["shell"] = ([shell_host], False)
    runs = {name: [] for name in programs}
    names = list(programs)
    for round_ in range(args.runs):
        # Interleaved, so drift hits all alike, and each round starts one further along, so no
        # program always follows the same one.
        for name in names[round_ % len(names):] + names[:round_ % len(names)]:
            argv, want_rtt = programs[name]
            runs[name].append(run_once(argv, want_rtt, args.settle))

    def med(name, key):
        values = [r[key] for r in runs[name] if key in r]
        return statistics.median(values) if values else float("nan")

    def low(name, key):
        values = [r[key] for r in runs[name] if key in r]
        return min(values) if values else float("nan")

    print(f"{args.runs} runs each, medians (start-up also its minimum: the least disturbed run)")
    print(f"{'':10}{'start ms':>10}{'min ms':>9}{'RSS UI MB':>11}{'RSS all MB':>12}{'PSS all MB':>12}{'procs':>7}{'libs UI':>9}")
    for name in [n for n in programs if n != "bare-rtt"]:
        print(f"{name:10}{med(name, 'startup_ms'):10.1f}{low(name, 'startup_ms'):9.1f}{med(name, 'rss_main_mb'):11.1f}"
              f"{med(name, 'rss_all_mb'):12.1f}{med(name, 'pss_all_mb'):12.1f}{med(name, 'processes'):7.0f}"
              f"{med(name, 'libs'):9.0f}")
    goal = lambda ok: "ok" if ok else "MISSED"
    if "shell" in programs:
        start2 = med("shell", "startup_ms") - med("bare2", "startup_ms")
        ui2 = med("shell", "rss_main_mb") - med("bare2", "rss_main_mb")
        libs2 = med("shell", "libs") - med("bare2", "libs")
        print(f"shell against bare2: {start2:+.1f} ms to the main page loaded (goal <= 30: {goal(start2 <= 30)}), "
              f"{ui2:+.1f} MB RSS in the UI process (goal <= 10: {goal(ui2 <= 10)}), {libs2:+.0f} shared libraries")
        app2 = med("shell", "startup_ms") - med("bare2-app", "startup_ms")
        app2_min = low("shell", "startup_ms") - low("bare2-app", "startup_ms")
        page = med("bare2-app", "startup_ms") - med("bare2", "startup_ms")
        print(f"shell against bare2-app (the same web application on both sides): {app2:+.1f} ms to the main page "
              f"loaded, {app2_min:+.1f} ms between the fastest runs (goal <= 30: {goal(app2 <= 30)}); the web "
              f"application itself costs the bare engine {page:+.1f} ms over the inline page")
    added_start = med("platform", "startup_ms") - med("bare", "startup_ms")
    added_ui = med("platform", "rss_main_mb") - med("bare", "rss_main_mb")
    added_all = med("platform", "pss_all_mb") - med("bare", "pss_all_mb")
    rtts = [r["rtt"]["median_ms"] for r in runs["platform"] if "rtt" in r]
    p90s = [r["rtt"]["p90_ms"] for r in runs["platform"] if "rtt" in r]
    rtt = statistics.median(rtts) if rtts else float("nan")
    p90 = statistics.median(p90s) if p90s else float("nan")
    added_min = low("platform", "startup_ms") - low("bare", "startup_ms")
    print(f"platform adds {added_start:+.1f} ms to start, {added_min:+.1f} ms between the fastest runs (goal < 50: {goal(added_start < 50)})")
    print(f"platform adds {added_ui:+.1f} MB RSS in the UI process, {added_all:+.1f} MB PSS in all processes (goal < 20: {goal(max(added_ui, added_all) < 20)})")
    def bare_rtt(kind):
        values = [r["rtt"][kind]["median_ms"] for r in runs["bare-rtt"] if "rtt" in r]
        return statistics.median(values) if values else float("nan")
    bare_fetch, bare_handler = bare_rtt("fetch"), bare_rtt("handler")
    print(f"bare engine round trip median: fetch POST to its scheme {bare_fetch:.3f} ms, script message handler "
          f"with reply {bare_handler:.3f} ms; the kept fetch transport is {rtt / bare_fetch:.2f}x the bare fetch "
          f"(goal <= 1.1: {goal(rtt / bare_fetch <= 1.1)}) and {rtt / bare_handler:.2f}x the handler")
    print(f"command round trip median {rtt:.3f} ms, p90 {p90:.3f} ms over {len(rtts)} runs of 4000 calls (goal < 0.5: {goal(rtt < 0.5)})")


if __name__ == "__main__":
    main()
