"""Any message of a recording, decoded from its definition: `Recording.messages()` yields
`(topic, time_ns, Message)` in time order.

A `Message` is read-only: its fields are attributes (`msg.motors[1].current`), nested messages
are Messages, arrays of messages are tuples of them, arrays of numbers are tuples (bytes for
uint8), strings are str. Its type's constants are attributes too. Values are built from the
decoded message when first asked for.
"""

from __future__ import annotations

from collections.abc import Iterator
from typing import Any

__all__ = ["Message", "MessageError"]


class MessageError(ValueError):
    """A stored message that does not decode with its topic's definition."""


def _constant(primitive: str, text: str) -> Any:
    try:
        if primitive == "string":
            return text
        if primitive == "bool":
            return text.strip().lower() in ("true", "1")
        if primitive.startswith("float"):
            return float(text)
        return int(text, 0)
    except ValueError:
        return text


class _Type:
    """One message type of a schema: its field names and what each one holds."""

    __slots__ = ("name", "fields", "index", "nested", "is_list", "constants")

    def __init__(self, name: str, fields: list[tuple[str, str, int, str, int]],
                 constants: list[tuple[str, str, str]]) -> None:
        self.name = name
        self.fields = tuple(f[0] for f in fields)
        self.index = {f[0]: i for i, f in enumerate(fields)}
        self.nested: list[Any] = [f[2] for f in fields]  # type positions, then _Types
        self.is_list = tuple(bool(f[3]) for f in fields)
        self.constants = {name: _constant(primitive, value) for name, primitive, value in constants}


def schema_types(description: list[Any]) -> list[_Type]:
    """The _Types of a schema as the native module describes it, nested types linked."""
    types = [_Type(name, fields, constants) for name, fields, constants in description]
    for t in types:
        t.nested = [types[n] if n >= 0 else None for n in t.nested]
    return types


class Message:
    """A decoded message: fields as attributes, read-only."""

    __slots__ = ("_tree", "_first", "_type", "_values")
    _tree: Any
    _first: int
    _type: _Type
    _values: dict[int, Any] | None

    def __init__(self, tree: Any, first: int, type_: _Type) -> None:
        _fill(self, tree, first, type_)

    def _field(self, position: int) -> Any:
        values = self._values
        if values is None:
            values = {}
            _set_values(self, values)
        elif position in values:
            return values[position]
        tree, node, nested = self._tree, self._first + position, self._type.nested[position]
        if nested is None:
            value = tree.value(node)
        elif self._type.is_list[position]:
            first, count = tree.children(node)
            value = tuple(Message(tree, tree.children(element)[0], nested)
                          for element in range(first, first + count))
        else:
            value = Message(tree, tree.children(node)[0], nested)
        values[position] = value
        return value

    def __getattr__(self, name: str) -> Any:
        position = self._type.index.get(name)
        if position is not None:
            return self._field(position)
        if name in self._type.constants:
            return self._type.constants[name]
        raise AttributeError(f"{self._type.name} has no field {name!r}")

    def __getitem__(self, name: str) -> Any:
        position = self._type.index.get(name)
        if position is None:
            raise KeyError(name)
        return self._field(position)

    def __setattr__(self, name: str, value: Any) -> None:
        raise AttributeError(f"{self._type.name} messages are read-only")

    def __delattr__(self, name: str) -> None:
        raise AttributeError(f"{self._type.name} messages are read-only")

    def __dir__(self) -> list[str]:
        return [*self._type.fields, *self._type.constants, "to_dict", "__msgtype__"]

    def __iter__(self) -> Iterator[str]:
        return iter(self._type.fields)

    @property
    def __msgtype__(self) -> str:
        """The type's name as the bag's definitions give it, e.g. "sensor_msgs/msg/Imu"."""
        return self._type.name

    def to_dict(self) -> dict[str, Any]:
        """The fields as plain values: nested messages as dicts, arrays as lists (uint8 arrays
        stay bytes)."""
        out: dict[str, Any] = {}
        for position, name in enumerate(self._type.fields):
            value = self._field(position)
            if isinstance(value, Message):
                value = value.to_dict()
            elif isinstance(value, tuple):
                value = [v.to_dict() if isinstance(v, Message) else v for v in value]
            out[name] = value
        return out

    def __eq__(self, other: object) -> bool:
        if not isinstance(other, Message):
            return NotImplemented
        return self._type.name == other._type.name and self.to_dict() == other.to_dict()

    __hash__ = None  # type: ignore[assignment]

    def __repr__(self) -> str:
        fields = ", ".join(f"{name}={self._field(i)!r}" for i, name in enumerate(self._type.fields))
        return f"{self._type.name}({fields})"


# Slots filled through their descriptors: a message is made for every one iterated, and these
# are cheaper than object.__setattr__ past the read-only guard.
_set_tree = getattr(Message, "_tree").__set__
_set_first = getattr(Message, "_first").__set__
_set_type = getattr(Message, "_type").__set__
_set_values = getattr(Message, "_values").__set__
_new = object.__new__


def _fill(message: Message, tree: Any, first: int, type_: _Type) -> None:
    _set_tree(message, tree)
    _set_first(message, first)
    _set_type(message, type_)
    _set_values(message, None)


def make(tree: Any, first: int, type_: _Type) -> Message:
    """A Message of the fields from node `first` on, without Message()'s call overhead."""
    message: Message = _new(Message)
    _fill(message, tree, first, type_)
    return message


def flatten(message: Message, prefix: str = "") -> dict[str, Any]:
    """Each scalar field (numbers, bools, strings) of `message` under its dotted path, nested
    messages expanded; arrays are left out."""
    out: dict[str, Any] = {}
    for position, name in enumerate(message._type.fields):
        value = message._field(position)
        path = prefix + name
        if isinstance(value, Message):
            out.update(flatten(value, path + "."))
        elif not isinstance(value, tuple | bytes):
            out[path] = value
    return out
