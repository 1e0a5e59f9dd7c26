"""docs/python.md documents every public name, signature and command-line option of the package."""

import argparse
import inspect
from pathlib import Path

import pytest

import qelvo
from qelvo import cli

PYTHON_DOC = (Path(__file__).resolve().parents[2] / "docs" / "python.md").read_text(encoding="utf-8")


@pytest.mark.parametrize("name", qelvo.__all__)
def test_every_public_name_has_a_section(name):
    assert f"\n## `{name}`\n" in PYTHON_DOC


def _has_signature(value):
    """Functions and Models; the exception classes are documented by their attributes, and
    ArchiveFile (made by open_archive) by its methods."""
    return callable(value) and not (isinstance(value, type) and issubclass(value, Exception)) \
        and value is not qelvo.ArchiveFile


@pytest.mark.parametrize("name", [name for name in qelvo.__all__ if _has_signature(getattr(qelvo, name))])
def test_every_signature_is_documented_as_the_module_states_it(name):
    value = getattr(qelvo, name)
    signature = getattr(value, "__text_signature__", None) or untyped_signature(value)
    assert f"{name}{signature}" in PYTHON_DOC


def untyped_signature(function):
    """A Python function's signature as the documentation shows it: without annotations and self."""
    signature = inspect.signature(function)
    parameters = [parameter.replace(annotation=inspect.Parameter.empty) for parameter in signature.parameters.values()
                  if parameter.name != "self"]
    return str(signature.replace(parameters=parameters, return_annotation=inspect.Signature.empty))


@pytest.mark.parametrize("method", [name for name in vars(qelvo.ArchiveFile) if not name.startswith("_")])
def test_every_method_of_an_archive_file_is_documented(method):
    value = getattr(qelvo.ArchiveFile, method)
    shown = method if isinstance(value, property) else f"{method}{untyped_signature(value)}"
    assert f"`{shown}" in PYTHON_DOC


def command_options():
    """(command, option) for every long option of every command of the command line."""
    parser = cli._parser()
    commands = next(action for action in parser._actions if isinstance(action, argparse._SubParsersAction))
    return [
        (command, option)
        for command, sub in commands.choices.items()
        for action in sub._actions
        for option in action.option_strings
        if option.startswith("--") and option != "--help"
    ]


@pytest.mark.parametrize(("command", "option"), command_options())
def test_every_command_option_is_in_its_commands_row(command, option):
    rows = [line for line in PYTHON_DOC.splitlines() if line.startswith(f"| `qelvo {command} ")]
    assert rows, f"no row for qelvo {command}"
    assert f"`{option}" in " ".join(rows)
