"""What the browser tests share: the simulated daemon and the shipped plonder-web of the test's own,
the board as vexasim reports it, and Debian's Chromium driven by selenium.

Every test runs inside the namespaces that tests/browser/BrowserLauncher.cpp made (its own PIDs,
/tmp, /run/lock and a network with only loopback), so that nothing it starts outlives it, and
nothing it starts reaches anything but this machine's loopback.
"""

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

# What the launcher hands over (tests/web/BrowserTests.cmake sets these).
WEB = os.environ.get("PLONDER_WEB", "")
VEXASIM = os.environ.get("PLONDER_VEXASIM", "")
SWITCH = os.environ.get("PLONDER_SWITCH", "")
AXE_JS = os.environ.get("PLONDER_AXE_JS", "")
SCRATCH = os.environ.get("PLONDER_SCRATCH", tempfile.gettempdir())
CHROMIUM = os.environ.get("PLONDER_CHROMIUM", "/usr/bin/chromium")
CHROMEDRIVER = os.environ.get("PLONDER_CHROMEDRIVER", "/usr/bin/chromedriver")

# The exit status that ctest counts as skipped (SKIP_RETURN_CODE).
SKIPPED = 77

# Sanitizer builds on a loaded machine start slowly.
STARTUP_S = 30
PASSWORD = "correct horse battery staple"


def running_in_ci():
    return os.environ.get("CI") == "true"


def missing():
    """What this machine lacks for the browser tests, in words naming the package; [] when nothing."""
    lacks = []
    for path, package in ((CHROMIUM, "chromium"), (CHROMEDRIVER, "chromium-driver")):
        if not os.access(path, os.X_OK):
            lacks.append(f"{path} (Debian package {package})")
    try:
        import selenium  # noqa: F401
    except ImportError:
        lacks.append("selenium for /usr/bin/python3 (Debian package python3-selenium)")
    if not os.path.isfile(AXE_JS):
        lacks.append(f"{AXE_JS or 'axe.min.js'} (npm package axe-core, which scripts/test installs into build/npm)")
    for path, what in ((WEB, "plonder-web"), (VEXASIM, "vexasim"), (SWITCH, "plonder-switch")):
        if not os.access(path, os.X_OK):
            lacks.append(f"{path or what} (built by this build)")
    return lacks


def main(cases):
    """Runs the test class named on the command line; under CI=true a missing part fails, naming it,
    elsewhere the test is skipped with the same words."""
    if len(sys.argv) != 2 or sys.argv[1] not in cases:
        print(f"usage: {sys.argv[0]} {'|'.join(cases)}", file=sys.stderr)
        return 2
    lacks = missing()
    if lacks:
        words = "needs " + "; ".join(lacks)
        if running_in_ci():
            print(words + ", missing under CI=true", file=sys.stderr)
            return 1
        print(words + ": skipped", file=sys.stderr)
        return SKIPPED
    suite = unittest.defaultTestLoader.loadTestsFromTestCase(cases[sys.argv[1]])
    result = unittest.TextTestRunner(verbosity=2, stream=sys.stdout).run(suite)
    # What a failed run leaves stays for a look: the service's log, the daemon's, the driver's.
    if result.wasSuccessful():
        for path in _made:
            shutil.rmtree(path, ignore_errors=True)
    return 0 if result.wasSuccessful() else 1


_made = []


def scratch_directory(name):
    """A directory of the test's own in the build directory, removed when the test passed."""
    path = tempfile.mkdtemp(prefix=name + ".", dir=SCRATCH)
    _made.append(path)
    return path


class Board:
    """A vexasim of the test's own: its ports, and its `watch` stream of line and press events,
    collected by a thread so that no event is missed between two looks."""

    def __init__(self, directory, running=None):
        """A vexasim started here, or the one running at running=(port, control port)."""
        self.process = None
        if running:
            self.port, self.control_port = running
        else:
            self.process = subprocess.Popen(
                [VEXASIM, "--port", "0", "--control-port", "0", "--quiet"], stdout=subprocess.PIPE,
                stderr=open(os.path.join(directory, "vexasim.err"), "wb"), text=True)
            first = self.process.stdout.readline()
            found = re.search(r":(\d+) control (\d+)", first)
            if not found:
                raise RuntimeError("vexasim did not report its ports: " + first)
            self.port, self.control_port = int(found.group(1)), int(found.group(2))
        self.events = []
        self.changed = threading.Condition()
        self.watcher = socket.create_connection(("127.0.0.1", self.control_port))
        self.watcher.sendall(b"watch\n")
        threading.Thread(target=self._collect, daemon=True).start()

    def _collect(self):
        pending = b""
        while True:
            try:
                data = self.watcher.recv(65536)
            except OSError:
                return
            if not data:
                return
            pending += data
            while b"\n" in pending:
                line, pending = pending.split(b"\n", 1)
                try:
                    event = json.loads(line.decode().removeprefix("ok ").strip() or "{}")
                except ValueError:
                    continue
                if isinstance(event, dict) and "event" in event:
                    event["seen_at"] = time.time()
                    with self.changed:
                        self.events.append(event)
                        self.changed.notify_all()

    def presses(self):
        with self.changed:
            return [e for e in self.events if e.get("event") == "press"]

    def wait_for_press(self, count, timeout=STARTUP_S):
        """The count-th press the switching hardware saw, or None."""
        deadline = time.monotonic() + timeout
        with self.changed:
            while True:
                presses = [e for e in self.events if e.get("event") == "press"]
                if len(presses) >= count:
                    return presses[count - 1]
                left = deadline - time.monotonic()
                if left <= 0:
                    return None
                self.changed.wait(left)

    def control(self, command):
        with socket.create_connection(("127.0.0.1", self.control_port), timeout=10) as connection:
            connection.sendall(command.encode() + b"\n")
            answer = b""
            while not answer.endswith(b"\n"):
                data = connection.recv(65536)
                if not data:
                    break
                answer += data
            return answer.decode().strip()

    def sockets(self):
        """The sockets' states as the simulated hardware holds them: {'A': False, ...}."""
        answer = self.control("state")
        state = json.loads(answer.removeprefix("ok "))
        return state.get("sockets", state)

    def stop(self):
        self.watcher.close()
        if self.process:
            self.process.terminate()
            self.process.wait(timeout=30)


class Service:
    """The shipped plonder-web against a Board, with a password file unless password is None; on a
    free port the first time, then on the same port again at a restart."""

    def __init__(self, directory, board, password=PASSWORD, listen="127.0.0.1", extra=()):
        self.directory = directory
        self.board = board
        self.listen = listen
        self.extra = list(extra)
        self.args = [WEB, "--port", str(board.port), "--listen", listen, "--state-dir",
                     os.path.join(directory, "state")]
        if password is not None:
            path = os.path.join(directory, "password")
            with open(path, "w") as file:
                file.write(password + "\n")
            os.chmod(path, 0o600)
            self.args += ["--password-file", path]
        self.port = 0
        self.runs = 0
        self.process = None
        self.start()

    def start(self):
        self.runs += 1
        self.errors_path = os.path.join(self.directory, f"plonder-web.{self.runs}.err")
        errors = open(self.errors_path, "wb")
        self.process = subprocess.Popen(self.args + ["--listen-port", str(self.port)] + self.extra,
                                        stdout=errors, stderr=errors)
        deadline = time.monotonic() + STARTUP_S
        while time.monotonic() < deadline:
            found = re.search(r"serving (https?)://([^/\s]+):(\d+)/", self.errors())
            if found:
                self.port = int(found.group(3))
                self.url = f"{found.group(1)}://{found.group(2)}:{self.port}/"
                return
            if self.process.poll() is not None:
                break
            time.sleep(0.02)
        raise RuntimeError("plonder-web did not say where it serves:\n" + self.errors())

    def errors(self):
        with open(self.errors_path, errors="replace") as file:
            return file.read()

    def stop(self):
        if self.process and self.process.poll() is None:
            self.process.send_signal(signal.SIGTERM)
            try:
                self.process.wait(timeout=30)
            except subprocess.TimeoutExpired:
                self.process.kill()
                self.process.wait()
        return self.process.returncode

    def restart(self):
        self.stop()
        self.start()


def switch(board, socket_letter, action):
    """A press by plonder-switch, as a script makes it; its exit status and output."""
    run = subprocess.run([SWITCH, "--port", str(board.port), socket_letter, action], capture_output=True,
                         text=True, timeout=60)
    return run.returncode, run.stdout + run.stderr


def browser(profile, javascript=True, phone=None):
    """Debian's Chromium, headless, with a new profile in the build directory and nothing of its own
    on the network. phone=(width, height) emulates that viewport: a headless window is never
    narrower than 500 px here."""
    from selenium import webdriver
    from selenium.webdriver.chrome.service import Service as DriverService

    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--disable-gpu", "--disable-quic", "--no-first-run",
                     "--disable-background-networking", "--disable-component-update", "--disable-sync",
                     "--disable-extensions", "--disable-default-apps", "--window-size=1280,900",
                     "--user-data-dir=" + profile):
        options.add_argument(argument)
    # Chromium's sandbox refuses to start as root; the project's users are not root.
    if hasattr(os, "geteuid") and os.geteuid() == 0:
        options.add_argument("--no-sandbox")
    # The page's console, for what it says of its own errors and its policy's refusals.
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    if not javascript:
        options.add_experimental_option("prefs", {"profile.managed_default_content_settings.javascript": 2})
    if phone:
        options.add_experimental_option("mobileEmulation", {
            "deviceMetrics": {"width": phone[0], "height": phone[1], "pixelRatio": 2.0, "touch": True}})
    # The driver's log beside the profile, which goes once the test is done.
    driver = webdriver.Chrome(service=DriverService(CHROMEDRIVER, log_path=profile + ".driver.log"), options=options)
    driver.set_page_load_timeout(30)
    return driver


def wait_for(condition, timeout=STARTUP_S, step=0.02):
    """condition() once it is true, or its last value after timeout seconds."""
    deadline = time.monotonic() + timeout
    while True:
        value = condition()
        if value or time.monotonic() >= deadline:
            return value
        time.sleep(step)


def axe_violations(driver, context=None):
    """axe-core's violations of WCAG 2.1 A and AA on the page as it stands."""
    with open(AXE_JS) as file:
        driver.execute_script(file.read())
    result = driver.execute_async_script(
        """const done = arguments[arguments.length - 1];
           axe.run(document, {runOnly: {type: 'tag', values: ['wcag2a', 'wcag2aa', 'wcag21a', 'wcag21aa']}})
              .then(r => done(r.violations.map(v => ({id: v.id, impact: v.impact, help: v.help,
                                                     nodes: v.nodes.map(n => n.html + ' ' + n.failureSummary)}))))
              .catch(e => done([{id: 'axe-failed', help: String(e), nodes: []}]));""")
    return result


def describe(violations):
    return "\n".join(f"{v['id']} ({v['impact']}): {v['help']}\n    " + "\n    ".join(v["nodes"][:5])
                     for v in violations)


def remove_tree(path):
    shutil.rmtree(path, ignore_errors=True)


def poll_readable(fd, timeout):
    return bool(select.select([fd], [], [], timeout)[0])
