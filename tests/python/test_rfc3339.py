"""The RFC 3339 parser against Python's own date arithmetic, driven through the time probe."""

from __future__ import annotations

import calendar
import re
import subprocess
from datetime import datetime, timezone
from pathlib import Path

import pytest
from hypothesis import example, given, settings
from hypothesis import strategies as st
from probes import built_probe

EPOCH = datetime(1970, 1, 1, tzinfo=timezone.utc)
MIN_SECOND = -62_135_596_800  # 0001-01-01T00:00:00Z
MAX_SECOND = 253_402_300_799  # 9999-12-31T23:59:59Z

MESSAGES = {
    "input is out of range",
    "no possible date and time matching input",
    "input is not enough for unique date and time",
    "input contains invalid characters",
    "premature end of input",
    "trailing input",
    "bad or unsupported format string",
}


class Probe:
    """One long-running probe process: a line in, a line out."""

    def __init__(self, executable: Path) -> None:
        self._process = subprocess.Popen(
            [str(executable)], stdin=subprocess.PIPE, stdout=subprocess.PIPE
        )

    def parse(self, text: bytes) -> str:
        assert b"\n" not in text
        assert self._process.stdin is not None and self._process.stdout is not None
        self._process.stdin.write(text + b"\n")
        self._process.stdin.flush()
        answer = self._process.stdout.readline()
        assert answer.endswith(b"\n"), f"probe stopped on {text!r} (exit {self._process.poll()})"
        return answer[:-1].decode()

    def close(self) -> None:
        assert self._process.stdin is not None
        self._process.stdin.close()
        assert self._process.wait(timeout=10) == 0


@pytest.fixture(scope="module")
def probe():
    running = Probe(built_probe("time_probe"))
    yield running
    running.close()


@st.composite
def rfc3339_texts(draw) -> str:
    year = draw(st.one_of(st.integers(1, 9999), st.sampled_from([1, 2, 1970, 9998, 9999])))
    month = draw(st.integers(1, 12))
    day = draw(st.integers(1, calendar.monthrange(year, month)[1]))
    hour = draw(st.integers(0, 23))
    minute = draw(st.integers(0, 59))
    second = draw(st.integers(0, 59))
    fraction = draw(st.one_of(st.just(""), st.text("0123456789", min_size=1, max_size=12)))
    separator = draw(st.sampled_from("Tt "))
    offset = draw(
        st.one_of(
            st.sampled_from(["Z", "z", "+00:00", "-00:00"]),
            st.builds(
                "{}{:02}:{:02}".format,
                st.sampled_from("+-"),
                st.integers(0, 23),
                st.integers(0, 59),
            ),
        )
    )
    text = f"{year:04}-{month:02}-{day:02}{separator}{hour:02}:{minute:02}:{second:02}"
    if fraction:
        text += "." + fraction
    return text + offset


def expected_answer(text: str) -> str:
    # datetime knows neither "z" nor more than microseconds; the nanoseconds come from the text.
    reference = datetime.fromisoformat(text[:-1] + "Z" if text.endswith("z") else text)
    fraction = re.match(r"\.(\d+)", text[19:])
    nanos = int(((fraction.group(1) if fraction else "") + "000000000")[:9])
    assert reference.microsecond == nanos // 1000
    delta = reference - EPOCH
    seconds = delta.days * 86_400 + delta.seconds
    if not MIN_SECOND <= seconds <= MAX_SECOND:
        return "err input is out of range"
    return f"ok {seconds} {nanos}"


@settings(max_examples=1000, deadline=None)
@given(rfc3339_texts())
@example("0001-01-01T00:00:00+00:01")
@example("9999-12-31T23:59:59.999999999-01:00")
@example("1969-12-31T23:59:59.123456789123+23:59")
def test_valid_texts_give_the_instant_that_datetime_computes(probe, text):
    assert probe.parse(text.encode()) == expected_answer(text)


def mutations(text: str):
    positions = st.integers(0, len(text))
    noise = st.text(st.characters(blacklist_characters="\n"), min_size=1, max_size=3)
    return st.one_of(
        st.builds(lambda i, n: text[: i] + n + text[i:], positions, noise),
        st.builds(lambda i, n: text[: i] + n + text[i + 1 :], positions, noise),
        st.builds(lambda i: text[: i] + text[i + 1 :], positions),
        st.builds(lambda i: text[: i], positions),
    )


garbage = st.one_of(
    st.binary(max_size=64).map(lambda b: b.replace(b"\n", b"")),
    rfc3339_texts().flatmap(mutations).map(lambda s: s.encode("utf-8", "surrogatepass")),
)


@settings(max_examples=2000, deadline=None)
@given(garbage)
@example(b"")
@example(b"\x00")
@example(b"2024-03-01T12:00:00.\xff")
def test_garbage_never_crashes_and_gets_one_of_the_seven_messages(probe, text):
    answer = probe.parse(text)
    if answer.startswith("ok "):
        seconds, nanos = map(int, answer[3:].split())
        assert MIN_SECOND <= seconds <= MAX_SECOND and 0 <= nanos < 2_000_000_000
    else:
        assert answer.startswith("err ") and answer[4:] in MESSAGES
