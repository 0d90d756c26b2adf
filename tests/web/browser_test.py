# SPDX-License-Identifier: MIT
"""A scripted user of the ISO images page in headless Chromium, against BusyBox
httpd and the CGI program: create a profile with the folder picker, add two
folders (one with a hostile name), estimate, save, check, build and watch the
bar reach 100 %, revert, delete; a profile kept across builds (an empty build
refused, additions saved by the build, a build stopped, a deletion while
building); page through a folder of 10,000 entries; a list of 200 profiles; a
phone's width and long names; the keyboard alone; names that spoof; double
clicks; changes made elsewhere; axe-core on every main screen at 1280 and 390 px.
Any JavaScript error, console error or dialog fails it.
Run inside the sandbox (tests/web/browser_test.sh fetches axe-core first):
    python3 tests/web/browser_test.py BUILD_DIR SCREENSHOT_DIR AXE_JS"""
import json
import os
import subprocess
import sys
import time
import unittest

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.common.exceptions import (ElementClickInterceptedException, NoSuchElementException,
                                        StaleElementReferenceException)
from selenium.webdriver.common.by import By
from selenium.webdriver.common.keys import Keys
from selenium.webdriver.support.ui import WebDriverWait

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import support as w  # noqa: E402

VOL = "/mnt/HD/HD_a2"
SHOTS = sys.argv[2] if len(sys.argv) > 2 else "/tmp/screenshots"
# The armel suite's back end runs under qemu-arm, many times slower than on the appliance.
EMULATED = bool(os.environ.get("ISOPROFILE_CGI_EMULATOR"))
SLOW_UNDER_EMULATION = ("under emulation the page's polls outrun the back end's answers and move the "
                        "focus these steps check; the host suite runs it")
AXE = sys.argv[3] if len(sys.argv) > 3 else ""
ISOLATE = str.maketrans("", "", "\u2068\u2069")  # the page isolates names in its sentences

# Recorded in the page before its own script runs: errors, rejected promises and
# dialogs of any kind.
WATCH = """
window.__problems = [];
window.addEventListener('error', e => window.__problems.push('error: ' + e.message));
window.addEventListener('unhandledrejection', e => window.__problems.push('rejection: ' + e.reason));
for (const k of ['alert', 'confirm', 'prompt']) {
  window[k] = (m) => { window.__problems.push(k + ': ' + m); return false; };
}
"""


def setUpModule():
    w.in_sandbox()
    w.make_volume("HD_a2", "6g")
    w.write(VOL + "/Photos/summer/beach.jpg", b"beach" * 2000)
    w.write(VOL + "/Photos/summer/hike.jpg", b"hike" * 2000)
    w.write(VOL + "/Photos/" + w.HOSTILE + "/\"quoted\" name.txt", "q")
    os.makedirs(VOL + "/ISO images", exist_ok=True)
    os.makedirs(VOL + "/many", exist_ok=True)
    for i in range(10000):
        open("%s/many/f%05d" % (VOL, i), "w").close()
    w.hold_genisoimage()
    w.start_server(sys.argv[1])
    for i in range(1, 201):
        w.post("create", {"name": "Archive %03d" % i, "dest": VOL + "/ISO images", "size": "cd"})
    os.makedirs(SHOTS, exist_ok=True)


class Page(unittest.TestCase):
    def setUp(self):
        opts = webdriver.ChromeOptions()
        opts.binary_location = "/usr/bin/chromium"
        for a in ["--headless=new", "--no-sandbox", "--disable-dev-shm-usage", "--window-size=1280,1100",
                  "--disable-gpu", "--user-data-dir=/tmp/chromium-profile"]:
            opts.add_argument(a)
        opts.set_capability("goog:loggingPrefs", {"browser": "ALL"})
        self.d = webdriver.Chrome(service=Service("/usr/bin/chromedriver"), options=opts)
        self.d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": WATCH})
        # An emulated back end (the armel suite under qemu-arm) answers several times slower,
        # a check or an estimate of it well past the page's 15 s: the page waits longer there
        # (a test of that limit sets its own).
        emulated = bool(os.environ.get("ISOPROFILE_CGI_EMULATOR"))
        if emulated:
            self.d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument",
                                   {"source": "window.ISOPROFILE_ANSWER_MS = 150000;"})
        patience = 180 if emulated else 60
        self.wait = WebDriverWait(self.d, patience, poll_frequency=0.1)
        self.refused = []  # the requests a test expects the back end to refuse

    def tearDown(self):
        problems = self.d.execute_script("return window.__problems || []")
        def expected(message):
            return any(all(part in message for part in (r if isinstance(r, tuple) else (r,)))
                       for r in self.refused)
        console = [e["message"] for e in self.d.get_log("browser") if e["level"] == "SEVERE"
                   and not expected(e["message"])]
        self.d.quit()
        self.assertEqual([], problems)
        self.assertEqual([], console)

    def by(self, id_):
        return self.d.find_element(By.ID, id_)

    def shown_message(self):
        return self.by("message").text.translate(ISOLATE)

    def message(self, text, kind=None):
        self.wait.until(lambda d: text in self.shown_message() and
                        (kind is None or self.by("message").get_attribute("class") == kind),
                        "message %r; shown: %r" % (text, self.shown_message()))
        if kind:
            self.assertEqual(kind, self.by("message").get_attribute("class"), self.shown_message())
        else:
            self.assertNotIn("error", self.by("message").get_attribute("class"), self.shown_message())

    def refusal(self, op, http, text):
        self.refused.append("op=%s - Failed to load resource: the server responded with a status of %d" % (op, http))
        self.wait.until(lambda d: text in self.by("message").text, "message %r; shown: %r" % (text, self.by("message").text))
        self.assertIn("error", self.by("message").get_attribute("class"), self.by("message").text)

    def entry(self, name):
        """The folder browser's entry of that name, found by its text."""
        def find(d):
            try:
                for li in d.find_elements(By.CSS_SELECTOR, "#browse-list li"):
                    if li.find_element(By.CSS_SELECTOR, ".name").text.rstrip("/") == name:
                        return li
            except (StaleElementReferenceException, NoSuchElementException):
                pass  # the list was drawn again meanwhile
            return False
        return self.wait.until(find, "no entry %r" % name)

    def press(self, id_):
        """Clicks a button of the profile once the request before it has ended:
        the page keeps them disabled until then (long under emulation)."""
        self.wait.until(lambda d: self.by(id_).is_enabled(), "%s stays disabled" % id_)
        # Clear of the message line, which stays on top of the page as it scrolls.
        self.d.execute_script("arguments[0].scrollIntoView({block: 'center'})", self.by(id_))
        try:
            self.by(id_).click()
        except ElementClickInterceptedException:  # the message line grew over it meanwhile
            self.d.execute_script("arguments[0].click()", self.by(id_))

    def click_row(self, prefix):
        """Clicks the profile row of that name (or whose name begins so); in one step in the page,
        which redraws the list while builds run."""
        script = ("const rows = [...document.querySelectorAll('#profiles tbody tr')];"
                  " const r = rows.find(r => r.cells[0].textContent === arguments[0])"
                  " || rows.find(r => r.cells[0].textContent.startsWith(arguments[0]));"
                  " if (r) r.click(); return !!r;")
        self.wait.until(lambda d: d.execute_script(script, prefix), "no row %r" % prefix)

    def open_folder(self, name):
        self.entry(name).find_element(By.CSS_SELECTOR, "a.name").click()
        self.wait.until(lambda d: self.by("browse-path").text.endswith("/" + name))

    def open_page(self, rows=None):
        self.d.get(w.BASE + "/")
        self.wait.until(lambda d: d.execute_script("return document.querySelector('#profiles tbody') !== null"))
        if rows is not None:
            self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#profiles tbody tr")) == rows)

    def size(self, width, height=900):
        self.d.set_window_size(width, height)
        self.wait.until(lambda d: d.execute_script("return window.innerWidth") <= width)

    def active(self):
        return self.d.execute_script("return document.activeElement")

    def axe(self, screen):
        """axe-core on what is shown: no serious or critical finding."""
        with open(AXE, encoding="utf-8") as f:
            self.d.execute_script(f.read())
        result = self.d.execute_async_script(
            "const done = arguments[arguments.length - 1];"
            "axe.run(document, {resultTypes: ['violations']}).then(r => done(JSON.stringify(r.violations)),"
            " e => done(JSON.stringify([{id: 'axe failed', impact: 'critical', help: String(e), nodes: []}])));")
        bad = [v for v in json.loads(result) if v["impact"] in ("serious", "critical")]
        self.assertEqual([], ["%s (%s): %s; %s" % (v["id"], v["impact"], v["help"],
                                                    [n["target"] for n in v["nodes"]][:5]) for v in bad], screen)

    def in_view(self, id_):
        """The element's top is inside the window: the eye finds it without scrolling."""
        top, bottom, height = self.d.execute_script(
            "const r = document.getElementById(arguments[0]).getBoundingClientRect();"
            " return [r.top, r.bottom, window.innerHeight];", id_)
        self.assertTrue(0 <= top < height and bottom > 0, "%s at %d..%d of %d" % (id_, top, bottom, height))

    def fits(self, what):
        """Nothing is wider than the window."""
        wide = self.d.execute_script("return [document.documentElement.scrollWidth, window.innerWidth]")
        over = self.d.execute_script(
            "return [...document.querySelectorAll('body *')].filter(e => e.getBoundingClientRect().right > innerWidth"
            " && e.offsetParent !== null).slice(0, 6).map(e => e.tagName + '#' + e.id + '.' + e.className + ' ' +"
            " Math.round(e.getBoundingClientRect().right))")
        self.assertLessEqual(wide[0], wide[1], "%s: %s" % (what, over))

    @unittest.skipIf(EMULATED, SLOW_UNDER_EMULATION)
    def test_a_user_makes_an_image(self):
        d = self.d
        d.get(w.BASE + "/")
        self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#profiles tbody tr")) == 200)
        d.save_screenshot(SHOTS + "/list.png")
        # A new profile, its destination picked in the folder browser.
        self.by("new-profile").click()
        self.by("create-name").send_keys("Holiday")
        self.by("pick-dest").click()
        self.open_folder("HD_a2")
        self.open_folder("ISO images")
        self.by("browse-choose").click()
        self.assertEqual(VOL + "/ISO images", self.by("create-dest").get_attribute("value"))
        self.assertEqual("pick-dest", self.active().get_attribute("id"))  # focus back where it was
        self.by("create-size").find_element(By.CSS_SELECTOR, "option[value=cd]").click()
        self.by("create-submit").click()
        self.message("Created Holiday")
        self.wait.until(lambda d: self.by("detail-title").text == "Holiday")
        # Two folders, one of them named like markup.
        self.press("add-sources")
        self.open_folder("HD_a2")
        self.open_folder("Photos")
        # Breadcrumbs in the picker: each level above a link.
        self.assertEqual(["The data volumes", "HD_a2"],
                         [a.text for a in self.by("browse-path").find_elements(By.CSS_SELECTOR, "a")])
        self.assertEqual("The data volumes/HD_a2/Photos", self.by("browse-path").text)
        self.by("browse-path").find_elements(By.CSS_SELECTOR, "a")[1].click()
        self.wait.until(lambda d: self.by("browse-path").text == "The data volumes/HD_a2")
        self.open_folder("Photos")
        for name in ["summer", w.HOSTILE]:
            self.entry(name).find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
        self.assertEqual(0, len(d.find_elements(By.CSS_SELECTOR, "#browse-list img")))
        self.assertEqual(0, d.execute_script("return document.querySelectorAll('img').length"))
        d.save_screenshot(SHOTS + "/browser.png")
        self.assertEqual("Add 2 selected", self.by("browse-choose").text)
        self.by("browse-choose").click()
        self.message("Added 2 to Holiday")
        self.wait.until(lambda d: self.active().get_attribute("id") == "add-sources")  # once the add is done
        # Estimate by the keyboard: its figures beside the button, in view and in
        # the message, and the focus back on the button.
        self.size(1280, 800)
        self.wait.until(lambda d: self.by("estimate").is_enabled())
        self.by("estimate").send_keys(" ")
        self.message("Estimated Holiday: ")
        self.assertIn("of a CD (619.9 MiB)", self.shown_message())
        self.assertIn("of a CD", self.by("fill-text").text)
        self.assertEqual("polite", self.by("fill-text").get_attribute("aria-live"))
        self.in_view("fill")
        self.wait.until(lambda d: self.active().get_attribute("id") == "estimate")
        self.assertNotIn(" MB", self.by("create-size").get_attribute("textContent"))
        self.assertIn("CD (619.9 MiB)", self.by("create-size").get_attribute("textContent"))
        self.wait.until(lambda d: self.by("save").is_enabled())
        self.by("save").send_keys(Keys.ENTER)
        self.message("Saved the selection of Holiday")
        self.wait.until(lambda d: self.active().get_attribute("id") == "save")
        self.press("check")
        self.wait.until(lambda d: self.by("findings").is_displayed())
        self.message("Checked Holiday: ")
        self.in_view("findings")
        self.assertTrue(self.by("findings-summary").text)
        self.size(1280, 1100)
        # The profile folder is a detail, out of sight until asked for.
        self.assertNotIn("/.systemfile/", self.by("detail-section").text)
        # The build, followed on the page to its end.
        open("/tmp/fake-bin/hold", "w").close()
        self.press("build")
        self.message("The build of Holiday")
        self.wait.until(lambda d: "building" in self.by("detail-facts").text)
        self.assertTrue(self.by("detail-progress").is_displayed())
        os.unlink("/tmp/fake-bin/hold")
        self.wait.until(lambda d: self.by("detail-progress").find_element(By.CSS_SELECTOR, ".label").text == "100 %")
        self.message("Built " + VOL + "/ISO images/Holiday.iso")
        self.assertIn("built", self.by("detail-facts").text)
        self.assertTrue(os.path.isfile(VOL + "/ISO images/Holiday.iso"))
        time.sleep(0.6)  # the bar's last step is drawn
        d.save_screenshot(SHOTS + "/built.png")
        self.press("revert")
        self.message("Restored the saved selection of Holiday")
        self.press("clean")
        self.message("removed what its last build left in the work folder")
        self.assertIn("removes what the last build left", self.by("clean-hint").text)
        # A copy under a name of the user's, opened at once; then both deleted, each
        # after the page asked.
        self.press("copy")
        self.by("copy-name").clear()
        self.by("copy-name").send_keys("Holiday again")
        self.press("copy-submit")
        self.message("Copied to Holiday again")
        self.wait.until(lambda d: self.by("detail-title").text == "Holiday again")
        for name in ["Holiday again", "Holiday"]:
            if self.by("detail-title").text != name:
                self.click_row(name)
                self.wait.until(lambda d: self.by("detail-title").text == name)
            self.press("delete")
            self.assertTrue(self.by("confirm").is_displayed())
            self.press("confirm-yes")
            self.message("Deleted " + name + ".")
        self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#profiles tbody tr")) == 200)
        self.assertNotIn("Holiday", self.by("profiles").text)

    def add_folder(self, name):
        self.press("add-sources")
        self.open_folder("HD_a2")
        self.open_folder("Photos")
        self.entry(name).find_element(By.CSS_SELECTOR, "input[type=checkbox]").click()
        self.by("browse-choose").click()
        self.message("Added 1 to Keep")

    def test_the_selection_survives_every_build(self):
        d = self.d
        d.get(w.BASE + "/")
        self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#profiles tbody tr")) >= 200)
        self.by("new-profile").click()
        self.by("create-name").send_keys("Keep")
        self.by("pick-dest").click()
        self.open_folder("HD_a2")
        self.open_folder("ISO images")
        self.by("browse-choose").click()
        self.by("create-submit").click()
        self.message("Created Keep")
        self.wait.until(lambda d: self.by("detail-title").text == "Keep")
        # The blue button at once: refused, and nothing changed.
        self.press("build")
        self.refusal("build", 409, "nothing selected: add folders or files first")
        self.assertIn("new", self.by("detail-facts").text)
        image = VOL + "/ISO images/Keep.iso"
        for name in ["summer", w.HOSTILE]:
            # Unsaved additions, saved by the build first; each build leaves the
            # selection ready for the next addition.
            self.add_folder(name)
            open("/tmp/fake-bin/hold", "w").close()
            self.press("build")
            self.message("Saved the selection, then started the build of Keep")
            self.wait.until(lambda d: "building" in self.by("detail-facts").text)
            os.unlink("/tmp/fake-bin/hold")
            self.message("Built " + image)
            self.assertIn("built", self.by("detail-facts").text)
        # A running build stopped: the image before it stays.
        built = os.path.getmtime(image)
        open("/tmp/fake-bin/hold", "w").close()
        try:
            self.press("build")
            self.message("The build of Keep")
            self.wait.until(lambda d: self.by("stop").is_displayed())
            self.press("stop")
            self.message("Stopped the build of Keep")
            self.wait.until(lambda d: "stopped (no image)" in self.by("detail-facts").text)
            self.assertEqual(built, os.path.getmtime(image))
            # A deletion while it builds says it stops the build first.
            self.press("build")
            self.message("The build of Keep")
            self.wait.until(lambda d: self.by("stop").is_displayed())
            self.press("delete")
            self.assertIn("Its build will be stopped first.", self.by("confirm-text").text)
            # A poll of its status already on its way when the deletion lands finds
            # no profile: that 404 is the truth, not a fault of the page.
            self.refused.append(("op=status&profile=", "status of 404"))
            self.press("confirm-yes")
            self.message("Stopped the build of Keep")
            self.message("then deleted it.")
        finally:
            if os.path.exists("/tmp/fake-bin/hold"):
                os.unlink("/tmp/fake-bin/hold")
        self.assertTrue(os.path.isfile(image))

    def test_a_user_shapes_the_selection(self):
        d = self.d
        p = w.post("create", {"name": "Shaped", "dest": VOL + "/ISO images", "size": "cd"})
        w.write(VOL + "/Party/Birthday \U0001f382.jpg", b"cake")
        w.post("add", w.ref(p, sources=[{"path": VOL + "/Photos/summer"}, {"path": VOL + "/Party"}]))
        w.post("save", w.ref(p))
        d.get(w.BASE + "/")
        self.click_row("Shaped")
        self.wait.until(lambda d: self.by("detail-title").text == "Shaped")
        # The selection as a folder view, with its figures.
        self.wait.until(lambda d: "summer/" in self.by("sel-list").text)
        self.assertIn("3 files in 2 folders", self.by("sel-totals").text)
        # The estimate and the views' names follow the entries.
        self.wait.until(lambda d: "of a CD" in self.by("sel-totals").text)
        # ISO 9660's upper-case short names (SUMMER, PARTY) are no news: no note.
        self.assertEqual([], [v.text for v in d.find_elements(By.CSS_SELECTOR, "#sel-list .views")])
        # A name a reader's view cuts is noted at its entry.
        self.by("sel-list").find_element(By.XPATH, ".//a[@class='name' and normalize-space(.)='Party/']").click()
        self.wait.until(lambda d: "Windows readers (Joliet) show Birthday " in self.by("sel-list").text.translate(ISOLATE))
        d.execute_script("document.querySelector('#sel-crumbs a').click()")
        self.wait.until(lambda d: "summer/" in self.by("sel-list").text)
        # A finding of the check mended by its Rename button.
        self.press("check")
        self.wait.until(lambda d: self.by("findings").is_displayed())
        self.by("findings-list").find_element(By.CSS_SELECTOR, "button[aria-label='rename to Birthday _.jpg']").click()
        # The check runs again at once: its findings, not the passing message, are waited for.
        self.wait.until(lambda d: "Party/Birthday \U0001f382.jpg" not in self.by("findings-list").text
                        and "Party/" in self.by("sel-list").text)
        self.assertNotIn("error", self.by("message").get_attribute("class"), self.by("message").text)
        self.by("sel-list").find_element(By.XPATH, ".//a[@class='name' and normalize-space(.)='summer/']").click()
        self.wait.until(lambda d: self.by("sel-crumbs").text.split() == ["Selection", "summer"])
        self.by("sel-list").find_element(By.CSS_SELECTOR, "button[aria-label='remove hike.jpg']").click()
        self.message("Took hike.jpg out of the selection of Shaped")
        self.wait.until(lambda d: "hike.jpg" not in self.by("sel-list").text)
        self.by("sel-list").find_element(By.CSS_SELECTOR, "button[aria-label='rename beach.jpg']").click()
        # The form opens at its entry, not at the foot of the folder.
        self.assertIn("beach.jpg", d.execute_script("return document.getElementById('rename-form').closest('li')"
                                                    ".querySelector('.name').textContent"))
        self.by("rename-name").clear()
        self.by("rename-name").send_keys("sea.jpg")
        self.press("rename-submit")
        self.message("Renamed beach.jpg to sea.jpg in the image of Shaped")
        self.wait.until(lambda d: "sea.jpg" in self.by("sel-list").text)
        self.wait.until(lambda d: self.active().get_attribute("aria-label") == "rename sea.jpg")  # focus at its entry
        self.assertIn("not saved yet", self.by("sel-totals").text)
        self.assertTrue(os.path.isfile(VOL + "/Photos/summer/beach.jpg"))  # the file keeps its name
        # The disc size and the checksum list, changed and stored.
        self.by("set-size").find_element(By.CSS_SELECTOR, "option[value=dvd]").click()
        self.assertFalse(self.by("set-checksums").is_selected())
        self.by("set-checksums").click()
        self.press("settings-submit")
        self.message("Changed the settings of Shaped")
        self.wait.until(lambda d: "of a DVD" in self.by("sel-totals").text)
        d.save_screenshot(SHOTS + "/selection.png")
        self.press("save")
        self.message("Saved the selection of Shaped")
        self.press("build")
        # A small image is built at once: "started" may already have given way to "Built".
        self.wait.until(lambda d: "Shaped" in self.by("message").text
                        and ("build" in self.by("message").text.lower() or "built" in self.by("message").text.lower()))
        self.assertNotIn("error", self.by("message").get_attribute("class"), self.by("message").text)
        self.wait.until(lambda d: self.by("detail-progress").find_element(By.CSS_SELECTOR, ".label").text == "100 %")
        image = VOL + "/ISO images/Shaped.iso"
        self.wait.until(lambda d: os.path.isfile(image))
        # However fast the build, the detail names its image.
        self.wait.until(lambda d: "Shaped.iso" in self.by("detail-facts").text)
        listing = subprocess.run(["isoinfo", "-R", "-f", "-i", image], capture_output=True, text=True).stdout
        self.assertIn("/summer/sea.jpg", listing.split())
        self.assertIn("/Party/Birthday _.jpg", listing.splitlines())
        self.assertNotIn("/summer/hike.jpg", listing.split())
        self.assertIn("/SHA256SUMS", listing.split())
        self.assertTrue(self.by("set-checksums").is_selected())
        self.assertEqual("dvd", [q for q in w.ok("list")["profiles"] if q["directory"] == p["directory"]][0]["sizeClass"])
        w.post("delete", w.ref(p))

    @unittest.skipIf(EMULATED, SLOW_UNDER_EMULATION)
    def test_an_oversized_profile_is_split_and_its_parts_built(self):
        # Two films of 340 MiB, sparse: more than a CD's 619.9 MiB, and no room taken.
        os.makedirs(VOL + "/Films", exist_ok=True)
        for name in ["one.mkv", "two.mkv"]:
            with open(VOL + "/Films/" + name, "wb") as f:
                f.truncate(340 << 20)
        made = {}
        for name in ["Films", "Reels"]:
            made[name] = w.post("create", {"name": name, "dest": VOL + "/ISO images", "size": "cd"})
            w.post("add", w.ref(made[name], sources=[{"path": VOL + "/Films"}]))
            w.post("save", w.ref(made[name]))
        images = [VOL + "/ISO images/Films %d of 2.iso" % k for k in (1, 2)]
        try:
            self.open_page(202)
            self.click_row("Films")
            self.wait.until(lambda d: self.by("split-offer").is_displayed())
            self.assertIn("larger than the disc", self.by("sel-totals").text)
            # The preview: each disc's fill, and nothing made yet.
            self.press("split-open")
            self.wait.until(lambda d: self.by("split-plan").is_displayed())
            self.message("fits 2 discs")
            self.assertEqual("Split into 2 discs and build them", self.by("split-confirm").text)
            self.assertEqual("split-confirm", self.active().get_attribute("id"))
            discs = [li.text for li in self.d.find_elements(By.CSS_SELECTOR, "#split-discs li")]
            self.assertEqual(2, len(discs), discs)
            for text in discs:
                self.assertRegex(text, r"\d+(\.\d)? % of the disc; 1 entry: Films/(one|two)\.mkv")
            self.assertEqual(202, len(w.ok("list")["profiles"]))
            for width in [1280, 390]:
                self.size(width, 1100 if width > 400 else 844)
                self.axe("a split's preview at %d px" % width)
                self.fits("a split's preview at %d px" % width)
            self.d.save_screenshot(SHOTS + "/split-390.png")
            self.size(1280, 1100)
            # Confirmed: the parts are made and built one after another.
            self.press("split-confirm")
            self.wait.until(lambda d: self.by("sequence-section").is_displayed())
            self.message("Built all 2 discs of Films", "success")
            rows = [li.text for li in self.d.find_elements(By.CSS_SELECTOR, "#sequence-list li")]
            self.assertEqual(2, len(rows))
            for k, image in enumerate(images):
                part = [p for p in w.ok("list")["profiles"] if p["name"] == "Films %d of 2" % (k + 1)][0]
                disc = w.ok("estimate", {"profile": part["directory"]})["sizeClassBytes"]
                self.assertTrue(os.path.isfile(image), image)
                self.assertLessEqual(os.path.getsize(image), disc)
                self.assertIn("built " + image, rows[k].translate(ISOLATE))
            self.axe("the parts built at 1280 px")
            self.d.save_screenshot(SHOTS + "/split-built.png")
            for image in images:
                os.unlink(image)  # the volume is memory
            # A part that fails stops the sequence and says which one, and why.
            self.by("sequence-close").click()
            self.click_row("Reels")
            self.wait.until(lambda d: self.by("detail-title").text == "Reels"
                            and self.by("split-offer").is_displayed())
            self.press("split-open")
            self.wait.until(lambda d: self.by("split-plan").is_displayed())
            open("/tmp/fake-bin/fail", "w").close()
            try:
                self.press("split-confirm")
                self.message("Disc 1 of 2 (Reels 1 of 2)", "error")
                self.message("simulated", "error")
                self.assertIn("The discs after it were not built", self.shown_message())
            finally:
                os.unlink("/tmp/fake-bin/fail")
            second = [p for p in w.ok("list")["profiles"] if p["name"] == "Reels 2 of 2"][0]
            self.assertEqual("new", second["status"])
            self.assertIn("not built", self.d.find_elements(By.CSS_SELECTOR, "#sequence-list li")[1].text)
        finally:
            for p in w.ok("list")["profiles"]:
                if p["name"].startswith(("Films", "Reels")):
                    w.post("delete", w.ref(p))
            for image in images:
                if os.path.exists(image):
                    os.unlink(image)

    @unittest.skipIf(EMULATED, SLOW_UNDER_EMULATION)
    def test_large_folders_and_lists_stay_usable(self):
        d = self.d
        d.get(w.BASE + "/")
        self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#profiles tbody tr")) >= 200)
        # The list uses the screen: more than the 7 rows of 45 % of 800 px.
        self.size(1280, 800)
        shown = d.execute_script("const s = document.getElementById('profiles-section').getBoundingClientRect();"
                                 " return [...document.querySelectorAll('#profiles tbody tr')]"
                                 ".filter(r => r.getBoundingClientRect().bottom <= s.bottom).length")
        self.assertGreater(shown, 9)
        self.assertGreater(d.execute_script("return document.getElementById('profiles-section').offsetHeight"
                                            " / window.innerHeight"), 0.7)
        self.size(1280, 1100)
        self.by("filter").send_keys("Archive 150")
        names = d.execute_script("return [...document.querySelectorAll('#profiles tbody tr td:first-child')]"
                                 ".map(t => t.textContent)")
        self.assertEqual(["Archive 150"], [n.split("(")[0] for n in names])
        self.by("new-profile").click()
        self.by("pick-dest").click()
        self.open_folder("HD_a2")
        self.open_folder("many")
        self.assertEqual("page 1 of 50 (10000 entries)", self.by("browse-page").text)
        self.assertEqual(200, len(d.find_elements(By.CSS_SELECTOR, "#browse-list li")))
        self.by("browse-next").click()
        self.wait.until(lambda d: self.by("browse-page").text.startswith("page 2 of 50"))
        first = d.find_element(By.CSS_SELECTOR, "#browse-list li .name")
        self.assertEqual("f00200", first.text)
        self.by("browse-cancel").click()
        self.by("create-cancel").click()
        # Adding sources: a filter in place of 25 pages of Next, and select all.
        self.click_row("Archive 150")
        self.press("add-sources")
        self.open_folder("HD_a2")
        self.open_folder("many")
        self.by("browse-filter").send_keys("F0999")
        self.wait.until(lambda d: self.by("browse-page").text == "page 1 of 1 (10 entries)")
        self.assertEqual("browse-filter", self.active().get_attribute("id"))
        self.by("browse-all").click()
        self.assertEqual("Add 10 selected", self.by("browse-choose").text)
        self.by("browse-cancel").click()

    def click_js(self, id_, times=1):
        """Clicks in one step of the page's own, as fast as a double click can be."""
        self.d.execute_script("for (let i = 0; i < arguments[1]; i++) document.getElementById(arguments[0]).click();",
                              id_, times)

    def test_axe_finds_nothing_serious_on_any_screen_at_both_widths(self):
        p = w.post("create", {"name": "Shown", "dest": VOL + "/ISO images", "size": "cd"})
        try:
            w.post("add", w.ref(p, sources=[{"path": VOL + "/Photos/summer"}]))
            w.post("save", w.ref(p))
            w.post("build", w.ref(p))
            end = time.time() + 60
            while w.ok("status", {"profile": p["directory"]})["status"] == "building" and time.time() < end:
                time.sleep(0.1)
            for width in [1280, 390]:
                self.size(width, 1100 if width > 400 else 844)
                self.open_page(201)
                self.axe("list at %d px" % width)
                self.fits("list at %d px" % width)
                self.d.save_screenshot("%s/list-%d.png" % (SHOTS, width))
                self.by("new-profile").click()
                self.axe("new profile form at %d px" % width)
                self.fits("new profile form at %d px" % width)
                self.by("pick-dest").click()
                self.open_folder("HD_a2")
                self.axe("folder picker at %d px" % width)
                self.d.save_screenshot("%s/picker-%d.png" % (SHOTS, width))
                self.by("browse-cancel").click()
                self.by("create-cancel").click()
                self.click_row("Shown")
                self.wait.until(lambda d: self.by("detail-title").text == "Shown")
                self.wait.until(lambda d: self.by("detail-progress").find_element(By.CSS_SELECTOR, ".label").text == "100 %")
                time.sleep(0.6)  # the bar's last step is drawn
                self.axe("a built profile at %d px" % width)
                self.fits("a built profile at %d px" % width)
                self.d.save_screenshot("%s/built-%d.png" % (SHOTS, width))
        finally:
            w.post("delete", w.ref(p))

    def test_a_phone_shows_long_names_whole_width(self):
        long_name = "L" + "o" * 240 + "ng"
        p = w.post("create", {"name": long_name, "dest": VOL + "/ISO images", "size": "cd"})
        try:
            for width in [390, 360]:
                self.size(width, 800)
                self.open_page(201)
                self.fits("list at %d px" % width)
                for col in ["col-status", "col-progress"]:
                    right = self.d.execute_script(
                        "return document.querySelector('#profiles th.' + arguments[0]).getBoundingClientRect().right", col)
                    self.assertLessEqual(right, width, col)
                self.by("new-profile").click()
                self.fits("new profile form at %d px" % width)
                self.by("create-cancel").click()
                self.click_row(long_name[:20])
                self.wait.until(lambda d: self.by("detail-title").text.startswith(long_name[:20]))
                self.press("delete")
                self.fits("delete confirmation of a long name at %d px" % width)
                title = self.d.execute_script("return document.querySelector('#profiles tr.selected .name').title")
                self.assertTrue(title.startswith(long_name), title)  # the whole name on hover
                self.by("confirm-no").click()
        finally:
            w.post("delete", w.ref(p))

    def test_keyboard_alone(self):
        d = self.d
        self.open_page(200)
        # The list is one stop of Tab; the arrow keys move inside it.
        row_names = "return [...document.querySelectorAll('#profiles tbody tr')].map(r => r.cells[0].textContent)"
        tabbable = "return [...document.querySelectorAll('#profiles tbody tr')].filter(r => r.tabIndex === 0).length"
        self.assertEqual(1, d.execute_script(tabbable))
        self.d.find_element(By.CSS_SELECTOR, "th.col-disc button").send_keys(Keys.TAB)  # the last header
        self.assertEqual("tr", self.active().tag_name)
        first = self.active().get_attribute("data-directory")
        self.active().send_keys(Keys.ARROW_DOWN)
        self.assertNotEqual(first, self.active().get_attribute("data-directory"))
        self.active().send_keys(Keys.END)
        self.assertEqual(d.execute_script(row_names)[-1], self.active().find_element(By.CSS_SELECTOR, "td").text)
        self.assertEqual(1, d.execute_script(tabbable))
        self.active().send_keys(Keys.TAB)
        self.assertNotEqual("tr", self.active().tag_name)
        # Sorted by a column: its header says so (aria-sort); newest first at the start.
        self.assertEqual("descending", d.find_element(By.CSS_SELECTOR, "th.col-created").get_attribute("aria-sort"))
        self.assertEqual("Archive 200", d.execute_script(row_names)[0])
        d.find_element(By.CSS_SELECTOR, "th.col-name button").send_keys(Keys.ENTER)
        self.assertEqual("ascending", d.find_element(By.CSS_SELECTOR, "th.col-name").get_attribute("aria-sort"))
        self.assertEqual("none", d.find_element(By.CSS_SELECTOR, "th.col-created").get_attribute("aria-sort"))
        self.assertEqual(["Archive 001", "Archive 002"], d.execute_script(row_names)[:2])
        d.find_element(By.CSS_SELECTOR, "th.col-name button").send_keys(Keys.ENTER)
        self.assertEqual("Archive 200", d.execute_script(row_names)[0])
        d.find_element(By.CSS_SELECTOR, "th.col-created button").click()
        # A create the back end refuses gives the focus back to its button.
        self.by("new-profile").click()
        self.by("create-name").send_keys("Refused")
        d.execute_script("document.getElementById('create-dest').value = '/etc'")
        self.refused.append("the server responded with a status of 403")
        self.by("create-submit").send_keys(Keys.ENTER)
        self.refusal("create", 403, "Cannot create the profile")
        self.wait.until(lambda d: self.active().get_attribute("id") == "create-submit")
        self.by("create-cancel").click()
        # A row opens with Space as with Enter, and Escape closes it again.
        d.execute_script("document.querySelector('#profiles tbody tr').focus()")
        self.active().send_keys(" ")
        self.wait.until(lambda d: self.by("detail-title").text.startswith("Archive"))
        self.assertEqual("detail-title", self.active().get_attribute("id"))
        self.active().send_keys(Keys.ESCAPE)
        self.wait.until(lambda d: not self.by("detail-section").is_displayed())
        self.assertEqual("tr", self.active().tag_name)
        # The picker is a modal dialog: focus starts on the first folder, stays inside, Escape closes it.
        self.by("new-profile").click()
        self.by("pick-dest").send_keys(Keys.ENTER)
        self.wait.until(lambda d: self.active().text == "HD_a2/")
        dialog = self.by("browser-section")
        for _ in range(25):
            self.active().send_keys(Keys.TAB)
            inside = d.execute_script("return arguments[0].contains(document.activeElement)", dialog)
            self.assertTrue(inside, self.active().get_attribute("outerHTML")[:120])
        self.active().send_keys(Keys.ESCAPE)
        self.wait.until(lambda d: not dialog.is_displayed())
        self.assertEqual("pick-dest", self.active().get_attribute("id"))
        # Escape closes the form too.
        self.active().send_keys(Keys.ESCAPE)
        self.wait.until(lambda d: not self.by("create-section").is_displayed())
        self.assertEqual("new-profile", self.active().get_attribute("id"))

    @unittest.skipIf(EMULATED, SLOW_UNDER_EMULATION)
    def test_a_silent_or_lost_server_is_said_and_its_controls_given_back(self):
        d = self.d
        p = w.post("create", {"name": "Unanswered", "dest": VOL + "/ISO images", "size": "cd"})
        try:
            w.post("add", w.ref(p, sources=[{"path": VOL + "/Photos/summer"}]))
            d.execute_cdp_cmd("Page.addScriptToEvaluateOnNewDocument", {"source": "window.ISOPROFILE_ANSWER_MS = 2000;"})
            self.open_page(201)
            self.click_row("Unanswered")
            self.wait.until(lambda d: self.by("detail-title").text == "Unanswered")
            # An estimate that never gets its reply: said after the wait, its button back.
            d.execute_cdp_cmd("Fetch.enable", {"patterns": [{"urlPattern": "*op=estimate*"}]})
            self.refused.append("ERR_")
            try:
                self.press("estimate")
                self.message("the appliance does not answer", "error")
                self.assertTrue(self.by("estimate").is_enabled())
                self.wait.until(lambda d: self.active().get_attribute("id") == "estimate")
            finally:
                d.execute_cdp_cmd("Fetch.disable", {})
            # The connection lost: a save says so in words, once, and its message
            # stays while the page keeps trying on its own.
            d.execute_cdp_cmd("Network.enable", {})
            d.execute_cdp_cmd("Network.emulateNetworkConditions", {"offline": True, "latency": 0,
                                                                   "downloadThroughput": -1, "uploadThroughput": -1})
            try:
                self.press("save")
                self.message("Cannot save Unanswered: the connection to the appliance is lost", "error")
                self.assertTrue(self.by("connection").is_displayed())
                self.assertIn("connection to the appliance is lost", self.by("connection").text)
                said = self.shown_message()
                rounds = "return performance.getEntriesByType('resource').filter(e => e.name.includes('op=changes')).length"
                before = d.execute_script(rounds)
                self.wait.until(lambda d: d.execute_script(rounds) >= before + 2, "the page stopped trying")
                self.assertEqual(said, self.shown_message())
                self.assertNotIn("Failed to fetch", self.shown_message() + self.by("connection").text)
            finally:
                d.execute_cdp_cmd("Network.emulateNetworkConditions", {"offline": False, "latency": 0,
                                                                       "downloadThroughput": -1, "uploadThroughput": -1})
            self.wait.until(lambda d: not self.by("connection").is_displayed())
            self.assertTrue(self.by("save").is_enabled())
        finally:
            w.post("delete", w.ref(p))

    def test_a_big_folder_of_the_selection_is_paged_filtered_and_pruned(self):
        d = self.d
        os.makedirs(VOL + "/five", exist_ok=True)
        for i in range(5000):
            open("%s/five/f%04d" % (VOL, i), "w").close()
        p = w.post("create", {"name": "Big folder", "dest": VOL + "/ISO images", "size": "cd"})
        try:
            w.post("add", w.ref(p, sources=[{"path": VOL + "/five"}]))
            self.size(1280, 800)
            self.open_page(201)
            self.click_row("Big folder")
            self.wait.until(lambda d: "five/" in self.by("sel-list").text)
            self.by("sel-list").find_element(By.XPATH, ".//a[@class='name' and normalize-space(.)='five/']").click()
            self.wait.until(lambda d: self.by("sel-page").text == "page 1 of 25 (5000 entries)")
            self.assertEqual(200, len(d.find_elements(By.CSS_SELECTOR, "#sel-list li.entry")))
            self.press("sel-next")
            self.wait.until(lambda d: self.by("sel-page").text.startswith("page 2 of 25"))
            self.assertEqual("f0200", d.find_element(By.CSS_SELECTOR, "#sel-list li .name").text)
            # Breadcrumbs: each level a link, the last where the view is.
            crumbs = self.by("sel-crumbs")
            self.assertEqual(["Selection"], [a.text for a in crumbs.find_elements(By.CSS_SELECTOR, "a")])
            self.assertEqual("five", crumbs.find_element(By.CSS_SELECTOR, "[aria-current]").text)
            self.axe("a big folder of the selection at 1280 px")
            for width in [390, 1280]:
                self.size(width, 800 if width > 400 else 844)
                self.fits("a big folder of the selection at %d px" % width)
            # A filter, select all, and the ticked ones removed at once.
            self.by("sel-filter").send_keys("f042")
            self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#sel-list li.entry")) == 10)
            self.assertFalse(self.by("sel-pager").is_displayed())
            self.by("sel-all").click()
            self.assertEqual("Remove 10 selected entries", self.by("sel-remove").text)
            self.press("sel-remove")
            self.message("Took 10 entries out of the selection of Big folder")
            self.wait.until(lambda d: "No entry here matches" in self.by("sel-list").text)
            self.assertIn("4990 files in 1 folder,", self.by("sel-totals").text)
            self.assertEqual(4990, len(os.listdir(p["directory"] + "/Big folder/five")))
            # The last removal undone, short of reverting to what was saved.
            self.wait.until(lambda d: self.by("sel-undo").text == "Undo: put back 10 entries")
            self.press("sel-undo")
            self.message("Put back 10 entries into the selection of Big folder")
            self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#sel-list li.entry")) == 10)
            self.assertEqual(5000, len(os.listdir(p["directory"] + "/Big folder/five")))
            self.assertFalse(self.by("sel-undo").is_displayed())
            self.by("sel-list").find_element(By.CSS_SELECTOR, "button[aria-label='remove f0425']").click()
            self.message("Took f0425 out of the selection of Big folder")
            self.press("save")
            self.message("Saved the selection of Big folder")
            self.wait.until(lambda d: not self.by("sel-undo").is_displayed())  # saved: nothing left to undo
            self.assertFalse(os.path.exists(p["directory"] + "/.last-removal"))
            d.execute_script("document.querySelector('#sel-crumbs a').click()")
            self.wait.until(lambda d: "five/" in self.by("sel-list").text and not self.by("sel-filter").get_attribute("value"),
                            "shown: %r, %r" % (self.shown_message(), self.by("sel-list").text[:200]))
        finally:
            d.get("about:blank")  # no request of the page meets the deletion
            w.post("delete", w.ref(p))

    def test_another_address_signs_in_first(self):
        d = self.d
        # The page on an address of its own, beyond loopback, once it has a password.
        w.sh("ip link add web0 type veth peer name web0-peer && ip addr add 10.77.1.1/24 dev web0 && "
             "ip link set web0-peer up && ip link set web0 up")
        try:
            w.set_password(sys.argv[1], "open sesame 42")
            w.start_server(sys.argv[1], 8081, "10.77.1.1", "/tmp/www-net")
            self.refused.append("the server responded with a status of 401")
            for width in [1280, 390]:
                self.size(width, 800 if width > 400 else 844)
                d.get("http://10.77.1.1:8081/")
                self.wait.until(lambda d: self.by("signin-section").is_displayed())
                self.assertFalse(self.by("main").is_displayed())
                self.assertEqual("signin-password", self.active().get_attribute("id"))
                self.axe("sign-in at %d px" % width)
                self.fits("sign-in at %d px" % width)
            self.active().send_keys("a guess" + Keys.ENTER)
            self.message("Not signed in: wrong password", "error")
            self.wait.until(lambda d: self.active().get_attribute("id") == "signin-password")
            self.active().send_keys("open sesame 42" + Keys.ENTER)
            self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#profiles tbody tr")) >= 200)
            self.assertFalse(self.by("signin-section").is_displayed())
            self.assertTrue(self.by("sign-out").is_displayed())
            self.by("sign-out").click()
            self.wait.until(lambda d: self.by("signin-section").is_displayed())
            self.assertEqual(401, d.execute_async_script(
                "const done = arguments[0]; fetch('cgi-bin/isoprofile.cgi?op=list').then(r => done(r.status));"))
        finally:
            w.sh("ip link del web0")
            if os.path.exists(w.PASSWORD_FILE):
                os.unlink(w.PASSWORD_FILE)

    def test_names_that_spoof_are_shown_as_they_are(self):
        spoof, two = "rtl\u202e" + "exe.doc", "two\nlines"
        made = [w.post("create", {"name": n, "dest": VOL + "/ISO images", "size": "cd"}) for n in [spoof, two]]
        try:
            self.open_page(202)
            cells = self.d.execute_script("return [...document.querySelectorAll('#profiles tbody td.col-name bdi')]"
                                          ".map(b => b.textContent)")
            self.assertIn("rtl[U+202E]exe.doc", "\n".join(cells))
            self.assertIn("two\u240alines", "\n".join(cells))
            self.assertFalse(any("\u202e" in c or "\n" in c for c in cells))
            self.click_row("rtl[U+202E]")
            self.wait.until(lambda d: self.by("detail-title").text == "rtl[U+202E]exe.doc")
            self.press("delete")
            text = self.by("confirm-text").text
            self.assertTrue(text.startswith("Delete the profile \u2068rtl[U+202E]exe.doc\u2069 (created "), text)
            self.by("confirm-no").click()
        finally:
            for p in made:
                w.post("delete", w.ref(p))

    def test_a_double_click_makes_one_profile_and_deletes_once(self):
        self.open_page(200)
        self.by("new-profile").click()
        self.by("create-name").send_keys("Clicked twice")
        self.d.execute_script("document.getElementById('create-dest').value = arguments[0]", VOL + "/ISO images")
        self.click_js("create-submit", 2)
        self.message("Created Clicked twice")
        self.wait.until(lambda d: self.by("detail-title").text == "Clicked twice")
        mine = [p for p in w.ok("list")["profiles"] if p["name"] == "Clicked twice"]
        self.assertEqual(1, len(mine))
        self.press("delete")
        self.click_js("confirm-yes", 2)
        self.message("Deleted Clicked twice.")
        self.wait.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#profiles tbody tr")) == 200)
        self.assertNotIn("Cannot delete", self.shown_message())

    def test_changes_made_elsewhere_show_up_at_once(self):
        self.open_page(200)
        p = w.post("create", {"name": "Elsewhere", "dest": VOL + "/ISO images", "size": "cd"})
        try:
            quick = WebDriverWait(self.d, 4, poll_frequency=0.1)  # within two seconds, and some slack
            quick.until(lambda d: len(d.find_elements(By.CSS_SELECTOR, "#profiles tbody tr")) == 201)
            self.click_row("Elsewhere")
            self.wait.until(lambda d: self.by("detail-title").text == "Elsewhere")
            w.post("add", w.ref(p, sources=[{"path": VOL + "/Photos/summer"}]))
            w.post("save", w.ref(p))
            open("/tmp/fake-bin/hold", "w").close()
            try:
                w.post("build", w.ref(p))
                quick.until(lambda d: "building" in self.by("detail-facts").text)
            finally:
                os.unlink("/tmp/fake-bin/hold")
            self.wait.until(lambda d: "built" in self.by("detail-facts").text)
            w.post("delete", w.ref(p))
            quick.until(lambda d: not self.by("detail-section").is_displayed())
            self.message("was deleted elsewhere", "warning")
        finally:
            if [q for q in w.ok("list")["profiles"] if q["directory"] == p["directory"]]:
                w.post("delete", w.ref(p))

    def test_a_profile_replaced_meanwhile_is_not_deleted(self):
        a = w.post("create", {"name": "Opened", "dest": VOL + "/ISO images", "size": "cd"})
        b = w.post("create", {"name": "Taker", "dest": VOL + "/ISO images", "size": "cd"})
        try:
            self.open_page(202)
            self.click_row("Opened")
            self.wait.until(lambda d: self.by("detail-title").text == "Opened")
            self.press("delete")
            self.refused.append("the server responded with a status of 409")
            subprocess.run(["sh", "-c", 'rm -rf "$1" && mv "$2" "$1"', "sh", a["directory"], b["directory"]], check=True)
            self.click_js("confirm-yes")
            self.wait.until(lambda d: "replaced" in self.shown_message())
            self.assertEqual(["Taker"], [p["name"] for p in w.ok("list")["profiles"] if p["directory"] == a["directory"]])
            self.wait.until(lambda d: not self.by("detail-section").is_displayed())
        finally:
            for p in w.ok("list")["profiles"]:
                if p["name"] in ("Opened", "Taker"):
                    w.post("delete", w.ref(p))

    def test_messages_follow_the_user(self):
        self.open_page(200)
        # A destination asked for, then chosen: the request to choose it goes.
        self.by("new-profile").click()
        self.by("create-name").send_keys("Quick failure")
        self.by("create-submit").click()
        self.message("Choose a destination folder first", "error")
        self.by("pick-dest").click()
        self.open_folder("HD_a2")
        # The picker makes a folder and says how much room there is.
        self.assertIn("free on /mnt/HD/HD_a2", self.by("browse-free").text)
        self.by("browse-mkdir").click()
        self.by("mkdir-name").send_keys("Made here")
        self.by("mkdir-submit").click()
        self.wait.until(lambda d: self.active().text == "Made here/")
        self.assertTrue(os.path.isdir(VOL + "/Made here"))
        self.active().click()
        self.wait.until(lambda d: self.by("browse-path").text.endswith("/Made here"))
        self.by("browse-choose").click()
        self.assertTrue(self.by("message").get_attribute("hidden") is not None, self.shown_message())
        self.by("create-submit").click()
        self.message("Created Quick failure")
        self.wait.until(lambda d: self.by("detail-title").text == "Quick failure")
        # A build that fails at once says so, with genisoimage's reason, not "started".
        p = [q for q in w.ok("list")["profiles"] if q["name"] == "Quick failure"][0]
        try:
            w.post("add", w.ref(p, sources=[{"path": VOL + "/Photos/summer"}]))
            w.post("save", w.ref(p))
            open("/tmp/fake-bin/fail", "w").close()
            try:
                self.press("build")
                self.message("The build of Quick failure", "error")
                self.message("simulated", "error")
            finally:
                os.unlink("/tmp/fake-bin/fail")
            # A filter that matches nothing says so.
            self.by("filter").send_keys("no such name")
            self.wait.until(lambda d: self.by("no-match").is_displayed())
            self.assertIn("No profile matches", self.by("no-match").text)
        finally:
            w.post("delete", w.ref(p))


if __name__ == "__main__":
    only = os.environ.get("ISOPROFILE_WEB_ONLY")  # -k PATTERN, while working on one test
    unittest.main(argv=sys.argv[:1] + (["-k", only] if only else []), verbosity=2)
