"""The report pages, opened in a real headless browser with the network cut off."""

import json
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

from test_fleet_classes import fleet_statistics, geo_hotspot
from recording_double import NS, START_NS, GnssFix, RecordingDouble, incident, steady
from vantorel import report

pytest.importorskip("plotly", reason="plotly (the report extra) is not installed")
pytest.importorskip("selenium.webdriver", reason="selenium (a test tool) is not installed")
import headless  # noqa: E402  (needs selenium)

ARTIFACTS = Path(__file__).parents[2] / "build" / "artifacts"


@pytest.fixture(scope="module")
def browser():
    if not headless.available():
        pytest.skip("Debian's chromium and chromium-driver are not installed")
    driver = headless.start_browser()
    yield driver
    driver.quit()


def scripted_recording(**changes):
    streams = {
        "/scan": ("sensor_msgs/msg/LaserScan", "lidar_scan", steady(10, 0, 4.95, [(2, 3.2)])),
        "/camera/front/image_raw": ("sensor_msgs/msg/Image", "camera_frame",
                                    steady(10, 0, 8, [(2, 3.2)])),
        "/camera/rear/image_raw": ("sensor_msgs/msg/Image", "camera_frame",
                                   steady(10, 0, 8, [(2, 3.2)])),
        "/odom": ("nav_msgs/msg/Odometry", "odometry_update", steady(20, 0, 8, [(2, 3.2)])),
    }
    incidents = [
        incident(1, "communication_loss", None, 1.95, 3.2, summary="every topic silent for 1.25 s"),
        incident(2, "topic_stopped", "/scan", 4.9, 8.0, summary="/scan stopped at 4.9 s"),
    ]
    track = [(START_NS / NS + t / 10, t / 10, 0.5 * t / 10) for t in range(80)]
    arguments = {"name": "scripted", "streams": streams, "incidents": incidents, "track": track,
                 "gnss": [GnssFix(START_NS / NS + t, START_NS + t * NS, "/fix", 48.1 + t * 1e-5,
                                  11.5 + t * 1e-5, 500.0, 0) for t in range(8)]}
    arguments.update(changes)
    return RecordingDouble(**arguments)


@pytest.fixture(scope="module")
def scripted_page(browser, tmp_path_factory):
    recording = scripted_recording()
    page = report.write(recording, tmp_path_factory.mktemp("report") / "scripted.html")
    headless.open_page(browser, page)
    problems = headless.console_problems(browser)
    requests = headless.requests_made(browser)
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(ARTIFACTS / "report.png"))
    return SimpleNamespace(recording=recording, page=page, problems=problems, requests=requests)


def test_page_loads_offline_without_console_errors_and_asks_for_nothing_but_itself(scripted_page):
    assert scripted_page.problems == []
    assert scripted_page.requests  # the log works: the page itself was requested
    assert all(url.startswith(headless.LOCAL_SCHEMES) for url in scripted_page.requests), scripted_page.requests
    assert {url for url in scripted_page.requests if url.startswith("file:")} == {
        scripted_page.page.resolve().as_uri()}


def test_charts_are_drawn_at_a_real_size(browser, scripted_page):
    for plot in ("timeline-plot", "track-plot", "gnss-plot"):
        width, height = browser.execute_script(
            "const box = document.getElementById(arguments[0]).getBoundingClientRect();"
            "return [box.width, box.height]", plot)
        assert width > 800 and height > 300, (plot, width, height)
        # Plotly drew into it: its SVG holds the traces.
        assert browser.execute_script(
            "return document.getElementById(arguments[0]).querySelectorAll('.scatterlayer .trace').length",
            plot) > 0


def test_timeline_has_a_row_per_topic_and_each_incident_shaded_on_its_rows(browser, scripted_page):
    traces = headless.plotted(browser, "timeline-plot", "{name: t.name, yaxis: t.yaxis, "
                     "fills: t.hoveron === 'fills', text: t.text || '', x: Array.from(t.x), "
                     "y: Array.from(t.y)}")
    rows = [trace for trace in traces if not trace["fills"]]
    assert [trace["name"] for trace in rows] == [
        "/scan", "/camera/front/image_raw", "/camera/rear/image_raw", "/odom"]
    assert all(len(trace["x"]) <= report.MAX_BINS for trace in rows)
    axis_of = {trace["name"]: trace["yaxis"] for trace in rows}
    # Two cameras are two rows at 10/s each, not one at 20/s.
    assert max(rows[1]["y"]) == pytest.approx(10) and max(rows[2]["y"]) == pytest.approx(10)
    # The silence reads 0 messages/s.
    middle_of_gap = (START_NS + 2.6 * NS) / 1e6
    at = int(np.argmin(np.abs(np.array(rows[3]["x"]) - middle_of_gap)))
    assert rows[3]["y"][at] == 0
    bands = [trace for trace in traces if trace["fills"]]
    gap = [band for band in bands if "every topic silent" in band["text"]]
    stop = [band for band in bands if "/scan stopped" in band["text"]]
    assert sorted(band["yaxis"] for band in gap) == sorted(axis_of.values())
    assert [band["yaxis"] for band in stop] == [axis_of["/scan"]]
    # From the incident's start to its end, not at the moment it was detected.
    assert min(stop[0]["x"]) == (START_NS + 4.9 * NS) / 1e6
    assert max(stop[0]["x"]) == (START_NS + 8.0 * NS) / 1e6


def test_incidents_are_listed_with_explanations_and_expand_when_clicked(browser, scripted_page):
    from selenium.webdriver.common.by import By

    entries = browser.find_elements(By.CSS_SELECTOR, "#incidents details")
    assert [entry.find_element(By.CLASS_NAME, "summary").text for entry in entries] == [
        "every topic silent for 1.25 s", "/scan stopped at 4.9 s"]
    stopped = entries[1]
    explanation = stopped.find_element(By.CLASS_NAME, "explanation")
    assert stopped.get_attribute("open") is None and not explanation.is_displayed()
    browser.execute_script("arguments[0].scrollIntoView()", stopped)
    stopped.find_element(By.TAG_NAME, "summary").click()
    assert stopped.get_attribute("open") == "true" and explanation.is_displayed()
    assert explanation.text == "The topic_stopped explanation for incident 2."
    actions = [item.text for item in stopped.find_elements(By.CSS_SELECTOR, ".actions li")]
    assert actions == ["First action for 2", "Second action for 2"]
    why = json.loads(stopped.find_element(By.CLASS_NAME, "why").text)
    assert why == {"incident": "incident-2", "chain": ["topic_stopped"]}
    assert entries[0].get_attribute("open") is None


def test_text_from_the_bag_is_shown_as_written_never_run(browser, tmp_path):
    hostile = "</script><img src=x onerror=\"document.title='owned'\"><b>bold</b>"
    streams = {"/scan" + hostile: ("x/msg/Y", "lidar_scan", steady(10, 0, 3))}
    recording = scripted_recording(
        name="bag" + hostile, streams=streams, track=[], gnss=[],
        incidents=[incident(1, "topic_stopped", "/scan" + hostile, 1, 2, summary=hostile)])
    headless.open_page(browser, report.write(recording, tmp_path / "hostile.html"))
    from selenium.webdriver.common.by import By

    assert headless.console_problems(browser) == []
    assert browser.execute_script("return document.querySelectorAll('img, main b').length") == 0
    assert browser.title == "bag" + hostile + ": recording report"
    assert browser.find_element(By.CSS_SELECTOR, "#incidents .summary").get_attribute(
        "textContent") == hostile
    (name,) = headless.plotted(browser, "timeline-plot", "t.name")[:1]
    assert name.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&") == "/scan" + hostile


def test_ten_hour_recording_gives_a_small_page_of_downsampled_series(tmp_path):
    hours = 10
    recording = scripted_recording(
        streams={"/imu": ("sensor_msgs/msg/Imu", "imu_data", steady(50, 0, hours * 3600))},
        incidents=[incident(1, "topic_gap", "/imu", 3600, 3700)],
        track=[(START_NS / NS + t / 50, t * 0.01, 0.0) for t in range(hours * 3600 * 50)],
        gnss=[])
    page = report.write(recording, tmp_path / "long.html")
    from plotly.offline import get_plotlyjs

    # 1.8 million IMU times and odometry points would be tens of megabytes on their own.
    assert page.stat().st_size - len(get_plotlyjs()) < 1_000_000


def test_empty_recording_still_gives_a_page(browser, tmp_path):
    from selenium.webdriver.common.by import By

    recording = scripted_recording(streams={}, incidents=[], track=[], gnss=[])
    headless.open_page(browser, report.write(recording, tmp_path / "empty.html"))
    assert headless.console_problems(browser) == []
    assert "No incidents found." in browser.find_element(By.ID, "incidents").text
    assert "No odometry or pose messages" in browser.find_element(By.TAG_NAME, "main").text


# The fleet page.


def test_fleet_page_shows_statistics_failures_hotspots_and_links_to_written_reports(browser, tmp_path):
    from selenium.webdriver.common.by import By

    bags = [tmp_path / "bags" / name for name in ("monday", "tuesday", "broken")]
    missions = [
        {"path": bags[0], "recording_id": "id-0", "robots": ["r1"], "error": None,
         "failures_by_type": {"sensor_dropout": 2, "near_collision": 1}, "incidents_by_kind": {}},
        {"path": bags[1], "recording_id": "id-1", "robots": ["r2"], "error": None,
         "failures_by_type": {"sensor_dropout": 2}, "incidents_by_kind": {"topic_gap": 3}},
        {"path": bags[2], "recording_id": None, "robots": [], "error": "not a bag",
         "failures_by_type": {}, "incidents_by_kind": {}},
    ]
    fleet = SimpleNamespace(statistics=fleet_statistics("sensor_dropout", 3, 5, 5 / 3),
                            missions=missions,
                            hotspots=[geo_hotspot("zone-1", "sensor_dropout", 10.0, 5.0, 3.0, 4)])
    written = tmp_path / "reports" / "monday report.html"
    written.parent.mkdir()
    written.write_text("<title>monday</title>")
    (tmp_path / "fleet").mkdir()
    page = report.write_fleet(fleet, tmp_path / "fleet" / "index.html", {bags[0]: written})
    headless.open_page(browser, page)
    assert headless.console_problems(browser) == []
    statistics = browser.find_element(By.ID, "statistics").text
    assert "missions\n3" in statistics and "most common failure\nsensor_dropout" in statistics
    by_type = [row.text for row in browser.find_elements(By.CSS_SELECTOR, "#failures-by-type tbody tr")]
    assert by_type == ["sensor_dropout 4", "near_collision 1"]
    traces = headless.plotted(browser, "failures-plot", "[t.xaxis, t.name, Array.from(t.x), Array.from(t.y)]")
    by_robot = [trace[1:] for trace in traces if trace[0] == "x2"]
    assert sorted(by_robot) == [["near_collision", ["r1", "r2"], [1, 0]],
                                ["sensor_dropout", ["r1", "r2"], [2, 2]]]
    assert "zone-1" in browser.find_element(By.ID, "hotspots").text
    rows = browser.find_elements(By.CSS_SELECTOR, "#missions tbody tr")
    assert "not a bag" in rows[2].text
    links = browser.find_elements(By.CSS_SELECTOR, "#missions a")
    assert [link.text for link in links] == [str(bags[0])]
    links[0].click()
    assert browser.title == "monday"
