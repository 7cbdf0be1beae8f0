#!/usr/bin/python3
"""Figures for `gaugebench serve` with the example panel (every module) at 18 frames a second:

- the server's CPU share of one core at rest (the page open, nothing changing) and while a
  variable sweeps (set every frame, so every frame draws a new picture);
- the time from a click on the lamp to the changed picture in the browser;
- the resident memory over ten minutes at 18 frames a second, and over a 100,000-frame run.

Usage: bench/serve_benchmark.py [--minutes 10] [--frames 100000]  (from the checkout, after
./scripts/build.sh). Goals: CPU under 5 % at rest and under 20 % sweeping, click to picture
under 100 ms, memory flat within 2 MiB. Exit code 1 when a goal is missed.
"""
import argparse
import os
import statistics
import sys
import tempfile
import threading
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
os.environ.setdefault("GAUGEBENCH", os.path.join(ROOT, "build/native/bench/gaugebench"))
os.environ.setdefault("GAUGE_DIST_DIR", os.path.join(ROOT, "dist"))
os.environ.setdefault("SOURCE_DIR", ROOT)
sys.path.insert(0, os.path.join(HERE, "tests"))
from serve_support import Served, example_folder, wait_for  # noqa: E402
from serve_browser_test import LAMP, LAMP_BOX, Page, browser  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / TICK


def rss_kib(pid):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith("VmRSS:"):
                return int(line.split()[1])
    return 0


def cpu_share(pid, seconds):
    c0, t0 = cpu_seconds(pid), time.monotonic()
    time.sleep(seconds)
    return 100.0 * (cpu_seconds(pid) - c0) / (time.monotonic() - t0)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--frames", type=int, default=100000)
    ap.add_argument("--sample", type=float, default=30, help="seconds per CPU sample")
    args = ap.parse_args()
    ok = True

    # The long run at a high rate goes on beside the rest.
    fast_folder = example_folder()
    fast = Served(fast_folder, os.path.join(fast_folder, "panel.cfg"), "--script",
                  os.path.join(fast_folder, "rules.gbs"), "--rate", "1000")
    fast_start = None

    folder = example_folder()
    served = Served(folder, os.path.join(folder, "panel.cfg"), "--script",
                    os.path.join(folder, "rules.gbs"))
    profile = tempfile.mkdtemp(prefix="serve_bench_")
    driver = browser(profile)
    started = time.monotonic()
    try:
        page = Page(driver, served.url)
        time.sleep(5)
        rss_first = rss_kib(served.proc.pid)
        fast_start = rss_kib(fast.proc.pid)

        rest = cpu_share(served.proc.pid, args.sample)
        print(f"cpu at rest: {rest:.1f} % of one core (goal < 5)")
        ok &= rest < 5

        stop = threading.Event()

        def sweep():
            k = 0
            while not stop.is_set():
                served.post(f"/api/var?token=147&value={(k * 300) % 11700}")
                k += 1
                time.sleep(1 / 18)
        t = threading.Thread(target=sweep)
        t.start()
        sweeping = cpu_share(served.proc.pid, args.sample)
        stop.set()
        t.join()
        print(f"cpu while 147 sweeps: {sweeping:.1f} % of one core (goal < 20)")
        ok &= sweeping < 20

        times = []
        for _ in range(20):
            before = page.pixels(LAMP_BOX)
            page.click(LAMP)
            wait_for("the lamp to change", lambda: page.pixels(LAMP_BOX) != before)
            times.append(page.js("return window.gaugebench.clickToPicture"))
            time.sleep(0.3)
        times.sort()
        print(f"click to picture: median {statistics.median(times):.0f} ms, "
              f"90th {times[int(len(times) * 0.9) - 1]:.0f} ms, max {times[-1]:.0f} ms "
              f"over {len(times)} clicks (goal < 100)")
        ok &= statistics.median(times) < 100

        deadline = started + args.minutes * 60
        while time.monotonic() < deadline:
            time.sleep(min(60, max(0.0, deadline - time.monotonic())))
            print(f"  rss at {(time.monotonic() - started) / 60:.1f} min: "
                  f"{rss_kib(served.proc.pid)} KiB", flush=True)
        rss_last = rss_kib(served.proc.pid)
        frames = served.get_json("/api/poll")["frame"]
        print(f"rss over {args.minutes:g} minutes ({frames} frames, page open): "
              f"{rss_first} KiB -> {rss_last} KiB ({(rss_last - rss_first) / 1024:+.2f} MiB, "
              f"goal within 2)")
        ok &= abs(rss_last - rss_first) <= 2048
    finally:
        driver.quit()
        served.stop()

    wait_for("the 100,000-frame run", lambda: fast.get_json("/api/poll")["frame"] >= args.frames,
             timeout=3600, every=1)
    fast_end = rss_kib(fast.proc.pid)
    print(f"rss over {args.frames} frames at 1000/s (no page): {fast_start} KiB -> {fast_end} KiB "
          f"({(fast_end - fast_start) / 1024:+.2f} MiB, goal within 2)")
    ok &= abs(fast_end - fast_start) <= 2048
    fast.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
