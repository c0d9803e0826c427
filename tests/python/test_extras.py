"""Without an optional extra, every module and command says in one line what to install."""

import subprocess
import sys
import textwrap

import pytest

from vantorel.sample import write_sample_bag

REPORT = "install the report extra (plotly, jinja2, numpy) with: pip install 'vantorel[report]'"
FRAMES = "install the frames extra (pandas) with: pip install 'vantorel[frames]'"
PLOT = "install the plot extra (matplotlib) with: pip install 'vantorel[plot]'"
FLEET = ("install the fleet extra (dask[distributed], pyarrow) with:"
         " pip install 'vantorel[fleet]'")


def run(program, blocked, *args, path=None):
    prelude = "import sys\n" + "".join(f"sys.modules[{name!r}] = None\n" for name in blocked)
    if path:
        prelude += f"sys.path.insert(0, {str(path)!r})\n"
    return subprocess.run([sys.executable, "-c", prelude + textwrap.dedent(program), *map(str, args)],
                          capture_output=True, text=True, timeout=120)


@pytest.fixture(scope="module")
def bag(tmp_path_factory):
    return write_sample_bag(tmp_path_factory.mktemp("extras"))


OPEN = "import vantorel; recording = vantorel.open(sys.argv[1])\n"
MODULES = [
    ("import vantorel.report", ["plotly", "jinja2", "numpy"],
     f"The report page needs plotly, jinja2 and numpy, which are not installed; {REPORT}"),
    ("import vantorel.report", ["jinja2"],
     f"The report page needs jinja2, which is not installed; {REPORT}"),
    (OPEN + "import vantorel.frames; vantorel.frames.topics(recording)", ["pandas"],
     f"vantorel.frames needs pandas, which is not installed; {FRAMES}"),
    # numpy comes with pandas: the frames extra is still the one to name.
    (OPEN + "recording.series('/odom', 'twist.linear.x')", ["numpy"],
     f"Recording.series needs numpy, which is not installed; {FRAMES}"),
    (OPEN + "import vantorel.plot; vantorel.plot.plot_timeline(recording, sys.argv[1] + '.png')", ["matplotlib"],
     f"The timeline picture needs matplotlib, which is not installed; {PLOT}"),
]


@pytest.mark.parametrize("program, blocked, line", MODULES)
def test_a_module_without_its_extra_raises_one_line_naming_the_extra(program, blocked, line, bag):
    result = run(program, blocked, bag)
    assert result.returncode == 1
    assert result.stderr.rstrip().endswith(f"vantorel._extras.MissingExtra: {line}"), result.stderr
    # One traceback: the import error behind it is no news to the reader.
    assert result.stderr.count("Traceback") == 1


COMMAND = "from vantorel.cli import main; sys.exit(main(sys.argv[1:]))"
COMMANDS = [
    (["plot", "{bag}", "-o", "{tmp}/t.png"], ["matplotlib"], PLOT),
    (["report", "{bag}", "-o", "{tmp}/r.html"], ["plotly"], REPORT),
    (["fleet", "{tmp}"], ["dask", "distributed"], FLEET),
    (["fleet", "{tmp}", "--report", "{tmp}/f.html"], ["plotly"], REPORT),
]


@pytest.mark.parametrize("args, blocked, hint", COMMANDS)
def test_a_command_without_its_extra_fails_with_one_line(args, blocked, hint, bag, tmp_path):
    args = [arg.format(bag=bag, tmp=tmp_path) for arg in args]
    result = run(COMMAND, blocked, *args)
    assert result.returncode == 1
    assert result.stderr.startswith("vantorel: error: ") and result.stderr.count("\n") == 1, \
        result.stderr
    assert result.stderr.rstrip().endswith(hint)


def test_demo_without_the_report_extra_names_all_it_brings(tmp_path):
    result = run(COMMAND, ["plotly", "numpy"], "demo", "--dir", tmp_path)
    assert result.returncode == 0, result.stderr
    assert (f"No report page: The report page needs plotly and numpy, which are not installed;"
            f" {REPORT}") in result.stdout


def test_an_installed_extra_that_cannot_be_imported_is_not_called_missing(tmp_path):
    broken = tmp_path / "pandas"
    broken.mkdir()
    (broken / "__init__.py").write_text("import vantorel_absent_dependency\n")
    result = run("from vantorel._extras import require; require('pandas', 'frames', 'Tables')",
                 [], path=tmp_path)
    last = result.stderr.rstrip().splitlines()[-1]
    assert last.startswith("vantorel._extras.MissingExtra: Tables needs pandas, which is installed"
                           " but cannot be imported: No module named 'vantorel_absent_dependency'")
    assert "pip install" not in last
