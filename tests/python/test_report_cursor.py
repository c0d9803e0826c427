"""The report page's time cursor, in a real headless browser without network: the fragment
names an instant, the panel shows that instant's scripted readings, incidents move the cursor."""

from __future__ import annotations

import re

import pytest

import vantorel
from scripted import Scenario
from test_time_travel import closest_range, drive
from vantorel import report

pytest.importorskip("plotly", reason="plotly (the report extra) is not installed")
pytest.importorskip("selenium.webdriver", reason="selenium (a test tool) is not installed")
import headless  # noqa: E402  (needs selenium)
from selenium.webdriver.common.action_chains import ActionChains  # noqa: E402
from selenium.webdriver.common.by import By  # noqa: E402
from selenium.webdriver.common.keys import Keys  # noqa: E402
from selenium.webdriver.support.ui import WebDriverWait  # noqa: E402
from test_report import browser  # noqa: E402, F401  (the fixture)


@pytest.fixture(scope="module")
def page(tmp_path_factory):
    folder = tmp_path_factory.mktemp("cursor")
    recording = vantorel.open(drive(Scenario()).write(folder / "drive"))
    return recording, report.write(recording, folder / "drive.html")


def open_at(browser, page, fragment=""):
    browser.get("about:blank")
    browser.get_log("browser"), browser.get_log("performance")
    browser.get(page.resolve().as_uri() + fragment)
    WebDriverWait(browser, 60).until(lambda d: d.execute_script(headless.ALL_PLOTS_DRAWN))


def cursor(browser):
    return browser.execute_script("return [window.vantorelCursor.get(), location.hash]")


def text(browser, element_id):
    return browser.find_element(By.ID, element_id).text


def test_the_fragment_sets_the_cursor_and_the_panel_shows_that_instant(browser, page):
    recording, path = page
    open_at(browser, path, "#t=2")
    assert cursor(browser) == [2, "#t=2"]
    assert f"closest {closest_range(2.0):.2f} m" in text(browser, "scan-text")
    assert "x 1.00 m, y 1.00 m" in text(browser, "pose-text")
    assert "odom" in text(browser, "pose-text")
    assert text(browser, "logs").endswith("INFO planner: goal accepted")
    # Inside the LiDAR's silence the panel says the scan is stale, and which incident is on.
    browser.execute_script("location.hash = '#t=3.8'")
    assert cursor(browser)[0] == pytest.approx(3.8)
    assert text(browser, "scan-text").startswith("stale: /scan silent for 0.90 s")
    assert "topic_gap" in text(browser, "active")
    assert "lidar <stall>" in text(browser, "logs")
    assert headless.console_problems(browser) == []
    requests = headless.requests_made(browser)
    assert requests and all(url.startswith(headless.LOCAL_SCHEMES) for url in requests)


def test_arrow_keys_step_the_cursor_and_the_fragment_follows(browser, page):
    _, path = page
    open_at(browser, path, "#t=2")
    body = browser.find_element(By.TAG_NAME, "body")
    body.send_keys(Keys.ARROW_RIGHT)
    assert cursor(browser) == [pytest.approx(2.1), "#t=2.1"]
    body.send_keys(Keys.ARROW_LEFT, Keys.ARROW_LEFT)
    assert cursor(browser) == [pytest.approx(1.9), "#t=1.9"]
    body.send_keys(Keys.SHIFT, Keys.ARROW_RIGHT)
    assert cursor(browser) == [pytest.approx(2.9), "#t=2.9"]


def test_an_incident_row_or_band_moves_the_cursor_to_its_start(browser, page):
    recording, path = page
    (gap,) = [i for i in recording.incidents() if i.kind == "topic_gap"]
    start = round((gap.start_ns - recording.start_ns) / 1e9, 3)
    open_at(browser, path)
    entry = browser.find_element(By.CSS_SELECTOR, "details.incident")
    browser.execute_script("arguments[0].scrollIntoView({block: 'center'})", entry)
    entry.find_element(By.TAG_NAME, "summary").click()
    assert cursor(browser) == [pytest.approx(start), f"#t={start:g}"]
    assert entry.get_attribute("open") == "true"
    top = browser.execute_script("return arguments[0].getBoundingClientRect().top", entry)
    assert abs(top) < 5

    # The band on the /scan row: a click in it opens the same incident.
    open_at(browser, path, "#t=0.5")
    plot = browser.find_element(By.ID, "timeline-plot")
    browser.execute_script("arguments[0].scrollIntoView()", plot)
    middle_ms = (gap.start_ns + gap.end_ns) / 2e6
    dx, dy = browser.execute_script(
        "const [gd, x] = arguments; const xa = gd._fullLayout.xaxis, ya = gd._fullLayout.yaxis;"
        "const box = gd.getBoundingClientRect();"
        "return [xa._offset + xa.l2p(x) - box.width / 2,"
        " ya._offset + ya._length / 2 - box.height / 2]", plot, middle_ms)
    ActionChains(browser).move_to_element_with_offset(plot, int(dx), int(dy)).click().perform()
    assert cursor(browser) == [pytest.approx(start), f"#t={start:g}"]
    assert browser.find_element(By.CSS_SELECTOR, "details.incident").get_attribute("open")


def test_log_lines_are_markers_coloured_by_level(browser, page):
    _, path = page
    open_at(browser, path)
    (colors,) = [trace for trace in headless.plotted(
        browser, "timeline-plot", "t.name === '/rosout' ? Array.from(t.marker.color) : null")
        if trace]
    assert colors == [report.LOG_COLORS[20], report.LOG_COLORS[40]]
    (hover,) = [trace for trace in headless.plotted(
        browser, "timeline-plot", "t.name === '/rosout' ? t.hovertext : null") if trace]
    assert re.search(r"ERROR driver<br>lidar &lt;stall&gt;", hover[1])


def test_the_page_fits_a_phone_without_horizontal_scrolling(browser, page):
    _, path = page
    browser.set_window_size(390, 900)
    try:
        open_at(browser, path, "#t=2")
        width, view = browser.execute_script(
            "return [document.documentElement.scrollWidth, document.documentElement.clientWidth]")
        assert width <= view
        assert f"closest {closest_range(2.0):.2f} m" in text(browser, "scan-text")
        assert headless.console_problems(browser) == []
    finally:
        browser.set_window_size(1400, 1000)
