"""Number texts of the core against references built from Python's own shortest digits.

The probe (tests/tools/number_probe.cpp) prints the plain, debug, json, fixed-2 and fixed-3
texts of each bit pattern it is given. The 64-bit reference digits come from repr(float), the
32-bit ones from numpy's unique (shortest) positional form of a float32; the fixed reference is
the exact binary value rounded with decimal.Decimal, ties to even.
"""

from __future__ import annotations

import math
import random
import struct
import subprocess
from dataclasses import dataclass
from decimal import ROUND_HALF_EVEN, Decimal, localcontext
from fractions import Fraction
from pathlib import Path

import pytest
from probes import built_probe

np = pytest.importorskip("numpy")

SEED = 0x5EED_2024
RANDOM_BIT_PATTERNS = 20_000
RANDOM_SHORT_DECIMALS = 4_000
RANDOM_BINARY_FRACTIONS = 4_000
MISMATCHES_SHOWN = 10

# Decimal exponents that keep positional notation.
DEBUG_RANGE = range(-4, 16)
JSON_RANGE = {"f64": range(-5, 16), "f32": range(-6, 13)}
DECIMAL_EXPONENTS = {"f64": range(-324, 309), "f32": range(-45, 39)}
FORMS = ("plain", "debug", "json", "fixed2", "fixed3")


@dataclass(frozen=True)
class Width:
    name: str
    bits: int

    def value(self, pattern: int):
        if self.bits == 64:
            return struct.unpack("<d", struct.pack("<Q", pattern))[0]
        return np.uint32(pattern).view(np.float32)

    def pattern(self, value) -> int:
        if self.bits == 64:
            return struct.unpack("<Q", struct.pack("<d", value))[0]
        return int(np.float32(value).view(np.uint32))

    def shortest_text(self, value) -> str:
        if self.bits == 64:
            return repr(value)
        return np.format_float_positional(value, unique=True)

    def next_towards(self, value, direction: float):
        if self.bits == 64:
            return math.nextafter(value, direction)
        return np.nextafter(value, np.float32(direction))

    def rounded(self, value: float):
        return value if self.bits == 64 else np.float32(value)

    def read_back(self, text: str) -> int:
        """Bit pattern of the value of this width nearest to the decimal text, ties to even."""
        if self.bits == 64:
            return self.pattern(float(text))
        return nearest_f32_pattern(text)


WIDTHS = {"f64": Width("f64", 64), "f32": Width("f32", 32)}


def nearest_f32_pattern(text: str) -> int:
    # Converting through a double could round twice; decide between neighbours exactly.
    exact = abs(Fraction(Decimal(text)))
    sign_bit = 0x8000_0000 if text.startswith("-") else 0
    zero, infinity = np.float32(0), np.float32(np.inf)
    with np.errstate(over="ignore"):
        guess = np.float32(float(exact))
        if not np.isfinite(guess):
            return sign_bit | 0x7F80_0000
        candidates = [np.nextafter(guess, zero), guess, np.nextafter(guess, infinity)]
    candidates = [c for c in candidates if np.isfinite(c)]
    best = min(
        candidates,
        key=lambda c: (abs(Fraction(float(c)) - exact), int(c.view(np.uint32)) & 1),
    )
    return sign_bit | int(best.view(np.uint32))


# ---- Reference texts ---------------------------------------------------------------------


def split_shortest(text: str) -> tuple[bool, str, int]:
    """Sign, significant digits and decimal exponent of the first digit, from any layout."""
    negative = text.startswith("-")
    mantissa, _, exponent_text = text.lstrip("-").partition("e")
    whole, _, fraction = mantissa.partition(".")
    digits = whole + fraction
    significant = digits.lstrip("0")
    exponent = len(whole) + int(exponent_text or 0) - (len(digits) - len(significant)) - 1
    significant = significant.rstrip("0")
    if not significant:
        return negative, "0", 0
    return negative, significant, exponent


def positional(negative: bool, digits: str, exponent: int, force_fraction: bool) -> str:
    if exponent < 0:
        body = "0." + "0" * (-exponent - 1) + digits
    elif len(digits) <= exponent + 1:
        body = digits + "0" * (exponent + 1 - len(digits)) + (".0" if force_fraction else "")
    else:
        body = digits[: exponent + 1] + "." + digits[exponent + 1 :]
    return ("-" if negative else "") + body


def scientific(negative: bool, digits: str, exponent: int, plus: bool) -> str:
    mantissa = digits[0] + ("." + digits[1:] if len(digits) > 1 else "")
    exponent_sign = "-" if exponent < 0 else ("+" if plus else "")
    return ("-" if negative else "") + mantissa + "e" + exponent_sign + str(abs(exponent))


def non_finite_name(value) -> str:
    if math.isnan(value):
        return "NaN"
    return "-inf" if value < 0 else "inf"


def fixed_reference(value, decimals: int) -> str:
    with localcontext() as context:
        context.prec = 1200
        exact = Decimal(float(value))  # a float32 widens exactly
        return format(exact.quantize(Decimal(1).scaleb(-decimals), rounding=ROUND_HALF_EVEN), "f")


def reference_texts(width: Width, value) -> dict[str, str]:
    if not math.isfinite(value):
        name = non_finite_name(value)
        return {"plain": name, "debug": name, "json": "null", "fixed2": name, "fixed3": name}
    negative, digits, exponent = split_shortest(width.shortest_text(value))
    json_positional = exponent in JSON_RANGE[width.name]
    debug_positional = exponent in DEBUG_RANGE
    return {
        "plain": positional(negative, digits, exponent, force_fraction=False),
        "debug": positional(negative, digits, exponent, force_fraction=True)
        if debug_positional
        else scientific(negative, digits, exponent, plus=False),
        "json": positional(negative, digits, exponent, force_fraction=True)
        if json_positional
        else scientific(negative, digits, exponent, plus=True),
        "fixed2": fixed_reference(value, 2),
        "fixed3": fixed_reference(value, 3),
    }


# ---- Inputs ------------------------------------------------------------------------------


def special_values(width: Width) -> list:
    info = np.finfo(np.float64 if width.bits == 64 else np.float32)
    tiny = float(info.smallest_subnormal)
    values = [0.0, -0.0, math.inf, -math.inf, math.nan, float(info.max), float(info.tiny), tiny]
    values += [-v for v in values[5:]]
    return [width.rounded(v) for v in values]


def decimal_boundaries(width: Width) -> list:
    """Each power of ten of the width's range with its neighbours on both sides."""
    values = []
    for exponent in DECIMAL_EXPONENTS[width.name]:
        with np.errstate(over="ignore", under="ignore"):
            power = width.rounded(float(Decimal(1).scaleb(exponent)))
        if not (np.isfinite(power) and power > 0):
            continue
        for value in (power, width.next_towards(power, 0.0), width.next_towards(power, math.inf)):
            values += [value, -value]
    return values


def sample_patterns(width: Width) -> list[int]:
    rng = random.Random(f"{SEED}-{width.name}")
    values = special_values(width) + decimal_boundaries(width)
    # Few significant digits across the whole range: the shortest digits are those digits.
    for _ in range(RANDOM_SHORT_DECIMALS):
        exponent = rng.choice(DECIMAL_EXPONENTS[width.name])
        text = f"{rng.randrange(1, 10_000)}e{exponent}"
        with np.errstate(over="ignore", under="ignore"):
            values.append(width.rounded(float(text)))
    # Exact binary fractions: exact ties for the fixed forms.
    for _ in range(RANDOM_BINARY_FRACTIONS):
        values.append(width.rounded(rng.randrange(-(10**6), 10**6) / 2 ** rng.randrange(0, 12)))
    patterns = [width.pattern(v) for v in values]
    patterns += [rng.getrandbits(width.bits) for _ in range(RANDOM_BIT_PATTERNS)]
    return patterns


# ---- Probe -------------------------------------------------------------------------------


@pytest.fixture(scope="module")
def probe() -> Path:
    return built_probe("number_probe")


def run_probe(probe: Path, width: Width, patterns: list[int]) -> list[dict[str, str]]:
    digits = width.bits // 4
    request = "".join(f"{width.name} {p:0{digits}x}\n" for p in patterns)
    result = subprocess.run(
        [str(probe)], input=request, capture_output=True, text=True, check=False, timeout=120
    )
    assert result.returncode == 0, result.stderr
    lines = result.stdout.splitlines()
    assert len(lines) == len(patterns)
    return [dict(zip(FORMS, line.split("\t"), strict=True)) for line in lines]


@pytest.fixture(scope="module", params=["f64", "f32"])
def probed(request, probe):
    width = WIDTHS[request.param]
    patterns = sample_patterns(width)
    return width, patterns, run_probe(probe, width, patterns)


def report(mismatches: list[str]) -> str:
    shown = "\n".join(mismatches[:MISMATCHES_SHOWN])
    return f"{len(mismatches)} mismatches, first ones:\n{shown}"


def test_forms_match_the_reference(probed):
    width, patterns, texts = probed
    mismatches = []
    for pattern, produced in zip(patterns, texts, strict=True):
        expected = reference_texts(width, width.value(pattern))
        for form in FORMS:
            if produced[form] != expected[form]:
                mismatches.append(
                    f"{width.name} {pattern:x} {form}: {produced[form]!r} != {expected[form]!r}"
                )
    assert not mismatches, report(mismatches)


def test_finite_shortest_forms_read_back_to_the_same_value(probed):
    width, patterns, texts = probed
    mismatches = []
    for pattern, produced in zip(patterns, texts, strict=True):
        if not math.isfinite(width.value(pattern)):
            continue
        for form in ("plain", "debug", "json"):
            if width.read_back(produced[form]) != pattern:
                mismatches.append(f"{width.name} {pattern:x} {form}: {produced[form]!r}")
    assert not mismatches, report(mismatches)

