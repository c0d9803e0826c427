"""Bags recorded by ROS 2's own tools load as missions without events (no topic names a
sensor), and the reader sees every topic and message that SQLite sees."""

import contextlib
import logging
import sqlite3
from pathlib import Path

import pytest

import vantorel._core as core

# Beside the checkout: ../shared/real-bags.
CHECKOUT = Path(__file__).resolve().parents[2]
REAL_BAGS = CHECKOUT.parent / "shared" / "real-bags"
CATEGORY = "vantorel::adapters::ros2"

BAGS = sorted(REAL_BAGS.glob("*.db3")) if REAL_BAGS.is_dir() else []
WHY_NONE = (f"no recorded bags: {REAL_BAGS} "
            f"{'holds no .db3 file' if REAL_BAGS.is_dir() else 'does not exist'}"
            f" (looked beside the checkout {CHECKOUT})")


def expected_records(path):
    uri = f"{path.resolve().as_uri()}?immutable=1"  # creates no -wal or -shm files
    with contextlib.closing(sqlite3.connect(uri, uri=True)) as con:
        topics = con.execute("SELECT id, name FROM topics").fetchall()
        counts = [con.execute("SELECT count(*) FROM messages WHERE topic_id = ?",
                              (topic_id,)).fetchone()[0] for topic_id, _ in topics]
    return ([f"Found {len(topics)} topics in bag"]
            + [f"Topic {name}: found {n} messages" for (_, name), n in zip(topics, counts)]
            + ["Parsed 0 events from bag file"])


@pytest.mark.skipif(not BAGS, reason=WHY_NONE)
@pytest.mark.parametrize("path", BAGS, ids=lambda p: p.name)
def test_recorded_bag_loads_without_events(path, caplog):
    caplog.set_level(logging.DEBUG, logger=CATEGORY)
    mission = core.Mission.from_ros_bag(str(path))
    assert mission.event_count() == 0
    assert mission.duration_seconds() is None
    assert mission.name().startswith(f"{path.stem} (")
    assert [r.getMessage() for r in caplog.records if r.name == CATEGORY] == \
        expected_records(path)
