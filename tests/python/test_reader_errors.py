"""Errors of the native reader reach Python as BagError with the kind a script branches on."""

from __future__ import annotations

import pytest

import vantorel

MCAP_MAGIC = b"\x89MCAP0\r\n"


@pytest.mark.parametrize(("name", "content", "kind", "fragment"), [
    ("a.db3", b"", "empty", "empty"),
    ("a.db3", b"plain text, no bag at all", "not_a_bag", "not SQLite (bad magic)"),
    ("a.bin", b"plain text, no bag at all", "not_a_bag", "none of SQLite, MCAP"),
    ("a.mcap", b"plain text, no bag at all", "not_a_bag", "bad magic"),
    ("a.mcap", MCAP_MAGIC[:5], "truncated", "cut short"),
    ("a.db3", b"SQLite format 3\x00" + bytes(40), "truncated", "cut short"),
    ("a.db3", b"SQLite format 3\x00" + b"\xff" * 200, "corrupt", ""),
], ids=["empty", "text-db3", "text-other", "text-mcap", "mcap-inside-magic",
       "sqlite-inside-header", "sqlite-garbage"])
def test_each_reader_error_has_its_kind(tmp_path, name, content, kind, fragment):
    path = tmp_path / name
    path.write_bytes(content)
    with pytest.raises(vantorel.BagError) as raised:
        vantorel.open(path)
    assert raised.value.kind == kind
    assert fragment in str(raised.value) and "\n" not in str(raised.value)
