"""The README's example runs as written."""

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
