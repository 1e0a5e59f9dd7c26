"""Scale-out on Dask: a zarr volume compressed chunk-parallel with dask.array and the codec, and
`qelvo pack --split` packing one archive per series or study, on a local cluster."""

import warnings

import numpy as np
import pytest

import qelvo
from qelvo.numcodecs import Qelvo
from test_cli import check_split, run, write_series_tree

dask = pytest.importorskip("dask")
da = pytest.importorskip("dask.array")
distributed = pytest.importorskip("distributed")
zarr = pytest.importorskip("zarr")


@pytest.fixture(scope="module")
def cluster():
    with distributed.LocalCluster(n_workers=1, threads_per_worker=2, processes=False, dashboard_address=None) as local:
        with distributed.Client(local) as client:
            yield local, client


def test_a_zarr_volume_is_compressed_chunk_parallel_and_read_back_equal(tmp_path, cluster):
    _, client = cluster
    volume = (np.indices((12, 96, 80)).sum(axis=0) * 11 % 4000).astype(np.uint16)
    source = da.from_array(volume, chunks=(4, 48, 40))
    with warnings.catch_warnings():
        warnings.simplefilter("ignore")
        target = zarr.create_array(
            tmp_path / "ct.zarr", shape=volume.shape, chunks=(4, 48, 40), dtype=volume.dtype,
            zarr_format=2, compressors=Qelvo(threads=1), filters=None,
        )
        client.compute(da.store(source, target, lock=False, compute=False)).result()
        back = da.from_zarr(str(tmp_path / "ct.zarr"))
        assert np.array_equal(client.compute(back).result(), volume)
    assert len(list((tmp_path / "ct.zarr").glob("*.*.*"))) == 3 * 2 * 2


@pytest.mark.parametrize("split, archives", [("series", 3), ("study", 2)])
def test_pack_split_on_a_dask_cluster_writes_one_archive_per_group(capsys, tmp_path, cluster, split, archives):
    local, _ = cluster
    check_split(capsys, tmp_path, split, archives, "--scheduler", local.scheduler_address)
    status, _, err = run(capsys, "pack", tmp_path / "in", "--split", split, "-o", tmp_path / "out", "--scheduler", local.scheduler_address)
    assert status == 1 and "already exists (use --force to overwrite)" in err


def test_an_unreachable_scheduler_is_one_line_error_and_split_options_need_split(capsys, tmp_path):
    write_series_tree(tmp_path / "in")
    with dask.config.set({"distributed.comm.timeouts.connect": "1s"}):
        status, _, err = run(capsys, "pack", tmp_path / "in", "--split", "series", "-o", tmp_path / "out", "--scheduler", "tcp://127.0.0.1:9")
    assert status == 1 and err.startswith("qelvo: error: cannot reach the Dask scheduler at tcp://127.0.0.1:9")
    assert run(capsys, "pack", tmp_path / "in", "-o", tmp_path / "a.qvd", "--jobs", 2)[0] == 2
    assert run(capsys, "pack", tmp_path / "in", "-o", tmp_path / "a.qvd", "--split", "study", "-v")[0] == 2
    assert not (tmp_path / "a.qvd").exists() and not (tmp_path / "out").exists(), "no folder is left made and empty"
