"""The timeline picture and the rate series it shares with the report page."""

import numpy as np
import pytest

from recording_double import NS, START_NS, RecordingDouble, incident, steady
from vantorel.timeline import rate_per_second

matplotlib = pytest.importorskip("matplotlib", reason="matplotlib (the plot extra) is not installed")


def middles(edges):
    return (edges[:-1] + edges[1:]) // 2


@pytest.mark.parametrize("bin_ns", [16_000_000, 100_000_000, 333_000_000, 4 * NS // 7])
def test_rate_is_exact_for_steady_streams_whatever_the_bin_width(bin_ns):
    steady_15 = np.arange(0, 8 * NS, NS // 15)
    edges = np.arange(-NS, 9 * NS, bin_ns)
    rate = rate_per_second(steady_15, edges)
    inside = (edges[:-1] >= steady_15[0]) & (edges[1:] <= steady_15[-1])
    assert np.allclose(rate[inside], 15.0)
    assert not rate[edges[1:] <= 0].any()
    assert not rate[edges[:-1] > steady_15[-1]].any()


def test_silence_reads_zero_and_the_stream_is_back_at_its_rate_right_after():
    # 10 Hz, silent from 2.0 s to 3.2 s: the message at 3.2 s stands for 3.1 s..3.2 s only.
    gapped = np.array([t for t in range(0, 8 * NS, NS // 10) if not 2 * NS <= t < 3_200_000_000])
    edges = np.arange(-NS, 9 * NS, 16_000_000)
    rate = rate_per_second(gapped, edges)
    at = middles(edges)
    assert not rate[(at > 1_910_000_000) & (at < 3_090_000_000)].any()
    assert np.allclose(rate[(at > 3_110_000_000) & (at < 3_190_000_000)], 10.0)
    assert np.allclose(rate[(at > 4 * NS) & (at < 7 * NS)], 10.0)
    # Every message after the first is counted once, wherever the silence falls.
    assert rate @ np.diff(edges) / NS == pytest.approx(len(gapped) - 1)


@pytest.mark.parametrize("times, expected", [
    ([], 0), ([5 * NS], 0),
    # Two messages at each instant, 10 per second: 20 messages per second.
    ([t for t in range(0, 4 * NS, NS // 10) for _ in (0, 1)], 20),
])
def test_few_or_simultaneous_messages(times, expected):
    edges = np.arange(0, 4 * NS, NS // 4)
    rate = rate_per_second(np.array(times, dtype=np.int64), edges)
    assert rate.max(initial=0) == pytest.approx(expected) if expected else not rate.any()


@pytest.fixture(scope="module")
def figure():
    from vantorel import plot
    from vantorel.timeline import incident_bands, topic_rows

    recording = RecordingDouble("cameras", {
        "/camera/front/image_raw": ("sensor_msgs/msg/Image", "camera_frame", steady(10, 0, 8)),
        "/camera/rear/image_raw": ("sensor_msgs/msg/Image", "camera_frame", steady(10, 0, 8)),
        "/wheel/odometry": ("nav_msgs/msg/Odometry", "odometry_update",
                            steady(20, 0, 8, [(5, 6.5)])),
    }, incidents=[incident(1, "topic_gap", "/wheel/odometry", 5.0, 6.5, summary="odometry silent"),
                  incident(2, "communication_loss", None, 0.5, 0.6, summary="$all$ quiet")])
    rows = topic_rows(recording)
    drawn = plot._draw(rows, incident_bands(recording.incidents(), rows), recording.name)
    drawn.canvas.draw()
    yield drawn
    matplotlib.pyplot.close(drawn)


def rows_of(figure):
    return [axis for axis in figure.axes if axis.get_title(loc="left")]


def test_one_row_per_topic_with_its_own_rate_and_labels_inside_the_picture(figure):
    rows = rows_of(figure)
    assert [axis.get_title(loc="left") for axis in rows] == [
        "/camera/front/image_raw (camera)", "/camera/rear/image_raw (camera)",
        "/wheel/odometry (odometry)"]
    assert [axis.get_yticklabels()[-1].get_text() for axis in rows] == ["10/s", "10/s", "20/s"]
    assert [text.get_text().split("\n")[1] for axis in rows for text in axis.texts
            if "msgs" in text.get_text()] == ["~10 Hz", "~10 Hz", "~20 Hz"]
    picture = figure.bbox
    renderer = figure.canvas.get_renderer()
    for axis in rows:
        box = axis._left_title.get_window_extent(renderer)
        assert picture.x0 <= box.x0 and box.x1 <= picture.x1 and box.y1 <= picture.y1


def shaded(axis):
    """(start, end) in nanoseconds of each shaded stretch on a row; matplotlib dates count
    days since the epoch, rounded here to the microsecond they keep."""
    return [tuple(round(x * 86400e6) * 1000 for x in (box.x0, box.x1))
            for box in (patch.get_bbox() for patch in axis.patches if patch.get_alpha() < 0.3)]


def test_incidents_are_shaded_from_start_to_end_on_their_own_rows(figure):
    front, rear, odometry = rows_of(figure)
    assert shaded(front) == shaded(rear) == [(START_NS + NS // 2, START_NS + 600_000_000)]
    assert shaded(odometry) == [(START_NS + NS // 2, START_NS + 600_000_000),
                                (START_NS + 5 * NS, START_NS + 6_500_000_000)]
    # The numbers sit at the start of the stretch, on the first row it concerns.
    numbers = {text.get_text(): (axis, text.xy[0]) for axis in rows_of(figure) for text in axis.texts
               if text.get_text().isdigit()}
    assert numbers["1"][0] is front and numbers["2"][0] is odometry
    legend = [text.get_text() for text in figure.axes[-1].texts]
    assert any("$all$ quiet" in line for line in legend)


def test_the_sample_bag_is_drawn_with_each_incident_over_its_own_stretch(tmp_path):
    import vantorel
    from vantorel import plot, sample
    from vantorel.timeline import incident_bands, topic_rows

    recording = vantorel.open(sample.write_sample_bag(tmp_path))
    picture = plot.plot_timeline(recording, tmp_path / "timeline.png")
    assert picture.read_bytes()[:8] == b"\x89PNG\r\n\x1a\n"

    rows = topic_rows(recording)
    drawn = plot._draw(rows, incident_bands(recording.incidents(), rows), recording.name)
    try:
        axes = dict(zip([row.name for row in rows], rows_of(drawn), strict=True))
        assert list(axes) == ["/scan", "/camera/image_raw", "/imu/data", "/odom", "/robot_pose",
                              "/tf"]
        stopped = next(i for i in recording.incidents() if i.kind == "topic_stopped")
        silence = next(i for i in recording.incidents() if i.kind == "communication_loss")
        assert stopped.start_ns == sample.START_NS + 4_900_000_000
        # matplotlib keeps times to the microsecond.
        flat = [edge for stretch in shaded(axes["/scan"]) for edge in stretch]
        assert flat == pytest.approx([silence.start_ns, silence.end_ns, stopped.start_ns,
                                      stopped.end_ns], abs=1000, rel=0)
        assert len(shaded(axes["/odom"])) == 1
    finally:
        matplotlib.pyplot.close(drawn)
