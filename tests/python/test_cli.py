"""The vantorel command end to end, run as a separate process like a user would."""

import csv
import io
import json
import re
import struct
import subprocess
import sys
import time

import pytest

from bagfactory import NS, sensor_bag, write_metadata
from vantorel import _native, cli, sample

BLOCK_MATPLOTLIB = "import sys; sys.modules['matplotlib'] = None; "


def run(*args, prelude="", check=True):
    """Runs the tool; with a prelude, that code runs first in the same interpreter."""
    command = [sys.executable, "-c", prelude + "import sys; from vantorel.cli import main; "
               "sys.exit(main(sys.argv[1:]))", *map(str, args)] if prelude else \
        [sys.executable, "-m", "vantorel", *map(str, args)]
    result = subprocess.run(command, capture_output=True, text=True, timeout=120)
    if check:
        assert result.returncode == 0, result.stderr
        assert result.stderr == ""
    return result


def assert_one_line_error(result, *fragments):
    assert result.returncode == 1
    assert "Traceback" not in result.stderr
    lines = result.stderr.splitlines()
    assert len(lines) == 1 and lines[0].startswith("vantorel: error: "), result.stderr
    for fragment in fragments:
        assert fragment in lines[0]


def expected_counts():
    kinds = {"/scan": "lidar_scan", "/camera/image_raw": "camera_frame", "/odom": "odometry_update",
             "/imu/data": "imu_data", "/robot_pose": "robot_pose"}
    return {kinds[s.topic]: len(list(s.offsets())) for s in sample.STREAMS if s.topic in kinds}


@pytest.fixture(scope="module")
def demo(tmp_path_factory):
    directory = tmp_path_factory.mktemp("demo")
    return directory, run("demo", "--dir", directory).stdout


@pytest.fixture(scope="module")
def bag(demo):
    return demo[0] / sample.BAG_NAME


def png_size(path):
    header = path.read_bytes()[:24]
    assert header[:8] == b"\x89PNG\r\n\x1a\n"
    return struct.unpack(">II", header[16:24])


def test_demo_diagnoses_the_sample_and_draws_both_pictures(demo):
    directory, out = demo
    assert f"Sample bag: {directory / sample.BAG_NAME}" in out
    assert "2 incidents in vantorel_demo (checked 6 topics, 5 decoded sensors)" in out
    assert "communication_loss on several topics" in out
    assert "topic_stopped on /scan" in out
    assert "ros2 topic hz /scan" in out
    picture = directory / "timeline.png"
    assert f"Timeline picture: {picture.resolve()}" in out
    width, height = png_size(picture)
    assert width >= 1000 and height >= 500
    page = directory / "report.html"
    assert out.rstrip().endswith(f"Report page: {page.resolve()}")
    assert page.read_text().lstrip().lower().startswith("<!doctype html>")


def test_demo_without_matplotlib_still_reports_and_says_how_to_get_the_picture(tmp_path):
    result = run("demo", "--dir", tmp_path, prelude=BLOCK_MATPLOTLIB)
    assert "2 incidents in vantorel_demo" in result.stdout
    assert "No timeline picture: The timeline picture needs matplotlib" in result.stdout
    assert "pip install 'vantorel[plot]'" in result.stdout
    assert not (tmp_path / "timeline.png").exists()


def test_info_summarises_the_bag_as_specified(bag):
    out = run("info", bag, "--specified").stdout
    fields = dict(line.split(":", 1) for line in out.splitlines()[:6])
    assert fields["bag"].strip() == str(bag / f"{sample.BAG_NAME}_0.db3")
    assert fields["mission"].strip().startswith(f"{sample.BAG_NAME}_0 (")
    assert len(fields["id"].strip()) == 36
    assert fields["duration"].strip() == "8 s"
    counts = expected_counts()
    assert fields["events"].strip() == str(sum(counts.values()))
    assert fields["sensors"].strip() == "camera, imu, lidar, odometry"
    listed = [line.split() for line in out.split("events by kind:\n")[1].splitlines()]
    assert {kind: int(n) for kind, n in listed} == counts
    assert [int(n) for _, n in listed] == sorted(counts.values(), reverse=True)


def test_info_of_a_bag_without_events(tmp_path):
    out = run("info", sensor_bag(tmp_path / "quiet.db3", {"lidar": []}), "--specified").stdout
    assert "duration:  no events" in out
    assert "sensors:   none" in out
    assert "events by kind" not in out


def test_failures_as_json_carry_explanations_and_all_actions(bag):
    document = json.loads(run("failures", bag, "--json", "--specified").stdout)
    assert len(document["mission_id"]) == 36
    dropout, gap = document["failures"]
    assert dropout["failure_type"] == "sensor_dropout"
    assert dropout["time_utc"] == "2024-03-01T12:00:08.000Z"
    assert dropout["timestamp"] == 1709294408.0
    assert dropout["evidence"] == {"gap_seconds": "3.00", "sensor": "lidar"}
    assert dropout["explanation"].startswith("The lidar sensor stopped reporting data for 3.00.")
    assert [a["priority"] for a in dropout["actions"]] == ["P0", "P1", "P2"]
    assert gap["failure_type"] == "communication_loss"
    assert gap["evidence"]["max_gap_s"] == "1.250"
    assert gap["affected_systems"] == ["communication", "network"]
    assert gap["explanation"].startswith("Message communication experienced a gap of 1.250 seconds")
    assert gap["same_moment_as"] is None


def test_failures_as_csv_is_the_failures_table(bag):
    rows = list(csv.DictReader(io.StringIO(run("failures", bag, "--csv", "--specified").stdout)))
    assert [row["failure_type"] for row in rows] == ["sensor_dropout", "communication_loss"]
    assert rows[0]["time"] == "2024-03-01T12:00:08.000000Z"
    assert rows[0]["evidence_sensor"] == "lidar" and rows[0]["evidence_max_gap_s"] == ""
    assert rows[1]["evidence_max_gap_s"] == "1.250"
    assert float(rows[1]["confidence"]) == pytest.approx(0.75)


def test_a_bags_control_characters_reach_the_terminal_as_escapes(tmp_path):
    from scripted import Scenario

    name = "/scan\x1b]0;owned\x07\x1b[8m\x9b\r"  # a window title, hidden text, a C1 CSI
    folder = (Scenario().laser(name, 10, 0, 10, gaps=[(4, 6)]).odometry("/odom", 20, 0, 10)
              .write(tmp_path / "run", storage="mcap"))
    controls = re.compile("[\x00-\x08\x0b-\x1f\x7f-\x9f]")
    for args in (("failures", folder), ("info", folder), ("failures", folder, "--start", "\x1b[2J")):
        result = run(*args, check=False)
        assert not controls.search(result.stdout + result.stderr), args
    assert "/scan\\u001b]0;owned\\u0007" in run("failures", folder).stdout
    # JSON reads each escape back as its character.
    found = json.loads(run("failures", folder, "--json").stdout)["incidents"]
    assert [i["topic"] for i in found] == [name]


def test_failures_of_a_healthy_bag(tmp_path):
    stamps = [i * NS // 10 for i in range(30)]
    healthy = sensor_bag(tmp_path / "ok.db3", {"lidar": stamps, "imu": stamps})
    assert run("failures", healthy, "--specified").stdout.startswith("No failures detected in ok (")


def test_why_as_specified_accepts_unix_seconds_and_rfc3339_alike(bag):
    by_number = run("why", bag, "1709294407.95", "--specified").stdout
    assert run("why", bag, "2024-03-01T12:00:07.950Z", "--specified").stdout == by_number
    assert run("why", bag, "2024-03-01T14:00:07.950+02:00", "--specified").stdout == by_number
    assert by_number.startswith("Root causes of event_")
    assert "the event nearest to 2024-03-01T12:00:07.950Z" in by_number
    assert "10 ranked hypotheses" in by_number
    assert "→ Odometry Update → Failure" in by_number
    assert " 1. confidence 0.50  chain event_" in by_number


@pytest.mark.parametrize(
    ("time", "fragments"),
    [
        # The IMU reading at the dropout's time has no causes: nothing to trace.
        ("1709294408", ["Could not analyze failure at this timestamp"]),
        ("noon", ["TIME 'noon' is neither Unix seconds nor an RFC 3339"]),
        ("2024-03-01T12:00:08", ["has no offset"]),
        ("inf", ["TIME must be finite"]),
    ],
)
def test_why_errors_as_specified(bag, time, fragments):
    assert_one_line_error(run("why", bag, time, "--specified", check=False), *fragments)


@pytest.mark.parametrize("command", [("at",), ("why",), ("failures", "--start")])
def test_a_time_that_reads_as_nothing_names_every_form_a_time_takes(bag, command):
    name, *option = command
    result = run(name, bag, *option, "noon", check=False)
    assert_one_line_error(result, "'noon' is neither Unix seconds, an RFC 3339",
                          "nor an offset from the start (+300, 300s, 5:00)")


def test_export_formats_to_stdout_and_to_a_file(bag, tmp_path):
    mission_document = json.loads(run("export", bag, "--format", "json", "--specified").stdout)
    assert len(mission_document["events"]) == sum(expected_counts().values())
    geojson = json.loads(run("export", bag, "--format", "geojson", "--specified").stdout)
    assert [f["properties"]["failure_type"] for f in geojson["features"]] == [
        "sensor_dropout", "communication_loss"]
    target = tmp_path / "failures.kml"
    result = subprocess.run([sys.executable, "-m", "vantorel", "export", str(bag), "--format",
                             "kml", "-o", str(target), "--specified"], capture_output=True,
                            text=True)
    assert result.returncode == 0 and result.stdout == ""
    kml = target.read_text()
    assert kml.startswith("<?xml") and kml.endswith("</kml>")
    assert kml.count("<Placemark>") == 2


def test_plot_writes_the_picture_where_asked(bag, tmp_path):
    target = tmp_path / "t.png"
    assert run("plot", bag, "-o", target).stdout == f"wrote {target}\n"
    assert png_size(target)[0] >= 1000


def test_plot_without_matplotlib_says_how_to_install_it(bag, tmp_path):
    result = run("plot", bag, "-o", tmp_path / "t.png", prelude=BLOCK_MATPLOTLIB, check=False)
    assert_one_line_error(result, "needs matplotlib", "pip install 'vantorel[plot]'")


def split_bag(folder):
    folder.mkdir()
    write_metadata(folder, "run_0.db3", "run_1.db3")
    for part in ("run_1.db3", "run_0.db3"):
        sensor_bag(folder / part, {"lidar": [NS]})
    return folder


def compressed_bag(folder):
    folder.mkdir()
    write_metadata(folder, "run_0.db3.zstd")
    (folder / "run_0.db3.zstd").write_bytes(b"\x28\xb5\x2f\xfd")
    return folder


@pytest.mark.parametrize(
    ("make", "fragments"),
    [
        (lambda p: p / "missing.db3", ["Failed to read file: Bag file not found:", "missing.db3"]),
        (lambda p: (p / "notes.db3").write_text("not a database") and p / "notes.db3",
         ["Failed to parse data: file is not a database"]),
        (lambda p: (p / "run.txt").write_text("x") and p / "run.txt",
         ["Invalid format: Expected .bag or .db3 file"]),
        (lambda p: split_bag(p / "split"),
         ["split into 2 files (run_0.db3, run_1.db3)", "give the path of the one to load"]),
        (lambda p: compressed_bag(p / "packed"),
         ["holds no .db3 file, only run_0.db3.zstd", "only uncompressed SQLite bags"]),
        (lambda p: p, ["holds no metadata.yaml and no bag files"]),
    ],
    ids=["missing", "not-sqlite", "extension", "split", "compressed", "empty-folder"],
)
@pytest.mark.parametrize("command", ["info", "failures"])
def test_bad_bags_end_with_one_line_on_stderr_as_specified(tmp_path, make, fragments, command):
    assert_one_line_error(run(command, make(tmp_path), "--specified", check=False), *fragments)


def test_misuse_of_the_command_line_is_a_usage_error():
    result = run(check=False)
    assert result.returncode == 2 and "usage: vantorel" in result.stderr
    result = run("export", "x.db3", "--format", "csv", check=False)
    assert result.returncode == 2 and "invalid choice: 'csv'" in result.stderr


def test_a_reader_that_goes_away_gets_no_traceback(bag):
    process = subprocess.Popen([sys.executable, "-m", "vantorel", "export", str(bag),
                                "--format", "json"], stdout=subprocess.PIPE,
                               stderr=subprocess.PIPE)
    process.stdout.read(10)
    process.stdout.close()
    stderr = process.stderr.read().decode()
    assert process.wait(timeout=60) in (0, 1)
    assert "Traceback" not in stderr


class Terminal(io.StringIO):
    def isatty(self):
        return True


@pytest.mark.parametrize(
    ("stream", "seconds", "shown"),
    [
        (Terminal, 0.2, "loading run.db3 ...\r\x1b[K"),
        (Terminal, 2.5, "loading run.db3 ...\rloading run.db3 ... 2.5 s\n"),
        (io.StringIO, 2.5, ""),
    ],
    ids=["quick-on-terminal", "slow-on-terminal", "not-a-terminal"],
)
def test_progress_is_shown_on_a_terminal_and_kept_only_for_slow_steps(
        monkeypatch, stream, seconds, shown):
    errors = stream()
    clock = iter([100.0, 100.0 + seconds])
    monkeypatch.setattr(sys, "stderr", errors)
    monkeypatch.setattr(time, "monotonic", lambda: next(clock))
    with cli.progress("loading run.db3"):
        pass
    assert errors.getvalue() == shown


def test_a_slice_that_holds_nothing_says_where_the_recording_is(bag):
    # 5:00 for 0:05: the empty answer stands, and one line says why it is empty.
    result = run("failures", bag, "--start", "5:00", check=False)
    assert result.returncode == 0 and "nothing could be checked" in result.stdout
    assert result.stderr.splitlines() == [
        "vantorel: warning: --start 5:00 holds no message; the recording spans "
        "2024-03-01T12:00:00.000Z to 2024-03-01T12:00:08.000Z (offsets +0 to +8.000)"]
    assert run("-q", "failures", bag, "--start", "5:00").stderr == ""


def test_a_warning_during_a_step_is_a_line_of_its_own_and_the_step_is_shown_again(monkeypatch):
    import logging

    from vantorel.cli import app

    errors = Terminal()
    monkeypatch.setattr(sys, "stderr", errors)
    handler = app._Handler(errors)
    handler.setFormatter(app._LevelFormatter())
    record = logging.LogRecord("vantorel", logging.WARNING, __file__, 1, "/scan: 3 undecodable",
                               None, None)
    with cli.progress("loading run.db3"):
        handler.emit(record)
    assert errors.getvalue() == ("loading run.db3 ...\r\x1b[Kvantorel: warning: /scan: 3 "
                                 "undecodable\n\r\x1b[Kloading run.db3 ...\r\x1b[K")


def test_a_failure_in_the_same_millisecond_as_an_earlier_one_is_not_explained_twice(tmp_path):
    # The LiDAR drops out and the camera's last message ends a long gap: both at 9.9 s.
    bag = sensor_bag(tmp_path / "same.db3", {
        "lidar": range(0, 2 * NS, NS // 10),
        "camera": [*range(0, 2 * NS, NS // 10), 9 * NS + 900_000_000]})
    failures = json.loads(run("failures", bag, "--json", "--specified").stdout)["failures"]
    assert [(f["failure_type"], f["same_moment_as"]) for f in failures] == [
        ("sensor_dropout", None), ("communication_loss", 1)]
    assert failures[0]["explanation"] and failures[1]["explanation"] is None


def test_version():
    import vantorel

    assert run("--version").stdout.splitlines()[0] == f"vantorel {vantorel.__version__}"


# The decoded recording and its incidents.


def test_info_full_prints_the_decoded_topic_table(bag):
    out = run("info", bag, "--full").stdout
    fields = dict(line.split(":", 1) for line in out.split("\n\n")[0].splitlines())
    assert fields["storage"].strip() == "sqlite3"
    assert fields["files"].strip().startswith(str(bag / f"{sample.BAG_NAME}_0.db3"))
    assert fields["recording"].strip() == sample.BAG_NAME
    assert fields["robots"].strip() == sample.BAG_NAME
    assert fields["start"].strip() == \
        f"2024-03-01T12:00:00.000Z ({sample.START_NS} ns since the epoch)"
    table = [line.split() for line in out.split("\n\n")[1].splitlines()]
    assert table[0][:3] == ["topic", "type", "count"]
    rows = {row[0]: row for row in table[1:]}
    assert set(rows) == {s.topic for s in sample.STREAMS}
    assert rows["/scan"][1] == "sensor_msgs/msg/LaserScan"
    assert int(rows["/scan"][2]) == len(list(sample.STREAMS[0].offsets()))
    assert "lidar_scan" in rows["/scan"] and "transforms" in rows["/tf"]


def test_info_of_a_folder_lists_each_recording(tmp_path):
    sensor_bag(tmp_path / "morning.db3", {"lidar": [NS, 3 * NS], "imu": [2 * NS]})
    for part in (0, 1):
        sensor_bag(tmp_path / f"night_{part}.db3", {"lidar": [(10 + part) * NS]})
    (tmp_path / "broken.db3").write_bytes(b"not a database at all")
    result = run("info", tmp_path, check=False)
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert lines[0] == f"{tmp_path} holds 3 recordings:"
    table = [re.split(r"\s{2,}", line) for line in lines[2:6]]
    assert table[0] == ["recording", "files", "storage", "start", "duration", "messages"]
    rows = {row[0]: row[1:] for row in table[1:]}
    assert rows["morning.db3"] == ["1", "sqlite3", "1970-01-01T00:00:01.000Z", "2.000 s", "3"]
    assert rows["night_0.db3"] == ["2", "sqlite3", "1970-01-01T00:00:10.000Z", "1.000 s", "2"]
    assert rows["broken.db3"][:4] == ["1", "-", "-", "-"]
    assert rows["broken.db3"][4].startswith("error: ")
    assert f"vantorel fleet {tmp_path}" in lines[-1]


def summary_topics(out):
    """The topic rows of `info`: name -> (type, count), from the table after the header."""
    table = [line.split() for line in out.split("\n\n")[1].splitlines()]
    assert table[0][:3] == ["topic", "type", "count"]
    return {row[0]: (row[1], int(row[2])) for row in table[1:]}


@pytest.mark.parametrize("storage,compression,parts", [
    ("sqlite3", None, 1), ("mcap", None, 1), ("mcap", "storage", 1), ("sqlite3", "message", 1),
    ("sqlite3", "file", 1), ("mcap", None, 3), ("sqlite3", None, 2)])
def test_info_from_the_files_indexes_agrees_with_the_full_read(tmp_path, storage, compression,
                                                               parts):
    from scripted import Scenario, write_split

    scenario = (Scenario().laser("/scan", 10, 0, 6).odometry("/odom", 50, 0.5, 5)
                .imu("/imu", 100, 0, 6))
    if parts > 1:
        folder = write_split(scenario, tmp_path / "split", parts, storage=storage)
    else:
        folder = scenario.write(tmp_path / "bag", storage=storage, compression=compression)
    fast = run("info", folder).stdout
    assert f"info --full {folder}" in fast.splitlines()[-1]
    full = run("info", folder, "--full").stdout
    full_table = [line.split() for line in full.split("\n\n")[1].splitlines()]
    full_topics = {row[0]: (row[1], int(row[2])) for row in full_table[1:]}
    assert summary_topics(fast) == full_topics
    messages = sum(count for _, count in full_topics.values())
    header = dict(line.split(":", 1) for line in fast.split("\n\n")[0].splitlines()
                  if not line.startswith(" "))
    full_header = dict(line.split(":", 1) for line in full.split("\n\n")[0].splitlines()
                       if not line.startswith(" "))
    assert int(header["messages"]) == messages == int(full_header["messages"])
    for field in ("start", "end", "storage", "size", "duration"):
        assert header[field] == full_header[field]
    document = json.loads(run("info", folder, "--json").stdout)
    assert document["messages"] == messages and len(document["files"]) == parts
    assert document["end_ns"] - document["start_ns"] == document["duration_ns"]
    # Sizes too: MCAP's from the message indexes, SQLite's from the rows.
    sizes = {topic["name"]: topic["bytes"] for topic in document["topics"]}
    assert sizes == {topic["name"]: topic["bytes"] for topic in
                     json.loads(run("info", folder, "--full", "--json").stdout)["topics"]}
    assert "-" not in {row.split()[-1] for row in fast.split("\n\n")[1].splitlines()}


def test_info_takes_several_bags_and_says_which_failed(tmp_path, bag):
    other = sensor_bag(tmp_path / "other.db3", {"lidar": [NS]})
    result = run("info", bag, tmp_path / "gone.db3", other, check=False)
    assert result.returncode == 1
    blocks = result.stdout.split("\nbag:")
    assert [block.split("\n")[0].strip() for block in blocks] == [f"bag:        {bag}", str(other)]
    assert [line for line in result.stderr.splitlines() if "error" in line] == [
        f"vantorel: error: Bag file not found: {tmp_path / 'gone.db3'}"]
    assert run("info", bag, other, "--specified").stdout.count("mission:") == 2


def test_failures_lists_incidents_in_time_order_with_their_stretches(bag):
    out = run("failures", bag).stdout
    assert "No failures detected" not in out
    document = json.loads(run("failures", bag, "--json").stdout)
    incidents = document["incidents"]
    starts = [incident["start_ns"] for incident in incidents]
    assert starts == sorted(starts)
    kinds = {(incident["kind"], incident["topic"]) for incident in incidents}
    assert ("topic_stopped", "/scan") in kinds
    stopped = next(i for i in incidents if i["kind"] == "topic_stopped")
    assert stopped["start_ns"] == sample.START_NS + 4_900_000_000
    assert any("ros2 topic hz /scan" in action for action in stopped["actions"])
    assert all("rostopic" not in action for i in incidents for action in i["actions"])
    rows = list(csv.DictReader(io.StringIO(run("failures", bag, "--csv").stdout)))
    assert [row["kind"] for row in rows] == [incident["kind"] for incident in incidents]
    assert {"start", "end", "duration", "topic", "severity", "summary"} <= set(rows[0])


def test_failures_say_what_was_checked(tmp_path):
    from scripted import T, Scenario

    healthy = Scenario().laser("/scan", 10, 0, 5).odometry("/odom", 10, 0, 5).write(tmp_path / "ok")
    out = run("failures", healthy).stdout
    assert "no incident" in out and "checked 2 topics" in out
    only_tf = Scenario().add("/tf", "tf2_msgs/msg/TFMessage", 10, 0, 5,
                             lambda stamp, t: T["tf2_msgs/msg/TFMessage"](transforms=[]))
    out = run("failures", only_tf.write(tmp_path / "tf")).stdout
    assert "no sensor could be checked" in out and "No failures detected" not in out


def test_why_answers_at_any_time_inside_the_recording(bag):
    for moment in ("1709294407.95", "2024-03-01T12:00:05Z", "+5", "0:05", "5s"):
        result = run("why", bag, moment)
        assert "Could not analyze" not in result.stdout and result.stdout.strip()
    assert_one_line_error(run("why", bag, "1709294300", check=False), "outside the recording",
                          "spans 2024-03-01T12:00:00.000Z to 2024-03-01T12:00:08.000Z")


@pytest.mark.parametrize(
    ("make", "fragments"),
    [
        (lambda p: p / "missing.db3", ["Bag file not found", "missing.db3"]),
        (lambda p: (p / "old.bag").write_bytes(b"#ROSBAG V2.0\n") and p / "old.bag",
         ["ROS 1 bag"]),
        (lambda p: (p / "empty.db3").write_bytes(b"") or p / "empty.db3", ["empty"]),
        (lambda p: p, ["holds no metadata.yaml and no bag files"]),
    ],
    ids=["missing", "ros1", "empty", "empty-folder"],
)
def test_bad_bags_end_with_one_line_on_stderr(tmp_path, make, fragments):
    assert_one_line_error(run("info", make(tmp_path), check=False), *fragments)


def test_every_storage_through_the_command(tmp_path):
    from scripted import Scenario

    scenario = Scenario().laser("/scan", 10, 0, 3).odometry("/odom", 10, 0, 3)
    for storage, compression in [("mcap", "storage"), ("sqlite3", "file")]:
        folder = scenario.write(tmp_path / f"{storage}-{compression}", storage=storage,
                                compression=compression)
        out = run("info", folder, "--full").stdout
        assert f"storage:    {storage}, zstd" in out
    # A ROS 1 bag names its chunks' compression as MCAP does; uncompressed ones name none.
    for compression in ("bz2", "lz4", None):
        path = scenario.write_ros1(tmp_path / f"{compression}.bag", compression=compression)
        shown = "ros1" + (f", {compression} chunks" if compression else "") + "\n"
        assert f"storage:    {shown}" in run("info", path).stdout


@pytest.mark.parametrize("time", [
    "9999-12-31T23:59:59.999999Z",   # a float rounded to nearest steps past the range
    "2024-03-01t12:00:07.950z",      # lower-case t and z, as the module reads them
    "2016-12-31T23:59:60Z",          # a leap second
    "-1e9",                          # a negative number, not an option
])
def test_why_reads_every_time_the_module_reads(bag, time):
    result = run("why", bag, time, check=False)
    assert result.returncode in (0, 1), result.stderr  # 2 would be a usage error
    assert "Invalid timestamp" not in result.stderr and "TIME" not in result.stderr


@pytest.mark.parametrize(("time", "fragments"), [
    ("1e308", ["time 1e308 is outside the times a recording can hold (1677-09-21T00:12:43"]),
    ("-9223372037", ["time -9223372037 is outside", "2262-04-11T23:47:16.854775807Z)"]),
    ("1700000000123456789", ["if it is nanoseconds, give 1700000000.123456789"]),
    ("2300-01-01T00:00:00Z", ["time 2300-01-01T00:00:00Z is outside the times"]),
    ("1677-09-21T00:12:43.145224191Z", ["is outside the times a recording can hold"]),
])
@pytest.mark.parametrize("command", ["why", "at"])
def test_times_a_recording_cannot_hold_are_refused(bag, command, time, fragments):
    assert_one_line_error(run(command, bag, time, check=False), *fragments)


def test_why_at_the_edges_of_a_recordings_times(bag):
    for edge in ("2262-04-11T23:47:16.854775807Z", "1677-09-21T00:12:43.145224192Z",
                 "9223372036"):
        assert_one_line_error(run("why", bag, edge, check=False), "outside the recording")


def test_why_with_lower_case_letters_is_the_same_question(bag):
    assert run("why", bag, "2024-03-01t12:00:07.950z").stdout == \
        run("why", bag, "2024-03-01T12:00:07.950Z").stdout


def test_an_empty_bag_argument_is_an_error_not_the_current_folder(tmp_path):
    sample.write_sample_bag(tmp_path)
    result = subprocess.run([sys.executable, "-m", "vantorel", "info", ""], cwd=tmp_path,
                            capture_output=True, text=True, timeout=60)
    assert_one_line_error(result, "BAG is empty")


# Records the pieces the command writes to standard output.
RECORD_WRITES = """
import io, sys
class Recording(io.StringIO):
    sizes = []
    def write(self, text):
        Recording.sizes.append(len(text))
        return super().write(text)
recording = Recording()
real = sys.stdout
sys.stdout = recording
import atexit
atexit.register(lambda: real.write(f"{max(Recording.sizes)} {len(recording.getvalue())}"))
"""


def test_json_export_to_stdout_is_written_in_pieces(tmp_path):
    # About 4 MB of document: it never passes through one write.
    bag = sensor_bag(tmp_path / "big.db3", {"imu": range(0, 200 * NS, NS // 100)})
    result = run("export", bag, "--format", "json", "--specified", prelude=RECORD_WRITES)
    largest, total = map(int, result.stdout.split())
    assert total > 3_000_000 and largest <= 2 << 20


def test_ctrl_c_during_a_load_ends_the_command_as_interrupted(tmp_path):
    # Logging is on, and the first record the reader logs comes with a Ctrl-C.
    prelude = ("import logging, os, signal; logger = logging.getLogger('vantorel::adapters::ros2');"
               " logger.setLevel(logging.DEBUG); handler = logging.Handler();"
               " handler.emit = lambda record: os.kill(os.getpid(), signal.SIGINT);"
               " logger.addHandler(handler); ")
    bag = sensor_bag(tmp_path / "run.db3", {"imu": range(0, NS, NS // 100)})
    result = run("info", bag, "--specified", prelude=prelude, check=False)
    assert (result.returncode, result.stdout, result.stderr) == (130, "", "vantorel: interrupted\n")


def test_why_prints_the_incident_its_findings_and_the_rates():
    start = 1_700_000_000_123_000_000
    why = {
        "asked_ns": start - 2_500_000_000,
        "incident": {"kind": "topic_gap", "severity": "high", "topic": "/scan",
                     "start_ns": start, "end_ns": start + 10_000_000_000,
                     "summary": "/scan silent for 10.00 s"},
        "distance_s": 2.5,
        "findings": [{"rank": 2, "text": "the robot stood still"},
                     {"rank": 1, "text": "only /scan paused"}],
        "topics": [{"topic": "/scan", "median_rate_hz": 10.0, "rate_before_hz": 10.0,
                    "rate_during_hz": 0.0, "rate_after_hz": None, "paused": True},
                   {"topic": "/imu", "median_rate_hz": 100.0, "rate_before_hz": 100.0,
                    "rate_during_hz": 100.0, "rate_after_hz": 99.5, "paused": False}],
        "logs": [{"time_ns": start - 1_000_000_000, "level_text": "ERROR", "node": "lidar",
                  "message": "device timeout", "seconds_from_recording_start": 35.2,
                  "seconds_from_incident_start": -1.0}],
        "diagnostics": [],
        "window_s": 5.0,
    }
    out = io.StringIO()
    cli.print_why(why, out)
    text = out.getvalue()
    lines = text.splitlines()
    assert lines[0] == "The incident nearest to 2023-11-14T22:13:17.623Z (2.500 s away):"
    assert lines[1] == ("  topic_gap on /scan, high, from 2023-11-14T22:13:20.123Z to"
                        " 2023-11-14T22:13:30.123Z (10000 ms)")
    assert text.index("1. only /scan paused") < text.index("2. the robot stood still")
    assert [line.split() for line in lines if line.startswith("  /") and "silent" not in line] == [
        ["/scan", "10.0", "10.0", "0.0", "-", "yes"], ["/imu", "100.0", "100.0", "100.0", "99.5", "no"]]
    assert ("log 2023-11-14T22:13:19.123Z (recording +35.200 s, incident -1.000 s) ERROR lidar:"
            " device timeout") in text



def test_an_explanation_met_again_is_printed_once_naming_the_incidents_it_also_explains():
    from types import SimpleNamespace

    from recording_double import Incident
    from vantorel.cli.inspect import print_diagnosis

    def made(number, explanation, actions):
        return Incident(f"i{number}", "topic_stopped", f"/t{number}", "", number * NS,
                        number * NS + NS, "high", f"summary {number}", explanation, actions)

    stopped, lost = "The topic stopped publishing.", "The link was lost."
    incidents = [made(1, stopped, ("restart it",)), made(2, lost, ()),
                 made(3, stopped, ("restart it",)), made(4, stopped, ("check /t4",)),
                 made(5, lost, ()), made(6, "", ()), made(7, "", ())]
    recording = SimpleNamespace(name="run", checked={"text": "checked 7 topics"})
    out = io.StringIO()
    print_diagnosis(recording, incidents, out)
    blocks = out.getvalue().split("\n\n")[2:]
    assert blocks == [
        "1. topic_stopped on /t1, high: summary 1\n   The topic stopped publishing.\n"
        "   (same for incidents 3, 4)\n   - restart it",
        "2. topic_stopped on /t2, high: summary 2\n   The link was lost.\n"
        "   (same for incident 5)",
        "3. topic_stopped on /t3, high: summary 3\n   (explained under incident 1)",
        # Its own steps differ: they are still shown.
        "4. topic_stopped on /t4, high: summary 4\n   (explained under incident 1)\n"
        "   - check /t4",
        "5. topic_stopped on /t5, high: summary 5\n   (explained under incident 2)",
        # No explanation is nothing to share.
        "6. topic_stopped on /t6, high: summary 6",
        "7. topic_stopped on /t7, high: summary 7\n",
    ]


@pytest.mark.parametrize("text", [
    "/scan stopped 3.10 s before the end of the recording (expected every 0.100 s)",
    "vantorel_demo was moving at 0.20 m/s at (0.98, 0.00) in map, 12 ms after 40 messages",
    "the last 30 messages came 2.5 Hz slower than 10.0 Hz; at 99 % of the range 100 m away"])
def test_a_wrapped_text_keeps_each_number_with_its_unit(text):
    from vantorel.cli.common import indented

    # Indents of every width move the line breaks across every word of the text.
    for indent in range(40):
        lines = indented(text, " " * indent).splitlines()
        assert " ".join(line.strip() for line in lines) == text
        assert not any(line.split()[0] in ("s", "m/s", "ms", "Hz", "%", "m")
                       for line in lines[1:]), lines
