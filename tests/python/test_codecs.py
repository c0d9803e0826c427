"""Codecs come from the system's runtime libraries, loaded when first needed: a bag that needs
one the machine lacks is an error, never a recording without its messages."""

from __future__ import annotations

import ctypes
import os
import shutil
import subprocess
import sys
from pathlib import Path

import pytest
from mcap.writer import CompressionType

from scripted import Scenario
from test_mcap import write_mcap

LIBRARIES = {"zstd": "libzstd.so.1", "lz4": "liblz4.so.1", "bz2": "libbz2.so.1.0"}


def library_file(name: str) -> str:
    """The file the loader maps for a library name."""
    ctypes.CDLL(name)
    for line in Path("/proc/self/maps").read_text().splitlines():
        path = line.split(maxsplit=5)[-1]
        if os.path.basename(path).startswith(name):
            return os.path.realpath(path)
    raise AssertionError(f"{name} is not mapped")


def vantorel(*args: str, hide: tuple[str, ...] = (),
             python: tuple[str, ...] = ("-m", "vantorel")) -> subprocess.CompletedProcess[str]:
    """The command, in a mount namespace where the libraries of `hide` cannot be loaded."""
    command = [sys.executable, *python, *args]
    if hide:
        mounts = "".join(f"mount --bind /dev/null {library_file(LIBRARIES[codec])} && "
                         for codec in hide)
        command = ["unshare", "-m", "--", "sh", "-c", mounts + 'exec "$@"', "sh", *command]
    return subprocess.run(command, capture_output=True, text=True, timeout=120)


needs_namespace = pytest.mark.skipif(
    os.geteuid() != 0 or shutil.which("unshare") is None,
    reason="hiding a library needs a mount namespace (root and unshare)")


def test_version_lists_every_codec_with_its_library_version():
    result = vantorel("--version")
    assert result.returncode == 0, result.stderr
    codecs = result.stdout.splitlines()[-1]
    for codec in LIBRARIES:
        assert f"{codec} " in codecs
    assert "MISSING" not in codecs


@pytest.fixture(scope="module")
def compressed(tmp_path_factory):
    """A bag of each compressed form: messages, whole file, zstd and lz4 chunks."""
    root = tmp_path_factory.mktemp("compressed")
    bag = Scenario().imu("/imu", 50, 0, 2)
    forms = {
        "zstd messages": bag.write(root / "messages", compression="message"),
        "zstd file": bag.write(root / "file", compression="file"),
        "zstd chunks": bag.write(root / "chunks", storage="mcap", compression="storage"),
        "lz4 chunks": write_mcap(root / "lz4.mcap", compression=CompressionType.LZ4),
    }
    return forms


@pytest.mark.parametrize("form", ["zstd messages", "zstd file", "zstd chunks", "lz4 chunks"])
def test_every_compressed_form_reads(compressed, form):
    result = vantorel("info", str(compressed[form]))
    assert result.returncode == 0, result.stderr
    assert "messages: 0" not in result.stdout


@needs_namespace
@pytest.mark.parametrize("form,codec", [("zstd messages", "zstd"), ("zstd file", "zstd"),
                                        ("zstd chunks", "zstd"), ("lz4 chunks", "lz4")])
def test_a_missing_library_is_an_error_naming_it(compressed, form, codec):
    result = vantorel("info", str(compressed[form]), hide=(codec,))
    assert result.returncode == 1, result.stdout
    (line,) = result.stderr.strip().splitlines()
    assert LIBRARIES[codec] in line and "apt-get install" in line


@needs_namespace
def test_a_missing_library_is_a_bag_error_of_kind_needs_codec(compressed):
    probe = ("import sys, vantorel\n"
             "try:\n    vantorel.open(sys.argv[1])\n"
             "except vantorel.BagError as e:\n    print(e.kind)\n")
    result = vantorel(str(compressed["zstd chunks"]), hide=("zstd",), python=("-c", probe))
    assert result.stdout.strip() == "needs_codec", result.stderr


@needs_namespace
def test_version_says_which_codec_is_missing():
    result = vantorel("--version", hide=("lz4",))
    assert result.returncode == 0, result.stderr
    codecs = result.stdout.splitlines()[-1]
    assert "lz4 MISSING" in codecs and "MISSING" not in codecs.replace("lz4 MISSING", "")
