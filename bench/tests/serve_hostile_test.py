"""`gaugebench serve` against hostile requests, slow and stalled clients, too few file
descriptors, a stop in the middle of it all, and an idle run's memory.

Each row of the table asserts the answer (or the close), that the process lives, and that
/api/state answers within a second afterwards. All traffic goes to 127.0.0.1, in bounded loops.
"""
import contextlib
import os
import resource
import shutil
import signal
import socket
import sys
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import SOURCE, Served, example_folder  # noqa: E402

HOST = b"Host: 127.0.0.1\r\n"


def connect(port, timeout=5.0):
    return socket.create_connection(("127.0.0.1", port), timeout=timeout)


def exchange(port, data, wait=5.0):
    """Sends raw bytes and reads until the server closes or `wait` passes: (reply, closed)."""
    with connect(port) as s:
        try:
            s.sendall(data)
        except OSError:
            pass  # the server may close before taking everything
        reply, end = b"", time.monotonic() + wait
        while time.monotonic() < end:
            s.settimeout(max(0.05, end - time.monotonic()))
            try:
                chunk = s.recv(65536)
            except socket.timeout:
                return reply, False
            except OSError:
                return reply, True  # reset
            if not chunk:
                return reply, True
            reply += chunk
        return reply, False


@contextlib.contextmanager
def own_serve(**kwargs):
    """A serve of the example panel of its own, stopped and its folder removed at the end."""
    folder = example_folder()
    served = Served(folder, os.path.join(folder, "panel.cfg"), **kwargs)
    try:
        yield served
    finally:
        served.stop()
        shutil.rmtree(folder, ignore_errors=True)


def statuses(reply):
    return [int(line.split(b" ")[1]) for line in reply.split(b"\r\n")
            if line.startswith(b"HTTP/1.1 ") and line.split(b" ")[1].isdigit()]


def cpu_seconds(pid):
    with open(f"/proc/{pid}/stat") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def proc_status(pid, key):
    with open(f"/proc/{pid}/status") as f:
        for line in f:
            if line.startswith(key + ":"):
                return int(line.split()[1])
    raise AssertionError(f"no {key} for {pid}")


class HostileRequestsTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = example_folder()
        # A sweep, so that every frame pushes pictures to the pages.
        cls.served = Served(cls.folder, os.path.join(cls.folder, "panel.cfg"),
                            "--sweep", "147=0:300", "--frames", "20")

    @classmethod
    def tearDownClass(cls):
        cls.served.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def assert_serving(self, served=None):
        """The process lives and /api/state answers within a second."""
        served = served or self.served
        self.assertIsNone(served.proc.poll(), "serve ended: " + served.stderr())
        status, body = served.get("/api/state", timeout=1)
        self.assertEqual(status, 200)
        self.assertIn(b'"width"', body)

    def head(self, path):
        return b"POST " + path + b" HTTP/1.1\r\n" + HOST

    def test_hostile_requests_are_refused_and_close_their_connection(self):
        port = self.served.port
        h = self.head(b"/api/run") + b"Transfer-Encoding: chunked\r\n\r\n"
        b0 = len(h) + 110
        smuggled = b"POST /api/pause HTTP/1.1\r\n" + HOST + b"Content-Length: 0\r\n\r\n"
        rows = [
            # 1: a chunk size that wraps the read position past 2^64
            ("a chunk size that wraps past 2^64",
             h + b"64\r\n" + b"x" * 100 + b"\r\n20\r\n" + b"%016x\r\n" % (2**64 - b0 - 20) + b"y" * 14
             + b"\r\n" + b"%016x\r\n" % (2**64 - 54) + b"z" * (len(h) + 500), (400, 413)),
            # 2: a chunk size of nearly 2^64, the connection then closed
            ("a chunk size of nearly 2^64",
             h + b"20\r\n" + b"a" * 32 + b"\r\n" + b"%016x\r\n" % (2**64 - 20), (400, 413)),
            # 6: lengths and codings that would let a request pass for two
            ("two different lengths",
             self.head(b"/api/run") + b"Content-Length: 0\r\nContent-Length: %d\r\n\r\n"
             % len(smuggled) + smuggled, (400,)),
            ("a length beside chunks",
             self.head(b"/api/run") + b"Content-Length: %d\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n"
             % (5 + len(smuggled)) + smuggled, (400,)),
            ("a second coding after chunked",
             self.head(b"/api/run") + b"Transfer-Encoding: chunked\r\nTransfer-Encoding: identity\r\n\r\n"
             b"0\r\n\r\n" + smuggled, (400, 501)),
            ("a coding other than chunked",
             self.head(b"/api/run") + b"Transfer-Encoding: gzip\r\n\r\n" + smuggled, (501,)),
            ("chunks on HTTP/1.0",
             b"POST /api/run HTTP/1.0\r\nTransfer-Encoding: chunked\r\n\r\n0\r\n\r\n" + smuggled, (400,)),
            ("a space before a colon",
             b"GET /api/state HTTP/1.1\r\nHost : evil.example\r\nHost: 127.0.0.1\r\n\r\n", (400,)),
            ("a folded header",
             b"GET /api/state HTTP/1.1\r\n" + HOST + b"X-Long: a\r\n\tb\r\n\r\n", (400,)),
            ("HTTP/1.1 without Host", b"GET /api/state HTTP/1.1\r\n\r\n", (400,)),
        ]
        for what, data, wanted in rows:
            with self.subTest(what):
                reply, closed = exchange(port, data)
                self.assertIn(statuses(reply)[:1], [[w] for w in wanted], reply[:300])
                self.assertEqual(len(statuses(reply)), 1, "a smuggled request was answered")
                self.assertTrue(closed, "the connection stayed open")
                self.assert_serving()
        # Nothing smuggled paused the panel.
        self.assertFalse(self.served.get_json("/api/poll?paused=0")["paused"])

    def test_head_and_expect_are_answered_and_errors_name_no_local_path(self):
        port = self.served.port
        # HEAD: a GET's status and length, without the body.
        reply, _ = exchange(port, b"HEAD /api/state HTTP/1.1\r\n" + HOST + b"Connection: close\r\n\r\n")
        head, _, body = reply.partition(b"\r\n\r\n")
        self.assertEqual(statuses(reply), [200])
        self.assertIn(b"content-length: ", head.lower())
        self.assertEqual(body, b"")
        self.assert_serving()
        # Expect: 100-continue is answered before the body is sent.
        with connect(port) as s:
            s.sendall(self.head(b"/api/var?token=61&value=135") +
                      b"Expect: 100-continue\r\nContent-Length: 2\r\n\r\n")
            self.assertTrue(s.recv(4096).startswith(b"HTTP/1.1 100 Continue\r\n\r\n"))
            s.sendall(b"{}")
            self.assertEqual(statuses(s.recv(65536)), [200])
        self.assert_serving()
        # 7: the texts of errors name no path of this machine.
        for request in [b"GET /nowhere HTTP/1.1\r\n" + HOST + b"\r\n", b"NOT HTTP\r\n\r\n"]:
            reply, _ = exchange(port, request)
            self.assertNotIn(SOURCE.encode(), reply)
            self.assertNotIn(b"/bench/", reply)
            self.assertIn(b"BENCH.md" if b"nowhere" in request else b"bad request", reply)
        self.assert_serving()

    def test_six_hundred_slow_connections_leave_the_page_answered(self):
        # 3: one header byte every 3 s on each; the page, its state and its stream answer.
        port, slow = self.served.port, []
        try:
            for _ in range(600):
                s = connect(port)
                s.setblocking(False)
                slow.append(s)
            request = b"GET /api/state HTTP/1.1\r\n" + HOST + b"\r\n"
            for k in range(3):
                for s in slow:
                    try:
                        s.send(request[k:k + 1])
                    except OSError:
                        pass  # closed by the server: it held too many, or too long
                for path in ["/", "/api/state"]:
                    start = time.monotonic()
                    status, _ = self.served.get(path, timeout=1)
                    self.assertEqual(status, 200)
                    self.assertLess(time.monotonic() - start, 1.0)
                with connect(port, timeout=1) as s:
                    s.sendall(b"GET /api/stream HTTP/1.1\r\n" + HOST + b"\r\n")
                    got = b""
                    while b"event: frame" not in got:
                        chunk = s.recv(65536)
                        self.assertTrue(chunk)
                        got += chunk
                time.sleep(3)
        finally:
            for s in slow:
                s.close()
        self.assert_serving()

    def test_streams_that_never_read_hold_no_thread_and_are_dropped(self):
        # 4: pages that stopped reading, with the pictures of a sweep pushed to them.
        pid, streams = self.served.proc.pid, []
        try:
            for _ in range(20):
                s = socket.socket()
                s.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 4096)
                s.settimeout(5)
                s.connect(("127.0.0.1", self.served.port))
                s.sendall(b"GET /api/stream HTTP/1.1\r\n" + HOST + b"\r\n")
                streams.append(s)
                self.assertTrue(s.recv(1024).startswith(b"HTTP/1.1 200"))  # then no more
            time.sleep(2)
            # Fewer threads than open streams: none holds one.
            self.assertLess(proc_status(pid, "Threads"), len(streams))
            self.assert_serving()
            # Within the write time of their send buffers filling, each is closed: read now,
            # what is left ends.
            time.sleep(20)
            for s in streams:
                end = time.monotonic() + 5
                while True:
                    self.assertLess(time.monotonic(), end, "a stream that never read is still open")
                    try:
                        if not s.recv(1 << 20):
                            break
                    except ConnectionResetError:
                        break
        finally:
            for s in streams:
                s.close()
        self.assert_serving()


class FewFileDescriptorsTest(unittest.TestCase):
    def test_more_connections_than_file_descriptors_neither_spin_nor_stop_the_server(self):
        # 5: with 64 file descriptors, 150 connections held for 2 s.
        limit = lambda: resource.setrlimit(resource.RLIMIT_NOFILE, (64, 64))  # noqa: E731
        with own_serve(preexec_fn=limit) as served:
            held = []
            try:
                before = cpu_seconds(served.proc.pid)
                start = time.monotonic()
                for _ in range(150):
                    try:
                        held.append(connect(served.port, timeout=0.3))
                    except OSError:
                        pass  # the backlog is full
                time.sleep(2)
                # Held all the while: the server neither spins nor stops answering.
                status, _ = served.get("/api/state", timeout=1)
                self.assertEqual(status, 200)
                busy = (cpu_seconds(served.proc.pid) - before) / (time.monotonic() - start)
                self.assertLess(busy, 0.5, "the server spins while out of file descriptors")
            finally:
                for s in held:
                    s.close()
            time.sleep(0.5)
            self.assertIsNone(served.proc.poll(), served.stderr())
            status, _ = served.get("/api/state", timeout=1)
            self.assertEqual(status, 200)


class StopTest(unittest.TestCase):
    def test_sigterm_stops_within_a_second_whatever_the_connections_do(self):
        # 2 and 3 and 4: a spun chunk size, a slow request, a stream that never reads, a body
        # half sent, and a kept connection; then SIGTERM.
        with own_serve() as served:
            held = []
            try:
                h = b"POST /api/run HTTP/1.1\r\n" + HOST + b"Transfer-Encoding: chunked\r\n\r\n"
                for data in [h + b"20\r\n" + b"a" * 32 + b"\r\n" + b"%016x\r\n" % (2**64 - 20),
                             b"GET /api/sta",
                             b"GET /api/stream HTTP/1.1\r\n" + HOST + b"\r\n",
                             b"POST /api/run HTTP/1.1\r\n" + HOST + b"Content-Length: 100\r\n\r\nab",
                             b"GET /api/state HTTP/1.1\r\n" + HOST + b"\r\n"]:
                    s = connect(served.port)
                    s.sendall(data)
                    held.append(s)
                time.sleep(1)
                start = time.monotonic()
                served.proc.send_signal(signal.SIGTERM)
                code = served.proc.wait(timeout=10)
                self.assertEqual(code, 0, served.stderr())
                self.assertLess(time.monotonic() - start, 1.0)
            finally:
                for s in held:
                    s.close()


class IdleMemoryTest(unittest.TestCase):
    def setUp(self):
        # Built with AddressSanitizer, the server would hold its freed blocks in the sanitizer's
        # quarantine (up to 256 MB), which is not its own growth: that serve runs without one.
        self.asan = os.environ.get("ASAN_OPTIONS")
        if self.asan is not None:
            os.environ["ASAN_OPTIONS"] = (self.asan +
                                          ":quarantine_size_mb=0:thread_local_quarantine_size_kb=0")

    def tearDown(self):
        if self.asan is not None:
            os.environ["ASAN_OPTIONS"] = self.asan

    def test_an_idle_serve_holds_its_memory_for_a_minute(self):
        # 8: no client at all; the growth was 12.8 MB a minute.
        with own_serve() as served:
            time.sleep(5)
            first = proc_status(served.proc.pid, "VmRSS")
            time.sleep(60)
            grown = proc_status(served.proc.pid, "VmRSS") - first
            self.assertLess(grown, 2048, f"RSS grew {grown} KiB in 60 s idle")


if __name__ == "__main__":
    unittest.main(verbosity=2)
