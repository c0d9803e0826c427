"""A robot's own rules: what its topics should do and how its incidents are judged.

A rules file is YAML. Every key is checked; an unknown key, a wrong type or a bad value is a
`RulesError` naming the file, the line and the key.

    robots:                       # by robot name ("/robot2" and "robot2" are one), "*" globs
      "*":      {footprint_radius_m: 0.22, near_collision_clearance_m: 0.10}
      /robot2:  {footprint_radius_m: 0.35}
    topics:                       # by topic name, "*" globs (any characters, "/" too)
      /scan:    {rate_hz: 10, tolerance: 0.2, required: true, max_gap_s: 0.5}
      /cmd_vel: {rhythm: event}
    incidents:                    # by incident kind
      costmap_anomaly: {ignore_topics: [/global_costmap/costmap]}
      topic_gap:       {severity: {high_after_s: 2.0}}
    mission:  {max_start_skew_s: 5, max_end_skew_s: 5}

A name takes each setting from the most specific pattern that sets it: the exact name first,
then globs with more literal characters, then the earlier in the file.
"""

from __future__ import annotations

import dataclasses
import math
import os
from collections.abc import Callable, Iterable, Mapping
from dataclasses import dataclass, field, fields
from pathlib import Path
from typing import Any

import yaml

from vantorel.incidents import KINDS, SEVERITIES, Incident

__all__ = [
    "FILE_NAME",
    "IncidentRule",
    "MissionRule",
    "RobotRule",
    "Rules",
    "RulesError",
    "SEVERITIES",
    "TopicRule",
    "find_rules",
]

FILE_NAME = "vantorel.yaml"
RHYTHMS = ("event", "periodic")
DEFAULT_TOLERANCE = 0.1
# A rules file is a few dozen lines; these bound what a hostile one can make us walk.
_MAX_BYTES = 4 * 1024 * 1024
_MAX_NODES = 200_000
_LONGEST_NS = 2**63 - 1


class RulesError(ValueError):
    """A rules file that cannot be used: one line naming the file, the line and the key."""

    def __init__(self, source: str, line: int | None, key: str, problem: str) -> None:
        where = f"{source}:{line}" if line is not None else source
        super().__init__(f"{where}: {key}: {problem}" if key else f"{where}: {problem}")
        self.source = source
        self.line = line
        self.key = key
        self.problem = problem


# --- Rules ---------------------------------------------------------------------------------


@dataclass(frozen=True, slots=True)
class RobotRule:
    footprint_radius_m: float | None = None
    near_collision_clearance_m: float | None = None


@dataclass(frozen=True, slots=True)
class TopicRule:
    rate_hz: float | None = None
    tolerance: float | None = None
    required: bool | None = None
    max_gap_s: float | None = None
    max_dropped: float | None = None
    rhythm: str | None = None

    @property
    def checked(self) -> bool:
        """Whether it asks for a check of its own (not only an incident setting)."""
        return (self.rate_hz is not None or bool(self.required) or self.max_gap_s is not None
                or self.max_dropped is not None)


@dataclass(frozen=True, slots=True)
class IncidentRule:
    ignore_topics: tuple[str, ...] = ()
    # severity -> the duration (s) from which an incident of the kind has at least it
    severity_after_s: Mapping[str, float] = field(default_factory=dict)

    def ignores(self, topic: str | None) -> bool:
        return topic is not None and any(_matches(p, topic) for p in self.ignore_topics)

    def severity(self, native: str, duration_s: float) -> str:
        """The severity of an incident lasting `duration_s`: the gravest level whose duration
        it reaches; short of every one, the core's own level, kept below the mildest set."""
        if not self.severity_after_s:
            return native
        reached = [s for s, after in self.severity_after_s.items() if duration_s >= after]
        if reached:
            return max(reached, key=SEVERITIES.index)
        mildest = min(SEVERITIES.index(s) for s in self.severity_after_s)
        rank = SEVERITIES.index(native) if native in SEVERITIES else 0
        return SEVERITIES[max(0, min(rank, mildest - 1))]


@dataclass(frozen=True, slots=True)
class MissionRule:
    max_start_skew_s: float | None = None
    max_end_skew_s: float | None = None


@dataclass(frozen=True, slots=True)
class _Pattern:
    pattern: str
    rule: Any
    order: int

    def specificity(self) -> tuple[int, int, int]:
        exact = "*" not in self.pattern
        return (int(exact), len(self.pattern.replace("*", "")), -self.order)


def _matches(pattern: str, name: str) -> bool:
    """Whether `name` is `pattern` with each `*` standing for any text. Each piece between
    stars is found at its leftmost place after the last, which is linear in the name: a regular
    expression backtracks without bound on `/*a*a*a*a*a*a*a*a*a*a*a*a*c`."""
    first, *rest = pattern.split("*")
    if not rest:
        return name == pattern
    *middle, last = rest
    end = len(name) - len(last)
    if end < len(first) or not name.startswith(first) or not name.endswith(last):
        return False
    at = len(first)
    for piece in middle:
        found = name.find(piece, at, end)
        if found < 0:
            return False
        at = found + len(piece)
    return True


def _merged(cls: type, patterns: Iterable[_Pattern], name: str) -> Any:
    """One rule of `cls` with each field from the most specific matching pattern."""
    matching = sorted((p for p in patterns if _matches(p.pattern, name)),
                      key=_Pattern.specificity, reverse=True)
    values: dict[str, Any] = {}
    for pattern in matching:
        for f in fields(cls):
            value = getattr(pattern.rule, f.name)
            if f.name not in values and value is not None:
                values[f.name] = value
    return cls(**values)


def _robot_key(name: str) -> str:
    return name.removeprefix("/")


class Rules:
    """What a robot should do, from a rules file (`Rules.load`) or a dict (`Rules.from_dict`)."""

    def __init__(self, *, source: str = "<rules>", robots: Mapping[str, RobotRule] | None = None,
                 topics: Mapping[str, TopicRule] | None = None,
                 incidents: Mapping[str, IncidentRule] | None = None,
                 mission: MissionRule | None = None) -> None:
        self.source = source
        self._robots = [_Pattern(_robot_key(k), v, i) for i, (k, v) in
                        enumerate((robots or {}).items())]
        self._topics = [_Pattern(k, v, i) for i, (k, v) in enumerate((topics or {}).items())]
        self.incident_rules: dict[str, IncidentRule] = dict(incidents or {})
        self.mission = mission or MissionRule()

    def __repr__(self) -> str:
        return (f"<Rules {self.source}: {len(self._robots)} robots, {len(self._topics)} topics, "
                f"{len(self.incident_rules)} incident kinds>")

    @classmethod
    def load(cls, path: str | os.PathLike[str]) -> Rules:
        """The rules of a YAML file; RulesError when it is not a valid rules file."""
        source = os.fspath(path)
        try:
            with open(source, "rb") as stream:
                data = stream.read(_MAX_BYTES + 1)
        except OSError as error:
            raise RulesError(source, None, "", f"cannot be read: {error.strerror or error}")\
                from None
        if len(data) > _MAX_BYTES:
            raise RulesError(source, None, "", f"is larger than {_MAX_BYTES // 1024} KiB")
        return cls.from_text(data, source=source)

    @classmethod
    def from_text(cls, text: str | bytes, *, source: str = "<rules>") -> Rules:
        try:
            node = yaml.compose(text, Loader=yaml.SafeLoader)
        except yaml.YAMLError as error:
            mark = getattr(error, "problem_mark", None)
            problem = getattr(error, "problem", None) or str(error)
            raise RulesError(source, mark.line + 1 if mark else None, "",
                             f"does not parse as YAML: {problem}") from None
        except RecursionError:  # the composer recurses once a level
            raise RulesError(source, None, "", "nests too deeply") from None
        if node is None:
            return cls(source=source)
        return _Reader(source).rules(_from_node(node, _Budget(source)))

    @classmethod
    def from_dict(cls, data: Mapping[str, Any], *, source: str = "<rules>") -> Rules:
        """The rules of a mapping shaped as the file is, checked the same way."""
        return _Reader(source).rules(_from_python(data, _Budget(source)))

    @classmethod
    def coerce(cls, rules: Rules | str | os.PathLike[str] | Mapping[str, Any]) -> Rules:
        """A Rules from what `open(rules=...)` and the checks take: Rules, a path or a dict."""
        if isinstance(rules, Rules):
            return rules
        if isinstance(rules, Mapping):
            return cls.from_dict(rules)
        return cls.load(rules)

    def topic(self, name: str) -> TopicRule:
        """The settings for topic `name`, merged from every pattern that matches it."""
        rule: TopicRule = _merged(TopicRule, self._topics, name)
        return rule

    def robot(self, name: str) -> RobotRule:
        rule: RobotRule = _merged(RobotRule, self._robots, _robot_key(name))
        return rule

    def incident(self, kind: str) -> IncidentRule:
        return self.incident_rules.get(kind, IncidentRule())

    def incident_settings(self, topics: Iterable[str], robots: Iterable[str]
                          ) -> list[tuple[str, str, str]]:
        """The overrides of the incident rules for a recording of these topics and robots,
        as (setting, name, value) rows: each topic's rhythm (periodic where a rate_hz is set)
        and gap threshold (max_gap_s), each kind's ignored topics, each robot's footprint and
        near-collision margin."""
        rows: list[tuple[str, str, str]] = []
        names = list(dict.fromkeys(topics))
        for name in names:
            rule = self.topic(name)
            rhythm = rule.rhythm or ("periodic" if rule.rate_hz is not None else None)
            if rhythm is not None:  # a topic given a rate must keep it
                rows.append(("rhythm", name, rhythm))
            if rule.max_gap_s is not None:
                # A threshold beyond int64's nanoseconds (292 years) is no gap at all.
                rows.append(("gap_threshold_ns", name,
                             str(min(round(min(rule.max_gap_s, 1e10) * 1e9), _LONGEST_NS))))
        for kind, incident in self.incident_rules.items():
            rows += [("ignore", kind, name) for name in names if incident.ignores(name)]
        for robot in dict.fromkeys(robots):
            robot_rule = self.robot(robot)
            for setting in ("footprint_radius_m", "near_collision_clearance_m"):
                value = getattr(robot_rule, setting)
                if value is not None:
                    rows.append((setting, robot, repr(value)))
        return rows

    def judge(self, incidents: Iterable[Incident]) -> list[Incident]:
        """The incidents with the severities the kinds' durations set."""
        judged = []
        for incident in incidents:
            severity = self.incident(incident.kind).severity(incident.severity, incident.duration)
            judged.append(incident if severity == incident.severity
                          else dataclasses.replace(incident, severity=severity))
        return judged

    @property
    def topic_patterns(self) -> list[str]:
        return [p.pattern for p in self._topics]

    def checked_topics(self, names: Iterable[str]) -> list[tuple[str, TopicRule]]:
        """(name, rule) for each topic that has a check of its own: those of `names` that a
        pattern matches, then each exact pattern naming no topic there (it may be missing)."""
        present = list(dict.fromkeys(names))
        rows = [(n, self.topic(n)) for n in present]
        rows = [(n, r) for n, r in rows if r.checked]
        for pattern in self._topics:
            if "*" not in pattern.pattern and pattern.pattern not in present:
                rule = self.topic(pattern.pattern)
                if rule.checked:
                    rows.append((pattern.pattern, rule))
        return rows


def find_rules(bag: str | os.PathLike[str]) -> Path | None:
    """The `vantorel.yaml` beside the bag (in a bag folder, or in the folder of a bag file)
    or in the nearest parent folder; None when there is none."""
    path = Path(os.path.abspath(os.fspath(bag)))
    folder = path if path.is_dir() else path.parent
    for candidate in (folder, *folder.parents):
        found = candidate / FILE_NAME
        if found.is_file():
            return found
    return None


# --- Reading a document with the line of every value ----------------------------------------


@dataclass(slots=True)
class _Item:
    value: Any  # a scalar, a list of _Item, or a list of (_Item key, _Item value)
    line: int | None
    kind: str  # "scalar", "sequence", "mapping"


class _Budget:
    def __init__(self, source: str) -> None:
        self.source = source
        self.left = _MAX_NODES

    def spend(self, line: int | None) -> None:
        self.left -= 1
        if self.left < 0:
            raise RulesError(self.source, line, "", f"expands to more than {_MAX_NODES} values "
                             "(aliases repeating large parts?)")


def _scalar(node: yaml.ScalarNode) -> Any:
    constructor = yaml.constructor.SafeConstructor()
    return constructor.construct_object(node)


def _from_node(node: yaml.Node, budget: _Budget, depth: int = 0) -> _Item:
    line = node.start_mark.line + 1
    budget.spend(line)
    if depth > 20:
        raise RulesError(budget.source, line, "", "nests too deeply")
    if isinstance(node, yaml.MappingNode):
        return _Item([(_from_node(k, budget, depth + 1), _from_node(v, budget, depth + 1))
                      for k, v in node.value], line, "mapping")
    if isinstance(node, yaml.SequenceNode):
        return _Item([_from_node(v, budget, depth + 1) for v in node.value], line, "sequence")
    try:
        value = _scalar(node)
    except (yaml.YAMLError, ValueError) as error:  # ValueError: an integer of 5000 digits
        raise RulesError(budget.source, line, "", f"bad value: {error}") from None
    return _Item(value, line, "scalar")


def _from_python(value: Any, budget: _Budget, depth: int = 0) -> _Item:
    budget.spend(None)
    if depth > 20:
        raise RulesError(budget.source, None, "", "nests too deeply")
    if isinstance(value, Mapping):
        return _Item([(_Item(k, None, "scalar"), _from_python(v, budget, depth + 1))
                      for k, v in value.items()], None, "mapping")
    if isinstance(value, list | tuple):
        return _Item([_from_python(v, budget, depth + 1) for v in value], None, "sequence")
    return _Item(value, None, "scalar")


def _shown(item: _Item) -> str:
    if item.kind != "scalar":
        return f"a {item.kind}"
    if item.value is None:
        return "nothing (null)"
    return repr(item.value)


class _Reader:
    """Checks a document against the schema, building the rules."""

    def __init__(self, source: str) -> None:
        self.source = source

    def fail(self, item: _Item, key: str, problem: str) -> RulesError:
        return RulesError(self.source, item.line, key, problem)

    def mapping(self, item: _Item, key: str, known: Iterable[str] | None = None,
                ) -> dict[str, tuple[_Item, _Item]]:
        if item.kind != "mapping":
            raise self.fail(item, key or "(top level)", f"must be a mapping, not {_shown(item)}")
        entries: dict[str, tuple[_Item, _Item]] = {}
        allowed = list(known) if known is not None else None
        for name, value in item.value:
            path = f"{key}.{name.value}" if key else str(name.value)
            if name.kind != "scalar" or not isinstance(name.value, str) or not name.value:
                raise self.fail(name, path, "keys must be non-empty texts")
            if allowed is not None and name.value not in allowed:
                raise self.fail(name, path, f"unknown key; expected one of {', '.join(allowed)}")
            if name.value in entries:
                first = entries[name.value][0].line
                also = f" (first at line {first})" if first is not None else ""
                raise self.fail(name, path, f"appears twice{also}")
            entries[name.value] = (name, value)
        return entries

    def number(self, item: _Item, key: str, *, low: float, low_open: bool,
               high: float | None = None) -> float:
        value = item.value
        if item.kind != "scalar" or isinstance(value, bool) or not isinstance(value, int | float):
            raise self.fail(item, key, f"must be a number, not {_shown(item)}")
        number = float(value)
        bound = f"{'above' if low_open else 'at least'} {low:g}"
        if high is not None:
            bound += f" and at most {high:g}"
        too_low = number <= low if low_open else number < low
        if not math.isfinite(number) or too_low or (high is not None and number > high):
            raise self.fail(item, key, f"must be {bound}, not {value!r}")
        return number

    def flag(self, item: _Item, key: str) -> bool:
        if item.kind != "scalar" or not isinstance(item.value, bool):
            raise self.fail(item, key, f"must be true or false, not {_shown(item)}")
        return bool(item.value)

    def choice(self, item: _Item, key: str, options: Iterable[str]) -> str:
        names = list(options)
        if item.kind != "scalar" or item.value not in names:
            raise self.fail(item, key, f"must be one of {', '.join(names)}, not {_shown(item)}")
        return str(item.value)

    def topic_name(self, item: _Item, key: str) -> str:
        if item.kind != "scalar" or not isinstance(item.value, str) or not item.value:
            raise self.fail(item, key, f"must be a topic name, not {_shown(item)}")
        if not item.value.startswith(("/", "*")):
            raise self.fail(item, key, f"topic names begin with / (or a * glob), not "
                            f"{item.value!r}")
        return str(item.value)

    def rules(self, document: _Item) -> Rules:
        top = self.mapping(document, "", ("robots", "topics", "incidents", "mission"))
        robots: dict[str, RobotRule] = {}
        topics: dict[str, TopicRule] = {}
        incidents: dict[str, IncidentRule] = {}
        mission = MissionRule()
        if "robots" in top:
            for name, (key, value) in self.mapping(top["robots"][1], "robots").items():
                robots[name] = self.robot(value, f"robots.{name}")
        if "topics" in top:
            for name, (key, value) in self.mapping(top["topics"][1], "topics").items():
                self.topic_name(key, f"topics.{name}")
                topics[name] = self.topic(value, f"topics.{name}")
        if "incidents" in top:
            for name, (key, value) in self.mapping(top["incidents"][1], "incidents",
                                                   KINDS).items():
                incidents[name] = self.incident(value, f"incidents.{name}")
        if "mission" in top:
            mission = self.mission(top["mission"][1], "mission")
        return Rules(source=self.source, robots=robots, topics=topics, incidents=incidents,
                     mission=mission)

    def robot(self, item: _Item, key: str) -> RobotRule:
        values: dict[str, Any] = {}
        for name, (_, value) in self.mapping(item, key, _names(RobotRule)).items():
            values[name] = self.number(value, f"{key}.{name}", low=0.0,
                                       low_open=name == "footprint_radius_m", high=100.0)
        return RobotRule(**values)

    def topic(self, item: _Item, key: str) -> TopicRule:
        readers: dict[str, Callable[[_Item, str], Any]] = {
            "rate_hz": lambda v, k: self.number(v, k, low=0.0, low_open=True, high=1e9),
            "tolerance": lambda v, k: self.number(v, k, low=0.0, low_open=False, high=1.0),
            "required": self.flag,
            "max_gap_s": lambda v, k: self.number(v, k, low=0.0, low_open=True),
            "max_dropped": lambda v, k: self.number(v, k, low=0.0, low_open=False, high=1.0),
            "rhythm": lambda v, k: self.choice(v, k, RHYTHMS),
        }
        entries = self.mapping(item, key, readers)
        values = {name: readers[name](value, f"{key}.{name}")
                  for name, (_, value) in entries.items()}
        if "tolerance" in values and "rate_hz" not in values:
            raise self.fail(entries["tolerance"][0], f"{key}.tolerance",
                            "needs a rate_hz to be a tolerance of")
        if values.get("rhythm") == "event":
            for name in ("rate_hz", "max_dropped"):
                if name in values:
                    raise self.fail(entries[name][0], f"{key}.{name}",
                                    "an event topic (rhythm: event) has no rate to check")
        return TopicRule(**values)

    def incident(self, item: _Item, key: str) -> IncidentRule:
        entries = self.mapping(item, key, ("ignore_topics", "severity"))
        ignore: tuple[str, ...] = ()
        after: dict[str, float] = {}
        if "ignore_topics" in entries:
            topics = entries["ignore_topics"][1]
            if topics.kind != "sequence":
                raise self.fail(topics, f"{key}.ignore_topics",
                                f"must be a list of topic names, not {_shown(topics)}")
            ignore = tuple(self.topic_name(t, f"{key}.ignore_topics[{i}]")
                           for i, t in enumerate(topics.value))
        if "severity" in entries:
            levels = self.mapping(entries["severity"][1], f"{key}.severity",
                                  [f"{s}_after_s" for s in SEVERITIES])
            for name, (_, value) in levels.items():
                after[name.removesuffix("_after_s")] = self.number(
                    value, f"{key}.severity.{name}", low=0.0, low_open=False)
            ordered = sorted(after.items(), key=lambda kv: SEVERITIES.index(kv[0]))
            for (mild, mild_s), (grave, grave_s) in zip(ordered, ordered[1:]):
                if grave_s < mild_s:
                    name = f"{grave}_after_s"
                    raise self.fail(levels[name][0], f"{key}.severity.{name}",
                                    f"{grave_s:g} s is shorter than {mild}_after_s ({mild_s:g} s)")
        return IncidentRule(ignore, after)

    def mission(self, item: _Item, key: str) -> MissionRule:
        values = {name: self.number(value, f"{key}.{name}", low=0.0, low_open=False)
                  for name, (_, value) in self.mapping(item, key, _names(MissionRule)).items()}
        return MissionRule(**values)


def _names(cls: type) -> list[str]:
    return [f.name for f in fields(cls)]
