"""Loading whatever lies on a robot's disk: broken, changing, unreadable and strange files.

Each case has one outcome (the events, or the reader's error text). Loads that could block or
crash run in a child interpreter with a time limit. No load may change what the directory
holds: every file's bytes are compared before and after.
"""

from __future__ import annotations

import contextlib
import hashlib
import json
import logging
import os
import random
import shutil
import socket
import sqlite3
import subprocess
import sys
import tempfile
import textwrap
from concurrent.futures import ThreadPoolExecutor
from pathlib import Path

import pytest

import vantorel
import vantorel._core as core
from bagfactory import NS, STANDARD_SCHEMA, sensor_bag, write_bag
from every_method import child_environment, plain

PAGE = 4096
MALFORMED = "Failed to parse data: database disk image is malformed"
CATEGORY = "vantorel::adapters::ros2"


def open_recording(path):
    """The package's reader of decoded recordings."""
    if not hasattr(vantorel, "open"):
        pytest.skip("this build of the package has no vantorel.open")
    return vantorel.open(path)
INT64_MIN, INT64_MAX = -(2**63), 2**63 - 1

# The child loads the bag, asks the mission everything and answers with one JSON line.
LOAD = textwrap.dedent(
    """
    import json, sys
    import vantorel._core as core
    try:
        mission = core.Mission.from_ros_bag(sys.argv[1])
    except OSError as error:
        print(json.dumps({"error": str(error)}))
    else:
        mission.get_all_events(), mission.to_json(), mission.detect_failures()
        print(json.dumps({"events": mission.event_count()}))
    """
)


def load_in_child(path: Path | str, prefix: tuple[str, ...] = (), timeout: float = 120) -> dict:
    result = subprocess.run([*prefix, sys.executable, "-c", LOAD, str(path)],
                            capture_output=True, text=True, timeout=timeout,
                            env=child_environment())
    assert result.returncode == 0, f"exit {result.returncode}: {result.stderr[-2000:]}"
    return json.loads(result.stdout)


def contents(directory: Path) -> dict[str, str]:
    """Every entry of the directory: a file by the hash of its bytes, anything else by kind.
    A WAL database's shared-memory index ("-shm") is left out: every reader updates it, and it
    holds no content."""
    found = {}
    for entry in sorted(directory.iterdir()):
        if entry.name.endswith("-shm"):
            continue
        if entry.is_symlink():
            found[entry.name] = "link to " + os.readlink(entry)
        elif entry.is_file():
            found[entry.name] = hashlib.sha256(entry.read_bytes()).hexdigest()
        elif entry.is_dir():
            found[entry.name] = "directory " + repr(contents(entry))
        else:
            found[entry.name] = "special"
    return found


@contextlib.contextmanager
def unchanged(directory: Path):
    before = contents(directory)
    yield
    assert contents(directory) == before


def rows(path: Path) -> tuple[list, list]:
    with contextlib.closing(sqlite3.connect(f"file:{path}?mode=ro", uri=True)) as con:
        return (con.execute("SELECT * FROM topics ORDER BY id").fetchall(),
                con.execute("SELECT * FROM messages ORDER BY id").fetchall())


@pytest.fixture(scope="module")
def recorded(tmp_path_factory) -> tuple[bytes, int]:
    """A bag of about 300 pages with two sensors, its bytes and its number of events."""
    path = sensor_bag(tmp_path_factory.mktemp("recorded") / "run.db3", {
        "lidar": range(0, 2000 * NS, NS // 10), "imu": range(0, 2000 * NS, NS // 7)})
    return path.read_bytes(), core.Mission.from_ros_bag(str(path)).event_count()


# ---- Broken files ------------------------------------------------------------------------------

@pytest.mark.parametrize("keep, message", [
    (lambda size: 0, "Failed to parse data: no such table: topics"),
    (lambda size: 50, MALFORMED),  # inside the header
    (lambda size: 100, MALFORMED),  # the header alone
    (lambda size: PAGE, MALFORMED),  # the first page: the schema, no tables
    (lambda size: 2 * PAGE + 10, MALFORMED),
    (lambda size: size // 2, MALFORMED),
    (lambda size: size - PAGE, MALFORMED),  # the last page gone
], ids=["empty", "mid-header", "header", "first page", "mid-page", "half", "last page"])
def test_truncated_bag(tmp_path, recorded, keep, message):
    data, _ = recorded
    path = tmp_path / "run.db3"
    path.write_bytes(data[:keep(len(data))])
    with unchanged(tmp_path):
        assert load_in_child(path) == {"error": message}


def page_roles(path: Path) -> dict[str, int]:
    with contextlib.closing(sqlite3.connect(path)) as con:
        roots = dict(con.execute("SELECT name, rootpage FROM sqlite_master"))
        try:
            leaf = con.execute("SELECT pageno FROM dbstat WHERE name = 'messages'"
                               " AND pagetype = 'leaf' ORDER BY pageno LIMIT 1 OFFSET 50")
            roots["messages leaf"] = leaf.fetchone()[0]
        except sqlite3.OperationalError:
            pass  # this SQLite has no dbstat table
    return {"header page": 1, **roots}


@pytest.mark.parametrize("role, message", [
    ("header page", "Failed to parse data: file is not a database"),
    ("topics", MALFORMED),
    ("messages", MALFORMED),
    ("messages leaf", MALFORMED),
    ("timestamp_idx", None),
])
def test_page_overwritten_with_garbage(tmp_path, recorded, role, message):
    data, events = recorded
    path = tmp_path / "run.db3"
    path.write_bytes(data)
    roles = page_roles(path)
    if role not in roles:
        pytest.skip("this SQLite cannot tell which pages hold the messages (no dbstat)")
    garbled = bytearray(data)
    start = (roles[role] - 1) * PAGE
    garbled[start:start + PAGE] = random.Random(role).randbytes(PAGE)
    path.write_bytes(garbled)
    with unchanged(tmp_path):
        outcome = load_in_child(path)
    if message is None:
        # The reader never visits the timestamp index; the reference statement per topic
        # would, and would report it malformed. Either outcome is clean.
        assert outcome in ({"events": events}, {"error": MALFORMED})
    else:
        assert outcome == {"error": message}


# ---- Files that change -----------------------------------------------------------------------

WRITER = textwrap.dedent(
    """
    import sqlite3, sys, time
    con = sqlite3.connect(sys.argv[1], isolation_level=None)
    con.execute("PRAGMA busy_timeout = 10000")
    deadline = time.monotonic() + float(sys.argv[2])
    batches = 0
    while time.monotonic() < deadline:
        con.execute("BEGIN IMMEDIATE")
        con.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (1, ?, x'00')",
                        [(batches * 10 + i,) for i in range(10)])
        con.execute("COMMIT")
        batches += 1
        if batches == 1:
            print("recording", flush=True)  # the log and its index exist from here on
        if batches % 50 == 0:
            con.execute("PRAGMA wal_checkpoint(PASSIVE)")
        time.sleep(0.001)  # a recorder writes in bursts
    con.close()
    print(batches)
    """
)


def bag_in_mode(path: Path, messages: int, journal_mode: str = "wal") -> Path:
    write_bag(path, [(1, "/scan", "t")], [(1, i, b"") for i in range(messages)])
    with contextlib.closing(sqlite3.connect(path)) as con:
        assert con.execute(f"PRAGMA journal_mode = {journal_mode}").fetchone() == (journal_mode,)
    return path


@pytest.mark.parametrize("journal_mode", ["wal", "delete"])
def test_bag_while_another_process_records(tmp_path, journal_mode):
    """Every load sees one committed state (whole batches of ten) and never an older one; a
    load waits out the recorder's locks instead of failing."""
    path = bag_in_mode(tmp_path / "run.db3", 1000, journal_mode)
    writer = subprocess.Popen([sys.executable, "-c", WRITER, str(path), "2"],
                              stdout=subprocess.PIPE, text=True)
    counts = []
    try:
        assert writer.stdout.readline() == "recording\n"
        while writer.poll() is None:
            counts.append(core.Mission.from_ros_bag(str(path)).event_count())
    finally:
        batches = int(writer.communicate(timeout=60)[0].split()[-1])
    assert writer.returncode == 0
    assert len(counts) > 1
    assert all(count % 10 == 0 for count in counts), counts
    assert counts == sorted(counts)
    total = 1000 + 10 * batches
    assert core.Mission.from_ros_bag(str(path)).event_count() == total
    _, messages = rows(path)
    assert len(messages) == total
    with contextlib.closing(sqlite3.connect(path)) as con:
        assert con.execute("PRAGMA integrity_check").fetchone() == ("ok",)


# Each transaction adds a topic with ten messages and ten messages to each of /scan and /imu:
# every committed state has as many LiDAR scans as IMU readings, and 3000 more of those than
# odometry updates.
GROWING_RECORDER = textwrap.dedent(
    """
    import os, sqlite3, sys, time
    con = sqlite3.connect(sys.argv[1], isolation_level=None)
    con.execute("PRAGMA busy_timeout = 10000")
    batch = 0
    # At most 3000 transactions: a slow (sanitized) reader must not let the bag grow without end.
    while not os.path.exists(sys.argv[2]) and batch < 3000:
        batch += 1
        con.execute("BEGIN IMMEDIATE")
        con.execute("INSERT INTO topics VALUES (?, ?, 't', 'cdr', '')",
                    (batch + 2, f"/odom_{batch}"))
        con.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, x'00')",
                        [(topic, batch * 100 + i, ) for topic in (1, 2, batch + 2)
                         for i in range(10)])
        con.execute("COMMIT")
        if batch == 1:
            print("recording", flush=True)
        # A recorder writes in bursts some milliseconds apart. Commits back to back would starve
        # a rollback-journal reader of its lock beyond any busy timeout: SQLite is not fair.
        time.sleep(0.005)
    while not os.path.exists(sys.argv[2]):
        time.sleep(0.01)
    con.close()
    print(batch)
    """
)


def specified_counts(path: Path) -> dict:
    return dict(core.Mission.from_ros_bag(str(path)).get_event_counts())


def recording_counts(path: Path) -> dict:
    return dict(vantorel.open(path, decode=False).mission.get_event_counts())


def bag_being_recorded(tmp_path: Path, journal_mode: str) -> Path:
    path = write_bag(tmp_path / "run.db3", [(1, "/scan", "t"), (2, "/imu", "t")],
                     [(topic, i, b"") for topic in (1, 2) for i in range(3000)])
    with contextlib.closing(sqlite3.connect(path)) as con:
        con.execute(f"PRAGMA journal_mode = {journal_mode}")
    return path


@contextlib.contextmanager
def growing_recorder(path: Path, stop: Path):
    """Records into the bag while the block runs; yields a list that then holds the number of
    transactions."""
    recorder = subprocess.Popen([sys.executable, "-c", GROWING_RECORDER, str(path), str(stop)],
                                stdout=subprocess.PIPE, text=True)
    batches: list[int] = []
    try:
        assert recorder.stdout.readline() == "recording\n"
        yield batches
    finally:
        stop.touch()
        batches.append(int(recorder.communicate(timeout=60)[0].split()[-1]))


def state_of(counts: dict) -> tuple[int, int, int]:
    return counts["lidar_scan"], counts["imu_data"], counts.get("odometry_update", 0)


def torn_states(states: list[tuple[int, int, int]]) -> list[tuple[int, int, int]]:
    return [state for state in states if not state[0] == state[1] == state[2] + 3000]


@pytest.mark.parametrize("journal_mode", ["wal", "delete"])
@pytest.mark.parametrize("counts_of", [specified_counts, recording_counts],
                         ids=["from_ros_bag", "open"])
def test_loads_of_a_bag_being_recorded_see_whole_transactions(tmp_path, journal_mode, counts_of):
    """Also where open() reads parts of a rollback-journal bag on several connections."""
    path = bag_being_recorded(tmp_path, journal_mode)
    states = []
    with growing_recorder(path, tmp_path / "stop") as batches:
        for _ in range(100):
            states.append(state_of(counts_of(path)))
    torn = torn_states(states)
    assert not torn, torn
    assert states == sorted(states)
    assert states[-1] > states[0], "the recorder wrote nothing during the loads"
    assert core.Mission.from_ros_bag(str(path)).event_count() == 6000 + 30 * batches[0]


def test_loads_side_by_side_in_one_process_keep_each_others_locks(tmp_path):
    """A load opens the bag to read its first bytes, and closing a descriptor drops every lock
    the process holds on the file: that must never be the read lock of another load."""
    path = bag_being_recorded(tmp_path, "delete")
    with growing_recorder(path, tmp_path / "stop"), ThreadPoolExecutor(4) as pool:
        runs = pool.map(lambda counts_of: [state_of(counts_of(path)) for _ in range(40)],
                        [specified_counts, recording_counts] * 2)
        states = [state for run in runs for state in run]
    torn = torn_states(states)
    assert not torn, torn
    assert len(set(states)) > 1, "the recorder wrote nothing during the loads"


def test_wal_left_by_a_recorder_that_died(tmp_path):
    """Rows only in the write-ahead log are read; the log is neither applied nor removed."""
    path = wal_bag(tmp_path, recorder_died=True)
    assert (tmp_path / "run.db3-wal").stat().st_size > 0
    with unchanged(tmp_path):
        assert core.Mission.from_ros_bag(str(path)).event_count() == 12


def test_file_deleted_or_replaced_between_calls(tmp_path):
    path = sensor_bag(tmp_path / "run.db3", {"lidar": range(0, 10 * NS, NS), "odometry": [NS]})
    mission = core.Mission.from_ros_bag(str(path))
    answers = (mission.to_json(), mission.get_event_counts(), mission.explain_failure(9.0))
    path.unlink()
    assert (mission.to_json(), mission.get_event_counts(), mission.explain_failure(9.0)) == answers
    sensor_bag(tmp_path / "other.db3", {"imu": [NS]}).replace(path)
    assert mission.to_json() == answers[0]
    assert core.Mission.from_ros_bag(str(path)).event_count() == 1


# Waits until the loading process has the bag open, then changes the file under it.
MEDDLER = textwrap.dedent(
    """
    import os, sys, time
    pid, path, action = int(sys.argv[1]), sys.argv[2], sys.argv[3]
    target = os.path.realpath(path)
    deadline = time.monotonic() + 60
    while time.monotonic() < deadline:
        try:
            fds = os.listdir(f"/proc/{pid}/fd")
        except FileNotFoundError:
            break
        if any(os.path.realpath(f"/proc/{pid}/fd/{fd}") == target for fd in fds):
            break
    print(time.time())  # the change begins
    if action == "delete":
        os.unlink(path)
    elif action == "replace":
        os.replace(sys.argv[4], path)
    elif action == "truncate":
        os.truncate(path, 0)
    elif action == "garble":
        with open(path, "r+b") as bag:
            bag.seek(4096)
            bag.write(os.urandom(os.path.getsize(path) - 4096))
    """
)

DURING_LOAD = textwrap.dedent(
    """
    import json, subprocess, sys, time
    import vantorel._core as core
    path, action, spare = sys.argv[1], sys.argv[2], sys.argv[3]
    meddler = subprocess.Popen([sys.executable, "-c", sys.argv[4], str(__import__("os").getpid()),
                                path, action, spare], stdout=subprocess.PIPE, text=True)
    try:
        outcome = {"events": core.Mission.from_ros_bag(path).event_count()}
    except OSError as error:
        outcome = {"error": str(error)}
    finished = time.time()
    acted = float(meddler.communicate(timeout=60)[0])
    print(json.dumps([outcome, acted < finished]))
    """
)


LARGE_BAG_MESSAGES = 3_000_000


@pytest.fixture(scope="module")
def large_bag(tmp_path_factory) -> Path:
    """Big enough that the load is still reading when the file changes under it."""
    return write_bag(tmp_path_factory.mktemp("large") / "run.db3", [(1, "/scan", "t")],
                     ((1, i, b"") for i in range(LARGE_BAG_MESSAGES)))


@pytest.mark.parametrize("action", ["delete", "replace", "truncate", "garble"])
def test_file_changed_while_it_is_read(tmp_path, large_bag, action):
    """The load that has the file open reads it to the end: deleting or replacing the name
    leaves it the file it opened; changing the bytes under it gives the error for them."""
    path = tmp_path / "run.db3"
    shutil.copyfile(large_bag, path)
    spare = sensor_bag(tmp_path / "spare.db3", {"imu": [NS]})
    result = subprocess.run(
        [sys.executable, "-c", DURING_LOAD, str(path), action, str(spare), MEDDLER],
        capture_output=True, text=True, timeout=300, env=child_environment())
    assert result.returncode == 0, result.stderr[-2000:]
    outcome, during_load = json.loads(result.stdout)
    assert during_load, "the load ended before the file changed"
    if action in ("delete", "replace"):
        assert outcome == {"events": LARGE_BAG_MESSAGES}
    else:
        # How far the reader had got when the bytes changed decides between these.
        assert outcome in ({"events": LARGE_BAG_MESSAGES}, {"error": MALFORMED},
                           {"error": "Failed to parse data: file is not a database"},
                           {"error": "Failed to parse data: no such table: messages"}), outcome


# ---- Permissions -------------------------------------------------------------------------------

def without_override() -> tuple[str, ...]:
    """A command prefix under which file permissions bite, or a skip when none exists."""
    if os.geteuid() != 0:
        return ()
    prefix = ("setpriv", "--bounding-set=-dac_override,-dac_read_search")
    if shutil.which("setpriv") is None:
        pytest.skip("running as root and setpriv is missing: permissions cannot bite")
    with tempfile.TemporaryDirectory() as directory:
        secret = Path(directory) / "secret"
        secret.write_bytes(b"x")
        secret.chmod(0)
        probe = subprocess.run([*prefix, "cat", str(secret)], capture_output=True)
    if probe.returncode == 0:
        pytest.skip("running as root with capabilities that cannot be dropped: "
                    "permissions cannot bite")
    return prefix


@pytest.fixture
def guarded(tmp_path):
    """A directory whose permissions the test sets, restored afterwards for the clean-up."""
    directory = tmp_path / "guarded"
    directory.mkdir()
    yield directory
    directory.chmod(0o755)


@pytest.mark.parametrize("file_mode, directory_mode, expected", [
    (0o444, 0o755, {"events": 3}),
    (0o644, 0o555, {"events": 3}),
    (0o444, 0o555, {"events": 3}),
    (0o200, 0o755, {"error": "Failed to parse data: unable to open database file"}),
    (0o000, 0o555, {"error": "Failed to parse data: unable to open database file"}),
], ids=["read-only file", "read-only folder", "both", "not readable", "nothing allowed"])
def test_permissions(guarded, file_mode, directory_mode, expected):
    prefix = without_override()
    path = sensor_bag(guarded / "run.db3", {"lidar": [NS, 2 * NS], "imu": [NS]})
    path.chmod(file_mode)
    guarded.chmod(directory_mode)
    with unchanged(guarded):
        assert load_in_child(path, prefix) == expected


HOT_JOURNAL = ("Failed to parse data: a rollback journal beside the bag is from an unfinished"
               " write; copy the bag and journal elsewhere to recover it")

# Dies in the middle of a transaction that spilled pages to the file: the journal stays, hot.
DIE_MID_TRANSACTION = textwrap.dedent(
    """
    import os, sqlite3, sys
    con = sqlite3.connect(sys.argv[1])
    con.execute("PRAGMA cache_size = 1")
    con.execute("BEGIN")
    con.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (1, ?, ?)",
                    [(i, bytes(2000)) for i in range(200)])
    os._exit(0)
    """
)


def hot_journal_of_the_bag(directory: Path) -> Path:
    path = sensor_bag(directory / "run.db3", {"lidar": [NS]})
    subprocess.run([sys.executable, "-c", DIE_MID_TRANSACTION, str(path)], check=True)
    return path


def stale_journal_of_another_database(directory: Path) -> Path:
    """A healthy bag of 600 messages beside the hot journal another database left."""
    (directory / "elsewhere").mkdir()
    other = hot_journal_of_the_bag(directory / "elsewhere")
    path = sensor_bag(directory / "run.db3", {"lidar": range(0, 600 * NS, NS)})
    shutil.move(other.with_name("run.db3-journal"), directory / "run.db3-journal")
    shutil.rmtree(directory / "elsewhere")
    return path


@pytest.mark.parametrize("make", [hot_journal_of_the_bag, stale_journal_of_another_database])
@pytest.mark.parametrize("folder_mode", [0o755, 0o555], ids=["writable folder", "read-only folder"])
def test_journal_beside_the_bag_is_never_played_back(guarded, make, folder_mode):
    """Playing a journal back rewrites the bag (and a journal of another database corrupts it):
    the load refuses, and the bag and journal stay as they were for a recovery elsewhere."""
    prefix = without_override() if folder_mode == 0o555 else ()
    path = make(guarded)
    assert (guarded / "run.db3-journal").stat().st_size > 0
    guarded.chmod(folder_mode)
    with unchanged(guarded):
        assert load_in_child(path, prefix) == {"error": HOT_JOURNAL}
    assert sorted(os.listdir(guarded)) == ["run.db3", "run.db3-journal"]


def wal_bag(directory: Path, recorder_died: bool) -> Path:
    """A WAL bag closed cleanly (no log beside it), or with its log and index left behind."""
    path = bag_in_mode(directory / "run.db3", 5)
    if recorder_died:
        subprocess.run([sys.executable, "-c", textwrap.dedent(
            """
            import os, sqlite3, sys
            con = sqlite3.connect(sys.argv[1])
            con.execute("PRAGMA wal_autocheckpoint = 0")
            con.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (1, ?, x'')",
                            [(10 + i,) for i in range(7)])
            con.commit()
            os._exit(0)  # no close: no checkpoint
            """), str(path)], check=True)
    return path


@pytest.mark.parametrize("recorder_died", [False, True], ids=["closed", "recorder died"])
@pytest.mark.parametrize("file_mode, directory_mode", [(0o444, 0o755), (0o644, 0o555),
                                                       (0o444, 0o555)],
                         ids=["read-only file", "read-only folder", "both"])
def test_wal_bag_that_cannot_be_written(guarded, recorder_died, file_mode, directory_mode):
    """Loaded, and not one file more beside it: a read-only connection could never remove a
    log or index it created."""
    prefix = without_override()
    path = wal_bag(guarded, recorder_died)
    for entry in guarded.iterdir():
        entry.chmod(file_mode)
    guarded.chmod(directory_mode)
    names = sorted(os.listdir(guarded))
    with unchanged(guarded):
        assert load_in_child(path, prefix) == {"events": 12 if recorder_died else 5}
    assert sorted(os.listdir(guarded)) == names


LOG_WITHOUT_INDEX = ("Failed to parse data: the bag's write-ahead log has no index (-shm) beside"
                     " it and the folder is read-only; copy the bag with its -wal file to a"
                     " writable folder")


def log_without_index(path: Path) -> Path:
    """The log copied without the index that SQLite would have to create to read it."""
    path.with_name(path.name + "-shm").unlink()
    return path


# Mounts the folder read-only over itself in a private mount namespace, then loads.
ON_READ_ONLY_MOUNT = 'mount --bind "$1" "$1" && mount -o remount,bind,ro "$1" && shift && "$@"'


def read_only_mount() -> tuple[str, ...]:
    if shutil.which("unshare") is None:
        pytest.skip("no unshare: a read-only mount cannot be made")
    probe = subprocess.run(["unshare", "-m", "sh", "-c", "mount --bind / / 2>&1"],
                           capture_output=True, text=True)
    if probe.returncode != 0:
        pytest.skip("a private mount namespace is not permitted here: "
                    + (probe.stdout + probe.stderr).strip()[:200])
    return ("unshare", "-m", "sh", "-c", ON_READ_ONLY_MOUNT, "sh")


@pytest.mark.parametrize("make, expected", [
    (lambda d: sensor_bag(d / "run.db3", {"lidar": [NS, 2 * NS], "imu": [NS]}), {"events": 3}),
    (lambda d: wal_bag(d, recorder_died=False), {"events": 5}),
    (lambda d: wal_bag(d, recorder_died=True), {"events": 12}),
    (hot_journal_of_the_bag, {"error": HOT_JOURNAL}),
    (lambda d: log_without_index(wal_bag(d, recorder_died=True)), {"error": LOG_WITHOUT_INDEX}),
], ids=["rollback journal bag", "WAL bag", "WAL bag with its log", "hot journal",
        "log without its index"])
def test_bag_on_a_read_only_mount(tmp_path, make, expected):
    prefix = read_only_mount()
    folder = tmp_path / "media"
    folder.mkdir()
    path = make(folder)
    with unchanged(folder):
        assert load_in_child(path, (*prefix, str(folder))) == expected


# ---- Things that are not bag files -------------------------------------------------------------

def make_directory(path: Path) -> None:
    path.mkdir()
    (path / "inside").write_text("x")


def make_link_loop(path: Path) -> None:
    os.symlink(path.with_name("other.db3"), path)
    os.symlink(path, path.with_name("other.db3"))


def make_fifo(path: Path) -> None:
    os.mkfifo(path)


def make_socket(path: Path) -> None:
    server = socket.socket(socket.AF_UNIX)
    server.bind(str(path))
    make_socket.keep = server  # open for the length of the test


@pytest.mark.parametrize("make, message", [
    (make_directory, "Failed to parse data: unable to open database file"),
    (make_link_loop, "Failed to read file: Bag file not found: {path}"),
    (make_fifo, "Failed to parse data: not a regular file: {path}"),
    (make_socket, "Failed to parse data: not a regular file: {path}"),
    (lambda path: os.symlink("/dev/null", path),
     "Failed to parse data: not a regular file: {path}"),
    (lambda path: os.symlink("/dev/zero", path),
     "Failed to parse data: not a regular file: {path}"),
    (lambda path: os.symlink(path.with_name("nowhere.db3"), path),
     "Failed to read file: Bag file not found: {path}"),
], ids=["directory", "link loop", "fifo", "socket", "/dev/null", "/dev/zero", "dangling link"])
def test_not_a_bag_file(tmp_path, make, message):
    path = tmp_path / "run.db3"
    make(path)
    with unchanged(tmp_path):
        assert load_in_child(path, timeout=30) == {"error": message.format(path=path)}


# ---- SQL that a bag brings along -------------------------------------------------------------

COUNTING_FOREVER = "WITH RECURSIVE n(i) AS (SELECT 1 UNION ALL SELECT i + 1 FROM n) SELECT "


@pytest.mark.parametrize("table, kind, sql", [
    ("topics", "a view", "CREATE VIEW topics AS " + COUNTING_FOREVER
     + "i AS id, '/scan' AS name, 't' AS type FROM n"),
    ("messages", "a view", "CREATE VIEW messages AS " + COUNTING_FOREVER
     + "1 AS topic_id, i AS timestamp, x'00' AS data FROM n"),
    ("messages", "a virtual table",
     "CREATE VIRTUAL TABLE messages USING fts5(topic_id, timestamp, data)"),
], ids=["recursive topics view", "recursive messages view", "virtual messages table"])
def test_views_and_virtual_tables_are_refused(tmp_path, table, kind, sql):
    """A few kilobytes of SQL could otherwise run without end, fill the disk with temporary
    data or reach code that only trusted schemas should reach."""
    path = tmp_path / "run.db3"
    with contextlib.closing(sqlite3.connect(path)) as con, con:
        for other in ("topics", "messages"):
            if other != table:
                con.executescript(STANDARD_SCHEMA.split(";")[0 if other == "topics" else 1])
        con.execute(sql)
        con.execute("INSERT INTO topics(id, name, type, serialization_format, offered_qos_profiles)"
                    " VALUES (1, '/scan', 't', 'cdr', '')" if table == "messages" else "SELECT 1")
    with unchanged(tmp_path):
        assert load_in_child(path, timeout=60) == {"error": (
            f"Failed to parse data: {table} is {kind}; a bag's topics and messages must be"
            " ordinary tables, and views and virtual tables are refused")}


# ---- Extreme contents --------------------------------------------------------------------------

def test_a_million_topics(tmp_path):
    topics = [(i, f"/scan_{i}" if i % 2 else f"/tf_{i}", "t") for i in range(1, 1_000_001)]
    path = write_bag(tmp_path / "run.db3", topics, ((i, i, b"") for i in range(1, 1_000_001)))
    with unchanged(tmp_path):
        mission = core.Mission.from_ros_bag(str(path))
    assert mission.event_count() == 500_000
    assert mission.get_event_counts() == [("lidar_scan", 500_000)]
    assert mission.get_all_events()[-1].get_timestamp() == "1970-01-01T00:00:00.000999999+00:00"


def test_path_longer_than_sqlite_takes(tmp_path):
    folder = tmp_path
    while len(str(folder)) < 3000:
        folder /= "f" * 200
    folder.mkdir(parents=True)
    bag = sensor_bag(tmp_path / "run.db3", {"lidar": [NS], "imu": [NS]}).rename(folder / "run.db3")
    with unchanged(folder):
        assert core.Mission.from_ros_bag(str(bag)).event_count() == 2


def test_names_that_are_not_utf8_and_long_paths_through_open(tmp_path):
    folder = tmp_path
    while len(str(folder)) < 3000:
        folder /= "f" * 200
    folder.mkdir(parents=True)
    for directory in (tmp_path, folder):
        written = sensor_bag(tmp_path / "written.db3", {"lidar": [NS, 2 * NS], "imu": [NS]})
        path = os.fsencode(directory) + b"/run\xff\xfe.db3"
        os.rename(written, path)
        with unchanged(directory):
            recording = open_recording(path)
        assert [(topic.name, topic.count) for topic in recording.topics] == [
            ("/scan", 2), ("/imu/data", 1)]
        os.unlink(path)


SPLIT_UNDER_A_DESCRIPTOR_LIMIT = textwrap.dedent(
    """
    import resource, sys
    resource.setrlimit(resource.RLIMIT_NOFILE, (1024, 1024))
    import vantorel
    recording = vantorel.open(sys.argv[1])
    print(len(recording.files), sum(topic.count for topic in recording.topics))
    """
)


def test_a_split_of_more_files_than_descriptors_opens_them_in_turn(tmp_path):
    folder = tmp_path / "split"
    folder.mkdir()
    first = sensor_bag(tmp_path / "one.db3", {"imu": [NS]})
    for index in range(1030):
        shutil.copyfile(first, folder / f"split_{index}.db3")
    result = subprocess.run([sys.executable, "-c", SPLIT_UNDER_A_DESCRIPTOR_LIMIT, str(folder)],
                            capture_output=True, text=True, timeout=300, env=child_environment())
    assert result.returncode == 0, result.stderr[-2000:]
    assert result.stdout.split() == ["1030", "1030"]


REPEATED_ROWS_SCHEMA = STANDARD_SCHEMA.replace("id INTEGER PRIMARY KEY, name", "id, name", 1)


def test_a_topic_row_repeated_is_one_topic_through_open(tmp_path):
    path = write_bag(tmp_path / "run.db3", [(1, "/scan", "t")], [(1, i, b"") for i in range(50)],
                     schema=REPEATED_ROWS_SCHEMA)
    with contextlib.closing(sqlite3.connect(path)) as con, con:
        con.executemany("INSERT INTO topics VALUES (1, ?, 't', 'cdr', '')",
                        [(f"/imu_{i}",) for i in range(1000)])
    assert core.Mission.from_ros_bag(str(path)).event_count() == 50 * 1001
    recording = open_recording(path)
    assert [(topic.name, topic.count) for topic in recording.topics] == [("/scan", 50)]
    assert recording.warnings == ["1000 rows of the topics table repeat a topic id listed before;"
                                  " each id is read as the topic of its first row"]


def everything_said(mission, instant: str, analysed: float) -> dict:
    """What each method of the mission answers, with its own id and name blanked out."""
    def answer(call):
        try:
            return plain(call())
        except (ValueError, RuntimeError) as error:
            return f"{type(error).__name__}: {error}"
    failures = mission.detect_failures()
    at = failures[0].get_timestamp() if failures else 0.0
    said = {
        "count": mission.event_count(),
        "duration": mission.duration_seconds(),
        "sensors": mission.get_available_sensors(),
        "frames": [answer(lambda s=s: mission.get_sensor_frames(s))
                   for s in ("lidar", "camera", "imu", "odometry")],
        "multi": answer(lambda: mission.get_multi_sensor_frames(["lidar", "imu"])),
        "at": answer(lambda: mission.get_events_at_timestamp(instant)),
        "counts": plain(mission.get_event_counts()),
        "events": plain(mission.get_all_events()),
        "failures": plain(failures),
        "analysis": answer(lambda: mission.analyze_failure(analysed)),
        "explanation": answer(lambda: mission.explain_failure(at)),
        "actions": answer(lambda: mission.recommend_actions(at)),
        "exports": [answer(export) for export in (
            mission.export_geojson, mission.export_kml, mission.export_geotiff_metadata,
            mission.export_geopackage_metadata)],
        "document events": json.loads(mission.to_json())["events"],
    }
    text = json.dumps(said)
    for own in (mission.mission_id(), mission.name()):
        text = text.replace(json.dumps(own)[1:-1], "<own>")
    return json.loads(plain(text))  # and the failures' fresh random ids


def test_topic_rows_repeated_say_what_the_same_topics_spelled_out_say(tmp_path):
    # Rows that list topic ids 1 and 2 again, among others, at instants that often coincide;
    # the same bag with each row given its own id and its own copy of the messages.
    rows = [(1, "/scan"), (2, "/odom"), (1, "/scan"), (1, "/imu"), (3, "/tf"), (1, "/lidar"),
            (2, "/odom"), (4, "/robot_pose"), (1, "/scan"), (1, "/scan")]
    rng = random.Random(7)
    grid = [i * NS // 4 for i in range(40)]
    messages = {1: [rng.choice(grid[:20]) for _ in range(60)],
                2: [rng.choice(grid) for _ in range(60)],
                3: grid[:5],
                4: [rng.choice(grid) for _ in range(30)]}
    repeated = write_bag(tmp_path / "repeated.db3", [(i, name, "t") for i, name in rows],
                         [(i, t, b"") for i, times in messages.items() for t in times],
                         schema=REPEATED_ROWS_SCHEMA)
    spelled_out = write_bag(
        tmp_path / "spelled_out.db3",
        [(100 + n, name, "t") for n, (_, name) in enumerate(rows)],
        [(100 + n, t, b"") for n, (i, _) in enumerate(rows) for t in messages[i]])
    instant = "1970-01-01T00:00:02+00:00"
    odometry = min(t for t in messages[2] if t >= 2 * NS) / NS  # IMU readings come before it
    said = everything_said(core.Mission.from_ros_bag(str(repeated)), instant, odometry)
    assert said == everything_said(core.Mission.from_ros_bag(str(spelled_out)), instant, odometry)
    assert said["count"] == 60 * 6 + 60 * 2 + 30
    assert said["failures"] and said["at"]
    assert core.Mission.from_ros_bag(str(repeated)).analyze_failure(odometry).get_hypotheses()


# The child loads a bag of one topic listed in many rows and tells how much memory that took.
REPEATED_LOAD = textwrap.dedent(
    """
    import json, resource, sys
    import vantorel._core as core
    before = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss
    mission = core.Mission.from_ros_bag(sys.argv[1])
    grew = resource.getrusage(resource.RUSAGE_SELF).ru_maxrss - before
    print(json.dumps({"events": mission.event_count(), "counts": mission.get_event_counts(),
                      "duration": mission.duration_seconds(), "grew_kib": grew,
                      "failures": len(mission.detect_failures())}))
    """
)


def test_a_topic_listed_in_a_thousand_rows_holds_its_events_once(tmp_path):
    # 20 M events: held one by one they would take at least 640 MB.
    path = write_bag(tmp_path / "run.db3", [(1, "/scan", "t")] * 1000,
                     ((1, i * 10_000_000, b"") for i in range(20_000)),
                     schema=REPEATED_ROWS_SCHEMA)
    result = subprocess.run([sys.executable, "-c", REPEATED_LOAD, str(path)], capture_output=True,
                            text=True, timeout=300, env=child_environment())
    assert result.returncode == 0, result.stderr[-2000:]
    loaded = json.loads(result.stdout)
    assert loaded["events"] == loaded["counts"][0][1] == 20_000_000
    assert loaded["duration"] == 199
    assert loaded["grew_kib"] < 64 * 1024


def test_a_topic_name_of_one_megabyte(tmp_path, caplog):
    name = "/scan" + "x" * (1 << 20)
    path = write_bag(tmp_path / "run.db3", [(1, name, "t" * (1 << 20))], [(1, NS, b"")])
    caplog.set_level(logging.DEBUG, logger=CATEGORY)
    with unchanged(tmp_path):
        mission = core.Mission.from_ros_bag(str(path))
    assert [e.get_event_type() for e in mission.get_all_events()] == ["lidar_scan"]
    assert f"Topic {name}: found 1 messages" in [r.getMessage() for r in caplog.records]


def test_topic_names_that_are_not_utf8(tmp_path, caplog):
    path = tmp_path / "run.db3"
    with contextlib.closing(sqlite3.connect(path)) as con, con:
        con.executescript(STANDARD_SCHEMA)
        for topic_id, name in [(1, b"/scan\xff\xfe"), (2, b"\xc3(/imu"), (3, b"/odom\xed\xa0\x80")]:
            con.execute("INSERT INTO topics VALUES (?, CAST(? AS TEXT), 't', 'cdr', '')",
                        (topic_id, name))
            con.execute("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, x'00')",
                        (topic_id, topic_id * NS))
    caplog.set_level(logging.DEBUG, logger=CATEGORY)
    with unchanged(tmp_path):
        mission = core.Mission.from_ros_bag(str(path))
    assert [e.get_event_type() for e in mission.get_all_events()] == [
        "lidar_scan", "imu_data", "odometry_update"]
    messages = [r.getMessage() for r in caplog.records if r.levelno == logging.DEBUG]
    assert messages == ["Topic /scan\ufffd\ufffd: found 1 messages",
                        "Topic \ufffd(/imu: found 1 messages",
                        "Topic /odom\ufffd\ufffd\ufffd: found 1 messages"]


def test_topic_names_that_are_not_utf8_are_shown_escaped(tmp_path):
    path = tmp_path / "run.db3"
    names = [b"/scan\xff\xfe", b"\xc3(/imu", b"/odom\xed\xa0\x80"]
    with contextlib.closing(sqlite3.connect(path)) as con, con:
        con.executescript(STANDARD_SCHEMA)
        for topic_id, name in enumerate(names, start=1):
            con.execute("INSERT INTO topics VALUES (?, CAST(? AS TEXT), 't', 'cdr', '')",
                        (topic_id, name))
            con.executemany("INSERT INTO messages(topic_id, timestamp, data) VALUES (?, ?, x'00')",
                            [(topic_id, t * NS // 10) for t in range(topic_id * 10)])
    shown = [name.decode(errors="backslashreplace") for name in names]
    assert [topic.name for topic in open_recording(path).topics] == shown
    page = tmp_path / "page.html"
    for command in (["info"], ["failures"], ["failures", "--json"], ["report", "-o", str(page)]):
        result = subprocess.run([sys.executable, "-m", "vantorel", *command, str(path)],
                                capture_output=True, text=True, env=child_environment())
        assert result.returncode == 0, (command, result.stderr)
        if command == ["info"]:
            assert all(name in result.stdout for name in shown)
    assert "/scan\\xff\\xfe" in page.read_text()


def test_timestamps_at_the_limits_of_a_64_bit_integer(tmp_path):
    stamps = [INT64_MIN, INT64_MIN + 1, -1, 0, INT64_MAX - 1, INT64_MAX]
    path = write_bag(tmp_path / "run.db3",
                     [(1, "/scan", "t"), (2, "/imu", "t"), (3, "/odom", "t")],
                     [(1, t, b"") for t in stamps]
                     + [(2, INT64_MIN, b""), (3, INT64_MIN + NS, b"")])
    with unchanged(tmp_path):
        mission = core.Mission.from_ros_bag(str(path))
    events = mission.get_all_events()
    first, last = events[0].get_timestamp(), events[-1].get_timestamp()
    assert first == "1677-09-21T00:12:43.145224192+00:00"
    assert last == "2262-04-11T23:47:16.854775807+00:00"
    assert mission.duration_seconds() == (INT64_MAX - INT64_MIN) // NS
    assert len(mission.get_events_at_timestamp(last)) == 1
    assert len(mission.get_events_at_timestamp(first)) == 2
    assert '"timestamp":"2262-04-11T23:47:16.854775807Z"' in mission.to_json()
    dropouts = [f for f in mission.detect_failures() if f.get_failure_type() == "sensor_dropout"]
    assert sorted(f.get_evidence()["sensor"] for f in dropouts) == ["imu", "odometry"]
    assert mission.explain_failure(dropouts[0].get_timestamp())
    assert len(mission.recommend_actions(-9.3e9)) == 3
    # The odometry update a second after the earliest instant, caused by the IMU reading there.
    analysis = mission.analyze_failure((INT64_MIN + NS) / NS)
    assert analysis.get_primary_hypothesis().endswith("→ Odometry Update → Failure")
    with pytest.raises(ValueError, match="^Could not analyze failure at this timestamp$"):
        mission.analyze_failure(9.3e9)
    for export in (mission.export_geojson, mission.export_kml, mission.export_geopackage_metadata):
        assert export()


# ---- What the commands write -------------------------------------------------------------------

def command(*arguments, prefix: tuple[str, ...] = ()) -> subprocess.CompletedProcess:
    return subprocess.run([*prefix, sys.executable, "-m", "vantorel", *map(str, arguments)],
                          capture_output=True, text=True, timeout=300, env=child_environment())


def one_line_error(result: subprocess.CompletedProcess, fragment: str) -> None:
    lines = [line for line in result.stderr.splitlines() if "warning:" not in line]
    assert result.returncode == 1, result.stderr
    assert len(lines) == 1 and lines[0].startswith("vantorel: error: "), result.stderr
    assert fragment in lines[0]


@pytest.fixture
def outputs_folder(tmp_path):
    sensor_bag(tmp_path / "good.db3", {"lidar": [NS, 2 * NS], "imu": [NS]})
    sensor_bag(tmp_path / "other.db3", {"imu": [NS]})
    (tmp_path / "link.html").symlink_to("other.db3")
    folder = tmp_path / "folder"
    folder.mkdir()
    sensor_bag(folder / "folder_0.db3", {"imu": [NS]})
    (folder / "metadata.yaml").write_text(
        "rosbag2_bagfile_information:\n  relative_file_paths: [folder_0.db3]\n")
    return tmp_path


@pytest.mark.parametrize("arguments, fragment", [
    (["report", "good.db3", "-o", "link.html"], "link.html: it is a bag file"),
    (["export", "good.db3", "--format", "json", "-o", "good.db3"], "it is the bag being read"),
    (["report", "good.db3", "-o", "good.db3"], "it is the bag being read"),
    (["plot", "folder", "-o", "folder/../folder/timeline.png"], "is a bag folder"),
    (["export", "good.db3", "--format", "kml", "-o", "folder/out.kml"], "is a bag folder"),
    (["fleet", "good.db3", "--json", "other.db3"], "it is a bag file"),
])
def test_outputs_never_overwrite_a_bag(outputs_folder, monkeypatch, arguments, fragment):
    monkeypatch.chdir(outputs_folder)
    with unchanged(outputs_folder):
        one_line_error(command(*arguments), fragment)


def test_an_output_replaces_a_link_and_never_writes_through_it(outputs_folder):
    notes = outputs_folder / "notes.txt"
    notes.write_text("mine")
    (outputs_folder / "page.json").symlink_to(notes)
    result = command("export", outputs_folder / "good.db3", "--format", "json",
                     "-o", outputs_folder / "page.json")
    assert result.returncode == 0, result.stderr
    assert notes.read_text() == "mine"
    assert not (outputs_folder / "page.json").is_symlink()
    assert "id" in json.loads((outputs_folder / "page.json").read_text())
    assert sorted(p.name for p in outputs_folder.iterdir() if p.name.startswith(".")) == []


# A tmpfs of 64 kB in a private mount namespace, holding an old page.html; what it holds after
# the command is printed.
ON_A_FULL_DISK = ('mount -t tmpfs -o size=64k tmpfs "$1" && echo old > "$1/page.html" && '
                  'disk="$1" && shift && "$@"; status=$?; ls -a "$disk"; cat "$disk/page.html"; '
                  'exit $status')


@pytest.mark.parametrize("arguments", [
    ["report", "{bag}", "-o", "{disk}/page.html"],
    ["export", "{bag}", "--format", "json", "-o", "{disk}/page.html"],
])
def test_a_full_disk_leaves_no_partial_output(tmp_path, arguments):
    read_only_mount()  # skips where a private mount namespace is not permitted
    from scripted import Scenario

    bag = Scenario().odometry("/odom", 100, 0, 30).write(tmp_path / "run")
    disk = tmp_path / "disk"
    disk.mkdir()
    result = command(*[a.format(bag=bag, disk=disk) for a in arguments],
                     prefix=("unshare", "-m", "sh", "-c", ON_A_FULL_DISK, "sh", str(disk)))
    one_line_error(result, "page.html: No space left on device")
    assert result.stdout.split() == [".", "..", "page.html", "old"]


def test_ctrl_c_while_the_page_is_written_leaves_the_old_page_and_says_one_line(tmp_path):
    # The Ctrl-C comes once the whole page is in its temporary file, just before it is renamed.
    from scripted import Scenario

    bag = Scenario().odometry("/odom", 100, 0, 10).write(tmp_path / "run")
    (tmp_path / "page.html").write_text("old")
    prelude = ("import os, signal; synced = os.fsync;"
               " os.fsync = lambda fd: (os.kill(os.getpid(), signal.SIGINT), synced(fd)); ")
    result = subprocess.run(
        [sys.executable, "-c", prelude + "import sys; from vantorel.cli import main;"
         " sys.exit(main(sys.argv[1:]))", "report", str(bag), "-o", str(tmp_path / "page.html")],
        capture_output=True, text=True, timeout=300, env=child_environment())
    assert (result.returncode, result.stderr) == (130, "vantorel: interrupted\n")
    assert (tmp_path / "page.html").read_text() == "old"
    assert sorted(p.name for p in tmp_path.iterdir()) == ["page.html", "run"]


# ---- metadata.yaml ------------------------------------------------------------------------------

ALIAS_BOMB = "".join(f"{n}: &{n} [{', '.join([f'*{p}'] * 9)}]\n" for p, n in zip("abcdefgh", "bcdefghi"))


@pytest.mark.parametrize("metadata, fragment", [
    ("a: &a [x, x, x, x, x, x, x, x, x]\n" + ALIAS_BOMB
     + "rosbag2_bagfile_information: {relative_file_paths: *i}\n",
     "uses YAML aliases, which a bag's metadata never holds"),
    ("rosbag2_bagfile_information:\n  relative_file_paths: [../other/run.db3]\n",
     "lists ../other/run.db3 outside the folder"),
    ("rosbag2_bagfile_information:\n  relative_file_paths: [/etc/passwd]\n",
     "lists /etc/passwd outside the folder"),
    ("rosbag2_bagfile_information:\n  relative_file_paths: [run.db3, run.db3, run.db3]\n",
     "lists run.db3 more than once"),
    ("rosbag2_bagfile_information:\n  relative_file_paths: ["
     + ", ".join(f"m{i}.db3" for i in range(100_000)) + "]\n",
     "lists m0.db3, m1.db3, m2.db3 and 99997 more, which the folder does not hold"),
    ("rosbag2_bagfile_information:\n  relative_file_paths: ["
     + ", ".join(f"m{i}.db3" for i in range(100_001)) + "]\n",
     "lists 100001 files, more than a bag holds"),
    # PyYAML's C composer recursed past the stack (a crash), its constructor past Python's.
    ("rosbag2_bagfile_information:\n  relative_file_paths: " + "[" * 100_000 + "]" * 100_000,
     "nests deeper than a bag's metadata (100 levels)"),
    ("rosbag2_bagfile_information:\n  relative_file_paths: [run.db3]\n  more:\n"
     + "    " + "- " * 3000 + "x\n", "nests deeper than a bag's metadata"),
    ("rosbag2_bagfile_information:\n  relative_file_paths: [run.db3]\n  compression_mode: "
     + "9" * 5000 + "\n", "holds a value no bag's metadata holds"),
    # Names no file can have: a NUL, one too long, a loop of links.
    ('rosbag2_bagfile_information:\n  relative_file_paths: ["run\\0.db3"]\n',
     "lists 'run\\x00.db3', which the folder does not hold"),
    ("rosbag2_bagfile_information:\n  relative_file_paths: [" + "x" * 100_000 + "]\n",
     "lists xxxxx"),
    ("rosbag2_bagfile_information:\n  relative_file_paths: [loop/run.db3]\n",
     "lists loop/run.db3, which the folder does not hold"),
])
def test_a_hostile_metadata_yaml_is_one_short_line(tmp_path, metadata, fragment):
    folder = tmp_path / "bag"
    folder.mkdir()
    (folder / "loop").symlink_to("loop")
    sensor_bag(folder / "run.db3", {"imu": [NS]})
    (tmp_path / "other").mkdir()
    sensor_bag(tmp_path / "other" / "run.db3", {"imu": [NS]})
    (folder / "metadata.yaml").write_text(metadata)
    with pytest.raises(vantorel.BagError) as raised:
        open_recording(folder)
    message = str(raised.value)
    assert fragment in message and "\n" not in message and len(message) < 400
    # A file of the folder opened on its own does not depend on the folder's metadata.
    assert [t.name for t in open_recording(folder / "run.db3").topics] == ["/imu/data"]
