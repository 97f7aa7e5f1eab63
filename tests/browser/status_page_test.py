#!/usr/bin/python3
"""The status page in a real browser: headless Chromium through ChromeDriver.

Starts the TDS test database with a few sites (one with a hostile name) and
varnel against it, then drives the page as a person on call would.

    status_page_test.py VARNEL_BINARY TDSSERVER_BINARY
"""
import json
import os
import socket
import sqlite3
import subprocess
import sys
import tempfile
import time
import unittest
import urllib.error
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException, NoSuchElementException, StaleElementReferenceException
from selenium.webdriver.chrome.service import Service as ChromeDriver
from selenium.webdriver.common.by import By
from selenium.webdriver.support.ui import WebDriverWait

VARNEL, TDSSERVER = sys.argv[1], sys.argv[2]
KEY = "browser-test-key"
HOSTILE = '<img src=x onerror=alert(1)></script>"\'\u202egnp.exe'
# The view lists the sites in maintenance: (name, TLS).
SITES = [("shop.example.com", 1), ("blog.example.com", 0), (HOSTILE, 0), ("bücher.example", 0)]
ROWS = len(SITES) + 1  # the maintenance site itself comes first
WAIT_SECONDS = 15


_FIRST_PORT = 10000
_handed_out = 0


def _lowest_ephemeral_port():
    try:
        with open("/proc/sys/net/ipv4/ip_local_port_range", encoding="ascii") as f:
            return int(f.read().split()[0])
    except (OSError, ValueError, IndexError):
        return 32768


def free_port():
    """A port for a listener, as the C++ tests' freePort() hands them out.

    A port that bind(0) offers is one the kernel also gives outgoing
    connections: closed again, any client's connection may take it before
    the service binds it. So ports come from below that range, where only
    listeners go, from a place of this process's own, each checked free.
    """
    global _handed_out
    low = _lowest_ephemeral_port()
    if low > _FIRST_PORT + 1000:
        span = low - _FIRST_PORT
        start = os.getpid() * 7919 % span
        for _ in range(256):
            port = _FIRST_PORT + (start + _handed_out) % span
            _handed_out += 1
            with socket.socket() as s:
                try:
                    s.bind(("127.0.0.1", port))
                except OSError:
                    continue
            return port
    with socket.socket() as s:
        s.bind(("127.0.0.1", 0))
        return s.getsockname()[1]


def wait_for_line(path, text, seconds=10):
    deadline = time.monotonic() + seconds
    while time.monotonic() < deadline:
        with open(path, encoding="utf-8", errors="replace") as f:
            for line in f:
                if text in line:
                    return line
        time.sleep(0.05)
    raise AssertionError(f"{path} never said {text!r}")


class Service:
    """The test database and varnel, each its own process, in a scratch folder."""

    def __init__(self, sites=SITES, changes_table=False, **settings):
        self.dir = tempfile.TemporaryDirectory(prefix="varnel-browser-")
        os.mkdir(os.path.join(self.dir.name, "config"))
        db = os.path.join(self.dir.name, "sites.sqlite")
        with sqlite3.connect(db) as conn:
            conn.execute("CREATE TABLE domains(id INTEGER PRIMARY KEY, d_name NVARCHAR(200), d_tls BIT)")
            conn.execute("CREATE VIEW vw_maintenance_domains AS SELECT d_name, d_tls FROM domains ORDER BY id")
            conn.executemany("INSERT INTO domains(d_name, d_tls) VALUES (?, ?)", sites)
            if changes_table:
                conn.execute("CREATE TABLE maintenance_changes (d_name NVARCHAR(255) NOT NULL PRIMARY KEY,"
                             " d_hosts NVARCHAR(4000) NOT NULL, d_enable BIT NOT NULL, d_tls BIT NOT NULL,"
                             " d_until DATETIME2 NULL, d_message NVARCHAR(1000) NULL,"
                             " d_changed_at DATETIME2 NOT NULL, d_changed_by NVARCHAR(255) NOT NULL)")
                settings["VARNEL_CHANGES"] = "vqcluster.maintenance_changes"
        self.db_path = db
        db_log = os.path.join(self.dir.name, "tdsserver.log")
        with open(db_log, "w") as out:
            self.db = subprocess.Popen([TDSSERVER, "--db", db, "--listen", "127.0.0.1:0", "--user", "u",
                                        "--password", "p"], stdout=out, stderr=subprocess.STDOUT)
        db_port = int(wait_for_line(db_log, "listening on").split()[-1])
        self.port = free_port()
        env = dict(os.environ, VARNEL_LISTEN=f"127.0.0.1:{self.port}", VARNEL_KEY=KEY, VARNEL_INTERVAL="1h",
                   VARNEL_CNNSTR=f"server=127.0.0.1,{db_port};user id=u;password=p;database=d", **settings)
        self.log = os.path.join(self.dir.name, "varnel.log")
        with open(self.log, "w") as out:
            self.varnel = subprocess.Popen([VARNEL], cwd=self.dir.name, env=env, stdout=out, stderr=subprocess.STDOUT)
        wait_for_line(self.log, "listening")

    def url(self, path):
        return f"http://127.0.0.1:{self.port}{path}"

    def get(self, path):
        with urllib.request.urlopen(self.url(path), timeout=10) as answer:
            return answer.read().decode("utf-8")

    def close(self):
        for process in (self.varnel, self.db):
            process.terminate()
            process.wait(timeout=10)
        self.dir.cleanup()


def start_browser():
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1200,900", "--no-first-run", "--disable-extensions"):
        options.add_argument(argument)
    options.binary_location = "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=ChromeDriver(executable_path="/usr/bin/chromedriver"), options=options)


# Where each label sits against its own field, whether each placeholder
# fits its field, and how wide the page is against the window.
LAYOUT = """
    const pairs = [...document.querySelectorAll('label[for]')].filter((l) => l.offsetParent !== null).map((l) => {
      const a = l.getBoundingClientRect(), b = document.getElementById(l.htmlFor).getBoundingClientRect();
      const above = b.top >= a.bottom - 1 && b.top - a.bottom < 12 && Math.abs(a.left - b.left) < 2;
      const beside = Math.abs((a.top + a.bottom) / 2 - (b.top + b.bottom) / 2) < 6 && b.left >= a.right &&
        b.left - a.right < 16;
      return { label: l.textContent, above, beside };
    });
    const ruler = document.createElement('canvas').getContext('2d');
    const placeholders = [...document.querySelectorAll('input[placeholder]')].map((field) => {
      const s = getComputedStyle(field);
      ruler.font = s.fontStyle + ' ' + s.fontWeight + ' ' + s.fontSize + ' ' + s.fontFamily;
      const room = field.clientWidth - parseFloat(s.paddingLeft) - parseFloat(s.paddingRight);
      const needs = ruler.measureText(field.placeholder).width;
      return { id: field.id, fits: needs <= room, needs: Math.ceil(needs), room };
    });
    return { pairs, placeholders, width: document.documentElement.scrollWidth, window: window.innerWidth };
"""


class StatusPageTest(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        cls.service = Service()
        cls.browser = start_browser()

    @classmethod
    def tearDownClass(cls):
        cls.browser.quit()
        cls.service.close()

    def setUp(self):
        self.browser.get(self.service.url("/status"))
        self.wait_until(lambda b: len(self.table()) == ROWS)

    def tearDown(self):
        # Every test ends with a page that logged no error: no CSP violation, no script error.
        errors = [e for e in self.browser.get_log("browser") if e["level"] == "SEVERE"]
        self.assertEqual(errors, [])
        with self.assertRaises(NoAlertPresentException):
            self.browser.switch_to.alert.text

    def wait_until(self, condition):
        return WebDriverWait(self.browser, WAIT_SECONDS).until(condition)

    # The table is read in one script, between two renders of it: the page
    # makes it anew whenever the list changes.
    def table(self):
        return self.browser.execute_script("""
            return [...document.querySelectorAll('#site-rows tr')].map((row) => ({
              name: row.querySelector('.name').textContent,
              hosts: [...row.querySelectorAll('.host')].map((h) => h.textContent),
              ascii: [...row.querySelectorAll('.ascii')].map((h) => h.textContent),
              state: row.querySelector('.state').textContent,
              tls: row.cells[3].textContent,
              shown: !row.hidden,
              switchable: !!row.querySelector('button.switch') && !row.querySelector('button.switch').disabled,
            }));""")

    def row_of(self, name):
        return next((row for row in self.table() if row["name"] == name), None)

    def state_of(self, name):
        row = self.row_of(name)
        return row and row["state"]

    def switch(self, verb, name):
        def click(browser):
            try:
                browser.find_element(By.CSS_SELECTOR, f"button[aria-label='{verb} {name}']").click()
                return True
            except (NoSuchElementException, StaleElementReferenceException):
                return False
        self.wait_until(click)

    def message(self):
        return self.browser.find_element(By.ID, "message").text

    def give_key(self, key):
        field = self.browser.find_element(By.ID, "key")
        field.clear()
        field.send_keys(key)
        self.browser.find_element(By.ID, "use-key").click()

    def test_lists_the_sites_of_the_database_with_counts_and_load(self):
        table = self.table()
        self.assertEqual([row["name"] for row in table[1:]], [name.replace("\u202e", "U+202E") for name, _ in SITES])
        self.assertEqual([row["tls"] for row in table[1:3]], ["yes", "no"])
        self.assertEqual({row["state"] for row in table}, {"in maintenance"})
        self.assertEqual(self.browser.find_element(By.ID, "count-enabled").text, str(ROWS))
        self.assertEqual(self.browser.find_element(By.ID, "count-disabled").text, "0")
        self.assertIn("succeeded", self.browser.find_element(By.ID, "last-load").text)
        self.assertIn("changes last until the next load", self.browser.find_element(By.ID, "lasting").text)
        self.assertEqual(self.row_of("bücher.example")["ascii"], ["IDNA: xn--bcher-kva.example"])
        # The list's version, whether or not a poll has made its document.
        self.wait_until(lambda b: b.find_element(By.ID, "list-version").text[:1].isdigit())

    def test_each_label_sits_beside_its_field_and_every_placeholder_fits(self):
        layout = self.browser.execute_script(LAYOUT)
        for pair in layout["pairs"]:
            self.assertTrue(pair["beside"], pair)
        for placeholder in layout["placeholders"]:
            self.assertTrue(placeholder["fits"], placeholder)
        self.assertLessEqual(layout["width"], layout["window"])

    def test_a_hostile_name_shows_as_text_and_runs_nothing(self):
        # The bidirectional override shows as its code point, everything else as itself.
        self.assertIsNotNone(self.row_of('<img src=x onerror=alert(1)></script>"\'U+202Egnp.exe'))
        self.assertEqual(self.browser.execute_script("return document.querySelectorAll('#site-rows img').length"), 0)

    def test_the_page_keeps_no_key_and_a_wrong_one_is_refused(self):
        self.give_key("not-the-key")
        self.wait_until(lambda b: "refused" in self.message())
        self.assertFalse(self.row_of("blog.example.com")["switchable"])
        self.assertEqual(self.browser.get_cookies(), [])
        stored = self.browser.execute_script("return localStorage.length + sessionStorage.length")
        self.assertEqual(stored, 0)
        self.assertNotIn("key", self.browser.current_url)

    def test_the_right_key_disables_a_site_in_the_page_and_the_document(self):
        self.assertIn("maintenance-router-shop.example.com", self.service.get("/traefik"))
        self.give_key(KEY)
        self.wait_until(lambda b: "accepted" in self.message())
        self.switch("Disable", "shop.example.com")
        self.wait_until(lambda b: "done" in self.message())
        self.wait_until(lambda b: self.state_of("shop.example.com") == "switched off")
        self.assertNotIn("maintenance-router-shop.example.com", self.service.get("/traefik"))
        self.assertIn("until the next load", self.message())
        # And back, so that the other tests find the list as the database has it.
        self.switch("Enable", "shop.example.com")
        self.wait_until(lambda b: self.state_of("shop.example.com") == "in maintenance")

    def test_an_end_at_a_time_with_no_time_given_changes_nothing(self):
        # Made without the time, the change would last with no end.
        self.give_key(KEY)
        self.wait_until(lambda b: "accepted" in self.message())
        self.browser.find_element(By.CSS_SELECTOR, "#until option[value='at']").click()
        self.switch("Disable", "shop.example.com")
        self.wait_until(lambda b: "Choose the time the change ends" in self.message())
        self.assertIn("nothing was changed", self.message())
        self.assertEqual(self.state_of("shop.example.com"), "in maintenance")
        self.assertIn("maintenance-router-shop.example.com", self.service.get("/traefik"))

    def test_adding_a_site_shows_it_in_the_page_and_the_document(self):
        self.addCleanup(self.load_the_database_list)
        self.give_key(KEY)
        self.wait_until(lambda b: "accepted" in self.message())
        self.browser.find_element(By.ID, "add-name").send_keys("new.example.net")
        self.browser.find_element(By.ID, "add-hosts").send_keys("new.example.net, www.new.example.net")
        self.browser.find_element(By.ID, "add-button").click()
        self.wait_until(lambda b: self.row_of("new.example.net") is not None)
        self.assertEqual(self.row_of("new.example.net")["hosts"], ["new.example.net", "www.new.example.net"])
        # The form is ready for the next site.
        self.wait_until(lambda b: b.find_element(By.ID, "add-name").get_attribute("value") == "")
        self.assertEqual(self.browser.find_element(By.ID, "add-hosts").get_attribute("value"), "")
        self.assertIn("Host(`new.example.net`) || Host(`www.new.example.net`)", self.service.get("/traefik"))
        with open(os.path.join(self.service.dir.name, "config", "new.example.net.json"), encoding="utf-8") as f:
            self.assertTrue(json.load(f)["enable"])

    def test_a_load_that_undoes_a_change_is_told(self):
        self.addCleanup(self.load_the_database_list)
        self.give_key(KEY)
        self.wait_until(lambda b: "accepted" in self.message())
        self.switch("Disable", "blog.example.com")
        self.wait_until(lambda b: self.state_of("blog.example.com") == "switched off")
        # A load, as the timer would make: the view has the site in maintenance.
        self.load_the_database_list()
        self.wait_until(lambda b: "has undone" in self.message())
        self.assertIn('disable "blog.example.com"', self.message())
        self.assertIn("until the next load", self.message())
        self.assertEqual(self.state_of("blog.example.com"), "in maintenance")

    def load_the_database_list(self):
        request = urllib.request.Request(self.service.url("/api/refresh"), headers={"Authorization": "Bearer " + KEY})
        urllib.request.urlopen(request, timeout=10).read()

    def test_the_filter_narrows_the_table(self):
        field = self.browser.find_element(By.ID, "filter")
        field.send_keys("XN--BCHER")
        self.wait_until(lambda b: [row["name"] for row in self.table() if row["shown"]] == ["bücher.example"])
        self.assertEqual(self.browser.find_element(By.ID, "shown").text, f"1 of {ROWS} sites")


class PhoneTest(unittest.TestCase):
    """On a phone (390 px wide) each label sits above its own field, nothing is cut off, nothing scrolls sideways."""

    def test_the_page_fits_a_phone(self):
        service = Service()
        self.addCleanup(service.close)
        browser = start_browser()
        self.addCleanup(browser.quit)
        browser.execute_cdp_cmd("Emulation.setDeviceMetricsOverride",
                                {"width": 390, "height": 844, "deviceScaleFactor": 3, "mobile": True})
        browser.get(service.url("/status"))
        page = StatusPageTest("run")
        page.browser, page.service = browser, service
        page.wait_until(lambda b: len(page.table()) == ROWS)
        layout = browser.execute_script(LAYOUT)
        self.assertEqual(layout["window"], 390)
        self.assertGreaterEqual(len(layout["pairs"]), 5)
        for pair in layout["pairs"]:
            self.assertTrue(pair["above"], pair)
        for placeholder in layout["placeholders"]:
            self.assertTrue(placeholder["fits"], placeholder)
        self.assertLessEqual(layout["width"], 390)
        self.assertEqual([e for e in browser.get_log("browser") if e["level"] == "SEVERE"], [])


class ChangesTableTest(unittest.TestCase):
    """With a changes table, the page says so, tells who made a change and why, and reverts it."""

    def test_a_change_with_an_end_and_a_hostile_message_shows_as_text_and_reverts(self):
        service = Service(changes_table=True, VARNEL_REPLICA="replica-one")
        self.addCleanup(service.close)
        browser = start_browser()
        self.addCleanup(browser.quit)
        page = StatusPageTest("run")
        page.browser, page.service = browser, service
        browser.get(service.url("/status"))
        page.wait_until(lambda b: len(page.table()) == ROWS)
        page.wait_until(lambda b: "changes last in the database and reach every replica"
                        in b.find_element(By.ID, "lasting").text)
        page.give_key(KEY)
        page.wait_until(lambda b: "accepted" in page.message())
        browser.find_element(By.CSS_SELECTOR, "#until option[value='3600']").click()
        browser.find_element(By.ID, "change-message").send_keys(HOSTILE)
        page.switch("Disable", "shop.example.com")
        page.wait_until(lambda b: page.state_of("shop.example.com") == "switched off")
        self.assertIn("reaches every replica", page.message())
        note = browser.execute_script("""
            const row = [...document.querySelectorAll('#site-rows tr')]
              .find((r) => r.querySelector('.name').textContent === 'shop.example.com');
            return row.querySelector('.change').textContent;""")
        self.assertIn("changed by replica-one", note)
        self.assertIn("until", note)
        self.assertIn("U+202E", note)
        self.assertEqual(browser.execute_script("return document.querySelectorAll('#site-rows img').length"), 0)
        with sqlite3.connect(service.db_path) as conn:
            rows = conn.execute("SELECT d_enable, d_message, d_until IS NOT NULL FROM maintenance_changes").fetchall()
        self.assertEqual(rows, [(0, HOSTILE, 1)])
        page.switch("Revert", "shop.example.com")
        page.wait_until(lambda b: page.state_of("shop.example.com") == "in maintenance")
        with sqlite3.connect(service.db_path) as conn:
            self.assertEqual(conn.execute("SELECT COUNT(*) FROM maintenance_changes").fetchone()[0], 0)
        self.assertIn("maintenance-router-shop.example.com", service.get("/traefik"))
        self.assertEqual([e for e in browser.get_log("browser") if e["level"] == "SEVERE"], [])
        with self.assertRaises(NoAlertPresentException):
            browser.switch_to.alert.text


class InvisibleCharactersTest(unittest.TestCase):
    """Characters that would make one name look like another show as their code points."""

    def test_every_invisible_character_shows_as_its_code_point(self):
        invisible = "\U000E0001\U000E0041\u206a\u206f\ufe0f\u034f\u180b\U0001D173\u3164"
        service = Service(sites=[("shop.example", 0), ("shop.example" + invisible, 0)])
        self.addCleanup(service.close)
        browser = start_browser()
        self.addCleanup(browser.quit)
        browser.get(service.url("/status"))
        page = StatusPageTest("run")
        page.browser, page.service = browser, service
        page.wait_until(lambda b: len(page.table()) == 3)
        shown = "shop.example" + "".join("U+%04X" % ord(c) for c in invisible)
        self.assertIsNotNone(page.row_of(shown), [row["name"] for row in page.table()])
        self.assertIsNotNone(page.row_of("shop.example"))
        self.assertEqual([e for e in browser.get_log("browser") if e["level"] == "SEVERE"], [])


class ReadKeyTest(unittest.TestCase):
    """With a read key, the browser asks for it (Basic) and the page works on what it was given."""

    def test_the_page_wants_the_read_key_and_works_with_it(self):
        service = Service(VARNEL_READ_KEY="read-secret")
        self.addCleanup(service.close)
        with self.assertRaises(urllib.error.HTTPError) as refused:
            service.get("/status")
        self.assertEqual(refused.exception.code, 401)
        self.assertTrue(refused.exception.headers["WWW-Authenticate"].startswith("Basic "))
        browser = start_browser()
        self.addCleanup(browser.quit)
        # What a person types at the browser's prompt, given in the address
        # once, as the prompt would give it; the browser keeps it for the
        # page and its calls, whose addresses carry none.
        browser.get(f"http://operator:read-secret@127.0.0.1:{service.port}/status")
        browser.get(service.url("/status"))
        WebDriverWait(browser, WAIT_SECONDS).until(
            lambda b: b.execute_script("return document.querySelectorAll('#site-rows tr').length") == ROWS)
        self.assertEqual([e for e in browser.get_log("browser") if e["level"] == "SEVERE"], [])


class LongListTest(unittest.TestCase):
    """A long list draws its first 500 rows; the filter and the button reach the rest."""

    def test_the_first_rows_are_drawn_and_the_rest_on_demand(self):
        sites = [(f"site-{i}.example.com", i % 2) for i in range(600)]
        service = Service(sites=sites)
        self.addCleanup(service.close)
        browser = start_browser()
        self.addCleanup(browser.quit)
        browser.get(service.url("/status"))
        wait = WebDriverWait(browser, WAIT_SECONDS)
        drawn = lambda b: b.execute_script("return document.querySelectorAll('#site-rows tr').length")
        shown = lambda b: b.find_element(By.ID, "shown").text
        wait.until(lambda b: shown(b) == "601 sites, the first 500 shown")
        self.assertEqual(drawn(browser), 500)
        self.assertEqual(browser.find_element(By.ID, "count-enabled").text, "601")
        # Records past the first 500 are found by the filter.
        browser.find_element(By.ID, "filter").send_keys("site-59")
        wait.until(lambda b: shown(b) == "11 of 601 sites")
        self.assertEqual(drawn(browser), 11)
        browser.find_element(By.ID, "filter").clear()
        browser.execute_script("applyFilter()")
        wait.until(lambda b: drawn(b) == 500)
        browser.find_element(By.ID, "show-all").click()
        wait.until(lambda b: drawn(b) == 601)
        self.assertFalse(browser.find_element(By.ID, "show-all").is_displayed())
        self.assertEqual([e for e in browser.get_log("browser") if e["level"] == "SEVERE"], [])


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
