"""Which files form which recording: one rule for open(), the fleet and every command."""

import os
import pickle
import shutil
import subprocess
import sys
from pathlib import Path

import pytest

import vantorel
from bagfactory import NS, sensor_bag, write_metadata
from bagfactory import touch_files as touch
from vantorel import layout
from vantorel.errors import KINDS


def metadata(folder: Path, *files: str, extra: str = "") -> Path:
    return write_metadata(touch(folder, *files), *files, extra=extra)


def shape(folder: Path):
    """Each recording of the folder as (its path, its files), relative to the folder."""
    return [(str(bag.path.relative_to(folder)), [str(f.relative_to(folder)) for f in bag.files])
            for bag in layout.recordings(folder)]


NINE = [f"robot_{letter}.db3" for letter in "abcdefghi"]


@pytest.mark.parametrize(("make", "expected"), [
    pytest.param(lambda p: touch(p, *NINE), [(n, [n]) for n in NINE], id="nine-independent"),
    # Recorded minutes apart, none numbered: never glued into one recording.
    pytest.param(lambda p: touch(p, "talker.mcap", "test_bag_for_seek.mcap", "empty.mcap"),
                 [("empty.mcap", ["empty.mcap"]), ("talker.mcap", ["talker.mcap"]),
                  ("test_bag_for_seek.mcap", ["test_bag_for_seek.mcap"])], id="unrelated-mcap"),
    pytest.param(lambda p: touch(p, "run_10.db3", "run_2.db3", "run_0.db3", "run_1.db3", "x.txt"),
                 [(".", ["run_0.db3", "run_1.db3", "run_2.db3", "run_10.db3"])],
                 id="true-split-in-number-order"),
    pytest.param(lambda p: touch(p, "run_1.mcap", "run_0.mcap", "other.db3"),
                 [("other.db3", ["other.db3"]), ("run_0.mcap", ["run_0.mcap", "run_1.mcap"])],
                 id="split-beside-a-bag"),
    pytest.param(lambda p: touch(p, "a_0.db3", "a_1.db3", "b_0.db3", "b_1.db3"),
                 [("a_0.db3", ["a_0.db3", "a_1.db3"]), ("b_0.db3", ["b_0.db3", "b_1.db3"])],
                 id="two-splits"),
    pytest.param(lambda p: touch(p, "run_0.db3", "run_1.mcap"),
                 [("run_0.db3", ["run_0.db3"]), ("run_1.mcap", ["run_1.mcap"])],
                 id="numbers-of-two-storages"),
    pytest.param(lambda p: metadata(p / "first", "first_0.db3") and
                 metadata(p / "second", "second_0.mcap", "second_1.mcap") and p,
                 [("first", ["first/first_0.db3"]),
                  ("second", ["second/second_0.mcap", "second/second_1.mcap"])],
                 id="bag-folders"),
    pytest.param(lambda p: metadata(p, "b.db3", "a.db3"), [(".", ["b.db3", "a.db3"])],
                 id="metadata-order"),
])
def test_a_folder_holds_the_recordings_its_files_form(tmp_path, make, expected):
    assert shape(make(tmp_path / "bags")) == expected


def test_open_reads_a_split_without_metadata_as_one_recording(tmp_path):
    folder = tmp_path / "run"
    folder.mkdir()
    for part in range(3):  # written out of order, read in the order of the numbers
        sensor_bag(folder / f"run_{2 - part}.db3", {"lidar": [(2 - part) * NS, (3 - part) * NS]})
    recording = vantorel.open(folder, decode=False)
    assert [f.name for f in recording.files] == ["run_0.db3", "run_1.db3", "run_2.db3"]
    assert recording.name == "run" and recording.mission.event_count() == 6
    assert any("split numbers" in warning for warning in recording.warnings)


def test_open_of_a_folder_of_several_recordings_says_how_many(tmp_path):
    for name in NINE:
        sensor_bag(tmp_path / name, {"lidar": [NS]})
    with pytest.raises(vantorel.BagError) as raised:
        vantorel.open(tmp_path)
    assert raised.value.kind == "several_recordings"
    assert "holds 9 recordings" in str(raised.value) and "fleet" in str(raised.value)
    # Each recording the layout found opens on its own.
    (first, *_) = layout.recordings(tmp_path)
    assert vantorel.open(first, decode=False).mission.event_count() == 1


def bad_metadata(folder, text):
    folder.mkdir()
    (folder / "metadata.yaml").write_text(text)
    return folder


@pytest.mark.parametrize(("make", "kind", "fragment"), [
    (lambda p: p / "gone.db3", "not_found", "not found"),
    (lambda p: metadata(p / "b", "b_0.db3") and (p / "b/b_0.db3").unlink() or p / "b",
     "not_found", "which the folder does not hold"),
    (lambda p: touch(p / "nothing", "notes.txt"), "not_a_bag", "no bag files"),
    (lambda p: bad_metadata(p / "b", "other: 1\n"), "not_a_bag", "rosbag2_bagfile_information"),
    (lambda p: metadata(p / "b"), "not_a_bag", "lists no bag files"),
    (lambda p: bad_metadata(p / "b", "rosbag2_bagfile_information: [unclosed\n"), "corrupt",
     "does not parse"),
    (lambda p: "", "empty", "empty"),
    (lambda p: metadata(p / "b", "b_0.db3", extra="  compression_format: lz4\n"
                        "  compression_mode: FILE\n"), "unsupported", "'lz4'"),
    (lambda p: touch(p / "two", "a.db3", "b.db3"), "several_recordings", "holds 2 recordings"),
], ids=["missing", "listed-missing", "no-bags", "no-mapping", "lists-none", "bad-yaml",
        "empty-path", "compression", "several"])
def test_each_layout_error_has_its_kind(tmp_path, make, kind, fragment):
    with pytest.raises(vantorel.BagError) as raised:
        vantorel.open(make(tmp_path))
    error = raised.value
    assert (error.kind, kind in KINDS) == (kind, True)
    assert fragment in str(error) and "\n" not in str(error)
    copy = pickle.loads(pickle.dumps(error))  # as a fleet worker sends it back
    assert (type(copy), copy.kind, str(copy)) == (vantorel.BagError, kind, str(error))


# Only the keys a layout needs are built from metadata.yaml; these forms must read as the
# whole document would.
@pytest.mark.parametrize(("text", "files", "compression"), [
    ("rosbag2_bagfile_information:\n  relative_file_paths: [a.db3]\n"
     "  compression_mode: MESSAGE\n  compression_format: zstd\n", ["a.db3"], "zstd (message)"),
    ("rosbag2_bagfile_information:\n  relative_file_paths: [x.db3]\n"
     "  relative_file_paths: [a.db3]\n", ["a.db3"], None),  # the last one, as YAML keeps
    ("base: {compression_mode: FILE, compression_format: zstd}\n"
     "rosbag2_bagfile_information:\n  <<: {compression_mode: FILE, compression_format: zstd}\n"
     "  relative_file_paths: [a.db3]\n", ["a.db3"], "zstd (file)"),
    ("rosbag2_bagfile_information:\n  relative_file_paths: ['a.db3']\n  version: 5\n"
     "  compression_mode: ~\n  topics_with_message_count: [{topic_metadata: {name: \"*x\"}}]\n",
     ["a.db3"], None),
], ids=["message-zstd", "repeated-key", "merge-key", "null-and-star-in-string"])
def test_metadata_keys_read_as_the_whole_document_would(tmp_path, text, files, compression):
    folder = touch(tmp_path / "b", "a.db3", "x.db3")
    (folder / "metadata.yaml").write_text(text)
    (bag,) = layout.recordings(folder)
    assert ([f.name for f in bag.files], bag.compression) == (files, compression)


def test_an_unreadable_folder_is_a_permission_error(tmp_path):
    locked = touch(tmp_path / "locked", "a.db3")
    os.chmod(locked, 0)
    probe = ("import sys, vantorel\n"
             "try:\n    vantorel.open(sys.argv[1])\n"
             "except vantorel.BagError as e:\n    print(e.kind)\n")
    command = [sys.executable, "-c", probe, str(locked)]
    if os.geteuid() == 0:  # root reads anything; without these capabilities it does not
        if shutil.which("setpriv") is None:
            pytest.skip("setpriv (util-linux) is needed to drop root's file capabilities")
        command = ["setpriv", "--bounding-set=-dac_override,-dac_read_search", *command]
    try:
        result = subprocess.run(command, capture_output=True, text=True, timeout=60)
    finally:
        os.chmod(locked, 0o755)
    assert result.stdout.strip() == "permission", result.stderr


def test_a_search_never_follows_a_link_out_of_its_tree_or_round_a_loop(tmp_path):
    tree = tmp_path / "tree"
    tree.mkdir()
    sensor_bag(tree / "a.db3", {"imu": [NS]})
    (tmp_path / "outside").mkdir()
    sensor_bag(tmp_path / "outside" / "b.db3", {"imu": [NS]})
    (tree / "up").symlink_to(tmp_path / "outside")
    (tree / "root").symlink_to("/")
    (tree / "loop").symlink_to(tree)
    (tree / "inside").symlink_to(tree / "sub")
    (tree / "sub").mkdir()
    sensor_bag(tree / "sub" / "c.db3", {"imu": [NS]})
    found = [bag.path for bag in layout.search([tree])]
    assert found == [tree / "a.db3", tree / "inside" / "c.db3"]  # the folder once, first seen
