"""The report pages, opened in a real headless browser with the network cut off."""

import json
import subprocess
import sys
from pathlib import Path
from types import SimpleNamespace

import numpy as np
import pytest

import vantorel
from recording_double import NS, START_NS, RecordingDouble, incident, steady
from scripted import START_NS as BAG_START
from test_fleet_classes import fleet_statistics, geo_hotspot
from vantorel import report, timeline

pytest.importorskip("plotly", reason="plotly (the report extra) is not installed")
pytest.importorskip("selenium.webdriver", reason="selenium (a test tool) is not installed")
import headless  # noqa: E402  (needs selenium)
from selenium.webdriver.common.by import By  # noqa: E402

ARTIFACTS = Path(__file__).parents[2] / "build" / "artifacts"


@pytest.fixture(scope="module")
def browser():
    if not headless.available():
        pytest.skip("Debian's chromium and chromium-driver are not installed")
    driver = headless.start_browser()
    yield driver
    driver.quit()


def scripted_recording(**changes):
    """A test double of a recording, for contents no bag can be made to hold quickly."""
    arguments = {"name": "double", "streams": {}, "incidents": [], "track": [], "gnss": []}
    arguments.update(changes)
    return RecordingDouble(**arguments)


@pytest.fixture(scope="module")
def scripted_bag(tmp_path_factory):
    """A robot drives a line with two cameras; every topic is silent from 2.0 s to 3.2 s and
    the LiDAR stops for good at 4.9 s while the rest goes on to 8 s."""
    from scripted import Scenario

    silence = [(2.0, 3.2)]
    scenario = (Scenario()
                .laser("/scan", 10, 0, 4.95, gaps=silence)  # last scan at 4.9 s
                .image("/camera/front/image_raw", 10, 0, 8, gaps=silence)
                .image("/camera/rear/image_raw", 10, 0, 8, gaps=silence)
                .odometry("/odom", 20, 0, 8, position=lambda t: (0.5 * t, 0.25 * t),
                          gaps=silence)
                .navsat("/fix", 1, 0, 8, position=lambda t: (48.1 + 1e-5 * t, 11.5 + 1e-5 * t)))
    return vantorel.open(scenario.write(tmp_path_factory.mktemp("bag") / "drive"))


@pytest.fixture(scope="module")
def scripted_page(browser, scripted_bag, tmp_path_factory):
    page = report.write(scripted_bag, tmp_path_factory.mktemp("report") / "drive.html")
    headless.open_page(browser, page)
    problems = headless.console_problems(browser)
    requests = headless.requests_made(browser)
    ARTIFACTS.mkdir(parents=True, exist_ok=True)
    browser.save_screenshot(str(ARTIFACTS / "report.png"))
    return SimpleNamespace(page=page, problems=problems, requests=requests)


def hover_text(browser, plot, yaxis, x, y):
    """What Plotly shows with the pointer at data point (x, y) of the row on `yaxis`."""
    from selenium.webdriver.common.action_chains import ActionChains

    element = browser.find_element(By.ID, plot)
    browser.execute_script("arguments[0].scrollIntoView()", element)
    dx, dy = browser.execute_script(
        "const [gd, name, x, y] = arguments; const layout = gd._fullLayout;"
        "const xa = layout.xaxis, ya = layout['yaxis' + name.slice(1)];"
        "const box = gd.getBoundingClientRect();"
        "return [xa._offset + xa.l2p(x) - box.width / 2, ya._offset + ya.l2p(y) - box.height / 2]",
        element, yaxis, x, y)
    ActionChains(browser).move_to_element_with_offset(element, int(dx), int(dy)).perform()
    return browser.execute_script(
        "return arguments[0].querySelector('.hoverlayer').textContent", element)


def the_incident(recording, kind):
    (found,) = [incident for incident in recording.incidents() if incident.kind == kind]
    return found


def test_page_loads_offline_without_console_errors_and_asks_for_nothing_but_itself(scripted_page):
    assert scripted_page.problems == []
    assert scripted_page.requests  # the log works: the page itself was requested
    assert all(url.startswith(headless.LOCAL_SCHEMES) for url in scripted_page.requests), \
        scripted_page.requests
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
            "return document.getElementById(arguments[0])"
            ".querySelectorAll('.scatterlayer .trace').length", plot) > 0


def test_timeline_has_a_row_per_topic_and_each_incident_shaded_on_its_rows(
        browser, scripted_bag, scripted_page):
    traces = headless.plotted(browser, "timeline-plot", "{name: t.name, yaxis: t.yaxis, "
                              "fills: t.hoveron === 'fills', text: t.text || '', "
                              "x: Array.from(t.x), y: Array.from(t.y)}")
    rows = {trace["name"]: trace for trace in traces if not trace["fills"]}
    assert list(rows) == ["/scan", "/camera/front/image_raw", "/camera/rear/image_raw", "/odom",
                          "/fix"]
    assert all(len(trace["x"]) <= report.MAX_BINS for trace in rows.values())
    # Two cameras are two rows at 10/s each, not one at 20/s.
    for camera in ("/camera/front/image_raw", "/camera/rear/image_raw"):
        assert max(rows[camera]["y"]) == pytest.approx(10)
    # The silence reads 0 messages/s.
    odometry = rows["/odom"]
    at = int(np.argmin(np.abs(np.array(odometry["x"]) - (BAG_START + 2.6 * NS) / 1e6)))
    assert odometry["y"][at] == 0
    bands = [trace for trace in traces if trace["fills"]]
    stopped = the_incident(scripted_bag, "topic_stopped")
    assert stopped.topic == "/scan" and stopped.start_ns == BAG_START + 4_900_000_000
    on_scan = [band for band in bands if stopped.summary in band["text"]]
    assert [band["yaxis"] for band in on_scan] == [rows["/scan"]["yaxis"]]
    # From the incident's start to its end, not at the moment it was detected.
    assert (min(on_scan[0]["x"]), max(on_scan[0]["x"])) == (stopped.start_ns / 1e6,
                                                            stopped.end_ns / 1e6)
    # Hovering the stretch tells what it is.
    assert stopped.summary in hover_text(browser, "timeline-plot", rows["/scan"]["yaxis"],
                                         (stopped.start_ns + stopped.end_ns) / 2e6, 3)
    silence = the_incident(scripted_bag, "communication_loss")
    shaded = {band["yaxis"] for band in bands if silence.summary in band["text"]}
    assert shaded >= {rows[name]["yaxis"] for name in ("/scan", "/odom")}


def test_incidents_are_listed_with_explanations_and_expand_when_clicked(
        browser, scripted_bag, scripted_page):
    incidents = scripted_bag.incidents()
    entries = browser.find_elements(By.CSS_SELECTOR, "#incidents details")
    assert [entry.find_element(By.CLASS_NAME, "summary").text for entry in entries] == [
        incident.summary for incident in incidents]
    index = [incident.kind for incident in incidents].index("topic_stopped")
    stopped, entry = incidents[index], entries[index]
    explanation = entry.find_element(By.CLASS_NAME, "explanation")
    assert entry.get_attribute("open") is None and not explanation.is_displayed()
    browser.execute_script("arguments[0].scrollIntoView()", entry)
    entry.find_element(By.TAG_NAME, "summary").click()
    assert entry.get_attribute("open") == "true" and explanation.is_displayed()
    assert explanation.text == stopped.explanation
    actions = [item.text for item in entry.find_elements(By.CSS_SELECTOR, ".actions li")]
    assert actions == list(stopped.actions)
    # The evidence reads as `vantorel why` prints it: its findings and the rate table.
    why = entry.find_element(By.CLASS_NAME, "why").get_attribute("textContent")
    assert f"topic_stopped on {stopped.topic}" in why and "usual  before  during" in why
    assert stopped.why()["findings"][0]["text"][:40] in why
    assert all(other.get_attribute("open") is None for other in entries if other != entry)


def test_text_from_the_bag_is_shown_as_written_never_run(browser, tmp_path):
    hostile = "</script><img src=x onerror=\"document.title='owned'\"><b>bold</b>"
    streams = {"/scan" + hostile: ("x/msg/Y", "lidar_scan", steady(10, 0, 3))}
    recording = scripted_recording(
        name="bag" + hostile, streams=streams, track=[], gnss=[],
        incidents=[incident(1, "topic_stopped", "/scan" + hostile, 1, 2, summary=hostile)])
    headless.open_page(browser, report.write(recording, tmp_path / "hostile.html"))
    assert headless.console_problems(browser) == []
    assert browser.execute_script("return document.querySelectorAll('img, main b').length") == 0
    assert browser.title == "bag" + hostile + ": recording report"
    assert browser.find_element(By.CSS_SELECTOR, "#incidents .summary").get_attribute(
        "textContent") == hostile
    (name,) = headless.plotted(browser, "timeline-plot", "t.name")[:1]
    assert name.replace("&lt;", "<").replace("&gt;", ">").replace("&amp;", "&") == "/scan" + hostile


def test_a_robot_named_as_markup_is_drawn_as_written_never_as_a_link(browser, tmp_path):
    robot = '<a href="https://example.com/">robot_1</a>'
    recording = scripted_recording(
        streams={"/scan": ("x/msg/Y", "lidar_scan", steady(10, 0, 3))}, robot=robot,
        track=[(t / 10, t * 0.1, 0.0) for t in range(30)],
        incidents=[incident(1, "topic_stopped", "/scan", 1, 2)])
    headless.open_page(browser, report.write(recording, tmp_path / "markup.html"))
    assert browser.execute_script("return document.querySelectorAll('.js-plotly-plot a').length") \
        == 0
    names = headless.plotted(browser, "track-plot", "t.name")
    assert names[0] == robot.replace("<", "&lt;").replace(">", "&gt;")


def test_ten_hour_recording_gives_a_small_page_of_downsampled_series(browser, tmp_path):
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
    headless.open_page(browser, page)
    assert headless.console_problems(browser) == []
    imu, _ = headless.plotted(browser, "timeline-plot", "Array.from(t.y)")  # rates, the band
    assert len(imu) <= report.MAX_BINS and max(imu) == pytest.approx(50)
    track, _ = headless.plotted(browser, "track-plot", "t.x.length")  # the track, its marks
    assert track <= report.MAX_TRACK_POINTS + 1


def test_thousands_of_topics_are_grouped_by_namespace_into_a_small_page(browser, tmp_path):
    # 1600 topics made a 63 MB page, a timeline row each, that no browser finished opening.
    streams = {f"/robot_{r}/sensor_{k}/data": ("std_msgs/msg/String", "skipped",
                                               steady(1, 0, 60)) for r in range(8)
               for k in range(200)}
    stopped = "/robot_3/sensor_7/data"
    recording = scripted_recording(streams=streams, incidents=[
        incident(1, "topic_stopped", stopped, 30, 60)])
    page = report.write(recording, tmp_path / "many.html")
    from plotly.offline import get_plotlyjs

    assert page.stat().st_size - len(get_plotlyjs()) < 1_500_000
    headless.open_page(browser, page)
    assert headless.console_problems(browser) == []
    traces = headless.plotted(browser, "timeline-plot", "{name: t.name, yaxis: t.yaxis, "
                              "fills: t.hoveron === 'fills', y: Array.from(t.y)}")
    rows = {trace["name"]: trace for trace in traces if not trace["fills"]}
    assert list(rows) == [f"/robot_{r}" for r in range(8)]
    # A namespace's row is its 200 topics' messages together.
    assert max(rows["/robot_0"]["y"]) == pytest.approx(200, rel=0.01)
    # The stopped topic's incident shades its namespace's row alone.
    assert [t["yaxis"] for t in traces if t["fills"]] == [rows["/robot_3"]["yaxis"]]
    table = browser.find_elements(By.CSS_SELECTOR, "#topics tbody tr")
    assert [row.find_element(By.TAG_NAME, "td").text for row in table] == [
        f"/robot_{r}/* (200 topics)" for r in range(8)]
    assert table[0].find_elements(By.TAG_NAME, "td")[2].text == f"{200 * 60:,}"
    assert "1600 topics in 8 rows" in browser.find_element(By.TAG_NAME, "main").text


@pytest.mark.parametrize(("names", "limit", "groups"), [
    (["/a", "/b/c"], 2, [("/a", [0]), ("/b/c", [1])]),
    # The deepest level that fits; a topic no deeper than it stays alone.
    (["/r1/a/x", "/r1/a/y", "/r1/b", "/r2/a", "/top"], 4,
     [("/r1/a", [0, 1]), ("/r1/b", [2]), ("/r2/a", [3]), ("/top", [4])]),
    (["/r1/a/x", "/r1/a/y", "/r1/b", "/r2/a", "/top"], 3,
     [("/r1", [0, 1, 2]), ("/r2/a", [3]), ("/top", [4])]),
    # Too many namespaces even at the first level: the rest go together.
    ([f"/n{i}" for i in range(6)], 3, [("/n0", [0]), ("/n1", [1]),
                                       (timeline.OTHER_TOPICS, [2, 3, 4, 5])]),
])
def test_namespace_groups(names, limit, groups):
    assert timeline.namespace_groups(names, limit) == groups


def test_empty_recording_still_gives_a_page(browser, tmp_path):
    recording = scripted_recording(streams={}, incidents=[], track=[], gnss=[])
    headless.open_page(browser, report.write(recording, tmp_path / "empty.html"))
    assert headless.console_problems(browser) == []
    assert "No incidents found." in browser.find_element(By.ID, "incidents").text
    assert "No odometry or pose messages" in browser.find_element(By.TAG_NAME, "main").text


# The fleet page.


def test_fleet_page_shows_statistics_incidents_hotspots_and_links_to_written_reports(
        browser, tmp_path):
    bags = [tmp_path / "bags" / name for name in ("monday", "tuesday", "broken")]
    # Rows as objects (the fleet analysis's own) or as mappings (its JSON form).
    missions = [
        SimpleNamespace(path=str(bags[0]), id="id-0", robots=("r1",), error=None,
                        failures_by_type={"sensor_dropout": 9},
                        incidents_by_kind={"topic_gap": 2, "near_collision": 1},
                        faults_by_kind={"topic_gap": 1, "near_collision": 1}),  # a gap met twice
        {"path": bags[1], "recording_id": "id-1", "robots": ["r2"], "error": None,
         "failures_by_type": {}, "incidents_by_kind": {"topic_gap": 2}},
        {"path": bags[2], "recording_id": None, "robots": [], "error": "not a bag",
         "failures_by_type": {}, "incidents_by_kind": {}},
    ]
    fleet = SimpleNamespace(statistics=fleet_statistics("topic_gap", 3, 5, 5 / 3),
                            missions=missions,
                            hotspots=[geo_hotspot("zone-1", "topic_gap", 10.0, 5.0, 3.0, 4)])
    written = tmp_path / "reports" / "monday report.html"
    written.parent.mkdir()
    written.write_text("<title>monday</title>")
    (tmp_path / "fleet").mkdir()
    page = report.write_fleet(fleet, tmp_path / "fleet" / "index.html", {bags[0]: written})
    headless.open_page(browser, page)
    assert headless.console_problems(browser) == []
    statistics = browser.find_element(By.ID, "statistics").text
    assert "missions\n3" in statistics and "most common kind\ntopic_gap" in statistics
    assert "incidents\n5" in statistics and "faults\n4" in statistics
    # Faults counted as `vantorel failures` counts them, beside their incidents.
    by_type = browser.find_elements(By.CSS_SELECTOR, "#failures-by-type tbody tr")
    assert [row.text for row in by_type] == ["topic_gap 3 4", "near_collision 1 1"]
    traces = headless.plotted(browser, "failures-plot",
                              "[t.xaxis, t.name, Array.from(t.x), Array.from(t.y)]")
    by_robot = [trace[1:] for trace in traces if trace[0] == "x2"]
    assert sorted(by_robot) == [["near_collision", ["r1", "r2"], [1, 0]],
                                ["topic_gap", ["r1", "r2"], [1, 2]]]
    assert "zone-1" in browser.find_element(By.ID, "hotspots").text
    rows = browser.find_elements(By.CSS_SELECTOR, "#missions tbody tr")
    assert "topic_gap 2 (2 faults)" in rows[0].text and "not a bag" in rows[2].text
    links = browser.find_elements(By.CSS_SELECTOR, "#missions a")
    assert [link.text for link in links] == [str(bags[0])]
    links[0].click()
    assert browser.title == "monday"


@pytest.mark.parametrize("missing", ["plotly", "jinja2"])
def test_without_the_extra_the_module_says_how_to_install_it_when_imported(missing):
    # Known at import, before a long analysis whose page could then not be written.
    program = f"import sys; sys.modules[{missing!r}] = None; import vantorel.report"
    result = subprocess.run([sys.executable, "-c", program], capture_output=True, text=True,
                            timeout=60)
    assert result.returncode == 1
    assert f"The report page needs {missing}" in result.stderr
    assert "pip install 'vantorel[report]'" in result.stderr
