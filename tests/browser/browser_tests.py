"""The shipped plonder-web in Debian's Chromium, against a vexasim of the test's own: what a person
sees and does on the page, judged by the board (vexasim's watch and state), never by the program's
own account. Each class is one ctest test and one or two Chromium sessions, reused for its checks
in the order of their names.

Run by tests/web/BrowserTests.cmake through the launcher, as /usr/bin/python3 browser_tests.py CLASS.
"""

import http.server
import os
import re
import socketserver
import subprocess
import sys
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import harness  # noqa: E402
import page  # noqa: E402

# A press holds the lines for 300 ms (press/SocketSwitch.h); the daemon times it from the requests.
HOLD_MS = 300
# A press on one page shows on every other open page within this.
LIVE_MS = 1000
# How long nothing must happen before a test believes that nothing will.
QUIET_S = 1.5
SOCKETS = "ABCD"


class BrowserCase(unittest.TestCase):
    """A daemon, the service and a scratch directory for the class; the drivers are the class's."""

    password = harness.PASSWORD

    @classmethod
    def setUpClass(cls):
        cls.directory = harness.scratch_directory(cls.__name__)
        cls.board = harness.Board(cls.directory, cls.running_daemon())
        cls.service = harness.Service(cls.directory, cls.board, password=cls.password)
        cls.drivers = []
        cls.profiles = []

    @classmethod
    def tearDownClass(cls):
        for driver in cls.drivers:
            try:
                driver.quit()
            except Exception:  # a browser that died already
                pass
        # A browser's profile is tens of megabytes, and tells nothing of a failure.
        for profile in cls.profiles:
            harness.remove_tree(profile)
        status = cls.service.stop()
        cls.board.stop()
        errors = cls.service.errors()
        if "Sanitizer" in errors:
            raise AssertionError("plonder-web reported a sanitizer error:\n" + errors)
        if cls.password and cls.password in errors:
            raise AssertionError("plonder-web logged its password:\n" + errors)
        if status not in (0, None):
            print(f"plonder-web ended with status {status}", file=sys.stderr)

    @classmethod
    def open_browser(cls, name, **options):
        profile = os.path.join(cls.directory, "profile-" + name)
        os.makedirs(profile)
        cls.profiles.append(profile)
        driver = harness.browser(profile, **options)
        cls.drivers.append(driver)
        return driver

    @classmethod
    def running_daemon(cls):
        return None

    def expect_press(self, count, letter, action):
        """The count-th press at the board: socket letter, action, held for the press's 300 ms."""
        press = self.board.wait_for_press(count)
        self.assertIsNotNone(press, f"the board saw no press number {count} (wanted {letter} {action})\n"
                                    + self.service.errors())
        self.assertEqual((press["sockets"], press["action"].lower(), press["applied"]), (letter, action, True), press)
        # The daemon times the hold from the requests' arrival: a slow machine only lengthens it.
        self.assertGreaterEqual(press["hold_ms"], HOLD_MS - 10, press)
        self.assertLess(press["hold_ms"], HOLD_MS + 2000, press)
        return press

    def expect_no_press_after(self, count, why):
        time.sleep(QUIET_S)
        self.assertEqual(len(self.board.presses()), count, f"{why}: {self.board.presses()[count:]}")

    def wait_for_state(self, driver, letter, state, timeout=harness.STARTUP_S):
        shown = harness.wait_for(lambda: page.socket_state(driver, letter) == state, timeout)
        self.assertTrue(shown, f"the page shows socket {letter} as {page.socket_state(driver, letter)!r}, not "
                               f"{state!r}: {page.socket_text(driver, letter)!r}")


class Live(BrowserCase):
    """Two open pages of one signed-in browser, a press on one seen on the other; presses made
    elsewhere; the keyboard; the accessibility rules."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.driver = cls.open_browser("live")

    def test_1_sign_in_then_both_pages_show_the_sockets(self):
        self.driver.get(self.service.url)
        self.assertIn("/signin", self.driver.current_url, "the page is shown before signing in")
        self.assertIsNone(page.button(self.driver, "C On"), "a button is shown before signing in")
        landed = page.sign_in(self.driver, self.service.url, self.password)
        self.assertEqual(landed, self.service.url)
        for letter in SOCKETS:
            for action in ("On", "Off"):
                self.assertIsNotNone(page.button(self.driver, f"{letter} {action}"), f"no button {letter} {action}")
        self.first = self.driver.current_window_handle
        self.driver.switch_to.new_window("window")
        self.driver.get(self.service.url)
        self.assertIsNotNone(page.button(self.driver, "C On"), "the second page is not signed in")
        type(self).windows = (self.first, self.driver.current_window_handle)

    def test_2_a_press_on_one_page_shows_on_the_other_within_a_second(self):
        first, second = self.windows
        self.driver.switch_to.window(second)
        page.watch_state(self.driver, "C", "on")
        self.driver.switch_to.window(first)
        page.button(self.driver, "C On").click()
        press = self.expect_press(1, "C", "on")
        self.assertTrue(self.board.sockets()["C"], "socket C is not on at the board")
        self.driver.switch_to.window(second)
        shown_at = harness.wait_for(lambda: page.seen_state_at(self.driver, "C", "on"), 10)
        self.assertIsNotNone(shown_at, f"the second page does not show C on: {page.socket_text(self.driver, 'C')!r}")
        # From the end of the press at the board to the second page showing it.
        late_ms = shown_at - press["seen_at"] * 1000
        print(f"the second page showed C on {late_ms:.0f} ms after the board's press", file=sys.stderr)
        self.assertLess(late_ms, LIVE_MS)
        self.driver.switch_to.window(first)
        self.wait_for_state(self.driver, "C", "on", 5)
        self.assertRegex(page.body_text(self.driver).lower(), r"done", "the pressing page does not say it is done")

    def test_3_a_press_by_plonder_switch_shows_on_the_page(self):
        self.driver.switch_to.window(self.windows[0])
        status, output = harness.switch(self.board, "d", "on")
        self.assertEqual(status, 0, output)
        self.expect_press(2, "D", "on")
        self.wait_for_state(self.driver, "D", "on", 5)
        self.assertIn("plonder-switch", page.socket_text(self.driver, "D"), "the page does not say who pressed")
        status, output = harness.switch(self.board, "d", "off")
        self.assertEqual(status, 0, output)
        self.expect_press(3, "D", "off")
        self.wait_for_state(self.driver, "D", "off", 5)

    def test_4_a_double_tap_is_one_press(self):
        from selenium.webdriver.common.action_chains import ActionChains
        self.driver.switch_to.window(self.windows[0])
        ActionChains(self.driver).double_click(page.button(self.driver, "B On")).perform()
        self.expect_press(4, "B", "on")
        self.expect_no_press_after(4, "a double tap pressed twice")
        self.wait_for_state(self.driver, "B", "on", 5)

    def test_5_every_button_is_reached_by_tab_in_order_with_a_visible_focus(self):
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.keys import Keys
        self.driver.switch_to.window(self.windows[0])
        self.driver.get(self.service.url)
        buttons = self.driver.execute_script(
            """return [...document.querySelectorAll('button, input[type=submit]')]
                 .filter(e => !e.disabled && e.offsetParent !== null);""")
        self.assertGreaterEqual(len(buttons), 8)
        caption = lambda e: (e.text or e.get_attribute("value") or "").strip()  # noqa: E731
        # The look of an element focused and, once Tab has moved on, not.
        look = """const s = getComputedStyle(arguments[0]);
                  return [s.outlineStyle, s.outlineWidth, s.outlineColor, s.boxShadow, s.borderColor,
                          s.backgroundColor].join('|');"""
        reached, unseen = [], []
        previous = None
        for _ in range(len(buttons) * 3 + 20):
            ActionChains(self.driver).send_keys(Keys.TAB).perform()
            active = self.driver.switch_to.active_element
            if previous is not None:
                element, focused = previous
                if self.driver.execute_script(look, element) == focused:
                    unseen.append(caption(element) + " (looks the same focused and not)")
            previous = None
            if active.id in [e.id for e in reached]:
                break
            if active.tag_name == "button" or (active.tag_name == "input" and active.get_attribute("type") == "submit"):
                reached.append(active)
                focused = self.driver.execute_script(look, active).split("|")
                if (focused[0] == "none" or focused[1] == "0px") and focused[3] == "none":
                    unseen.append(caption(active) + " (no outline, no box-shadow)")
                previous = (active, "|".join(focused))
        self.assertEqual([e.id for e in reached], [e.id for e in buttons],
                         f"Tab does not reach every button in the page's order: {[caption(e) for e in reached]}")
        self.assertEqual(unseen, [], "the focus is not visible on these buttons")

    def test_6_no_violation_of_wcag_2_1_a_and_aa(self):
        self.driver.switch_to.window(self.windows[0])
        self.driver.get(self.service.url)
        violations = harness.axe_violations(self.driver)
        self.assertEqual(violations, [], harness.describe(violations))
        self.driver.get(self.service.url + "signin")
        violations = harness.axe_violations(self.driver)
        self.assertEqual(violations, [], "the sign-in page: " + harness.describe(violations))


    def test_7_the_page_loads_nothing_from_elsewhere_and_logs_no_error(self):
        self.driver.switch_to.window(self.windows[0])
        self.driver.get_log("browser")
        self.driver.get(self.service.url)
        harness.wait_for(lambda: re.fullmatch(r"live\.?", (page.stream_text(self.driver) or "").strip(), re.I), 10)
        loaded = self.driver.execute_script(
            "return [location.href].concat(performance.getEntriesByType('resource').map(e => e.name))")
        self.assertEqual([url for url in loaded if not url.startswith(self.service.url)], [],
                         "the page loads from elsewhere")
        pressed = len(self.board.presses())
        page.button(self.driver, "A Off").click()
        self.expect_press(pressed + 1, "A", "off")
        self.wait_for_state(self.driver, "A", "off", 10)
        # The browser's own pages (chrome://) log of themselves.
        errors = [entry for entry in self.driver.get_log("browser")
                  if entry["level"] in ("SEVERE", "WARNING") and not entry["message"].startswith("chrome://")]
        self.assertEqual(errors, [], "the page's console says")

    def test_8_a_restart_leaves_no_page_dead(self):
        # Sessions live in the service's memory: after a restart the page either comes back by
        # itself or, its session forgotten, goes to the sign-in page, and is live once signed in.
        self.driver.switch_to.window(self.windows[0])
        self.driver.get(self.service.url)
        harness.wait_for(lambda: re.fullmatch(r"live\.?", (page.stream_text(self.driver) or "").strip(), re.I), 10)
        self.service.stop()
        said = harness.wait_for(lambda: re.search(r"lost|reconnect", page.stream_text(self.driver) or "", re.I), 20)
        self.assertTrue(said, "the page does not say it lost the stream: " + page.body_text(self.driver))
        self.service.start()
        live = lambda: re.fullmatch(r"live\.?", (page.stream_text(self.driver) or "").strip(), re.I)  # noqa: E731
        harness.wait_for(lambda: "/signin" in self.driver.current_url or live(), 30)
        if "/signin" in self.driver.current_url:
            page.sign_in(self.driver, self.driver.current_url, self.password)
        self.assertTrue(harness.wait_for(live, 30), "the page did not come back: " + page.body_text(self.driver))
        pressed = len(self.board.presses())
        status, output = harness.switch(self.board, "a", "on")
        self.assertEqual(status, 0, output)
        self.expect_press(pressed + 1, "A", "on")
        self.wait_for_state(self.driver, "A", "on", 5)


class NoScript(BrowserCase):
    """JavaScript off: every button is a form that POSTs, and the page comes back (303) with the
    outcome in words."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.driver = cls.open_browser("noscript", javascript=False)

    def test_1_sign_in_press_on_and_off(self):
        from selenium.webdriver.common.by import By
        landed = page.sign_in(self.driver, self.service.url, self.password)
        self.assertEqual(landed, self.service.url)
        for number, action in enumerate(("On", "Off"), start=1):
            control = page.button(self.driver, "A " + action)
            self.assertIsNotNone(control, f"no A {action} button without JavaScript")
            form = control.find_element(By.XPATH, "./ancestor::form")
            self.assertEqual(form.get_attribute("method").lower(), "post")
            page.submit(self.driver, control)
            self.expect_press(number, "A", action.lower())
            # The 303 brought the browser back to the page, which says how it went.
            self.assertEqual(self.driver.current_url, self.service.url)
            text = self.driver.find_element(By.TAG_NAME, "body").text
            # In the words of the page's script.
            self.assertIn(f"A {action}: done.", text, "the page does not say the press was done")
            self.assertEqual(page_state_without_script(self.driver, "A"), action.lower())
        self.assertFalse(self.board.sockets()["A"])

    def test_2_on_for_a_while_then_cancelled(self):
        from selenium.webdriver.common.by import By
        section = self.driver.find_element(By.ID, "socket-c")
        durations = [b for b in section.find_elements(By.CSS_SELECTOR, "button") if b.text.strip() == "15 min"]
        self.assertEqual(len(durations), 1, "no '15 min' button for C")
        page.submit(self.driver, durations[0])
        self.expect_press(3, "C", "on")
        self.assertEqual(self.driver.current_url, self.service.url)
        self.assertIn("C On for 15 min: done.", self.driver.find_element(By.TAG_NAME, "body").text)
        text = page.socket_text(self.driver, "C")
        self.assertRegex(text, r"on until \d\d:\d\d", "the page does not say until when")
        cancel = [b for b in self.driver.find_element(By.ID, "socket-c").find_elements(By.CSS_SELECTOR, "button")
                  if b.text.strip().startswith("Cancel")]
        self.assertEqual(len(cancel), 1, "no Cancel for C's timer: " + text)
        page.submit(self.driver, cancel[0])
        self.assertNotRegex(page.socket_text(self.driver, "C"), r"on until", "the timer is still shown")
        self.assertEqual(page.socket_state(self.driver, "C"), "on")
        self.expect_no_press_after(3, "the cancel pressed")

    def test_3_sign_out(self):
        control = page.button(self.driver, "Sign out")
        self.assertIsNotNone(control, "no Sign out button")
        page.submit(self.driver, control)
        self.assertIn("/signin", self.driver.current_url)
        self.driver.get(self.service.url)
        self.assertIn("/signin", self.driver.current_url, "the session outlived its sign-out")


def page_state_without_script(driver, letter):
    # execute_script works with the page's JavaScript off: the driver's own scripts still run.
    return page.socket_state(driver, letter)


class Phone(BrowserCase):
    """A phone's viewport (ChromeDriver's mobile emulation): no horizontal scroll, targets of at
    least 44 px, the accessibility rules at that size, and the README's screenshot, taken by the
    browser."""

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.driver = cls.open_browser("phone", phone=(360, 640))

    def check_layout(self, where):
        width = self.driver.execute_script("return window.innerWidth")
        scroll = self.driver.execute_script("return document.documentElement.scrollWidth")
        self.assertLessEqual(scroll, width, f"{where}: scrolls sideways at {width} px wide")
        small = self.driver.execute_script(
            """return [...document.querySelectorAll('button, input, select, textarea, a[href]')]
                 .filter(e => e.type !== 'hidden' && e.offsetParent !== null)
                 .map(e => [e.outerHTML.slice(0, 80), e.getBoundingClientRect()])
                 .filter(([, r]) => r.width < 44 || r.height < 44)
                 .map(([html, r]) => `${html}: ${Math.round(r.width)} x ${Math.round(r.height)}`);""")
        self.assertEqual(small, [], f"{where}: targets smaller than 44 px at {width} px wide")

    def test_1_sign_in_page(self):
        self.driver.get(self.service.url + "signin")
        self.assertEqual(self.driver.execute_script("return window.innerWidth"), 360)
        self.check_layout("the sign-in page")
        # A wrong password: the page says so, still fits, and still meets the rules.
        landed = page.sign_in(self.driver, self.service.url, "not the password")
        self.assertIn("/signin", landed)
        self.assertIn("Wrong password.", page.body_text(self.driver))
        self.check_layout("the sign-in page with its error")
        violations = harness.axe_violations(self.driver)
        self.assertEqual(violations, [], "the sign-in page with its error: " + harness.describe(violations))

    def test_2_control_page_at_360_and_320(self):
        page.sign_in(self.driver, self.service.url, self.password)
        # States to show: one on by the page, one by plonder-switch.
        page.button(self.driver, "A On").click()
        self.expect_press(1, "A", "on")
        status, output = harness.switch(self.board, "b", "off")
        self.assertEqual(status, 0, output)
        self.expect_press(2, "B", "off")
        self.wait_for_state(self.driver, "B", "off", 10)
        self.wait_for_state(self.driver, "A", "on", 10)
        # Nothing focused or under the pointer in the picture.
        self.driver.execute_script("document.activeElement.blur()")
        from selenium.webdriver.common.action_chains import ActionChains
        from selenium.webdriver.common.by import By
        ActionChains(self.driver).move_to_element(self.driver.find_element(By.TAG_NAME, "h1")).perform()
        self.check_layout("the control page")
        # The README's picture, into the build directory; the target refresh-web-screenshot copies
        # it to docs/.
        self.driver.save_screenshot(os.path.join(harness.SCRATCH, "screenshot-web.png"))
        violations = harness.axe_violations(self.driver)
        self.assertEqual(violations, [], harness.describe(violations))
        self.driver.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                    {"width": 320, "height": 568, "deviceScaleFactor": 2, "mobile": True})
        self.driver.get(self.service.url)
        self.check_layout("the control page")


class _AnotherSite(http.server.BaseHTTPRequestHandler):
    """A web site the user visits, on 127.0.0.2: its page tries to press on the service."""

    target = ""
    fetched = threading.Event()

    def do_GET(self):
        if self.path == "/done":
            type(self).fetched.set()
            body = b"ok"
        else:
            body = f"""<!doctype html><title>another site</title>
<form id="f" method="post" action="{self.target}press">
<input type="hidden" name="socket" value="b"><input type="hidden" name="state" value="on"></form>
<script>
const api = "{self.target}api/v1/sockets/b";
Promise.allSettled([
  fetch(api, {{method: "POST", mode: "no-cors", body: '{{"state":"on"}}', headers: {{"Content-Type": "text/plain"}}}}),
  fetch(api, {{method: "POST", body: '{{"state":"on"}}', headers: {{"Content-Type": "application/json"}}}}),
  fetch("{self.target}press", {{method: "POST", mode: "no-cors",
        body: new URLSearchParams({{socket: "b", state: "on"}})}}),
]).then(() => fetch("/done")).then(() => document.getElementById("f").submit());
</script>""".encode()
        self.send_response(200)
        self.send_header("Content-Type", "text/html")
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)

    def log_message(self, *_):
        pass


class OtherOrigin(BrowserCase):
    """No password, on loopback: only the Origin checks stand between another web site and the
    board. Then a restart of the service, which the page says and comes back from by itself."""

    password = None

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.driver = cls.open_browser("origin")
        _AnotherSite.target = cls.service.url
        cls.site = socketserver.ThreadingTCPServer(("127.0.0.2", 0), _AnotherSite)
        threading.Thread(target=cls.site.serve_forever, daemon=True).start()

    @classmethod
    def tearDownClass(cls):
        cls.site.shutdown()
        super().tearDownClass()

    def test_1_a_page_of_another_origin_presses_nothing(self):
        # The page of the service itself first: the same browser can press, so a refusal below is
        # the origin's.
        self.driver.get(self.service.url)
        page.button(self.driver, "B Off").click()
        self.expect_press(1, "B", "off")
        self.driver.get(f"http://127.0.0.2:{self.site.server_address[1]}/")
        self.assertTrue(_AnotherSite.fetched.wait(20), "the other site's script did not run")
        harness.wait_for(lambda: self.driver.current_url.startswith(self.service.url), 10)
        self.expect_no_press_after(1, "a page of another origin pressed")
        self.assertFalse(self.board.sockets()["B"])

    def test_2_a_restart_the_page_says_and_comes_back_from(self):
        self.driver.get(self.service.url)
        self.wait_for_state(self.driver, "B", "off", 10)
        harness.wait_for(lambda: re.search(r"\blive\b", page.stream_text(self.driver) or "", re.I), 10)
        self.service.stop()
        said = harness.wait_for(lambda: re.search(r"lost|reconnect", page.stream_text(self.driver) or "", re.I), 20)
        self.assertTrue(said, "the page does not say it lost the stream: " + page.body_text(self.driver))
        self.service.start()
        back = harness.wait_for(lambda: re.fullmatch(r"live\.?", (page.stream_text(self.driver) or "").strip(), re.I),
                                30)
        self.assertTrue(back, "the page did not reconnect: " + page.body_text(self.driver))
        self.assertEqual(self.driver.current_url, self.service.url, "the page was reloaded")
        # Live again: a press elsewhere shows without a reload.
        status, output = harness.switch(self.board, "b", "on")
        self.assertEqual(status, 0, output)
        self.expect_press(2, "B", "on")
        self.wait_for_state(self.driver, "B", "on", 5)


class Window(BrowserCase):
    """A press in the shipped window (tests/browser/WindowTest.cpp started it on its X server,
    against its vexasim, and says where its buttons are) shows on the page."""

    @classmethod
    def running_daemon(cls):
        port, control = os.environ["PLONDER_DAEMON"].split(",")
        return int(port), int(control)

    @classmethod
    def setUpClass(cls):
        super().setUpClass()
        cls.driver = cls.open_browser("window")
        cls.clicks = dict(entry.split("=") for entry in os.environ["PLONDER_WINDOW_CLICKS"].split(";"))

    def click_in_the_window(self, caption):
        x, y = self.clicks[caption].split(",")
        subprocess.run(["xdotool", "mousemove", x, y, "click", "1"], check=True, timeout=30)

    def test_a_press_in_the_window_shows_on_the_page(self):
        page.sign_in(self.driver, self.service.url, self.password)
        for number, caption in enumerate(("B On", "B Off"), start=1):
            self.click_in_the_window(caption)
            self.expect_press(number, "B", caption.split()[1].lower())
            self.wait_for_state(self.driver, "B", caption.split()[1].lower(), 5)
            self.assertNotIn("plonder-web", page.socket_text(self.driver, "B"), "the page says it pressed itself")


if __name__ == "__main__":
    sys.exit(harness.main({"Live": Live, "NoScript": NoScript, "Phone": Phone, "OtherOrigin": OtherOrigin,
                           "Window": Window}))
