"""The extension's type stubs: they name every export with its real signature, and mypy --strict
accepts typed code that uses them and rejects code that misuses them."""

import ast
import inspect
import subprocess
import sys
import textwrap
from pathlib import Path

import pytest

import qelvo
from qelvo import _qelvo

STUB = Path(qelvo.__file__).with_name("_qelvo.pyi")


def stub_definitions():
    """{name: ast node} of the functions and classes the stub declares."""
    tree = ast.parse(STUB.read_text(encoding="utf-8"))
    return {node.name: node for node in tree.body if isinstance(node, (ast.FunctionDef, ast.ClassDef))}


def test_the_package_ships_its_stubs():
    assert STUB.is_file() and STUB.with_name("py.typed").is_file()


def test_the_stub_declares_every_export_with_its_signature():
    definitions = stub_definitions()
    exported = {name for name in dir(_qelvo) if not name.startswith("__")}
    assert exported <= set(definitions) | {"__version__"}, exported - set(definitions)
    for name in exported:
        if isinstance(definitions[name], ast.ClassDef):
            members = {node.name for node in definitions[name].body if isinstance(node, ast.FunctionDef)}
            real_members = {member for member in vars(getattr(_qelvo, name)) if not member.startswith("_")}
            assert real_members <= members, real_members - members
            continue
        stub_arguments = definitions[name].args
        real = inspect.signature(getattr(_qelvo, name)).parameters.values()
        assert [p.name for p in real if p.kind is p.POSITIONAL_OR_KEYWORD] == [a.arg for a in stub_arguments.args]
        assert [p.name for p in real if p.kind is p.KEYWORD_ONLY] == [a.arg for a in stub_arguments.kwonlyargs]
        real_defaults = [p.default for p in real if p.kind is p.KEYWORD_ONLY]
        assert real_defaults == [ast.literal_eval(d) for d in stub_arguments.kw_defaults], name


GOOD = """
    from pathlib import Path

    import numpy as np
    import numpy.typing as npt
    import qelvo
    import qelvo._qelvo

    def round_trip(volume: npt.NDArray[np.uint16]) -> bool:
        data: bytes = qelvo.encode(volume, bits=12, threads=2, metadata=b"", tune=True)
        header = qelvo.info(data)
        shape: tuple[int, int, int] = header["shape"]
        tuned: bool = header["tuned"]
        restored = qelvo.decode(data, verify=True)
        return bool(np.array_equal(restored, volume)) and shape == restored.shape

    def archive(files: list[tuple[str, bytes]], models: qelvo.Models) -> list[str]:
        packed, report = qelvo.pack_dicom(files, zstd_level=3, models=models, tune=True)
        stored: dict[str, int] = report["stored"]
        names = [entry["name"] for entry in qelvo.archive_entries(packed)]
        kept = [name for name, contents, _ in qelvo.restore_entries(packed, names=names[:1]) if name is not None]
        return names + kept + list(stored) + list(models.ids) + [qelvo.builtin_models()["2d"][0]]

    def with_progress(paths: list[tuple[str, Path]], target: Path) -> int:
        def progress(stage: str, done: int, total: int) -> None:
            print(stage, done, total)

        models = qelvo.Models(b"", b"")
        report, stored = qelvo._qelvo._pack_dicom_files_progress(paths, target, progress, models=models, force=True)
        plain = qelvo.pack_dicom_files(iter(paths), str(target), zstd_level=3, force=True)
        return report["instances"] + plain["coded"] + sum(index for index, kind, text in stored if kind and text)

    def from_storage(url: str) -> int:
        with qelvo.open_archive(url, storage_options={"anon": True}, threads=2) as archive:
            data: bytes = archive.read(archive.names[0])
            outcomes = archive.restore(["a.dcm"], keep_going=True) or []
            lost = [name for name, contents, reason in outcomes if contents is None]
            return len(data) + len(lost) + archive.info()["files"] + len(archive.verify()["errors"])
"""

# One misuse per line; mypy must flag each of them.
BAD = {
    "encode returns bytes": "text: str = qelvo.encode(np.zeros((2, 2), np.uint8))",
    "decode takes bytes": "qelvo.decode(bytearray(b'x'))",
    "models is keyword-only": "qelvo.decode(b'x', None)",
    "info has fixed keys": "qelvo.info(b'x')['size']",
    "a restored file may be missing": "size: int = len(qelvo.restore_entries(b'x')[0][1])",
    "progress takes a stage and two counts": "qelvo._qelvo._pack_dicom_files_progress([], 'a', lambda stage: None)",
    "files are (name, path) pairs": "qelvo.pack_dicom_files([('a', 3)], 'a.qvd')",
    "a restore with a sink returns nothing": "count: int = len(qelvo.open_archive('a.qvd').restore())",
}


def mypy(tmp_path, source):
    """mypy --strict on `source`: (exit status, the line numbers it reports errors on, its output)."""
    pytest.importorskip("mypy")
    program = tmp_path / "example.py"
    program.write_text(textwrap.dedent(source), encoding="utf-8")
    result = subprocess.run([sys.executable, "-m", "mypy", "--strict", "--no-incremental", program.name],
                            cwd=tmp_path, capture_output=True, text=True)
    lines = {int(line.split(":")[1]) for line in result.stdout.splitlines() if ": error:" in line}
    return result.returncode, lines, result.stdout + result.stderr


def test_mypy_strict_accepts_typed_usage(tmp_path):
    status, _, output = mypy(tmp_path, GOOD)
    assert status == 0, output


def test_mypy_strict_rejects_each_misuse(tmp_path):
    header = "import numpy as np\nimport qelvo\nimport qelvo._qelvo\n"
    status, lines, output = mypy(tmp_path, header + "\n".join(BAD.values()) + "\n")
    flagged = {case for number, case in enumerate(BAD, start=4) if number in lines}
    assert status == 1 and flagged == set(BAD), output
