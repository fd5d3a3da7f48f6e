"""A real browser for the end-to-end tests: Debian's headless Chromium driven through its own
chromedriver by Selenium, with a profile folder of its own that the test removes with its tmp_path.

Nothing is fetched at run time: the driver is /usr/bin/chromedriver, named explicitly so that
Selenium never looks for (or downloads) one, and Chromium's own background traffic is switched off.
Waits poll the page's state with a generous limit, so a slow two-core machine only makes a case
slower, never wrong; no case sleeps for a fixed time.

The browser's console is read through the driver's log, which is drained on each read: a case takes
what a page logged since the last read. A content-security-policy violation appears there as a
"Refused to …" error naming the policy; a page's own script error as any other error. Each document
also records the violations it reports (`securitypolicyviolation` events) for `reported`."""

import os

from selenium import webdriver
from selenium.common.exceptions import TimeoutException
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = "/usr/bin/chromium"
CHROMEDRIVER = "/usr/bin/chromedriver"
WAIT = 120  # seconds for any page state; a loaded CI machine is slow, a fault is still found

HERE = os.path.dirname(os.path.abspath(__file__))


def screenshot_dir():
    """Beside the ctest log of the build that made the tested binary (build/test/screenshots), so a
    reviewer finds what each page looked like after a run; a run without TARN_BIN uses build/test."""
    tarn = os.environ.get("TARN_BIN") or os.path.join(HERE, "..", "..", "build", "test", "tarn")
    return os.path.join(os.path.dirname(os.path.abspath(tarn)), "screenshots")


def is_policy_violation(entry):
    return "Content Security Policy" in entry.get("message", "")


# Installed in every document before its own scripts run: each policy violation the document
# reports is kept where the test can read it, beside what the browser logs.
RECORD_VIOLATIONS = """
window.__violations = [];
document.addEventListener("securitypolicyviolation", function (e) {
  window.__violations.push(e.violatedDirective + " " + e.blockedURI);
});
"""


class Browser:
    def __init__(self, profile_dir, name, shots=None):
        self.name = name  # the case's name: the prefix of its screenshots
        self.shots = shots or screenshot_dir()
        # A reviewer must not mistake an earlier run's pictures for this run's.
        folder = self.shots
        for old in os.listdir(folder) if os.path.isdir(folder) else []:
            if old.startswith(name + "-") and old.endswith(".png"):
                os.remove(os.path.join(folder, old))
        opts = webdriver.ChromeOptions()
        opts.binary_location = CHROMIUM
        for arg in ("--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--disable-gpu",
                    f"--user-data-dir={profile_dir}", "--window-size=1100,1500", "--no-first-run",
                    "--no-default-browser-check", "--disable-background-networking", "--disable-component-update",
                    "--disable-sync", "--disable-default-apps", "--disable-extensions", "--metrics-recording-only",
                    "--disable-features=Translate,OptimizationHints,MediaRouter", "--force-color-profile=srgb"):
            opts.add_argument(arg)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.service = Service(executable_path=CHROMEDRIVER)
        self.driver = webdriver.Chrome(service=self.service, options=opts)
        self.driver.set_page_load_timeout(WAIT)
        self.driver.set_script_timeout(WAIT)
        self.driver.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": RECORD_VIOLATIONS})

    def quit(self):
        try:
            self.driver.quit()
        finally:
            self.service.stop()

    def open(self, url):
        # Through a blank page, so that an address differing from the last one only in its fragment
        # still loads the page anew (its script reads the fragment once, on load).
        self.driver.get("about:blank")
        self.driver.get(url)
        self.wait_for(lambda d: d.execute_script("return document.readyState") == "complete", "the page to load")

    def find(self, css):
        return self.driver.find_element(By.CSS_SELECTOR, css)

    def text(self, css):
        els = self.driver.find_elements(By.CSS_SELECTOR, css)
        return els[0].text if els else ""

    def wait_for(self, cond, what, timeout=WAIT):
        """Polls cond(driver) until it is truthy; on time-out a screenshot of the page is kept and the
        failure names what was awaited and the page's visible text."""
        try:
            return WebDriverWait(self.driver, timeout, poll_frequency=0.25).until(cond)
        except TimeoutException:
            path = self.shot("failed")
            body = self.driver.execute_script("return document.body ? document.body.innerText : ''")
            raise AssertionError(f"waited {timeout} s for {what}; the page ({self.driver.current_url}, "
                                 f"screenshot {path}) shows:\n{body}") from None

    def wait_text(self, css, needle, timeout=WAIT):
        return self.wait_for(lambda d: needle in self.text(css) and self.text(css), f"{needle!r} in {css}", timeout)

    def console(self):
        """What the pages logged since the last call: (errors, policy violations)."""
        entries = self.driver.get_log("browser")
        violations = [e for e in entries if is_policy_violation(e)]
        errors = [e for e in entries if e.get("level") == "SEVERE" and not is_policy_violation(e)]
        return errors, violations

    def reported(self):
        """The violations the current document reported to its own listener."""
        return self.driver.execute_script("return window.__violations || []")

    def shot(self, label):
        folder = self.shots
        os.makedirs(folder, exist_ok=True)
        path = os.path.join(folder, f"{self.name}-{label}.png")
        # The whole page, not just the window: the conversation sits below the fold.
        height = self.driver.execute_script(
            "return Math.max(document.body ? document.body.scrollHeight : 0, 600)")
        self.driver.set_window_size(1100, min(int(height) + 120, 4000))
        self.driver.save_screenshot(path)
        print(f"screenshot: {path}")
        return path
