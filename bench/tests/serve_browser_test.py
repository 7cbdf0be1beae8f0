"""`gaugebench serve` in a real headless Chromium, driven as a person would: clicks on the panel,
typed values, the event log, a rebuilt module, a recording replayed by `gaugebench run`.

Screenshots go to OUT_DIR (the build folder).
"""
import base64
import os
import re
import shutil
import socket
import subprocess
import sys
import tempfile
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.action_chains import ActionChains
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import Select

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
from serve_support import (DIST, FIXTURES, GAUGEBENCH, OUT, SOURCE, Served,  # noqa: E402
                           example_folder, wait_for)

# Where the example panel puts things (examples/panel/panel.cfg).
PITOT = (10 + 30, 165 + 80)       # togglebank at its own size, the pitot switch
CABIN = (10 + 490, 165 + 80)
LAMP = (330 + 51, 30 + 51)        # the bay doors lamp, drawn at twice its size
TOGGLES = (10, 165, 540, 150)
HEAT = (10, 10, 122, 122)
LUBE = (150, 10, 70, 134)
LAMP_BOX = (330, 30, 102, 102)


def browser(profile):
    options = webdriver.ChromeOptions()
    options.binary_location = "/usr/bin/chromium"
    for flag in ["--headless", "--no-sandbox", "--disable-gpu", "--disable-quic",
                 "--no-first-run", "--disable-background-networking",
                 "--disable-component-update", "--disable-sync", "--disable-dev-shm-usage",
                 "--window-size=1920,1200", f"--user-data-dir={profile}"]:
        options.add_argument(flag)
    driver = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=options)
    driver.set_page_load_timeout(120)
    driver.set_script_timeout(120)
    return driver


def shows_png(driver, canvas, url):
    """True when the canvas shows the PNG at `url` pixel for pixel; else false or the error."""
    return driver.execute_async_script("""
        const done = arguments[arguments.length - 1];
        const [shown, url] = [arguments[0], arguments[1]];
        fetch(url).then(r => r.blob()).then(createImageBitmap).then(b => {
          const c = document.createElement('canvas');
          c.width = b.width; c.height = b.height;
          c.getContext('2d').drawImage(b, 0, 0);
          const want = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
          const got = shown.getContext('2d').getImageData(0, 0, shown.width, shown.height).data;
          done(want.length === got.length && want.every((v, i) => v === got[i]));
        }).catch(e => done(String(e)));""", canvas, url)


class Page:
    def __init__(self, driver, url):
        self.d = driver
        self.d.get(url)
        self.panel = self.d.find_element(By.CSS_SELECTOR, "[data-testid=panel]")
        wait_for("the panel drawn", lambda: self.js("return window.gaugebench.pictures") > 0)

    def js(self, script, *args):
        return self.d.execute_script(script, *args)

    def pixels(self, box):
        x, y, w, h = box
        return self.js("const c = arguments[0].getContext('2d');"
                       "return Array.from(c.getImageData(arguments[1], arguments[2], arguments[3],"
                       " arguments[4]).data);", self.panel, x, y, w, h)

    def zoom(self):
        return int(self.js("return window.gaugebench.zoom"))

    def click(self, point):
        # Offsets count from the element's centre.
        z = self.zoom()
        w, h = self.panel.size["width"], self.panel.size["height"]
        ActionChains(self.d).move_to_element_with_offset(
            self.panel, point[0] * z + z // 2 - w // 2, point[1] * z + z // 2 - h // 2).click().perform()

    def events(self):
        return self.d.find_element(By.CSS_SELECTOR, "[data-testid=events]").text

    def frame(self):
        """The frame count the page shows ("frame N")."""
        return int(self.d.find_element(By.CSS_SELECTOR, "[data-testid=frame]").text.split()[-1])

    def wait_frames(self, count, what):
        start = self.frame()
        wait_for(what, lambda: self.frame() >= start + count)

    def set_variable(self, token, value):
        box = self.d.find_element(By.CSS_SELECTOR, f'input[data-token="{token}"]')
        box.clear()
        box.send_keys(str(value), Keys.ENTER)

    def wait_changed(self, box, before, what):
        try:
            return wait_for(what, lambda: self.pixels(box) != before, timeout=60)
        except AssertionError as e:
            # What the page says of itself, to tell a lost click from a stalled stream.
            said = {k: self.d.find_element(By.CSS_SELECTOR, f"[data-testid={k}]").text
                    for k in ("status", "frame", "faults")}
            said["pictures"] = self.js("return window.gaugebench.pictures")
            said["events"] = self.events()
            raise AssertionError(f"{e}; the page shows {said}") from None


class BrowserTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        # Each thing made is undone by a class cleanup registered as soon as it exists, so a
        # set-up that fails half-way leaves no server, browser or folder behind.
        cls.folder = example_folder(debug=True)
        cls.addClassCleanup(shutil.rmtree, cls.folder, ignore_errors=True)
        cls.profile = tempfile.mkdtemp(prefix="serve_chromium_")
        cls.addClassCleanup(shutil.rmtree, cls.profile, ignore_errors=True)
        cls.served = Served(cls.folder, os.path.join(cls.folder, "panel.cfg"),
                            "--script", os.path.join(cls.folder, "rules.gbs"))
        cls.addClassCleanup(cls.served.stop)
        cls.driver = browser(cls.profile)
        cls.addClassCleanup(cls.driver.quit)
        cls.page = Page(cls.driver, cls.served.url)

    def screenshot(self, name):
        path = os.path.join(OUT, name)
        self.driver.save_screenshot(path)
        return path

    def assert_shows_panel_png(self):
        """What the page shows is the server's full PNG (the one `panel` writes), pixel for pixel,
        once the frame that the PNG was drawn in has reached the page: the canvas follows the
        server by one push, so a PNG fetched as a frame's news is on its way may be ahead."""
        last = []

        def same():
            last[:] = [shows_png(self.driver, self.page.panel, "/api/panel.png")]
            return last[0] is True
        try:
            wait_for("the page to show /api/panel.png", same, timeout=10, every=0.2)
        except AssertionError as e:
            self.fail(f"{e}; the last comparison gave {last[0]!r}")

    def test_1_page_draws_the_panel_one_pixel_per_pixel_with_every_variable(self):
        p = self.page
        self.assertEqual((p.panel.size["width"], p.panel.size["height"]), (560, 330))
        tokens = {e.get_attribute("data-token")
                  for e in self.driver.find_elements(By.CSS_SELECTOR, "input[data-token]")}
        self.assertTrue({"147", "148", "326", "13", "10", "14", "11", "61"} <= tokens, tokens)
        label = self.driver.find_element(By.ID, "vars").text
        self.assertIn("148 \u2014 lubegauge, tankgauge", label)
        rules = self.driver.find_element(By.CSS_SELECTOR, "[data-testid=rules]").text
        self.assertIn("on event 0x10035 toggle 326", rules)
        self.assertNotIn("only logged", rules)
        self.assert_shows_panel_png()
        self.screenshot("serve-page.png")

    def test_2_pitot_switch_click_logs_the_event_and_moves_the_lever(self):
        p = self.page
        before = p.pixels(TOGGLES)
        p.click(PITOT)
        wait_for("the pitot event line", lambda: "0x10142" in p.events())
        p.wait_changed(TOGGLES, before, "the pitot lever to move")
        line = [l for l in p.events().splitlines() if "0x10142" in l][0]
        self.assertIn("togglebank", line)
        self.assertIn("value 0", line)
        # The value is in view: the line's text up to it ends inside the log's box.
        inside = p.js("""
            const box = document.querySelector('[data-testid=events]');
            const line = [...box.children].find(d => d.textContent.includes('0x10142'));
            const range = document.createRange();
            range.setStart(line.firstChild, 0);
            range.setEnd(line.firstChild, line.firstChild.textContent.indexOf('value 0') + 7);
            return range.getBoundingClientRect().right <= box.getBoundingClientRect().right
                && box.scrollWidth <= box.clientWidth;""")
        self.assertIs(inside, True)

    def test_3_heatgauge_variable_moves_the_needle(self):
        p = self.page
        before = p.pixels(HEAT)
        p.set_variable(147, 11700)
        p.wait_changed(HEAT, before, "the needle to move")
        self.assert_shows_panel_png()

    def test_3b_a_value_box_takes_nan_as_set_and_a_script_do(self):
        p = self.page
        def value():
            state = self.served.get_json("/api/state")
            return next(v["value"] for v in state["variables"] if v["token"] == 147)
        p.set_variable(147, "nan")
        wait_for("147 to be NaN (null in JSON)", lambda: value() is None)
        p.set_variable(147, 11700)
        wait_for("147 to be 11700", lambda: value() == 11700)

    def test_4_bay_doors_click_lights_the_lamp(self):
        p = self.page
        before = p.pixels(LAMP_BOX)
        p.click(LAMP)
        wait_for("the door event line", lambda: "0x10035" in p.events())
        p.wait_changed(LAMP_BOX, before, "the lamp to light")
        self.driver.set_window_size(1280, 800)
        self.screenshot("serve-doors-open.png")
        self.driver.set_window_size(1920, 1200)

    def test_5_zoom_cursor_and_click_areas(self):
        p = self.page
        Select(self.driver.find_element(By.ID, "zoom")).select_by_visible_text("2")
        wait_for("zoom 2", lambda: p.panel.size["width"] == 1120)
        before = p.pixels(TOGGLES)
        ActionChains(self.driver).move_to_element_with_offset(
            p.panel, CABIN[0] * 2 - 560, CABIN[1] * 2 - 330).perform()
        wait_for("the hand over a switch", lambda: p.panel.value_of_css_property("cursor") == "pointer")
        p.click(CABIN)
        wait_for("the cabin lights event", lambda: "0x10018" in p.events())
        p.wait_changed(TOGGLES, before, "the cabin lever to move")
        self.driver.find_element(By.ID, "areas").click()
        areas = self.driver.find_elements(By.CSS_SELECTOR, "#overlay .area")
        bounds = self.driver.find_elements(By.CSS_SELECTOR, "#overlay .bounds")
        self.assertEqual((len(areas), len(bounds)), (5, 9))  # 4 switches and the lamp; 9 gauges
        self.screenshot("serve-zoom2-areas.png")
        self.driver.find_element(By.ID, "areas").click()
        Select(self.driver.find_element(By.ID, "zoom")).select_by_visible_text("1")
        wait_for("zoom 1", lambda: p.panel.size["width"] == 560)

    def test_6_a_rebuilt_module_reloads_and_keeps_the_values(self):
        p = self.page
        lamp = p.pixels(LAMP_BOX)
        value = p.js("return document.querySelector('input[data-token=\"326\"]').value")
        module = os.path.join(self.folder, "baydoors.gau")
        with open(module, "rb") as f:
            data = f.read()
        # A broken build first: the error shows and the last good panel stays.
        with open(module, "wb") as f:
            f.write(b"MZ but not a module")
        wait_for("the reload error", lambda: "reload failed" in self.driver.find_element(
            By.ID, "faults").text, timeout=60)
        self.assertEqual(p.pixels(LAMP_BOX), lamp)
        with open(module, "wb") as f:
            f.write(data)
        wait_for("the reload", lambda: "reloaded 1" in self.driver.find_element(
            By.CSS_SELECTOR, "[data-testid=status]").text, timeout=60)
        self.assertNotIn("reload failed", self.driver.find_element(By.ID, "faults").text)
        wait_for("the lamp as it was", lambda: p.pixels(LAMP_BOX) == lamp)
        self.assertEqual(p.js("return document.querySelector('input[data-token=\"326\"]').value"),
                         value)

    def test_7_a_recording_replays_with_gaugebench_run(self):
        p = self.page
        self.driver.find_element(By.CSS_SELECTOR, "[data-testid=record]").click()
        wait_for("recording", lambda: "Stop" in self.driver.find_element(By.ID, "record").text)
        pitot, doors = p.events().count("0x10142"), p.events().count("0x10035")
        p.click(PITOT)
        wait_for("the pitot event", lambda: p.events().count("0x10142") > pitot)
        before = p.pixels(LUBE)
        p.set_variable(148, 10054)
        # Frames with the new value: the replay counts frames, not time.
        p.wait_changed(LUBE, before, "the lube pointer to move")
        p.wait_frames(2, "two more frames")
        lamp = p.pixels(LAMP_BOX)
        p.click(LAMP)
        wait_for("the door event", lambda: p.events().count("0x10035") > doors)
        p.wait_changed(LAMP_BOX, lamp, "the lamp to change")
        self.driver.find_element(By.ID, "record").click()
        text = wait_for("the recorded script", lambda: self.driver.find_element(
            By.CSS_SELECTOR, "[data-testid=recorded]").get_attribute("value"))
        for line in ["click 30,80 @ togglebank", "expect event 0x10142 0", "set 148 10054",
                     "expect shown 1 10054 @ lubegauge"]:
            self.assertIn(line, text)
        script = os.path.join(self.folder, "recorded.gbs")
        with open(script, "w") as f:
            f.write(text)
        r = subprocess.run([GAUGEBENCH, "run", script, "--modules", DIST], capture_output=True,
                           text=True, timeout=300)
        self.assertEqual(r.returncode, 0, r.stderr + "\n" + text)


    def test_8_pictures_arrive_by_push_with_only_the_changed_box_and_no_request_per_frame(self):
        p = self.page
        p.js("performance.setResourceTimingBufferSize(100000)")
        requests = lambda: p.js("return performance.getEntriesByType('resource').length")
        pictures = lambda: p.js("return window.gaugebench.pictures")
        asked, shown = requests(), pictures()
        before = p.pixels(HEAT)
        for k in range(36):  # two seconds at a new value each frame, from outside the page
            self.served.post(f"/api/var?token=147&value={(k + 1) * 300}")
            time.sleep(1 / 18)
        wait_for("the needle at the last value", lambda: p.js(
            "return document.querySelector('input[data-token=\"147\"]').value") == "10800")
        self.assertNotEqual(p.pixels(HEAT), before)
        self.assertGreaterEqual(pictures() - shown, 10)
        self.assertEqual(requests(), asked)
        # Each picture was the heat gauge's box alone, and the canvas is the whole panel's.
        self.assertEqual(p.js("return window.gaugebench.boxes"),
                         [{"x": HEAT[0], "y": HEAT[1], "w": HEAT[2], "h": HEAT[3]}])
        self.assert_shows_panel_png()
        # The count above sees what the page asks: one click is one request. The lamp's change
        # is waited for too, so that the next test starts from a lamp that no longer moves.
        lamp = p.pixels(LAMP_BOX)
        p.click(LAMP)
        wait_for("the click's request", lambda: requests() == asked + 1)
        p.wait_changed(LAMP_BOX, lamp, "the lamp to change")

    def test_9a_a_second_server_on_the_taken_port_exits_two_and_this_one_serves_on(self):
        r = subprocess.run([GAUGEBENCH, "serve", os.path.join(self.folder, "panel.cfg"), "--port",
                            str(self.served.port)], capture_output=True, text=True, timeout=120)
        self.assertEqual(r.returncode, 2, r.stderr)
        self.assertIn(f"--port {self.served.port}:", r.stderr)
        self.assertIn("another program is using it", r.stderr)
        self.assertEqual(r.stderr.count("\n"), 1, r.stderr)
        p = self.page
        before = p.pixels(LAMP_BOX)
        p.click(LAMP)
        p.wait_changed(LAMP_BOX, before, "the lamp to change")
        self.assert_shows_panel_png()

    def test_9c_each_gauge_shows_its_instructions_per_frame(self):
        p = self.page
        state = self.served.get_json("/api/state")
        listed = lambda: self.driver.find_element(By.CSS_SELECTOR, "[data-testid=gauges]").text
        wait_for("every gauge's count", lambda: listed().count("instructions/frame") ==
                 len(state["gauges"]))
        rows = self.driver.find_elements(By.CSS_SELECTOR, "[data-testid=gauges] > div")
        self.assertEqual(len(rows), len(state["gauges"]))
        # Each row names its gauge and module, and gives a count that its code runs.
        for row, g in zip(rows, state["gauges"]):
            name = row.find_element(By.CSS_SELECTOR, ".name").text
            cost = row.find_element(By.CSS_SELECTOR, ".cost").text
            self.assertEqual(name, f"{g['name']} ({g['module']})")
            count = re.fullmatch(r"([\d,]+) instructions/frame", cost)
            self.assertTrue(count, cost)
            self.assertGreater(int(count.group(1).replace(",", "")), 0, cost)
        # Beside the gauge: the pointer over the oil temperature dial names it and its count.
        z = p.zoom()
        ActionChains(self.driver).move_to_element_with_offset(
            p.panel, (HEAT[0] + HEAT[2] // 2) * z - p.panel.size["width"] // 2,
            (HEAT[1] + HEAT[3] // 2) * z - p.panel.size["height"] // 2).perform()
        tip = wait_for("the tooltip", lambda: p.panel.get_attribute("title"))
        self.assertRegex(tip, r"^heatgauge: [\d,]+ instructions/frame$")
        self.screenshot("serve-instructions.png")

    def test_9d_a_gauges_row_opens_on_its_hottest_source_lines(self):
        rows = lambda: self.driver.find_elements(By.CSS_SELECTOR, "[data-testid=gauges] > div")
        names = [r.find_element(By.CSS_SELECTOR, ".name").text for r in rows()]
        heat = names.index("heatgauge (heatgauge.gau)")
        hot = lambda: rows()[heat].find_element(By.CSS_SELECTOR, "[data-testid=hot]")
        self.assertFalse(hot().is_displayed())
        rows()[heat].find_element(By.CSS_SELECTOR, ".name").click()
        # Each line: its share of the gauge's instructions, then FILE:LINE.
        shown = lambda: [re.fullmatch(r"(\d+\.\d)%\s*(\S+):\d+", li.text)
                         for li in hot().find_elements(By.TAG_NAME, "li")]
        lines = wait_for("the hottest lines", lambda: all(shown()) and shown())
        self.assertLessEqual(len(lines), 5)
        shares = [float(line.group(1)) for line in lines]
        self.assertEqual(shares, sorted(shares, reverse=True))
        self.assertIn("heatgauge.cpp", [line.group(2) for line in lines])
        self.screenshot("serve-hot-lines.png")
        # Closed again by a second click.
        rows()[heat].find_element(By.CSS_SELECTOR, ".name").click()
        wait_for("the list closed", lambda: not hot().is_displayed())

    def test_9b_two_tabs_share_the_recording_state_and_show_the_servers_errors(self):
        d = self.driver
        first = d.current_window_handle
        button = lambda: d.find_element(By.CSS_SELECTOR, "[data-testid=record]")
        status = lambda: d.find_element(By.CSS_SELECTOR, "[data-testid=status]").text
        recorded = lambda: d.find_element(By.CSS_SELECTOR, "[data-testid=recorded]")
        d.switch_to.new_window("tab")
        second = d.current_window_handle
        try:
            Page(d, self.served.url)
            # Started in one tab, the recording shows in the other, which can stop it.
            button().click()
            wait_for("the second tab recording", lambda: button().text == "Stop recording")
            d.switch_to.window(first)
            wait_for("the first tab told", lambda: button().text == "Stop recording")
            d.execute_script("arguments[0].value = ''", recorded())
            button().click()
            wait_for("the recorded script", lambda: recorded().get_attribute("value"))
            d.switch_to.window(second)
            wait_for("the second tab told", lambda: button().text == "Record")

            # A tab that has stopped hearing from the server is stale: its Record is refused
            # and says why, rather than starting the recording afresh.
            d.switch_to.window(first)
            d.execute_script("window.gaugebench.stream.close()")
            d.switch_to.window(second)
            button().click()
            wait_for("the second tab recording", lambda: button().text == "Stop recording")
            d.switch_to.window(first)
            self.assertEqual(button().text, "Record")
            button().click()
            wait_for("the refusal", lambda: "already recording" in status())
            self.screenshot("serve-stale-record.png")
            # Heard again (night on and off reconnects), it shows the recording and stops it...
            d.find_element(By.ID, "night").click()
            d.find_element(By.ID, "night").click()
            wait_for("the first tab to show the recording", lambda: button().text == "Stop recording")
            d.switch_to.window(second)
            d.execute_script("window.gaugebench.stream.close()")
            d.switch_to.window(first)
            button().click()
            wait_for("Record again", lambda: button().text == "Record")
            # ... and the other tab, stale too, is told by its Stop that nothing is recording.
            d.switch_to.window(second)
            self.assertEqual(button().text, "Stop recording")
            button().click()
            wait_for("the error", lambda: "not recording" in status())
        finally:
            d.switch_to.window(second)
            d.close()
            d.switch_to.window(first)

    def test_9c_a_slider_without_a_known_range_holds_its_value_and_grows(self):
        # Token 61, the airspeed the speed gates look up: no record gives its range. 147 is the
        # heat gauge's needle, whose calibration table gives one.
        slider = lambda token: self.page.js(
            f"const r = document.querySelector('input[data-slider-token=\"{token}\"]');"
            "return [Number(r.min), Number(r.max), Number(r.value)];")
        values = self.served.get_json("/api/poll")["values"]
        try:
            # A slider made for a value far outside 0 to 100 holds it.
            self.served.post("/api/var?token=61&value=-3000")
            wait_for("the value", lambda: self.served.get_json("/api/poll")["values"]["61"] == -3000)
            self.driver.refresh()
            type(self).page = Page(self.driver, self.served.url)
            low, high, value = slider(61)
            self.assertEqual(value, -3000)
            self.assertLess(low, -3000, "parked at the far left")
            # Values that come after grow it either way, and it keeps what it grew to.
            for value in (5000, -9000.5):
                self.served.post(f"/api/var?token=61&value={value}")
                wait_for(f"the slider at {value}", lambda: slider(61)[2] == value)
            low, high, _ = slider(61)
            self.assertLessEqual(low, -9000.5)
            self.assertGreaterEqual(high, 5000)
            # A range a record gives does not grow: the slider stops at its end.
            ranged = slider(147)
            self.served.post("/api/var?token=147&value=99999")
            wait_for("the number box", lambda: self.page.js(
                "return document.querySelector('input[data-token=\"147\"]').value") == "99999")
            self.assertEqual(slider(147)[:2], ranged[:2])
            self.assertEqual(slider(147)[2], ranged[1])
        finally:
            for token in ("61", "147"):
                self.served.post(f"/api/var?token={token}&value={values[token]}")


class EditBrowserTest(unittest.TestCase):
    """The edit mode as a person uses it: a gauge dragged and saved, the file and the picture."""

    def test_a_gauge_dragged_40_pixels_is_saved_on_its_line_and_drawn_as_the_page_shows(self):
        folder = example_folder()
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        profile = tempfile.mkdtemp(prefix="serve_chromium_")
        self.addCleanup(shutil.rmtree, profile, ignore_errors=True)
        cfg = os.path.join(folder, "panel.cfg")
        served = Served(folder, cfg, "--modules", folder, "--edit")
        self.addCleanup(served.stop)
        driver = browser(profile)
        self.addCleanup(driver.quit)
        p = Page(driver, served.url)
        wait_for("edit mode", lambda: p.js("return window.gaugebench.edit.on"))
        wait_for("the gauge list", lambda: driver.find_elements(
            By.CSS_SELECTOR, "[data-testid=catalogue] button"))
        # The lube gauge (150, 10, 70 wide): dragged by its middle, 40 pixels right, in steps.
        lube = driver.find_element(By.CSS_SELECTOR, "[data-testid=edit-box][data-key=gauge01]")
        chain = ActionChains(driver).click_and_hold(lube)
        for _ in range(4):
            chain.move_by_offset(10, 0).pause(0.05)
        chain.release().perform()
        wait_for("the move on the server", lambda: served.get_json("/api/state")["gauges"][1]["placed"]["x"] == 190)
        # The gauge runs on where it was put; its click areas moved with it.
        state = served.get_json("/api/state")
        lube_state = state["gauges"][1]
        self.assertEqual((lube_state["x"], lube_state["y"]), (190, 10))
        self.assertTrue(all(a["x"] >= 190 for a in lube_state["areas"]))
        self.assertEqual(state["edit"]["undo"], 1)  # one drag, one undo step
        shot = os.path.join(OUT, "serve-edit.png")
        driver.save_screenshot(shot)

        driver.find_element(By.CSS_SELECTOR, "[data-testid=save]").click()
        wait_for("saved", lambda: driver.find_element(
            By.CSS_SELECTOR, "[data-testid=edit-state]").text == "saved")
        with open(cfg) as f:
            saved = f.read()
        with open(os.path.join(SOURCE, "examples", "panel", "panel.cfg")) as f:
            before = f.read()
        self.assertEqual(saved, before.replace("lubegauge!lubegauge, 150, 10, 70",
                                               "lubegauge!lubegauge, 190, 10, 70"))

        # `gaugebench panel` of the saved file draws what the page shows, pixel for pixel.
        out = os.path.join(folder, "saved.png")
        subprocess.run([GAUGEBENCH, "panel", cfg, "-o", out, "--modules", folder],
                       check=True, timeout=120, capture_output=True)
        with open(out, "rb") as f:
            url = "data:image/png;base64," + base64.b64encode(f.read()).decode()
        wait_for("the moved picture", lambda: p.js(
            "return window.gaugebench.boxes.length > 0"))
        self.assertIs(shows_png(driver, p.panel, url), True)

        # Another editor changes the file: Save is refused, the page says so and keeps the edit,
        # and offers a copy under another name or the file as it now is.
        self.assertEqual(p.js("return window.gaugebench.edit.sel"), "gauge01")  # the dragged one
        ActionChains(driver).send_keys(Keys.ARROW_DOWN).perform()
        wait_for("the nudge", lambda: served.get_json("/api/state")["gauges"][1]["placed"]["y"] == 11)
        theirs = saved.replace("tankgauge!tankgauge, 235, 10", "tankgauge!tankgauge, 236, 10")
        with open(cfg, "w") as f:
            f.write(theirs)
        driver.find_element(By.CSS_SELECTOR, "[data-testid=save]").click()
        box = driver.find_element(By.CSS_SELECTOR, "[data-testid=conflict]")
        wait_for("the conflict shown", box.is_displayed)
        # The watcher may say first that the file changed; the refused Save's message follows.
        wait_for("Save's refusal", lambda: "changed on disk since it was loaded" in box.text)
        driver.save_screenshot(os.path.join(OUT, "serve-edit-conflict.png"))
        with open(cfg) as f:
            self.assertEqual(f.read(), theirs)
        self.assertEqual(served.get_json("/api/state")["gauges"][1]["placed"]["y"], 11)
        driver.find_element(By.CSS_SELECTOR, "[data-testid=save-as]").click()
        copy = os.path.join(folder, "panel-edited.cfg")
        wait_for("the copy", lambda: os.path.exists(copy))
        with open(copy) as f:
            self.assertIn("lubegauge!lubegauge, 190, 11, 70", f.read())
        driver.find_element(By.CSS_SELECTOR, "[data-testid=reload]").click()
        wait_for("the file as it is", lambda: served.get_json("/api/state")["gauges"][2]["placed"]["x"] == 236)
        wait_for("the conflict gone", lambda: not box.is_displayed())


class FaultTest(unittest.TestCase):
    def test_a_faulting_gauge_is_marked_with_its_error_and_the_others_run(self):
        folder = tempfile.mkdtemp(prefix="serve_fault_")
        self.addCleanup(shutil.rmtree, folder, ignore_errors=True)
        profile = tempfile.mkdtemp(prefix="serve_chromium_")
        self.addCleanup(shutil.rmtree, profile, ignore_errors=True)
        with open(os.path.join(folder, "panel.cfg"), "w") as f:
            f.write("[Window00]\nsize_mm=200,100\ngauge00=broken!null_callback, 0, 0\n"
                    "gauge01=baydoors!Bomb Bay Doors, 100, 0\n"
                    "gauge02=sanitized!heap_use_after_free_gauge, 0, 60\n")
        with open(os.path.join(SOURCE, "tests", "fixtures", "sanitized.cpp")) as f:
            line = next(n for n, text in enumerate(f, 1)
                        if text.rstrip().endswith("// fault: heap_use_after_free"))
        finding = f"(sanitized.cpp:{line}): AddressSanitizer: heap-use-after-free on address"
        served = Served(folder, os.path.join(folder, "panel.cfg"), "--modules", FIXTURES,
                        "--modules", DIST)
        driver = None
        try:
            driver = browser(profile)
            p = Page(driver, served.url)
            def faults():
                text = driver.find_element(By.ID, "faults").text
                return text if "null_callback" in text and "AddressSanitizer" in text else None
            self.assertIn(finding, wait_for("both faults", faults))
            # Without rules, the page says that clicks' events are only logged.
            self.assertIn("only logged", driver.find_element(By.CSS_SELECTOR,
                                                             "[data-testid=rules]").text)
            marks = {m.find_element(By.TAG_NAME, "span").text: m.get_attribute("title")
                     for m in driver.find_elements(By.CSS_SELECTOR, "#overlay .fault")}
            self.assertEqual(sorted(marks), ["fault: heap_use_after_free_gauge",
                                             "fault: null_callback"])
            self.assertIn(finding, marks["fault: heap_use_after_free_gauge"])
            p.click((125, 25))
            wait_for("the door event", lambda: "0x10035" in p.events())
            driver.save_screenshot(os.path.join(OUT, "serve-fault.png"))
        finally:
            if driver is not None:
                driver.quit()
            self.assertEqual(served.stop(), 0)


class DebuggerTest(unittest.TestCase):
    @unittest.skipUnless(shutil.which("gdb-multiarch") and
                         os.path.isfile(os.path.join(FIXTURES, "fixture.gau")),
                         "no gdb-multiarch or no fixtures")
    def test_the_page_says_while_gdb_holds_the_panel(self):
        folder = tempfile.mkdtemp(prefix="serve_gdb_")
        profile = tempfile.mkdtemp(prefix="serve_chromium_")
        seen = os.path.join(folder, "seen")
        with socket.socket() as s:
            s.bind(("127.0.0.1", 0))
            port = s.getsockname()[1]
        # gdb stops in the mouse function the click reaches, and holds until the page was seen.
        gdb = subprocess.Popen(
            ["gdb-multiarch", "-nx", "-batch", "-ex", f"target remote 127.0.0.1:{port}",
             "-ex", "break click610", "-ex", "continue",
             "-ex", f"shell timeout 60 sh -c 'until [ -e {seen} ]; do sleep 0.1; done'",
             "-ex", "detach"],
            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, stdin=subprocess.DEVNULL, text=True)
        served = Served(folder, os.path.join(FIXTURES, "fixture.gau!fixture610"), "--gdb", str(port))
        driver = browser(profile)
        try:
            p = Page(driver, served.url)
            banner = driver.find_element(By.CSS_SELECTOR, "[data-testid=debugger]")
            self.assertFalse(banner.is_displayed())
            p.click((6, 5))
            wait_for("the banner", banner.is_displayed)
            self.assertIn("gdb holds the panel", banner.text)
            driver.save_screenshot(os.path.join(OUT, "serve-gdb-holds.png"))
            open(seen, "w").close()
            wait_for("the banner gone", lambda: not banner.is_displayed())
            wait_for("the click's event", lambda: "0x11111" in p.events())
            out, _ = gdb.communicate(timeout=60)
            self.assertIn("Breakpoint 1, ", out)
            self.assertIn("click610", out)
        finally:
            driver.quit()
            gdb.kill()
            gdb.wait()
            self.assertEqual(served.stop(), 0)
            shutil.rmtree(folder, ignore_errors=True)
            shutil.rmtree(profile, ignore_errors=True)


if __name__ == "__main__":
    unittest.main(verbosity=2)
