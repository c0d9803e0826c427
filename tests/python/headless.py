"""Debian's chromium, headless and cut off from the network, driven by selenium: for the report
pages' tests and benchmark."""

from __future__ import annotations

import json
import os
import shutil
from pathlib import Path

from selenium import webdriver
from selenium.webdriver.chrome.service import Service
from selenium.webdriver.support.ui import WebDriverWait

CHROMIUM = shutil.which("chromium")
CHROMEDRIVER = shutil.which("chromedriver")
LOCAL_SCHEMES = ("file:", "data:", "blob:", "about:")
ALL_PLOTS_DRAWN = (
    "return document.readyState === 'complete' && document.querySelectorAll("
    "'.plotly-graph-div:not(.js-plotly-plot)').length === 0"
)


def available() -> bool:
    return bool(CHROMIUM and CHROMEDRIVER)


def start_browser() -> webdriver.Chrome:
    options = webdriver.ChromeOptions()
    options.binary_location = CHROMIUM
    for argument in ("--headless=new", "--no-sandbox", "--disable-gpu", "--disable-dev-shm-usage",
                     "--window-size=1400,1000",
                     # Every host name fails to resolve: the page has no network to reach.
                     "--host-resolver-rules=MAP * ~NOTFOUND"):
        options.add_argument(argument)
    options.set_capability("goog:loggingPrefs", {"browser": "ALL", "performance": "ALL"})
    # The driver's path is given, so selenium never looks for one on the network.
    # The browser is not ours to instrument: a sanitizer runtime preloaded into this process
    # must not be preloaded into it.
    environment = {k: v for k, v in os.environ.items() if k not in ("LD_PRELOAD", "ASAN_OPTIONS")}
    return webdriver.Chrome(options=options, service=Service(CHROMEDRIVER, env=environment))


def open_page(driver: webdriver.Chrome, page: Path) -> Path:
    """Opens the file and waits until Plotly has drawn every chart on it."""
    driver.get_log("browser"), driver.get_log("performance")  # forget earlier pages
    driver.get(page.resolve().as_uri())
    WebDriverWait(driver, 60).until(lambda d: d.execute_script(ALL_PLOTS_DRAWN))
    return page


def requests_made(driver: webdriver.Chrome) -> list[str]:
    """URLs the page asked for, from the browser's own network log and the page's timing."""
    events = [json.loads(entry["message"])["message"] for entry in driver.get_log("performance")]
    sent = [event["params"]["request"]["url"] for event in events
            if event["method"] == "Network.requestWillBeSent"]
    timed = driver.execute_script("return performance.getEntriesByType('resource').map(e => e.name)")
    return sent + timed


def console_problems(driver: webdriver.Chrome) -> list[dict]:
    return [entry for entry in driver.get_log("browser") if entry["level"] in ("SEVERE", "WARNING")]


def plotted(driver: webdriver.Chrome, plot: str, fields: str) -> list:
    """Fields of each trace as Plotly drew it (arrays decoded), by a JavaScript expression of t."""
    return driver.execute_script(
        f"return document.getElementById(arguments[0])._fullData.map(t => ({fields}))", plot)
