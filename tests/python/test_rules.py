"""Rules files: the schema, where each error is, and how names find their settings."""

from __future__ import annotations

import re
import textwrap
from pathlib import Path

import pytest

from vantorel.rules import FILE_NAME, Rules, RulesError, find_rules

README = Path(__file__).resolve().parents[2] / "README.md"


def readme_rules() -> str:
    """The rules file the README publishes: its first YAML block with a `topics:` key."""
    blocks = re.findall(r"^```yaml\n(.*?)^```$", README.read_text(encoding="utf-8"),
                        re.S | re.M)
    return next(block for block in blocks if "\ntopics:" in block)


def test_the_published_example_reads_and_names_find_their_settings() -> None:
    rules = Rules.from_text(readme_rules(), source="vantorel.yaml")
    assert rules.robot("robot2").footprint_radius_m == 0.35
    assert rules.robot("/robot2").near_collision_clearance_m == 0.10  # from "*"
    assert rules.robot("robot1").footprint_radius_m == 0.22
    front = rules.topic("/camera/front/compressed")
    assert (front.rate_hz, front.tolerance, front.max_dropped) == (15, 0.3, 0.05)
    assert rules.topic("/camera/front/image_raw").rate_hz is None
    assert rules.topic("/cmd_vel").rhythm == "event"
    assert rules.incident("costmap_anomaly").ignores("/global_costmap/costmap")
    assert not rules.incident("costmap_anomaly").ignores("/local_costmap/costmap")
    assert rules.mission.max_start_skew_s == 5


def test_the_exact_name_wins_over_globs_and_longer_globs_over_shorter() -> None:
    rules = Rules.from_dict({"topics": {
        "*": {"required": True, "max_gap_s": 9},
        "/camera/*": {"max_gap_s": 2, "rate_hz": 30},
        "/camera/left*": {"rate_hz": 15},
        "/camera/left/image": {"max_gap_s": 1},
    }})
    left = rules.topic("/camera/left/image")
    assert (left.max_gap_s, left.rate_hz, left.required) == (1, 15, True)
    right = rules.topic("/camera/right/image")
    assert (right.max_gap_s, right.rate_hz, right.required) == (2, 30, True)


def test_a_glob_matches_as_its_stars_say_in_time_linear_in_the_name() -> None:
    import fnmatch
    import itertools

    from vantorel.rules import _matches

    words = ["".join(w) for n in range(6) for w in itertools.product("ab*", repeat=n)]
    names = ["".join(w) for n in range(6) for w in itertools.product("ab", repeat=n)]
    wrong = [(p, n) for p in words for n in names if _matches(p, n) != fnmatch.fnmatchcase(n, p)]
    assert wrong == []
    assert _matches("/ns/*/scan", "/ns/robot/front/scan") and not _matches("ab*ba", "aba")
    # A regular expression backtracked for hours here (eight seconds at 32 letters).
    rules = Rules.from_dict({"topics": {"/" + "*a" * 14 + "*c": {"rate_hz": 10},
                                        "/*": {"max_gap_s": 1}}})
    assert (rules.topic("/" + "a" * 200).rate_hz, rules.topic("/" + "a" * 200 + "c").rate_hz) \
        == (None, 10)


def test_severity_follows_duration_once_thresholds_are_set() -> None:
    rule = Rules.from_text("incidents: {topic_gap: {severity: {high_after_s: 2.0}}}") \
        .incident("topic_gap")
    assert rule.severity("medium", 2.5) == "high"
    assert rule.severity("high", 1.0) == "medium"  # short of the threshold: below high
    assert rule.severity("low", 1.0) == "low"
    graded = Rules.from_dict({"incidents": {"topic_gap": {"severity": {
        "medium_after_s": 1, "critical_after_s": 10}}}}).incident("topic_gap")
    assert [graded.severity("high", s) for s in (0.5, 1, 9.9, 10)] == \
        ["low", "medium", "medium", "critical"]


# (document, line, key, words of the problem)
ERRORS = [
    ("topics:\n  /scan: {rate_hz: 10, tolerence: 0.2}\n", 2, "topics./scan.tolerence",
     "unknown key"),
    ("robot:\n  a: {}\n", 1, "robot", "unknown key"),
    ("topics:\n  /scan:\n    rate_hz: ten\n", 3, "topics./scan.rate_hz", "must be a number"),
    ("topics:\n  /scan: {rate_hz: -1}\n", 2, "topics./scan.rate_hz", "above 0"),
    ("topics:\n  /scan: {rate_hz: .nan}\n", 2, "topics./scan.rate_hz", "above 0"),
    ("topics:\n  /scan: {rate_hz: true}\n", 2, "topics./scan.rate_hz", "must be a number"),
    ("topics:\n  /scan: {rate_hz: 10, tolerance: 1.5}\n", 2, "topics./scan.tolerance",
     "at most 1"),
    ("topics:\n  /scan: {tolerance: 0.2}\n", 2, "topics./scan.tolerance", "needs a rate_hz"),
    ("topics:\n  /scan: {required: 'yes please'}\n", 2, "topics./scan.required",
     "true or false"),
    ("topics:\n  /scan: {max_gap_s: 0}\n", 2, "topics./scan.max_gap_s", "above 0"),
    ("topics:\n  /scan: {max_dropped: 2}\n", 2, "topics./scan.max_dropped", "at most 1"),
    ("topics:\n  /cmd: {rhythm: bursty}\n", 2, "topics./cmd.rhythm", "event, periodic"),
    ("topics:\n  /cmd: {rhythm: event, rate_hz: 5}\n", 2, "topics./cmd.rate_hz",
     "event topic"),
    ("topics:\n  scan: {rate_hz: 10}\n", 2, "topics.scan", "begin with /"),
    ("topics:\n  /scan: {rate_hz: 10}\n  /scan: {rate_hz: 5}\n", 3, "topics./scan",
     "appears twice (first at line 2)"),
    ("topics:\n  /scan: 10\n", 2, "topics./scan", "must be a mapping"),
    ("topics: [/scan]\n", 1, "topics", "must be a mapping"),
    ("robots:\n  '*': {footprint_radius_m: 0}\n", 2, "robots.*.footprint_radius_m", "above 0"),
    ("robots:\n  '*': {near_collision_clearance_m: -0.1}\n", 2,
     "robots.*.near_collision_clearance_m", "at least 0"),
    ("incidents:\n  topic_gaps: {}\n", 2, "incidents.topic_gaps", "unknown key"),
    ("incidents:\n  topic_gap:\n    ignore_topics: /scan\n", 3, "incidents.topic_gap.ignore_topics",
     "list of topic names"),
    ("incidents:\n  topic_gap:\n    ignore_topics: [/a, 3]\n", 3,
     "incidents.topic_gap.ignore_topics[1]", "topic name"),
    ("incidents:\n  topic_gap:\n    severity: {high_after: 2}\n", 3,
     "incidents.topic_gap.severity.high_after", "unknown key"),
    ("incidents:\n  topic_gap:\n    severity:\n      high_after_s: 1\n      medium_after_s: 2\n",
     4, "incidents.topic_gap.severity.high_after_s", "shorter than medium_after_s"),
    ("mission: {max_start_skew_s: '5 s'}\n", 1, "mission.max_start_skew_s", "must be a number"),
    ("- a\n- b\n", 1, "(top level)", "must be a mapping"),
    ("topics:\n  /scan: {rate_hz: 10\n", 3, "", "does not parse as YAML"),
    ("topics:\n  /scan: {rate_hz: " + "9" * 5000 + "}\n", 2, "", "bad value"),
]


@pytest.mark.parametrize(("document", "line", "key", "problem"), ERRORS)
def test_every_schema_error_names_the_file_line_and_key(tmp_path: Path, document: str,
                                                        line: int, key: str, problem: str
                                                        ) -> None:
    path = tmp_path / FILE_NAME
    path.write_text(document)
    with pytest.raises(RulesError) as raised:
        Rules.load(path)
    error = raised.value
    assert (error.line, error.key) == (line, key)
    assert problem in error.problem
    assert str(error).startswith(f"{path}:{line}: ")
    assert "\n" not in str(error)


def test_a_document_nesting_past_the_yaml_composer_is_refused() -> None:
    with pytest.raises(RulesError, match=r"^<rules>: nests too deeply$"):
        Rules.from_text("topics: " + "[" * 5000 + "]" * 5000)


def test_a_dict_is_checked_as_a_file_is() -> None:
    with pytest.raises(RulesError, match=r"^<rules>: topics\./scan\.rate_hz: must be a number"):
        Rules.from_dict({"topics": {"/scan": {"rate_hz": "10"}}})


def test_aliases_that_expand_without_bound_are_refused() -> None:
    lines = ["a0: &a0 [/x, /x, /x, /x, /x, /x, /x, /x, /x, /x]"]
    lines += [f"a{i}: &a{i} [*a{i - 1}, *a{i - 1}, *a{i - 1}, *a{i - 1}, *a{i - 1}, *a{i - 1},"
              f" *a{i - 1}, *a{i - 1}, *a{i - 1}, *a{i - 1}]" for i in range(1, 9)]
    with pytest.raises(RulesError, match="expands to more than"):
        Rules.from_text("\n".join(lines))
    # An alias used a few times is fine.
    rules = Rules.from_text(textwrap.dedent("""\
        topics:
          /a: &camera {rate_hz: 15, tolerance: 0.3}
          /b: *camera
        """))
    assert rules.topic("/b").rate_hz == 15


def test_an_empty_file_holds_no_rule_and_a_missing_one_is_an_error(tmp_path: Path) -> None:
    (tmp_path / "empty.yaml").write_text("# nothing yet\n")
    assert Rules.load(tmp_path / "empty.yaml").checked_topics(["/scan"]) == []
    with pytest.raises(RulesError, match="cannot be read"):
        Rules.load(tmp_path / "absent.yaml")


def test_the_rules_file_is_found_beside_the_bag_or_in_the_nearest_parent(tmp_path: Path
                                                                         ) -> None:
    site = tmp_path / "site"
    bag = site / "day1" / "run"
    bag.mkdir(parents=True)
    (bag / "run_0.db3").write_bytes(b"")
    assert find_rules(bag) is None
    (tmp_path / FILE_NAME).write_text("")
    assert find_rules(bag) == tmp_path / FILE_NAME
    (site / FILE_NAME).write_text("")
    assert find_rules(bag / "run_0.db3") == site / FILE_NAME
    (bag / FILE_NAME).write_text("")
    assert find_rules(bag) == bag / FILE_NAME
    assert find_rules(bag / "run_0.db3") == bag / FILE_NAME
