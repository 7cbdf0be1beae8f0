"""Starting and stopping `gaugebench serve` for the server and browser tests."""
import json
import os
import shutil
import signal
import subprocess
import tempfile
import time
import urllib.request

GAUGEBENCH = os.environ["GAUGEBENCH"]
DIST = os.environ["GAUGE_DIST_DIR"]
FIXTURES = os.environ["GAUGE_FIXTURE_DIR"]
SOURCE = os.environ["SOURCE_DIR"]
OUT = os.environ.get("OUT_DIR", tempfile.gettempdir())

MODULES = ["heatgauge", "lubegauge", "tankgauge", "baydoors", "togglebank", "speedgate"]


def wait_for(what, check, timeout=60.0, every=0.05):
    """Polls check() until it returns something true; fails naming `what` after the timeout."""
    end = time.monotonic() + timeout
    while True:
        value = check()
        if value:
            return value
        if time.monotonic() > end:
            raise AssertionError(f"timed out after {timeout:.0f} s waiting for {what}")
        time.sleep(every)


def module_debug_file(module):
    """The module's .gau.debug as its build wrote it (dist/ has the modules alone)."""
    with open(os.path.join(FIXTURES, "..", "..", "dist-modules.txt")) as f:
        built = [line.strip() for line in f if line.strip().endswith(f"/{module}.gau")]
    assert built, f"{module}.gau is not in the modules' build"
    return built[0] + ".debug"


def example_folder(debug=False):
    """A scratch folder with the example panel, its rules and copies of every module; with
    `debug`, their debug information beside them."""
    folder = tempfile.mkdtemp(prefix="serve_test_")
    for m in MODULES:
        shutil.copy(os.path.join(DIST, m + ".gau"), folder)
        if debug:
            shutil.copy(module_debug_file(m), folder)
    for f in ["panel.cfg", "rules.gbs"]:
        shutil.copy(os.path.join(SOURCE, "examples", "panel", f), folder)
    return folder


class Served:
    """A running `gaugebench serve`, its stdout and stderr in files of the scratch folder."""

    def __init__(self, folder, target, *args, preexec_fn=None, program=None):
        self.folder = folder
        self.out_path = os.path.join(folder, "serve.out")
        self.err_path = os.path.join(folder, "serve.err")
        with open(self.out_path, "wb") as out, open(self.err_path, "wb") as err:
            self.proc = subprocess.Popen(
                [program or GAUGEBENCH, "serve", target, "--port", "0", *args],
                stdout=out, stderr=err, stdin=subprocess.DEVNULL, preexec_fn=preexec_fn)
        first = wait_for("the address on the first line of stdout", self._first_line)
        assert first.startswith("http://127.0.0.1:") and first.endswith("/"), first
        self.url = first
        self.port = int(first.rsplit(":", 1)[1].rstrip("/"))

    def _first_line(self):
        if self.proc.poll() is not None:
            raise AssertionError(f"serve exited {self.proc.returncode}: {self.stderr()}")
        with open(self.out_path) as f:
            text = f.read()
        return text.split("\n", 1)[0] if "\n" in text else None

    def stdout(self):
        with open(self.out_path) as f:
            return f.read()

    def stderr(self):
        with open(self.err_path) as f:
            return f.read()

    def get(self, path, timeout=30):
        with urllib.request.urlopen(self.url.rstrip("/") + path, timeout=timeout) as r:
            return r.status, r.read()

    def get_json(self, path):
        status, body = self.get(path)
        assert status == 200, status
        return json.loads(body)

    def post(self, path, timeout=30):
        req = urllib.request.Request(self.url.rstrip("/") + path, data=b"", method="POST")
        with urllib.request.urlopen(req, timeout=timeout) as r:
            return r.status, r.read()

    def stop(self, sig=signal.SIGINT, timeout=60):
        if self.proc.poll() is None:
            self.proc.send_signal(sig)
        try:
            return self.proc.wait(timeout=timeout)
        except subprocess.TimeoutExpired:
            self.proc.kill()
            self.proc.wait()
            raise AssertionError("serve did not stop after " + sig.name)
