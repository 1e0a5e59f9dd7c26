"""Archives in object storage: open_archive and the command line against moto's S3 server on a
loopback port, through a proxy that counts the requests and bytes."""

import json
from pathlib import Path

import numpy as np
import pytest

import qelvo
from qelvo import _archive_ops, _storage
from object_storage import Counter, start_moto, start_proxy

pytest.importorskip("pydicom")
pytest.importorskip("s3fs", reason="needs s3fs: pip install 'qelvo[s3]'")
from dicom_fixtures import dicom_file  # noqa: E402
from test_archive_salvage import flip, long_series, two_series  # noqa: E402
from test_cli import run, write_series_tree  # noqa: E402

BUCKET = "qelvo-tests"


@pytest.fixture(scope="module")
def server():
    process, port = start_moto()
    counter = Counter()
    proxy = start_proxy(port, counter)
    yield f"http://127.0.0.1:{proxy.server_address[1]}", counter
    proxy.shutdown()
    process.terminate()
    process.wait()


@pytest.fixture
def s3(server, monkeypatch):
    """(s3fs filesystem, counter) with the AWS variables pointing at the local endpoint."""
    import s3fs

    endpoint, counter = server
    for name, value in {"AWS_ENDPOINT_URL": endpoint, "AWS_ACCESS_KEY_ID": "test", "AWS_SECRET_ACCESS_KEY": "test",
                        "AWS_DEFAULT_REGION": "us-east-1"}.items():
        monkeypatch.setenv(name, value)
    s3fs.S3FileSystem.clear_instance_cache()
    fs = s3fs.S3FileSystem()
    if not fs.exists(BUCKET):
        fs.mkdir(BUCKET)
    counter.clear()
    yield fs, counter
    s3fs.S3FileSystem.clear_instance_cache()


def put(fs, key, data):
    fs.pipe_file(f"{BUCKET}/{key}", data)
    fs.invalidate_cache()
    return f"s3://{BUCKET}/{key}"


def ct_series(slices, size=96):
    """A CT-like series of noisy slices: its tiles, not its tables, make most of its archive."""
    rng = np.random.default_rng(7)
    base = (np.indices((size, size)).sum(axis=0) * 7) % 2000
    return [(f"ct/{z:03}.dcm", dicom_file((base + rng.integers(0, 200, (size, size)) + z).astype(np.uint16),
                                          series="9.8.7", position=(0, 0, z), sop_uid=f"9.8.7.{z}"))
            for z in range(slices)]


def test_an_archive_in_object_storage_reads_as_a_local_one(s3, tmp_path):
    fs, _ = s3
    files = two_series()
    data = qelvo.pack_dicom(files)[0]
    url = put(fs, "two.qvd", data)
    with qelvo.open_archive(url) as archive:
        assert archive.entries() == qelvo.archive_entries(data)
        assert archive.layout() == qelvo.archive_layout(data)
        assert archive.info()["size"] == len(data)
        assert archive.read("b/1.dcm") == dict(files)["b/1.dcm"]
        assert archive.read("readme.txt") == dict(files)["readme.txt"]
        assert sorted(archive.restore()) == sorted((name, contents, None) for name, contents in files)
        assert archive.verify()["errors"] == []


def outcome(call, *args):
    """What call(*args) returns, or the type and text of what it raises."""
    try:
        return call(*args)
    except Exception as error:
        return type(error), str(error)


@pytest.mark.parametrize(("version", "section"), [
    (3, "instance_table"),  # the trailer serves; the first copy's damage is reported
    (3, "directory_copy"),  # the trailer fails its checks: the whole object is read
    (3, "footer"),
    (1, "instance_table"),
])
def test_damage_in_object_storage_reads_as_it_does_locally(s3, tmp_path, version, section):
    fs, _ = s3
    good = qelvo.pack_dicom(two_series() + long_series(), archive_version=version)[0]
    where = next(s for s in qelvo.archive_layout(good)["sections"] if s["kind"] == section)
    damaged = flip(good, where["offset"] + 3)
    path = tmp_path / "damaged.qvd"
    path.write_bytes(damaged)
    url = put(fs, f"damaged-{version}-{section}.qvd", damaged)
    with qelvo.open_archive(url) as remote, qelvo.open_archive(path) as local:
        assert remote.entries(keep_going=True) == local.entries(keep_going=True)
        assert outcome(remote.read, "s/07.dcm") == outcome(local.read, "s/07.dcm")
        assert remote.layout() == local.layout()
        assert remote.verify() == local.verify()


def test_one_slice_of_a_108_slice_series_costs_a_few_range_reads(s3):
    fs, counter = s3
    files = ct_series(108)
    data = qelvo.pack_dicom(files)[0]
    url = put(fs, "ct.qvd", data)
    counter.clear()
    with qelvo.open_archive(url) as archive:
        assert archive.read("ct/050.dcm") == dict(files)["ct/050.dcm"]
    gets = counter.gets()
    assert len(counter.requests) <= 8, counter.requests
    assert all(rng is not None for _, _, rng, _ in gets), "every GET is a byte range"
    assert counter.body_bytes() <= 0.35 * len(data), (counter.body_bytes(), len(data))


def test_a_short_read_is_an_error_naming_the_url(s3, monkeypatch):
    fs, _ = s3
    files = two_series()
    url = put(fs, "short.qvd", qelvo.pack_dicom(files)[0])
    real = fs.cat_ranges

    def short(paths, starts, ends, **options):
        return [part[:-1] for part in real(paths, starts, ends, **options)]

    monkeypatch.setattr(fs, "cat_ranges", short)  # the instance open_archive gets too
    with qelvo.open_archive(url) as archive, pytest.raises(OSError, match="short read") as raised:
        archive.entries()
    assert raised.value.filename == url


def test_the_command_line_packs_to_and_reads_from_object_storage(s3, tmp_path, capsysbinary):
    fs, counter = s3
    files = ct_series(108) + [("notes.txt", b"not DICOM\n")]
    for name, contents in files:
        (tmp_path / "in" / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / "in" / name).write_bytes(contents)
    url = f"s3://{BUCKET}/cli/ct.qvd"
    assert run(capsysbinary, "pack", tmp_path / "in", "-o", url, "--quiet")[0] == 0
    status, _, err = run(capsysbinary, "pack", tmp_path / "in", "-o", url, "--quiet")
    assert (status, err) == (1, f"qelvo: error: {url}: already exists (use --force to overwrite)\n".encode())
    size = fs.size(url)
    counter.clear()
    assert run(capsysbinary, "cat", url, "ct/050.dcm") == (0, dict(files)["ct/050.dcm"], b"")
    assert len(counter.requests) <= 8 and counter.body_bytes() <= 0.35 * size, (counter.requests, size)
    assert run(capsysbinary, "unpack", url, "-o", tmp_path / "out", "--quiet")[0] == 0
    assert {name: (tmp_path / "out" / name).read_bytes() for name, _ in files} == dict(files)
    status, out, _ = run(capsysbinary, "verify", url)
    assert (status, out.startswith(f"{url}: OK: 109 files, ".encode())) == (0, True)
    status, out, _ = run(capsysbinary, "info", url, "--json")
    assert (status, json.loads(out)["files"]) == (0, 109)
    repaired = f"s3://{BUCKET}/cli/repaired.qvd"
    assert run(capsysbinary, "repair", url, "-o", repaired) == (0, f"repaired: 109 of 109 files in {repaired}\n".encode(), b"")
    assert fs.cat_file(repaired) == fs.cat_file(url)  # a sound archive packs again to the same bytes
    volume = np.arange(2 * 12 * 10, dtype=np.uint16).reshape(2, 12, 10)
    container = put(fs, "cli/volume.qlv", qelvo.encode(volume))
    status, out, _ = run(capsysbinary, "verify", container)
    assert (status, out.startswith(f"{container}: OK".encode())) == (0, True), out
    assert run(capsysbinary, "info", container)[0] == 0
    assert run(capsysbinary, "decode", container, "-o", tmp_path / "volume.npy", "--quiet")[0] == 0
    assert np.array_equal(np.load(tmp_path / "volume.npy"), volume)
    missing = f"s3://{BUCKET}/cli/missing.qvd"
    assert run(capsysbinary, "cat", missing, "x") == (1, b"", f"qelvo: error: {missing}: No such file or directory\n".encode())


def test_an_interrupted_pack_leaves_no_object(s3, tmp_path, capsys, monkeypatch):
    fs, _ = s3
    (tmp_path / "in").mkdir()
    (tmp_path / "in" / "a.txt").write_bytes(b"a")

    def cut_short(sources, target, **_):
        Path(target).write_bytes(b"\x89QVD part of an archive")
        raise KeyboardInterrupt

    monkeypatch.setattr(_archive_ops, "pack", cut_short)
    url = f"s3://{BUCKET}/cut/a.qvd"
    assert run(capsys, "pack", tmp_path / "in", "-o", url)[0] == 130
    assert not fs.exists(url)


def test_pack_split_writes_one_object_per_series_under_a_prefix(s3, tmp_path, capsys):
    fs, _ = s3
    write_series_tree(tmp_path / "in")
    prefix = f"s3://{BUCKET}/split/"
    status, out, _ = run(capsys, "pack", tmp_path / "in", "--split", "series", "-o", prefix, "--jobs", "2")
    assert status == 0 and "4 archives in" in out, out
    original = {path.relative_to(tmp_path / "in").as_posix(): path.read_bytes()
                for path in (tmp_path / "in").rglob("*") if path.is_file()}
    restored = {}
    for key in fs.ls(f"{BUCKET}/split/", refresh=True):
        with qelvo.open_archive(f"s3://{key}") as archive:
            restored |= {name: contents for name, contents, _ in archive.restore()}
    assert restored == original
    status, out, _ = run(capsys, "pack", tmp_path / "in", "--split", "series", "-o", prefix, "--skip-existing")
    assert status == 0 and f"4 archives already in {prefix} kept as they were" in out
    status, _, err = run(capsys, "pack", tmp_path / "in", "--split", "series", "-o", prefix)
    assert status == 1 and "already exists (use --force to overwrite)" in err


def test_index_catalogues_a_prefix_from_the_archives_tables(s3, tmp_path, capsys):
    parquet = pytest.importorskip("pyarrow.parquet", reason="needs pyarrow: pip install 'qelvo[catalog]'")
    fs, counter = s3
    packed = {}
    for study, slices in (("a", 40), ("b", 24)):
        files = [(f"{study}/{name}", contents) for name, contents in ct_series(slices)]
        data = qelvo.pack_dicom(files)[0]
        packed[put(fs, f"catalogue/{study}.qvd", data)] = (files, data)
    put(fs, "catalogue/readme.txt", b"not an archive")
    counter.clear()
    out = tmp_path / "catalog.parquet"
    assert run(capsys, "index", f"s3://{BUCKET}/catalogue/", "-o", out)[0] == 0
    rows = parquet.read_table(out).to_pylist()
    assert [(row["archive"], row["name"], row["size"], row["SOPInstanceUID"], row["Rows"]) for row in rows] == [
        (url, name, len(contents), f"9.8.7.{int(name[-7:-4])}", 96)
        for url, (files, _) in packed.items() for name, contents in files]
    # The trailer of each archive (tables, metadata, stack heads) and its first read of the last
    # bytes; none of the tiles before them.
    tiles = sum(section["length"] for _, data in packed.values()
                for section in qelvo.archive_layout(data)["sections"] if section["kind"] == "tile")
    total = sum(len(data) for _, data in packed.values())
    first_reads = sum(max(len(data) // 64, _storage.TAIL_BYTES[0]) for _, data in packed.values())
    assert counter.body_bytes() <= total - tiles + first_reads, (counter.body_bytes(), total, tiles)


def test_pack_dicom_files_writes_an_archive_to_a_url_once_complete(s3, tmp_path):
    fs, _ = s3
    files = two_series()
    for name, contents in files:
        (tmp_path / name).parent.mkdir(parents=True, exist_ok=True)
        (tmp_path / name).write_bytes(contents)
    pairs = [(name, tmp_path / name) for name, _ in files]
    url = f"s3://{BUCKET}/packed/two.qvd"
    report = qelvo.pack_dicom_files(pairs, url)
    assert fs.cat_file(url) == qelvo.pack_dicom(files)[0] and report["output_bytes"] == fs.size(url)
    with pytest.raises(FileExistsError, match=url):
        qelvo.pack_dicom_files(pairs, url)
    with pytest.raises(FileNotFoundError):  # a source that cannot be read: nothing is uploaded
        qelvo.pack_dicom_files(pairs + [("gone", tmp_path / "gone")], f"s3://{BUCKET}/packed/never.qvd")
    assert not fs.exists(f"{BUCKET}/packed/never.qvd")
    assert qelvo.pack_dicom_files(pairs[:1], url, force=True)["instances"] == 1
