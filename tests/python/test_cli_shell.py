"""The command in a user's shell: how much it says on stderr, and completion."""

import shutil
import subprocess
import sys

import pytest

from bagfactory import NS, sensor_bag

VANTOREL = [sys.executable, "-m", "vantorel"]


def run(*args):
    return subprocess.run([*VANTOREL, *map(str, args)], capture_output=True, text=True,
                          timeout=120)


@pytest.fixture(scope="module")
def gapped_split(tmp_path_factory):
    """A split missing its middle file: read with a warning."""
    folder = tmp_path_factory.mktemp("split") / "run"
    folder.mkdir()
    for part in (0, 2):
        sensor_bag(folder / f"run_{part}.db3", {"lidar": [(part + 1) * NS, (part + 2) * NS]})
    return folder


@pytest.mark.parametrize("chatter, warned, told", [
    ([], True, False),
    (["--quiet"], False, False),
    (["-q"], False, False),
    (["--verbose"], True, True),
])
def test_quiet_and_verbose_set_what_reaches_stderr(gapped_split, chatter, warned, told):
    result = run(*chatter, "failures", gapped_split)
    assert result.returncode == 0, result.stderr
    lines = result.stderr.splitlines()
    assert any(line.startswith("vantorel: warning: ") and "split numbers" in line
               for line in lines) == warned
    assert any(line.startswith("vantorel: info: read run: 2 sqlite3 file(s)")
               for line in lines) == told
    assert any(line.startswith("vantorel: info: found ") for line in lines) == told
    # The output itself is never what these change.
    assert result.stdout == run("failures", gapped_split).stdout


def test_quiet_still_shows_errors_and_excludes_verbose(tmp_path):
    result = run("--quiet", "info", tmp_path / "absent.db3")
    assert result.returncode == 1 and result.stderr.startswith("vantorel: error: ")
    result = run("--quiet", "--verbose", "info", tmp_path)
    assert result.returncode == 2 and "not allowed with argument" in result.stderr


def bash_complete(*words):
    """The replies of the loaded bash completion for the command line `words`, the last one
    being the word under the cursor."""
    script = run("completion", "bash").stdout
    line = " ".join(f"'{word}'" for word in words)
    program = (f'source /dev/stdin <<\'END\'\n{script}\nEND\n'
               f'COMP_WORDS=(vantorel {line}); COMP_CWORD={len(words)}; _vantorel;'
               ' printf "%s\\n" "${COMPREPLY[@]}"')
    result = subprocess.run(["bash", "-c", program], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    return result.stdout.split()


def test_bash_loads_the_completion():
    result = subprocess.run(
        ["bash", "-c", f"source <({' '.join(VANTOREL)} completion bash); complete -p vantorel"],
        capture_output=True, text=True, timeout=60)
    assert result.returncode == 0, result.stderr
    assert result.stdout.strip() == "complete -o bashdefault -o default -F _vantorel vantorel"


@pytest.mark.parametrize("words, replies", [
    (["f"], ["failures", "fleet"]),
    (["--quiet", "rep"], ["report"]),                       # after a global option
    (["--q"], ["--quiet"]),
    (["export", "bag", "--format", ""], ["geojson", "json", "kml"]),
    (["failures", "bag", "--fail-on", "h"], ["high"]),
    (["check", "--ju"], ["--junit"]),
    (["completion", ""], ["bash", "zsh"]),
    (["plot", "-o", ""], []),                               # a file: left to bash's default
])
def test_bash_completes_commands_options_and_choices(words, replies):
    assert bash_complete(*words) == replies


@pytest.mark.skipif(shutil.which("zsh") is None, reason="zsh is not installed")
def test_zsh_loads_the_completion():
    program = ("autoload -U compinit; compinit -u -D;"
               f" source <({' '.join(VANTOREL)} completion zsh); print -r -- $_comps[vantorel]")
    result = subprocess.run(["zsh", "-fc", program], capture_output=True, text=True, timeout=60)
    assert result.returncode == 0 and result.stderr == "", result.stderr
    assert result.stdout.strip() == "_vantorel"
