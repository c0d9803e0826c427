"""Any message of a recording, decoded from its definition: `Recording.messages()` yields
`(topic, time_ns, Message)` in time order.

A `Message` is read-only: its fields are attributes (`msg.motors[1].current`) and items
(`msg["motors"]`), iterating it gives its field names, nested messages are Messages, arrays of
messages are tuples of them, arrays of numbers are tuples (bytes for uint8), strings are str.
Its type's constants are attributes too, `__msgtype__` its type's name and `to_dict()` its
fields as plain values. Values are built from the decoded message when first asked for.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import TYPE_CHECKING, Any

from vantorel._private import native

__all__ = ["Message", "MessageError"]

if TYPE_CHECKING:
    class Message:
        """A decoded message (the native class at run time)."""

        __msgtype__: str

        def __getattr__(self, name: str) -> Any: ...
        def __getitem__(self, name: str) -> Any: ...
        def __iter__(self) -> Iterator[str]: ...
        def to_dict(self) -> dict[str, Any]: ...
else:
    Message = native.message_class()


class MessageError(ValueError):
    """A stored message that does not decode with its topic's definition."""


def flatten(message: Any, prefix: str = "") -> dict[str, Any]:
    """Each scalar field (numbers, bools, strings) of `message` under its dotted path, nested
    messages expanded; arrays are left out."""
    out: dict[str, Any] = {}
    for name in message:
        value = message[name]
        path = prefix + name
        if isinstance(value, Message):
            out.update(flatten(value, path + "."))
        elif not isinstance(value, tuple | bytes):
            out[path] = value
    return out
