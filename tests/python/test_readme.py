"""The README as written: its example runs, and CI runs its set-up commands."""

import re
from pathlib import Path

import pytest

README = Path(__file__).resolve().parents[2] / "README.md"


def example_code():
    """The first Python block under the README's "Example" heading."""
    text = README.read_text(encoding="utf-8")
    section = text.split("\n## Example\n", 1)[1]
    return re.search(r"```python\n(.*?)```", section, re.DOTALL).group(1)


def test_the_readme_example_runs(capsys):
    pytest.importorskip("pydicom")
    exec(compile(example_code(), str(README), "exec"), {"__name__": "readme_example"})
    printed = capsys.readouterr().out
    assert "'bits': 12" in printed and "'coded': 1" in printed


def setup_commands():
    """The commands of the first code block under the README's "Set-up" heading, comments dropped."""
    section = README.read_text(encoding="utf-8").split("\n## Set-up\n", 1)[1]
    block = re.search(r"```sh\n(.*?)```", section, re.DOTALL).group(1)
    return [line.split("#", 1)[0].strip() for line in block.splitlines()]


def test_ci_runs_the_readmes_two_setup_commands_as_written():
    commands = setup_commands()
    assert len(commands) == 2 and all(commands), commands
    ci_lines = (README.parent / ".ci" / "run").read_text(encoding="utf-8").splitlines()
    for command in commands:
        assert command in ci_lines
