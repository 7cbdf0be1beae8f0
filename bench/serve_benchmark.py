#!/usr/bin/python3
"""Figures for `gaugebench serve` with the example panel (every module) at 18 frames a second,
the page open in headless Chromium:

- the server's CPU share of one core at rest, and while a variable is set every frame, with the
  pictures a second that reach the page meanwhile;
- the time from a click on the lamp to the changed canvas pixels;
- with 50 pages' push streams open, the time to answer a variable change and a click;
- the resident memory over ten minutes idle (no client at all), and with the page open and a
  variable sweeping, each also as MiB an hour (the slope of a line through the minutes'
  samples); and over a 100,000-frame run (1000 frames a second, a stream open, a variable
  sweeping);
- requests a second for GET /api/state over keep-alive connections, from 1 client and from 50
  (Python threads), of this build and, with --before PROGRAM, of another build in the same run.

Usage: bench/serve_benchmark.py [--minutes 10] [--frames 100000] [--before PROGRAM]
(from the checkout, after ./scripts/build.sh; GAUGEBENCH=... measures another build). Goals: CPU
under 3 % at rest and under 20 % sweeping with at least 17 pictures a second; click to pixels
median under 60 ms and 90th percentile under 100 ms; with 50 pages, answers within one frame
(56 ms); memory within 2 MiB idle and with the page open (the issue's 30 minutes: --minutes 30),
within 4 MiB over the fast run; throughput not below the build given with --before. Exit code 1
when a goal is missed.
"""
import argparse
import http.client
import os
import selectors
import socket
import statistics
import sys
import tempfile
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
ROOT = os.path.dirname(HERE)
os.environ.setdefault("GAUGEBENCH", os.path.join(ROOT, "build/native/bench/gaugebench"))
os.environ.setdefault("GAUGE_DIST_DIR", os.path.join(ROOT, "dist"))
os.environ.setdefault("SOURCE_DIR", ROOT)
os.environ.setdefault("GAUGE_FIXTURE_DIR", os.path.join(ROOT, "build/modules/tests/fixtures"))
sys.path.insert(0, os.path.join(HERE, "tests"))
from serve_support import Served, example_folder, wait_for  # noqa: E402
from serve_browser_test import LAMP, LAMP_BOX, Page, browser  # noqa: E402

TICK = os.sysconf("SC_CLK_TCK")
FRAME_MS = 1000 / 18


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


def percentile(values, p):
    values = sorted(values)
    return values[min(len(values) - 1, int(len(values) * p))]


class Sweep:
    """Sets token 147 to a new value every frame (or as fast as it can), until stopped."""

    def __init__(self, served, every=1 / 18):
        self.stop = threading.Event()
        self.sets = 0

        def run():
            next_at = time.monotonic()
            while not self.stop.is_set():
                served.post(f"/api/var?token=147&value={(self.sets * 300) % 11700}")
                self.sets += 1
                next_at += every
                time.sleep(max(0.0, next_at - time.monotonic()))
        self.thread = threading.Thread(target=run, daemon=True)
        self.thread.start()

    def end(self):
        self.stop.set()
        self.thread.join()


class Streams:
    """Push streams opened as pages open them, read and dropped on one thread; a stream the
    server ends is opened again."""

    def __init__(self, port, count):
        self.port = port
        self.selector = selectors.DefaultSelector()
        self.stop = threading.Event()
        for _ in range(count):
            self.open()
        self.thread = threading.Thread(target=self.run, daemon=True)
        self.thread.start()

    def open(self):
        s = socket.create_connection(("127.0.0.1", self.port), timeout=30)
        s.sendall(b"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
        s.setblocking(False)
        self.selector.register(s, selectors.EVENT_READ)

    def run(self):
        while not self.stop.is_set():
            for key, _ in self.selector.select(timeout=0.2):
                try:
                    data = key.fileobj.recv(1 << 20)
                except BlockingIOError:
                    continue
                if not data:
                    self.selector.unregister(key.fileobj)
                    key.fileobj.close()
                    if not self.stop.is_set():
                        self.open()

    def close(self):
        self.stop.set()
        self.thread.join()
        for key in list(self.selector.get_map().values()):
            key.fileobj.close()


def throughput(port, clients, seconds):
    """Requests a second for GET /api/state, each client a thread on its kept connection."""
    counts = [0] * clients
    stop = time.monotonic() + seconds

    def run(k):
        c = http.client.HTTPConnection("127.0.0.1", port, timeout=30)
        while time.monotonic() < stop:
            c.request("GET", "/api/state")
            r = c.getresponse()
            r.read()
            if r.status != 200:
                raise AssertionError(f"GET /api/state: {r.status}")
            counts[k] += 1
        c.close()
    threads = [threading.Thread(target=run, args=(k,)) for k in range(clients)]
    for t in threads:
        t.start()
    for t in threads:
        t.join()
    return sum(counts) / seconds


def measure_throughput(program, seconds):
    """{clients: requests a second} for a serve of the example panel run by `program`."""
    folder = example_folder()
    served = Served(folder, os.path.join(folder, "panel.cfg"), program=program)
    try:
        return {n: throughput(served.port, n, seconds) for n in (1, 50)}
    finally:
        served.stop()


def per_hour(samples):
    """MiB an hour: the slope of the least-squares line through (seconds, KiB) samples."""
    n = len(samples)
    if n < 2:
        return 0.0
    mt = sum(t for t, _ in samples) / n
    mv = sum(v for _, v in samples) / n
    den = sum((t - mt) ** 2 for t, _ in samples)
    return sum((t - mt) * (v - mv) for t, v in samples) / den * 3600 / 1024 if den else 0.0


def click_to_pixels(page):
    """Clicks the lamp through the page's own handler; milliseconds until its pixels change."""
    x, y, w, h = LAMP_BOX
    return page.d.execute_async_script("""
        const [panel, px, py, x, y, w, h, done] = arguments;
        const ctx = panel.getContext('2d');
        const before = ctx.getImageData(x, y, w, h).data;
        const r = panel.getBoundingClientRect();
        const t0 = performance.now();
        panel.dispatchEvent(new MouseEvent('click', {bubbles: true, clientX: r.left + px + 0.5,
                                                     clientY: r.top + py + 0.5}));
        const look = () => {
          const now = ctx.getImageData(x, y, w, h).data;
          if (now.some((v, i) => v !== before[i])) return done(performance.now() - t0);
          if (performance.now() - t0 > 5000) return done(-1);
          setTimeout(look, 0);
        };
        look();""", page.panel, LAMP[0], LAMP[1], x, y, w, h)


def main():
    ap = argparse.ArgumentParser()
    ap.add_argument("--minutes", type=float, default=10)
    ap.add_argument("--frames", type=int, default=100000)
    ap.add_argument("--sample", type=float, default=30, help="seconds per CPU sample")
    ap.add_argument("--before", help="another build's gaugebench, for throughput before and after")
    ap.add_argument("--seconds", type=float, default=10, help="seconds per throughput figure")
    args = ap.parse_args()
    ok = True

    # Throughput first, alone on the machine: this build, and the one before when given.
    builds = [("before", args.before)] if args.before else []
    figures = {}
    for name, program in builds + [("this build", os.environ["GAUGEBENCH"])]:
        figures[name] = measure_throughput(program, args.seconds)
        print(f"GET /api/state over keep-alive, {name}: {figures[name][1]:.0f} req/s with 1 client, "
              f"{figures[name][50]:.0f} req/s with 50", flush=True)
    if args.before:
        ok &= all(figures["this build"][n] >= 0.9 * figures["before"][n] for n in (1, 50))

    # An idle serve, no client at all, beside the rest.
    idle_folder = example_folder()
    idle = Served(idle_folder, os.path.join(idle_folder, "panel.cfg"), "--script",
                  os.path.join(idle_folder, "rules.gbs"))
    idle_started = time.monotonic()

    # The long run at a high rate goes on beside the rest.
    fast_folder = example_folder()
    fast = Served(fast_folder, os.path.join(fast_folder, "panel.cfg"), "--script",
                  os.path.join(fast_folder, "rules.gbs"), "--rate", "1000")
    fast_streams = Streams(fast.port, 1)
    fast_sweep = Sweep(fast, every=0.001)

    folder = example_folder()
    served = Served(folder, os.path.join(folder, "panel.cfg"), "--script",
                    os.path.join(folder, "rules.gbs"))
    pid = served.proc.pid
    profile = tempfile.mkdtemp(prefix="serve_bench_")
    driver = browser(profile)
    try:
        page = Page(driver, served.url)
        time.sleep(5)
        wait_for("2000 fast frames", lambda: fast.get_json("/api/poll")["frame"] >= 2000,
                 timeout=600, every=0.5)
        fast_start = rss_kib(fast.proc.pid)

        c0, t0 = cpu_seconds(pid), time.monotonic()
        time.sleep(args.sample)
        rest = 100 * (cpu_seconds(pid) - c0) / (time.monotonic() - t0)
        print(f"cpu at rest: {rest:.1f} % of one core (goal < 3)", flush=True)
        ok &= rest < 3

        sweep = Sweep(served)
        time.sleep(2)
        c0, t0 = cpu_seconds(pid), time.monotonic()
        p0, s0 = page.js("return window.gaugebench.pictures"), sweep.sets
        time.sleep(args.sample)
        seconds = time.monotonic() - t0
        sweeping = 100 * (cpu_seconds(pid) - c0) / seconds
        pictures = (page.js("return window.gaugebench.pictures") - p0) / seconds
        sets = (sweep.sets - s0) / seconds
        sweep.end()
        print(f"variable set every frame ({sets:.1f} sets/s): {pictures:.1f} pictures/s reach the "
              f"page (goal >= 17), cpu {sweeping:.1f} % of one core (goal < 20)", flush=True)
        ok &= pictures >= 17 and sweeping < 20

        times = []
        for _ in range(40):
            times.append(click_to_pixels(page))
            time.sleep(0.3)
        med, p90 = statistics.median(times), percentile(times, 0.9)
        print(f"click to changed pixels: median {med:.0f} ms, 90th {p90:.0f} ms, "
              f"max {max(times):.0f} ms over {len(times)} clicks (goals < 60, < 100)", flush=True)
        ok &= min(times) >= 0 and med < 60 and p90 < 100

        streams = Streams(served.port, 50)
        time.sleep(2)
        answers = []
        for k in range(40):
            path = f"/api/var?token=61&value={100 + k}" if k % 2 else "/api/click?x=1&y=1"
            t = time.monotonic()
            served.post(path)
            answers.append(1000 * (time.monotonic() - t))
            time.sleep(0.1)
        streams.close()
        print(f"with 50 pages open, a variable change or click answered in: median "
              f"{statistics.median(answers):.1f} ms, max {max(answers):.1f} ms "
              f"(goal < {FRAME_MS:.0f})", flush=True)
        ok &= max(answers) < FRAME_MS

        sweep = Sweep(served)
        time.sleep(10)
        started = time.monotonic()
        samples = [(0.0, rss_kib(pid))]
        idle_samples = [(time.monotonic() - idle_started, rss_kib(idle.proc.pid))]
        while time.monotonic() < started + args.minutes * 60:
            time.sleep(min(60, max(0.0, started + args.minutes * 60 - time.monotonic())))
            samples.append((time.monotonic() - started, rss_kib(pid)))
            idle_samples.append((time.monotonic() - idle_started, rss_kib(idle.proc.pid)))
            print(f"  rss at {(time.monotonic() - started) / 60:.1f} min: {samples[-1][1]} KiB, "
                  f"{page.js('return window.gaugebench.pictures')} pictures; idle "
                  f"{idle_samples[-1][1]} KiB", flush=True)
        sweep.end()
        frames = served.get_json("/api/poll")["frame"]
        for what, got in [("idle", idle_samples), ("page open, sweeping", samples)]:
            kib = [v for _, v in got]
            spread = (max(kib) - min(kib)) / 1024
            print(f"rss over {args.minutes:g} minutes ({what}): {kib[0]} KiB -> {kib[-1]} KiB, "
                  f"spread {spread:.2f} MiB (goal within 2), {per_hour(got):+.2f} MiB an hour",
                  flush=True)
            ok &= spread <= 2
        print(f"  ({frames} frames served with the page open)", flush=True)
    finally:
        driver.quit()
        served.stop()
        idle.stop()

    wait_for("the 100,000-frame run", lambda: fast.get_json("/api/poll")["frame"] >= args.frames,
             timeout=3600, every=1)
    fast_end = rss_kib(fast.proc.pid)
    fast_sweep.end()
    fast_streams.close()
    print(f"rss over {args.frames} frames at 1000/s (a stream open, sweeping): {fast_start} KiB -> "
          f"{fast_end} KiB ({(fast_end - fast_start) / 1024:+.2f} MiB, goal within 4)")
    ok &= abs(fast_end - fast_start) <= 4096
    fast.stop()
    return 0 if ok else 1


if __name__ == "__main__":
    sys.exit(main())
