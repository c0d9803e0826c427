"""The report page of a 156,000-message bag: its size, and how long it takes to write and open.

    python bench/report_bench.py [--minutes 10] [--storage sqlite3|mcap] [--realistic]

Needs the test extra (rosbags writes the bag; selenium drives Debian's chromium).

The bag is written by rosbags: IMU at 200 Hz, odometry at 50 Hz and a 720-ray LaserScan at
10 Hz for ten minutes; with --realistic it is big_bag_bench's MCAP bag instead (20,000-point
clouds, raw camera, LaserScan, IMU, odometry, a localizer: 3.4 GB for ten minutes), the size
the page's target speaks of. Figures are ratios to baselines measured in the same run:
- writing the page (incidents already found), to loading the recording with vantorel.open;
- opening the page in headless chromium until every chart is drawn, to opening a page that
  holds only Plotly's JavaScript and one empty chart.
"""

from __future__ import annotations

import argparse
import math
import sys
import tempfile
import time
from pathlib import Path

HERE = Path(__file__).resolve().parent
sys.path[:0] = [str(HERE), str(HERE.parent / "tests" / "python")]

import plotly.graph_objects as go  # noqa: E402
import plotly.io as pio  # noqa: E402

import vantorel  # noqa: E402
from big_bag_bench import realistic  # noqa: E402
from queries_bench import best_of  # noqa: E402
from scripted import Scenario  # noqa: E402
from vantorel import report  # noqa: E402

REPEATS = 3


def circle(t: float) -> tuple[float, float]:
    """Once round a 20 m circle a minute."""
    return 10 * math.cos(2 * math.pi * t / 60), 10 * math.sin(2 * math.pi * t / 60)


def drive(seconds: float) -> Scenario:
    return (Scenario().imu("/imu/data", 200, 0, seconds)
            .odometry("/odom", 50, 0, seconds, position=circle)
            .laser("/scan", 10, 0, seconds, rays=720))


def open_seconds(headless, driver, page: Path) -> float:
    started = time.perf_counter()
    headless.open_page(driver, page)
    return time.perf_counter() - started


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--minutes", type=float, default=10)
    parser.add_argument("--storage", choices=("sqlite3", "mcap"), default="sqlite3")
    parser.add_argument("--realistic", action="store_true",
                        help="big_bag_bench's bag of clouds and camera frames, as MCAP")
    args = parser.parse_args()
    scenario = realistic(args.minutes) if args.realistic else drive(args.minutes * 60)
    storage = "mcap" if args.realistic else args.storage

    with tempfile.TemporaryDirectory() as temporary:
        folder = Path(temporary)
        started = time.perf_counter()
        bag = scenario.write(folder / "drive", storage=storage)
        messages = sum(len(list(stream.times())) for stream in scenario.streams)
        size = sum(part.stat().st_size for part in Path(bag).rglob("*") if part.is_file())
        print(f"bag: {messages:,} messages, {size / 1e9:.2f} GB, {storage}, written by rosbags"
              f" in {time.perf_counter() - started:.1f} s")

        load = best_of(REPEATS, lambda: vantorel.open(bag))
        recording = vantorel.open(bag)
        started = time.perf_counter()
        incidents = recording.incidents()
        finding = time.perf_counter() - started
        page = folder / "report.html"
        write = best_of(REPEATS, lambda: report.write(recording, page))
        size = page.stat().st_size
        plotly_bytes = len(pio.to_html(go.Figure(), include_plotlyjs=True, full_html=True))
        print(f"recording: {len(recording.topics)} topics, {len(incidents)} incidents")
        print(f"load (vantorel.open):      {load:8.3f} s  (baseline)")
        print(f"incidents (first call):    {finding:8.3f} s  {finding / load:6.2f}x load")
        print(f"write the page:            {write:8.3f} s  {write / load:6.2f}x load")
        print(f"page size:                 {size / 1e6:8.2f} MB ({(size - plotly_bytes) / 1e3:.0f} kB"
              f" beside Plotly's {plotly_bytes / 1e6:.2f} MB)")

        try:
            import headless
        except ImportError:
            print("open: selenium is not installed (pip install '.[test]')")
            return
        if not headless.available():
            print("open: chromium and chromium-driver are not installed")
            return
        blank = folder / "blank.html"
        pio.write_html(go.Figure(), blank, include_plotlyjs=True, full_html=True)
        driver = headless.start_browser()
        try:
            open_seconds(headless, driver, page)  # the renderer's first start is not the page's
            opened = min(open_seconds(headless, driver, page) for _ in range(REPEATS))
            baseline = min(open_seconds(headless, driver, blank) for _ in range(REPEATS))
        finally:
            driver.quit()
        print(f"open Plotly alone:         {baseline:8.3f} s  (baseline)")
        print(f"open the page:             {opened:8.3f} s  {opened / baseline:6.2f}x Plotly alone")


if __name__ == "__main__":
    main()
