"""`gaugebench serve` over HTTP, without a browser: shared state, bad requests, load, stopping.

All traffic goes to 127.0.0.1, in bounded loops.
"""
import base64
import http.client
import json
import os
import re
import select
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest
import urllib.error

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import (DIST, FIXTURES, GAUGEBENCH, SOURCE, Served,  # noqa: E402
                           example_folder, wait_for)


class ServeTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.folder = example_folder(debug=True)
        cls.served = Served(cls.folder, os.path.join(cls.folder, "panel.cfg"),
                            "--script", os.path.join(cls.folder, "rules.gbs"))

    @classmethod
    def tearDownClass(cls):
        cls.served.stop()
        shutil.rmtree(cls.folder, ignore_errors=True)

    def raw(self, data, timeout=30):
        """Sends raw bytes on a fresh connection; returns the status line's code (0: none)."""
        with socket.create_connection(("127.0.0.1", self.served.port), timeout=timeout) as s:
            try:
                s.sendall(data)
            except OSError:
                pass  # the server may close before taking everything
            reply = b""
            try:
                while b"\r\n" not in reply:
                    chunk = s.recv(4096)
                    if not chunk:
                        break
                    reply += chunk
            except OSError:
                pass
        parts = reply.split(b" ", 2)
        return int(parts[1]) if len(parts) > 1 and parts[1].isdigit() else 0

    def assert_serving(self):
        state = self.served.get_json("/api/state")
        self.assertEqual((state["width"], state["height"]), (560, 330))

    def test_two_pages_see_the_same_panel(self):
        one = http.client.HTTPConnection("127.0.0.1", self.served.port, timeout=30)
        two = http.client.HTTPConnection("127.0.0.1", self.served.port, timeout=30)
        states = []
        for c in (one, two):
            c.request("GET", "/api/state")
            states.append(json.loads(c.getresponse().read()))
        self.assertEqual(states[0]["gauges"], states[1]["gauges"])
        seen = json.loads(self.served.get("/api/poll?after=0")[1])["last_seq"]
        # A click on the lamp from the first page shows in the second page's event log.
        one.request("POST", "/api/click?x=380&y=80")
        self.assertEqual(json.loads(one.getresponse().read())["gauge"], "Bomb Bay Doors")

        def door_event():
            two.request("GET", f"/api/poll?after={seen}&version=0&layout=0")
            lines = json.loads(two.getresponse().read())["events"]
            return [l for l in lines if l["id"] == "0x10035"]
        self.assertEqual(wait_for("the door event", door_event)[0]["gauge"], "Bomb Bay Doors")
        # stdout: the address, then a line for each event sent.
        wait_for("the event on stdout", lambda: 'event 0x10035 (65589) value 0 gauge "Bomb Bay Doors"'
                 in self.served.stdout())
        self.assertEqual(self.served.stdout().split("\n", 1)[1].split(" ", 1)[0], "event")
        one.close()
        two.close()

    def test_bad_requests_get_an_error_status_and_the_server_serves_on(self):
        cases = [
            ("a line that is not HTTP", b"NOT HTTP AT ALL\r\n\r\n", 400),
            ("an unknown path", b"GET /nowhere HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 404),
            ("a token that is not a number",
             b"POST /api/var?token=abc&value=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 400),
            ("a value that is not a number",
             b"POST /api/var?token=147&value=ten HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 400),
            ("a click without a point",
             b"POST /api/click HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 0\r\n\r\n", 400),
            ("a huge body",
             b"POST /api/var?token=1&value=1 HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100000000\r\n\r\n"
             + b"x" * 65536, 413),
            ("a header past the limit", b"GET / HTTP/1.1\r\nX: " + b"a" * 20000 + b"\r\n\r\n", 400),
            ("a click from a page of another site",
             b"POST /api/click?x=380&y=80 HTTP/1.1\r\nHost: 127.0.0.1\r\n"
             b"Origin: http://elsewhere.example\r\nContent-Length: 0\r\n\r\n", 403),
            ("a name that only resolves here",
             b"GET /api/state HTTP/1.1\r\nHost: elsewhere.example:8018\r\n\r\n", 403),
            ("a POST without a length", b"POST /api/pause HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 411),
            ("a stream at a lighting that is not a number",
             b"GET /api/stream?night=dark HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n", 400),
        ]
        for what, data, status in cases:
            with self.subTest(what):
                self.assertEqual(self.raw(data), status)
                self.assert_serving()

    def test_errors_say_what_was_expected(self):
        def answer(method, path):
            c = http.client.HTTPConnection("127.0.0.1", self.served.port, timeout=30)
            c.putrequest(method, path)  # no Content-Length, even for a POST
            c.endheaders()
            r = c.getresponse()
            out = r.status, json.loads(r.read())["error"]
            c.close()
            return out
        cases = [
            ("POST", "/api/run", 411, "expected a Content-Length header (0 for no body)"),
            ("GET", "/nowhere", 404, "GET /nowhere: no such path; expected"),
            ("GET", "/api/poll?after=x", 400, 'parameter after="x": expected a whole number'),
            ("GET", "/api/hot?gauge=9", 400,
             "parameter gauge=\"9\": expected a gauge's place in the list, from 0 to 8"),
            ("GET", "/api/hot", 400, "parameter gauge is missing; expected a gauge's place"),
        ]
        for method, path, status, text in cases:
            with self.subTest(path):
                got, error = answer(method, path)
                self.assertEqual(got, status)
                self.assertIn(text, error)

    def test_each_gauge_names_its_hottest_lines_in_its_own_module(self):
        # Each module's own source; the kit's and the C++ library's may serve any of them.
        own = {"heatgauge.gau": "heatgauge.cpp", "lubegauge.gau": "slider.cpp",
               "tankgauge.gau": "slider.cpp", "baydoors.gau": "baydoors.cpp",
               "togglebank.gau": "togglebank.cpp", "speedgate.gau": "speedgate.cpp"}
        gauges = self.served.get_json("/api/state")["gauges"]
        for k, g in enumerate(gauges):
            with self.subTest(g["name"]):
                hot = wait_for("lines", lambda: (h := self.served.get_json(f"/api/hot?gauge={k}"))
                               ["lines"] and h)
                self.assertEqual(hot["gauge"], g["name"])
                lines = hot["lines"]
                self.assertLessEqual(len(lines), 5)
                shares = [line["share"] for line in lines]
                self.assertEqual(shares, sorted(shares, reverse=True), lines)
                self.assertLessEqual(sum(shares), 1.0 + 1e-9)
                self.assertGreater(shares[0], 0.0)
                for line in lines:
                    self.assertRegex(line["line"], r"^[\w.+-]+:\d+$")
                    self.assertAlmostEqual(line["instructions"], line["share"] * hot["instructions"],
                                           delta=0.5)
                files = {line["line"].split(":")[0] for line in lines}
                # No other module's source: each gauge's lines are its own. At rest the doors
                # and the switches run little but the kit's framework; the others their own code.
                self.assertFalse(files & (set(own.values()) - {own[g["module"]]}), lines)
                if g["module"] not in ("baydoors.gau", "togglebank.gau"):
                    self.assertIn(own[g["module"]], files, lines)

    def test_a_variable_may_be_set_to_nan_as_a_script_and_set_may(self):
        for value in ("nan", "inf", "-inf"):
            with self.subTest(value):
                c = http.client.HTTPConnection("127.0.0.1", self.served.port, timeout=30)
                c.request("POST", f"/api/var?token=0x44499&value={value}", headers={"Content-Length": "0"})
                r = c.getresponse()
                body = json.loads(r.read())
                c.close()
                self.assertEqual(r.status, 200, body)
                self.assertIsNone(body["value"])  # JSON has no NaN nor infinities

    def test_recording_is_one_for_every_page(self):
        self.served.post("/api/record/start")
        try:
            with self.assertRaises(urllib.error.HTTPError) as again:
                self.served.post("/api/record/start")
            self.assertEqual(again.exception.code, 400)
            self.assertIn("already recording", json.loads(again.exception.read())["error"])
            self.assertTrue(self.served.get_json("/api/state")["recording"])
        finally:
            status, script = self.served.post("/api/record/stop")
        self.assertIn(b"# Recorded by gaugebench serve", script)
        with self.assertRaises(urllib.error.HTTPError) as stop:
            self.served.post("/api/record/stop")
        self.assertIn("not recording", json.loads(stop.exception.read())["error"])

    def test_fifty_open_streams_leave_the_api_answering(self):
        streams = []
        try:
            for _ in range(50):
                s = socket.create_connection(("127.0.0.1", self.served.port), timeout=30)
                s.sendall(b"GET /api/stream HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")
                streams.append(s)
            for s in streams:  # each has its first message: the whole panel
                got = b""
                while b"event: frame" not in got:
                    got += s.recv(65536)
                self.assertIn(b"text/event-stream", got)
            # With every stream open, a variable change and a click are answered, and the
            # change reaches the streams.
            self.served.post("/api/var?token=61&value=135", timeout=10)
            self.served.post("/api/click?x=1&y=1", timeout=10)
            for s in streams[:5]:
                got = b""
                while b'"61":135' not in got:
                    chunk = s.recv(65536)
                    self.assertTrue(chunk, "the stream ended")
                    got = got[-200:] + chunk
        finally:
            for s in streams:
                s.close()
        self.assert_serving()

    def first_picture(self, night):
        """The whole panel as a page's first message carries it: RGBA bytes."""
        c = http.client.HTTPConnection("127.0.0.1", self.served.port, timeout=30)
        try:
            c.request("GET", f"/api/stream?night={night}")
            r = c.getresponse()
            self.assertEqual(r.status, 200)
            for _ in range(10):
                line = r.readline()
                if line.startswith(b"data: "):
                    first = json.loads(line[6:])
                    break
            else:
                self.fail("no data line in the stream's first message")
        finally:
            c.close()
        self.assertTrue(first["first"])
        box = first["boxes"][0]
        self.assertEqual((box["x"], box["y"], box["w"], box["h"]), (0, 0, 560, 330))
        return base64.b64decode(box["data"])

    def test_a_page_that_connects_at_night_gets_its_first_picture_by_night(self):
        self.served.post("/api/pause")  # the same frame for both pages
        try:
            day, night = self.first_picture(0), self.first_picture(1)
        finally:
            self.served.post("/api/run")
        self.assertEqual(len(day), len(night))
        # (compared as a flag: a failure would print the pictures' bytes otherwise)
        self.assertFalse(day == night, "the first picture at night is the day's")
        # Night dims what day shows: no colour is brighter, and the picture is darker.
        rgb = [k for k in range(len(day)) if k % 4 != 3]
        self.assertTrue(all(night[k] <= day[k] for k in rgb))
        self.assertLess(sum(night[k] for k in rgb), sum(day[k] for k in rgb))

    def test_pause_step_and_run(self):
        self.served.post("/api/pause")
        frame = self.served.get_json("/api/poll?paused=1")["frame"]
        self.served.post("/api/step")
        wait_for("one step", lambda: self.served.get_json("/api/poll?paused=1")["frame"] == frame + 1)
        self.assertEqual(self.served.get_json("/api/poll?paused=1")["frame"], frame + 1)
        self.served.post("/api/run")
        wait_for("frames again", lambda: self.served.get_json("/api/poll")["frame"] > frame + 3)

    def test_many_connections_at_once_are_all_answered(self):
        results = []
        lock = threading.Lock()

        def fetch():
            try:
                c = http.client.HTTPConnection("127.0.0.1", self.served.port, timeout=60)
                c.request("GET", "/api/panel.png")
                r = c.getresponse()
                ok = r.status == 200 and r.read()[:4] == b"\x89PNG"
                c.close()
            except OSError as e:
                ok = repr(e)
            with lock:
                results.append(ok)
        # Idle connections that never send a request hold no answer back for long.
        idle = [socket.create_connection(("127.0.0.1", self.served.port), timeout=30)
                for _ in range(16)]
        threads = [threading.Thread(target=fetch) for _ in range(64)]
        for t in threads:
            t.start()
        for t in threads:
            t.join(timeout=120)
        for s in idle:
            s.close()
        self.assertEqual(results, [True] * 64)
        self.assert_serving()

    def test_the_picture_is_what_panel_draws_with_the_same_values(self):
        sets = {147: 2340, 148: 10054, 61: 120}
        before = self.served.get_json("/api/poll?after=0")["version"]
        for token, value in sets.items():
            self.served.post(f"/api/var?token={token}&value={value}")
        wait_for("a new picture", lambda: self.served.get_json(
            f"/api/poll?version={before}")["version"] != before)
        self.assertEqual(self.served.get_json("/api/poll")["values"]["147"], 2340)
        # Once a frame has run with every value, the page's picture is panel's, byte for byte.
        frame = self.served.get_json("/api/poll")["frame"]
        wait_for("two more frames", lambda: self.served.get_json("/api/poll")["frame"] >= frame + 2)
        png = self.served.get("/api/panel.png")[1]
        out = os.path.join(self.folder, "panel.png")
        args = [GAUGEBENCH, "panel", os.path.join(self.folder, "panel.cfg"), "-o", out]
        for token, value in sets.items():
            args += ["--set", f"{token}={value}"]
        for token in (326, 13, 10, 14, 11):  # what earlier clicks may have toggled
            args += ["--set", f"{token}={self.served.get_json('/api/poll')['values'][str(token)]}"]
        subprocess.run(args, check=True, timeout=120)
        with open(out, "rb") as f:
            self.assertEqual(png, f.read())


# The edit mode's panel: CRLF, comments, a section the bench does not use, odd key case, two
# windows and a parameter text.
EDIT_LINES = [
    "; the edit test's panel",
    "[Window Titles]",
    "Window00=Main",
    "",
    "[Window00]",
    "size_mm=560,330",
    "Gauge00=heatgauge!heatgauge, 10, 10, 122",
    "GAUGE01=lubegauge!lubegauge,150,10,70 ; the oil",
    "gauge02=speedgate!Variable_Spoiler_AutoSlat, 450, 10, 42, 54, 0",
    "// the end of the main window",
    "[Window01]",
    "size_mm=100,100",
    "gauge00=tankgauge!tankgauge, 1, 2",
]


class EditTest(unittest.TestCase):
    """The edit mode over HTTP: each edit, its refusals, save line for line and its conflict."""

    def setUp(self):
        self.folder = example_folder()
        self.cfg = os.path.join(self.folder, "panel.cfg")
        self.text = "\r\n".join(EDIT_LINES)  # and no final newline
        with open(self.cfg, "wb") as f:
            f.write(self.text.encode())
        self.served = Served(self.folder, self.cfg, "--modules", self.folder)
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        self.addCleanup(self.served.stop)

    def post(self, path):
        """The status and the JSON answer, errors included."""
        try:
            status, body = self.served.post(path)
        except urllib.error.HTTPError as e:
            status, body = e.code, e.read()
        return status, json.loads(body)

    def file(self):
        with open(self.cfg, "rb") as f:
            return f.read().decode()

    def placed(self):
        return {g["key"]: g["placed"] for g in self.served.get_json("/api/state")["gauges"]}

    def test_each_edit_shows_at_once_and_saves_only_its_own_line(self):
        lines = list(EDIT_LINES)
        rows = [
            ("move keeps the key's case and the comment", "/api/placement?key=gauge01&x=190&y=-20",
             {"gauge01": {"x": 190, "y": -20, "w": 70, "h": None}},
             lambda: lines.__setitem__(7, "GAUGE01=lubegauge!lubegauge,190,-20,70 ; the oil")),
            ("resize keeps the parameter text", "/api/placement?key=gauge02&x=450&y=10&w=84&h=108",
             {"gauge02": {"x": 450, "y": 10, "w": 84, "h": 108}},
             lambda: lines.__setitem__(8, "gauge02=speedgate!Variable_Spoiler_AutoSlat, 450, 10, 84, 108, 0")),
            ("add takes the next free key after the last gauge line",
             "/api/placement/add?gauge=baydoors!Bomb%20Bay%20Doors&x=330&y=30",
             {"gauge03": {"x": 330, "y": 30, "w": None, "h": None}},
             lambda: lines.insert(9, "gauge03=baydoors!Bomb Bay Doors, 330, 30")),
            ("remove takes its line", "/api/placement/remove?key=gauge00", {},
             lambda: lines.pop(6)),
        ]
        for what, path, want, change in rows:
            with self.subTest(what):
                status, answer = self.post(path)
                self.assertEqual(status, 200, answer)
                self.assertTrue(answer["edit"]["edited"])
                placed = self.placed()
                for key, numbers in want.items():
                    self.assertEqual(placed[key], numbers)
                self.assertEqual(self.file(), self.text)  # nothing written before Save
                change()
                status, answer = self.post("/api/save")
                self.assertEqual(status, 200, answer)
                self.assertFalse(answer["edit"]["edited"])
                self.assertEqual(self.file(), "\r\n".join(lines))
                with open(self.cfg + ".bak", "rb") as f:
                    self.assertEqual(f.read().decode(), self.text)
                self.text = self.file()
        self.assertNotIn("gauge00", self.placed())
        # The panel's own saves were not reloaded: the gauges ran on.
        frame = self.served.get_json("/api/poll")["frame"]
        wait_for("a second of frames", lambda: self.served.get_json("/api/poll")["frame"] > frame + 18)
        self.assertEqual(self.served.get_json("/api/state")["reloads"], 0)

        # What is saved is what was shown: panel draws the saved file as the page shows it.
        png = self.served.get("/api/panel.png")[1]
        out = os.path.join(self.folder, "saved.png")
        subprocess.run([GAUGEBENCH, "panel", self.cfg, "-o", out, "--modules", self.folder],
                       check=True, timeout=120, capture_output=True)
        with open(out, "rb") as f:
            self.assertEqual(png, f.read())

    def test_undo_and_redo_step_through_the_edits_and_a_drag_is_one_step(self):
        self.post("/api/placement?key=gauge01&x=160&y=10")
        self.post("/api/placement?key=gauge01&x=170&y=10&join=1")
        self.post("/api/placement/remove?key=gauge00")
        self.assertEqual(self.post("/api/undo")[1]["edit"]["undo"], 1)
        self.assertIn("gauge00", self.placed())
        self.post("/api/undo")
        self.assertEqual(self.placed()["gauge01"]["x"], 150)
        self.assertTrue(self.post("/api/redo")[1]["edit"]["edited"])
        self.assertEqual(self.placed()["gauge01"]["x"], 170)

    def test_bad_edits_are_refused_with_what_was_expected(self):
        cases = [
            ("a width of 0", "/api/placement?key=gauge01&x=1&y=1&w=0", "expected a whole number from 1"),
            ("a height past the limit", "/api/placement?key=gauge01&x=1&y=1&w=5&h=16385",
             "expected a whole number from 1 to 16384"),
            ("a key that is not there", "/api/placement?key=gauge42&x=1&y=1",
             "key 'gauge42': no such gauge in [Window00]; expected one of: gauge00, gauge01, gauge02"),
            ("a position past the limit", "/api/placement?key=gauge01&x=99999&y=1",
             "expected a whole number from -16384 to 16384"),
            ("a gauge not in its module", "/api/placement/add?gauge=heatgauge!nothing&x=1&y=1",
             "nothing"),
            ("a module not found", "/api/placement/add?gauge=nomodule!g&x=1&y=1", "not found"),
            ("no MODULE!GAUGE", "/api/placement/add?gauge=heatgauge&x=1&y=1", "expected MODULE!GAUGE"),
            ("removing a key that is not there", "/api/placement/remove?key=gauge09", "no such gauge"),
            ("a copy's name with a folder", "/api/save?as=../x.cfg", "expected a file name NAME.cfg"),
        ]
        for what, path, text in cases:
            with self.subTest(what):
                status, answer = self.post(path)
                self.assertEqual(status, 400)
                self.assertIn(text, answer["error"])
        # Nothing of them stayed; a place off the window is allowed.
        self.assertEqual(set(self.placed()), {"gauge00", "gauge01", "gauge02"})
        self.assertEqual(self.post("/api/placement?key=gauge01&x=-500&y=900")[0], 200)
        # The same Origin and Host checks as every POST.
        c = http.client.HTTPConnection("127.0.0.1", self.served.port, timeout=30)
        c.request("POST", "/api/placement?key=gauge01&x=1&y=1",
                  headers={"Origin": "http://elsewhere.example", "Content-Length": "0"})
        self.assertEqual(c.getresponse().status, 403)
        c.close()
        self.assertEqual(self.placed()["gauge01"]["x"], -500)

    def test_a_file_changed_on_disk_is_not_overwritten_and_the_edits_are_kept(self):
        self.post("/api/placement?key=gauge01&x=200&y=40")
        theirs = self.text.replace("450, 10, 42", "451, 10, 42")
        with open(self.cfg, "wb") as f:
            f.write(theirs.encode())
        status, answer = self.post("/api/save")
        self.assertEqual(status, 409)
        self.assertIn("changed on disk since it was loaded", answer["error"])
        self.assertEqual(self.file(), theirs)
        self.assertFalse(os.path.exists(self.cfg + ".bak"))
        # Not reloaded over the edits; the state says the file changed.
        wait_for("the change seen", lambda: self.served.get_json("/api/state")["edit"]["changed_on_disk"])
        self.assertEqual(self.placed()["gauge01"], {"x": 200, "y": 40, "w": 70, "h": None})
        # Saved under another name: the page's version; the file stays theirs.
        status, answer = self.post("/api/save?as=mine.cfg")
        self.assertEqual(status, 200, answer)
        with open(os.path.join(self.folder, "mine.cfg"), "rb") as f:
            self.assertEqual(f.read().decode(),
                             self.text.replace("lubegauge,150,10,70", "lubegauge,200,40,70"))
        self.assertEqual(self.post("/api/save?as=mine.cfg")[0], 400)  # never over a file
        self.assertEqual(self.file(), theirs)
        # Reload takes theirs and drops the edits.
        self.assertEqual(self.post("/api/reload")[0], 200)
        self.assertEqual(self.placed()["gauge02"]["x"], 451)
        self.assertEqual(self.placed()["gauge01"]["x"], 150)
        self.assertFalse(self.served.get_json("/api/state")["edit"]["edited"])

    def test_the_gauge_list_has_every_gauge_of_the_modules_folders(self):
        targets = [g["target"] for g in self.served.get_json("/api/gauges")["gauges"]]
        for t in ["heatgauge!heatgauge", "baydoors!Bomb Bay Doors", "togglebank!togglebank",
                  "speedgate!Variable_Spoiler_AutoSlat", "speedgate!97kt_Spoiler_AutoSlat"]:
            self.assertIn(t, targets)


class SharedOptionsTest(unittest.TestCase):
    """The options serve shares with render and panel, each doing here what it does there."""

    def setUp(self):
        self.folder = example_folder()
        self.served = None

    def tearDown(self):
        if self.served:
            self.served.stop()
        shutil.rmtree(self.folder, ignore_errors=True)

    def serve(self, target, *args):
        self.served = Served(self.folder, os.path.join(self.folder, target), *args)
        return self.served

    def paused_poll(self):
        return self.served.get_json("/api/poll?paused=1")

    def test_set_gives_variables_their_values_before_the_gauges_are_placed(self):
        # 200 is used by no gauge here: taken all the same, as render and panel take it.
        served = self.serve("heatgauge.gau!heatgauge", "--set", "147=2340", "--set", "200=50")
        self.assertEqual(served.get_json("/api/poll")["values"]["147"], 2340)

    def test_night_opens_the_page_and_the_picture_by_night(self):
        served = self.serve("panel.cfg", "--night")
        self.assertIn(b'<input type="checkbox" id="night" checked>', served.get("/")[1])
        served.post("/api/pause")
        self.paused_poll()
        default = served.get("/api/panel.png")[1]
        self.assertEqual(default, served.get("/api/panel.png?night=1")[1])
        self.assertNotEqual(default, served.get("/api/panel.png?night=0")[1])

    def test_param_gives_the_served_gauge_its_parameter_text(self):
        served = self.serve("speedgate.gau!Variable_Spoiler_AutoSlat", "--param", "gate ten")
        served.post("/api/record/start")
        script = served.post("/api/record/stop")[1].decode()
        self.assertIn("place speedgate.gau!Variable_Spoiler_AutoSlat, 0, 0, gate ten\n", script)

    def test_size_draws_the_served_gauge_at_that_size(self):
        state = self.serve("heatgauge.gau!heatgauge", "--size", "122").get_json("/api/state")
        self.assertEqual((state["width"], state["height"]), (122, 122))
        self.assertEqual((state["gauges"][0]["w"], state["gauges"][0]["h"]), (122, 122))

    def test_frames_run_before_serving_and_a_sweep_spans_them_again_and_again(self):
        served = self.serve("heatgauge.gau!heatgauge", "--sweep", "147=0:300", "--frames", "4")
        served.post("/api/pause")
        poll = self.paused_poll()
        self.assertGreaterEqual(poll["frame"], 4)
        # Frame N of every four shows the sweep's value for it: FROM on the first, TO on the
        # fourth, then FROM again.
        for _ in range(5):
            frame = poll["frame"]
            self.assertEqual(poll["values"]["147"], [0, 100, 200, 300][(frame - 1) % 4], frame)
            served.post("/api/step")
            poll = wait_for("one step", lambda: (lambda p: p if p["frame"] == frame + 1 else None)(
                self.paused_poll()))


class StopTest(unittest.TestCase):
    def test_sigint_and_sigterm_exit_zero_and_free_the_port(self):
        folder = example_folder()
        try:
            for sig in (signal.SIGINT, signal.SIGTERM):
                with self.subTest(sig.name):
                    served = Served(folder, os.path.join(folder, "panel.cfg"))
                    served.get_json("/api/state")
                    wait_for("a second of frames", lambda: served.get_json("/api/poll")["frame"] >= 18)
                    # A long poll in flight does not hold the stop back.
                    threading.Thread(target=lambda: served.get("/api/poll?version=1&layout=1",
                                                               timeout=60),
                                     daemon=True).start()
                    self.assertEqual(served.stop(sig), 0, served.stderr())
                    self.assertIn("every gauge killed and every module unloaded", served.stderr())
                    # The speed gauges send four events every frame: on stdout each has a line
                    # when first sent, one when it starts repeating and one with the count
                    # when the server stops.
                    lines = served.stdout().splitlines()[1:]
                    self.assertEqual(len(lines), 12, lines)
                    self.assertEqual([l.split(" gauge ")[1].split('" ')[1] for l in lines[:8]],
                                     ["frame 1"] * 4 + ["repeats every frame from frame 1"] * 4)
                    counts = {re.search(r"sent (\d+) times, frames 1-(\d+)$", l).groups()
                              for l in lines[8:]}
                    self.assertEqual(len(counts), 1, lines)
                    sent, last = counts.pop()
                    self.assertEqual(sent, last)
                    self.assertGreaterEqual(int(sent), 18)
                    with self.assertRaises(OSError):
                        socket.create_connection(("127.0.0.1", served.port), timeout=5).close()
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_under_gdb_the_page_is_said_at_once_before_gdb_attaches(self):
        served = subprocess.Popen(
            [GAUGEBENCH, "serve", os.path.join(FIXTURES, "fixture.gau!fixture610"), "--gdb", "0",
             "--port", "0"], stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        try:
            err, deadline = b"", time.monotonic() + 30
            while err.count(b"\n") < 2 and time.monotonic() < deadline:
                if select.select([served.stderr], [], [], 1)[0]:
                    err += os.read(served.stderr.fileno(), 4096)
            lines = err.decode().split("\n")
            self.assertRegex(lines[0], r"^gdb: target remote 127\.0\.0\.1:\d+$")
            self.assertRegex(lines[1], r"^gaugebench: the page: http://127\.0\.0\.1:\d+/ ")
        finally:
            served.send_signal(signal.SIGTERM)
            served.communicate(timeout=60)

    def test_a_bad_target_is_said_as_render_says_it(self):
        folder = tempfile.mkdtemp(prefix="serve_target_")
        try:
            for target in ("nosuch.gau", os.path.join(DIST, "heatgauge.gau!nope"),
                           os.path.join(DIST, "speedgate.gau"), "heatgauge.gau!"):
                with self.subTest(target):
                    served = subprocess.run([GAUGEBENCH, "serve", target, "--port", "0"],
                                            capture_output=True, text=True, timeout=60)
                    rendered = subprocess.run(
                        [GAUGEBENCH, "render", target, "-o", os.path.join(folder, "x.png")],
                        capture_output=True, text=True, timeout=60)
                    self.assertNotEqual(rendered.returncode, 0, rendered.stderr)
                    self.assertEqual(served.returncode, rendered.returncode, served.stderr)
                    self.assertEqual(served.stderr, rendered.stderr)
                    self.assertEqual(served.stderr.count("\n"), 1, served.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_bad_command_lines_exit_two_with_a_message(self):
        folder = example_folder()
        cfg = os.path.join(folder, "panel.cfg")
        try:
            cases = [
                (["serve", cfg, "--rate", "0"], "--rate"),
                (["serve", os.path.join(folder, "none.cfg")], "none.cfg"),
                (["serve", cfg, "--port", "70000"], "--port"),
                (["serve", cfg, "--script", os.path.join(folder, "none.gbs")], "none.gbs"),
                (["serve", cfg, "--param", "gate ten"], "--param: expected a gauge target"),
                (["serve", cfg, "--sweep", "147=0"], "--sweep '147=0'"),
                (["serve", cfg, "--size", "90"], "--size: expected a gauge target"),
            ]
            for args, named in cases:
                with self.subTest(args[-1]):
                    r = subprocess.run([GAUGEBENCH, *args], capture_output=True, text=True,
                                       timeout=60)
                    self.assertEqual(r.returncode, 2, r.stderr)
                    self.assertIn(named, r.stderr)
                    self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        finally:
            shutil.rmtree(folder, ignore_errors=True)

    def test_another_address_only_with_a_warning(self):
        folder = example_folder()
        try:
            served = Served.__new__(Served)
            out = os.path.join(folder, "out")
            with open(out, "wb") as o, open(os.path.join(folder, "err"), "wb") as e:
                proc = subprocess.Popen([GAUGEBENCH, "serve", os.path.join(folder, "panel.cfg"),
                                         "--port", "0", "--bind", "127.0.0.2"],
                                        stdout=o, stderr=e)
            served.proc = proc
            line = wait_for("the address", lambda: open(out).read().split("\n")[0]
                            if "\n" in open(out).read() else None)
            self.assertTrue(line.startswith("http://127.0.0.2:"), line)
            self.assertEqual(served.stop(), 0)
            with open(os.path.join(folder, "err")) as f:
                self.assertIn("anyone who can reach", f.read())
        finally:
            shutil.rmtree(folder, ignore_errors=True)


def source_line(text, fixture="measured.cpp"):
    """The number of the line of a fixture's source (the measured one's) that holds `text`."""
    with open(os.path.join(SOURCE, "tests", "fixtures", fixture)) as f:
        return next(n for n, line in enumerate(f, 1) if text in line)


def measured_hits(info):
    """The hits of each line of measured.cpp in an lcov tracefile."""
    hits, in_file = {}, False
    for line in info.splitlines():
        if line.startswith("SF:"):
            in_file = line.endswith("/measured.cpp")
        elif in_file and line.startswith("DA:"):
            number, count = line[3:].split(",")[:2]
            hits[int(number)] = int(count)
    return hits


class MeasureTest(unittest.TestCase):
    """Instructions per frame in /api/state, and --coverage written when serve stops."""

    def setUp(self):
        self.folder = tempfile.mkdtemp(prefix="serve_measure_")
        self.addCleanup(shutil.rmtree, self.folder, ignore_errors=True)
        for f in ("measured.gau", "measured.gau.debug"):
            shutil.copy(os.path.join(FIXTURES, f), self.folder)
        self.module = os.path.join(self.folder, "measured.gau")

    def test_each_gauge_shows_its_instructions_per_frame_and_more_work_counts_more(self):
        served = Served(self.folder, self.module + "!work", "--set", "279554=10")
        try:
            def cost():
                n = served.get_json("/api/state")["gauges"][0]["instructions_per_frame"]
                return n if n else None
            small = wait_for("a count", cost)
            served.post("/api/var?token=279554&value=1000")
            large = wait_for("the count for more work", lambda: (cost() or 0) > small and cost())
            # Each term of the sum costs instructions of its own.
            self.assertGreater(large, small + 990 * 3)
        finally:
            self.assertEqual(served.stop(), 0, served.stderr())

    def test_coverage_is_written_when_serve_stops_with_the_lines_of_every_panel_it_ran(self):
        info = os.path.join(self.folder, "serve.info")
        branch = source_line("trigger_key_event(0x44411")
        for stamp, sig in enumerate((signal.SIGINT, signal.SIGTERM), 1):
            with self.subTest(sig.name):
                served = Served(self.folder, self.module + "!branch", "--coverage", info,
                                "--set", "279553=500")
                try:
                    wait_for("frames", lambda: served.get_json("/api/poll")["frame"] >= 5)
                    # The branch is no longer taken, and a rebuilt module reloads the panel: the
                    # lines the panel ran before the reload are kept.
                    served.post("/api/var?token=279553&value=5")
                    wait_for("the value", lambda: served.get_json("/api/poll")["values"]["279553"] == 5)
                    os.utime(self.module, (stamp, stamp))
                    wait_for("the reload", lambda: served.get_json("/api/state")["reloads"] >= 1)
                    frame = served.get_json("/api/poll")["frame"]
                    wait_for("frames after it",
                             lambda: served.get_json("/api/poll")["frame"] >= frame + 5)
                    self.assertFalse(os.path.exists(info), "written before serve stopped")
                finally:
                    self.assertEqual(served.stop(sig), 0, served.stderr())
                with open(info) as f:
                    hits = measured_hits(f.read())
                os.remove(info)
                self.assertGreater(hits.get(branch, 0), 0, hits)
                self.assertGreaterEqual(hits.get(source_line("if (value > 100)"), 0), 10, hits)
                self.assertIn("measured.cpp: lines ", served.stderr())


class FaultTest(unittest.TestCase):
    def test_a_sanitizer_finding_marks_its_gauge_with_the_report_and_the_others_run(self):
        folder = tempfile.mkdtemp(prefix="serve_fault_")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        with open(os.path.join(folder, "panel.cfg"), "w") as f:
            f.write("[Window00]\nsize_mm=300,122\n"
                    "gauge00=sanitized!heap_use_after_free_gauge, 0, 0\n"
                    "gauge01=sanitized!memcpy_past_heap_block_gauge, 50, 0\n"
                    "gauge02=heatgauge!heatgauge, 100, 0\n")
        # Each finding in the sanitizers' words at the author's line, first in the backtrace,
        # then the stacks that freed and allocated the block, each at its line.
        rows = [("heap_use_after_free", "heap-use-after-free", "WRITE of size 4",
                 [("freed by thread T0 here:", "free"),
                  ("previously allocated by thread T0 here:", "alloc")]),
                ("memcpy_past_heap_block", "heap-buffer-overflow", "WRITE of size 20",
                 [("allocated by thread T0 here:", "alloc")])]

        def line(mark, gauge):
            n = source_line(f"// {mark}: {gauge}", "sanitized.cpp")
            return f"(sanitized.cpp:{n})"

        def findings():
            gauges = served.get_json("/api/state")["gauges"]
            return gauges if gauges[0]["fault"] and gauges[1]["fault"] else None

        served = Served(folder, os.path.join(folder, "panel.cfg"), "--modules", FIXTURES,
                        "--modules", DIST)
        try:
            gauges = wait_for("both findings", findings)
            for (gauge, kind, access, stacks), g in zip(rows, gauges):
                with self.subTest(gauge):
                    self.assertEqual(g["name"], gauge + "_gauge")
                    fault, trace = g["fault"], g["backtrace"]
                    at = line("fault", gauge)
                    self.assertIn(f"{at}: AddressSanitizer: {kind} on address ", fault)
                    self.assertIn(f": {access}; ", fault)
                    self.assertTrue(trace[0].startswith(f"#0 {gauge} {at}"), trace)
                    titles = [t for t in trace if t.endswith(" here:")]
                    self.assertEqual(titles, [title for title, _ in stacks], trace)
                    for title, mark in stacks:
                        self.assertIn(line(mark, gauge), trace[trace.index(title) + 1])
            # The plain gauge runs on.
            self.assertEqual(gauges[2]["fault"], "")
            frame = served.get_json("/api/poll")["frame"]
            wait_for("frames after the findings",
                     lambda: served.get_json("/api/poll")["frame"] >= frame + 5)
            self.assertEqual(served.get_json("/api/state")["gauges"][2]["fault"], "")
        finally:
            # The blocks the findings left allocated are no leaks: serve stops cleanly.
            self.assertEqual(served.stop(), 0, served.stderr())

if __name__ == "__main__":
    unittest.main(verbosity=2)
