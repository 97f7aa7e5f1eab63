#!/usr/bin/python3
"""The maintenance page in a real browser: headless Chromium through ChromeDriver.

A visitor of a site whose name and message are hostile, on the built-in page
and on an operator's template: everything shows as text, nothing runs, and
the page's policy is never violated.

    maintenance_page_test.py VARNEL_BINARY TDSSERVER_BINARY
"""
import json
import os
import sys
import tempfile
import time
import unittest
import urllib.request

from selenium import webdriver
from selenium.common.exceptions import NoAlertPresentException
from selenium.webdriver.chrome.service import Service as ChromeDriver
from selenium.webdriver.common.by import By

from status_page_test import HOSTILE, KEY, Service, free_port, wait_for_line

# The API takes no "/" in a name (it names a file); the message may hold anything.
NAME = '<img src=x onerror=alert(1)><b>"\'\u202egnp.exe'
NAME_SHOWN = NAME.replace("\u202e", "U+202E")
MESSAGE_SHOWN = HOSTILE.replace("\u202e", "U+202E")
HOST = "evil.example"


def start_browser(width=1200):
    options = webdriver.ChromeOptions()
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     f"--window-size={width},900", "--no-first-run", "--disable-extensions",
                     f"--host-resolver-rules=MAP {HOST} 127.0.0.1"):
        options.add_argument(argument)
    options.binary_location = "/usr/bin/chromium"
    options.set_capability("goog:loggingPrefs", {"browser": "ALL"})
    return webdriver.Chrome(service=ChromeDriver(executable_path="/usr/bin/chromedriver"), options=options)


class MaintenancePageTest(unittest.TestCase):
    def start(self, **settings):
        self.page_port = free_port()
        service = Service(VARNEL_PAGE_LISTEN=f"127.0.0.1:{self.page_port}", **settings)
        self.addCleanup(service.close)
        wait_for_line(service.log, "Maintenance page listening at")
        # A site whose name and message are hostile, in maintenance for two hours.
        until = time.strftime("%Y-%m-%dT%H:%M:%SZ", time.gmtime(time.time() + 7200))
        body = json.dumps({"name": NAME, "hosts": [HOST], "enable": True, "tls": False,
                           "message": HOSTILE, "until": until}).encode()
        request = urllib.request.Request(service.url("/api/append"), data=body,
                                         headers={"Authorization": "Bearer " + KEY})
        self.assertEqual(urllib.request.urlopen(request, timeout=10).status, 200)
        browser = start_browser()
        self.addCleanup(browser.quit)
        browser.get(f"http://{HOST}:{self.page_port}/cart?id=7")
        return browser

    def assert_ran_nothing(self, browser):
        self.assertEqual(browser.execute_script("return document.querySelectorAll('img, script, iframe').length"), 0)
        # A policy violation or a script error is logged as SEVERE; so is the
        # page's own 503, which is what it is meant to answer.
        errors = [e for e in browser.get_log("browser") if e["level"] == "SEVERE"
                  and not (e["source"] == "network" and "status of 503" in e["message"])]
        self.assertEqual(errors, [])
        with self.assertRaises(NoAlertPresentException):
            browser.switch_to.alert.text

    def test_the_built_in_page_shows_a_hostile_name_and_message_as_text(self):
        browser = self.start()
        self.assertEqual(browser.find_element(By.TAG_NAME, "h1").text, NAME_SHOWN + " is in maintenance")
        self.assertEqual(browser.title, NAME_SHOWN + " is in maintenance")
        self.assertEqual(browser.find_element(By.CLASS_NAME, "message").text, MESSAGE_SHOWN)
        self.assertIn("in about 2 hours", browser.find_element(By.TAG_NAME, "main").text)
        self.assert_ran_nothing(browser)

    def test_an_operators_template_gets_every_value_escaped(self):
        folder = tempfile.TemporaryDirectory()
        self.addCleanup(folder.cleanup)
        template = os.path.join(folder.name, "page.html")
        with open(template, "w", encoding="utf-8") as f:
            f.write('<!doctype html><html lang="en"><head><meta charset="utf-8"><title>{{name}}</title></head>'
                    '<body><h1 title="{{name}}">{{name}}</h1><p id="message">{{message}}</p>'
                    '<p id="host">{{host}}</p><a id="back" href="/?until={{until}}">{{retry_after}}</a></body></html>')
        browser = self.start(VARNEL_PAGE_TEMPLATE=template)
        heading = browser.find_element(By.TAG_NAME, "h1")
        self.assertEqual(heading.text, NAME_SHOWN)
        self.assertEqual(heading.get_attribute("title"), NAME_SHOWN)
        self.assertEqual(browser.find_element(By.ID, "message").text, MESSAGE_SHOWN)
        self.assertEqual(browser.find_element(By.ID, "host").text, HOST)
        self.assertGreater(int(browser.find_element(By.ID, "back").text), 7000)
        self.assert_ran_nothing(browser)


if __name__ == "__main__":
    unittest.main(argv=sys.argv[:1], verbosity=2)
