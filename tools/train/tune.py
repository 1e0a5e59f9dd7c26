"""Measures what tuning the pair to each volume at encode time would gain, before any of it ships.

    python3 tools/train/tune.py --tool build/train/tools/train/qelvo_trace [--folds SOURCE ...]

For every corpus volume, bits per sample coded by the real codec (and decoded, compared) with:
  a      the pair `make crossval` trains without the volume's source package (the fold pair);
  b_net  the fold pair's networks fine-tuned on the volume itself, the fold's priors kept;
  b      the same networks with their priors refitted to the volume (what an encoder would carry);
  c      the networks fine-tuned on every other slice only (every other row of a single slice),
         the fold's priors kept, then coding every slice: the held-out version of b;
beside the cost of carrying the tuned pair of c (the QVM bytes of the models the volume uses, raw,
zstd-compressed, and as a zstd-compressed byte difference to the fold pair), the fine-tuning time,
what histogram packing does to the fold pair's size, and the peers (peers.tsv). Fine-tuning is
the recipe's quantisation-aware training (train.train) started from the fold pair's integer
weights, on the volume's own samples (its train.traces_of traces, at most --tune-samples per model),
on one thread; --last-only tunes the output layers alone.

Each fold pair is kept in WORK/folds/ and trained only when missing, so folds can be trained in one
run and tuned in others (--folds). Every volume is logged as soon as it is measured; the table and
build/tune.tsv come at the end; --table prints the table of earlier runs' tsv files.

With --encoder it measures what ships instead: every volume coded with its fold pair by
`qelvo.encode` without and with `tune=True` (decoded and compared), the encode times on one thread
(CPU seconds), and the peers; no PyTorch tuning runs (the fold pairs are still trained when missing).
"""

import argparse
import copy
import csv
import time
from pathlib import Path

import numcodecs
import numpy as np
import torch

import qelvo

import crossval
import data
import evaluate
import net
import qvm
import train

TUNE_EPOCHS = 10
TUNE_STEPS = 100  # at least, so small volumes still get a schedule (more epochs over fewer batches)
# Half of training's peak, chosen on four small volumes coded with the built-in pair: 0.002 and 0.005
# gained less on held-out slices, 0.02 slightly more (not tried on the large volumes).
TUNE_LEARNING_RATE = 0.01
STRIPE = 512  # rows per tile, the encoder's default: traces number their tiles by it
ZSTD = numcodecs.Zstd(level=19)
COLUMNS = ("a", "b_net", "b", "c")


def predictor(is_3d: bool, layers) -> net.Predictor:
    """A trainable network whose rounded parameters are exactly `layers`."""
    model = net.Predictor(is_3d, train.SEED, len(layers[0][0]))
    with torch.no_grad():
        for layer, (weights, biases, _, _) in zip(model.layers, layers):
            layer.weight.copy_(torch.from_numpy(weights.astype(np.float32)) / net.WEIGHT_SCALE)
            layer.bias.copy_(torch.from_numpy(biases.astype(np.float64)) / layer.bias_scale)
    for (weights, biases, _, _), (w, b, _, _) in zip(model.integer_layers(), layers):
        assert np.array_equal(weights, w) and np.array_equal(biases, b)
    return model


def slices_used(volume: data.TrainingVolume) -> tuple[bool, ...]:
    """Which models code the volume: the 2-D one always, the 3-D one when there is a second slice."""
    return (False, True) if volume.array.ndim == 3 and volume.array.shape[0] > 1 else (False,)


def every_other(volume: data.TrainingVolume, t, slab: int):
    """The trace's records of even slices (of even rows when the volume is a single slice)."""
    rows = volume.array.shape[-2]
    stripes = -(-rows // STRIPE)
    tile = t.records["tile"].astype(np.int64)
    if len(slices_used(volume)) == 1:
        place = tile % stripes * STRIPE + t.records["row"]
    else:
        place = tile // stripes * slab + t.records["slice"]
    return thinned(t, place % 2 == 0)


def thinned(t, chosen: np.ndarray):
    """The trace with only the chosen records (a mask or sorted indices)."""
    out = copy.copy(t)
    out.records = t.records[chosen]
    return out


def fine_tuned(tool, volume, fold_files, traces, work, refit: bool, recipe: dict) -> tuple[dict, float]:
    """The fold pair's networks trained further on the given traces of `volume` (at most
    recipe["samples"] records per model), with priors refitted to the volume or the fold's kept,
    and the seconds it took."""
    started = time.monotonic()
    torch.manual_seed(train.SEED)
    rng = np.random.default_rng(train.SEED)
    models, fold_priors = {}, {}
    for is_3d in (False, True):
        layers, fold_priors[is_3d] = qvm.read_model(fold_files[is_3d])
        models[is_3d] = predictor(is_3d, layers)
        if recipe["last_only"]:  # only the output layer changes, so only it need be carried
            for layer in models[is_3d].layers[:-1]:
                layer.requires_grad_(False)
        t = traces[is_3d]
        if is_3d in slices_used(volume) and np.any(t.records["is_3d"] == is_3d):
            t = thinned(t, t.records["is_3d"] == is_3d)
            if len(t.records) > recipe["samples"]:
                t = thinned(t, np.sort(rng.choice(len(t.records), recipe["samples"], replace=False)))
            d = train.dataset([volume], [t], is_3d, rng)
            batches = -(-len(d["weight"]) // train.BATCH)
            train.train(models[is_3d], d, rng, max(recipe["epochs"], -(-TUNE_STEPS // batches)), recipe["rate"])
    if refit:
        files = train.finish_pair(tool, [volume], models, work)
    else:
        files = {k: qvm.model_file(k, m.integer_layers(), fold_priors[k]) for k, m in models.items()}
    return files, time.monotonic() - started


def pair(files: dict) -> qelvo.Models:
    return qelvo.Models(files[False], files[True])


def carried(volume, tuned: dict, fold_files: dict) -> dict:
    """Bytes of the tuned models the volume uses: raw, zstd, and zstd of the difference to the fold's."""
    used = slices_used(volume)
    raw = b"".join(tuned[k] for k in used)
    base = b"".join(fold_files[k] for k in used)
    delta = (np.frombuffer(raw, np.uint8) - np.frombuffer(base, np.uint8)).tobytes()
    return {"qvm": len(raw), "qvm_zstd": len(ZSTD.encode(raw)), "delta_zstd": len(ZSTD.encode(delta))}


def fold_files(tool, volumes, source, work, sample_traces) -> dict:
    """The fold pair without `source`, trained (as crossval trains it) only when WORK/folds lacks it."""
    paths = {is_3d: work / "folds" / f"{source}.{'3d' if is_3d else '2d'}.qvm" for is_3d in (False, True)}
    if not all(p.exists() for p in paths.values()):
        train.log(f"training the fold pair without {source}")
        (work / source).mkdir(parents=True, exist_ok=True)
        files = crossval.fold(tool, volumes, sample_traces(), source, work / source, train.EPOCHS, net.HIDDEN)
        paths[False].parent.mkdir(parents=True, exist_ok=True)
        for is_3d, path in paths.items():
            path.write_bytes(files[is_3d])
    return {is_3d: p.read_bytes() for is_3d, p in paths.items()}


def measure(tool, volume, fold: dict, work: Path, peers: dict, recipe: dict) -> dict:
    work = work / volume.name
    started = time.monotonic()
    traces = {is_3d: train.traces_of(tool, [volume], work, is_3d)[0] for is_3d in (False, True)}
    trace_seconds = time.monotonic() - started
    started = time.monotonic()
    a = qelvo.encode(volume.array, models=pair(fold), threads=1)
    encode_seconds = time.monotonic() - started
    tuned_net, seconds_b_net = fine_tuned(tool, volume, fold, traces, work, False, recipe)
    tuned, seconds_b = fine_tuned(tool, volume, fold, traces, work, True, recipe)
    halves = {is_3d: None if t is None else every_other(volume, t, 32 if is_3d else 1)
              for is_3d, t in traces.items()}
    held_out, seconds_c = fine_tuned(tool, volume, fold, halves, work, False, recipe)
    row = {
        "volume": volume.name, "source": volume.source, "group": crossval.group_of(volume),
        "samples": volume.array.size, "a": crossval.coded_size(volume, pair(fold)),
        "b_net": crossval.coded_size(volume, pair(tuned_net)), "b": crossval.coded_size(volume, pair(tuned)),
        "c": crossval.coded_size(volume, pair(held_out)),
        "unpacked": len(qelvo.encode(volume.array, models=pair(fold), packing=False)),
        "packed": int(qelvo.info(a)["histogram_packing"]),
        **carried(volume, held_out, fold),
        "trace_s": round(trace_seconds, 1), "tune_s": round(trace_seconds + seconds_b_net, 1),
        "tune_refit_s": round(trace_seconds + seconds_b, 1),
        "tune_half_s": round(trace_seconds + seconds_c, 1), "encode_s": round(encode_seconds, 2),
        **{p: peers[(volume.name + ".npy", p)] for p in crossval.PEERS},
    }
    assert row["a"] == len(a)
    bits = {c: 8 * row[c] / row["samples"] for c in COLUMNS}
    train.log(f"  {volume.name}: " + ", ".join(f"{c} {b:.3f}" for c, b in bits.items())
              + f" bits/sample; tuned pair {row['qvm_zstd']} bytes zstd; tuning {row['tune_s']:.0f} s")
    return row


def measure_encoder(volume, fold: dict, peers: dict) -> dict:
    """The fold pair's container of `volume` without and with tune=True, and their CPU times."""
    models = pair(fold)
    seconds, sizes = {}, {}
    for tune in (False, True):
        started = time.process_time()
        coded = qelvo.encode(volume.array, models=models, threads=1, tune=tune)
        seconds[tune] = time.process_time() - started
        if not np.array_equal(qelvo.decode(coded, models=models).reshape(volume.array.shape), volume.array):
            raise SystemExit(f"{volume.name} does not round-trip with tune={tune}")
        sizes[tune] = len(coded)
        tuned = qelvo.info(coded)["tuned"]
    row = {"volume": volume.name, "source": volume.source, "group": crossval.group_of(volume),
           "samples": volume.array.size, "a": sizes[False], "tuned": sizes[True], "chosen": int(tuned),
           "encode_s": round(seconds[False], 3), "tune_s": round(seconds[True], 3),
           **{p: peers[(volume.name + ".npy", p)] for p in crossval.PEERS}}
    train.log(f"  {volume.name}: {sizes[True] / sizes[False]:.4f} of the fold pair's size,"
              f" {seconds[True] / max(seconds[False], 1e-9):.1f}x its encode time")
    return row


def print_encoder_table(rows) -> None:
    print("\nbits per sample with the fold pair, without and with tune=True; encode CPU seconds on one thread")
    print(f"{'volume':28} {'samples':>9} {'a':>8} {'tuned':>8} {'tuned/a':>8} {'/jpegls':>8} {'/jxl_e7':>8}"
          f" {'encode_s':>9} {'tune_s':>8} {'time x':>7}")

    def line(label, chosen, row=None):
        n = sum(r["samples"] for r in chosen)
        total = {c: sum(r[c] for r in chosen) for c in ("a", "tuned", "encode_s", "tune_s", *crossval.PEERS)}
        print(f"{label:28} {n:>9} {8 * total['a'] / n:>8.3f} {8 * total['tuned'] / n:>8.3f}"
              f" {total['tuned'] / total['a']:>8.4f} {total['tuned'] / total['jpegls']:>8.3f}"
              f" {total['tuned'] / total['jxl_e7']:>8.3f} {total['encode_s']:>9.3f} {total['tune_s']:>8.3f}"
              f" {total['tune_s'] / max(total['encode_s'], 1e-9):>7.1f}")

    print_rows(rows, line)


def print_rows(rows, line) -> None:
    """Each row, then the totals of each group and of all, through line(label, rows, row=None)."""
    for r in rows:
        line(r["volume"], [r], r)
    print()
    for group in crossval.GROUPS:
        chosen = [r for r in rows if r["group"] == group]
        if chosen:
            line(f"total {group}", chosen)
    line("total", rows)


def print_table(rows, recipe: dict) -> None:
    sizes = ("a", "b_net", "b", "c", "c_paid", "c_delta", "unpacked", *crossval.PEERS)
    print(f"\nbits per sample; c_paid, c_delta: c plus the tuned pair's bytes (zstd, or its zstd byte difference to"
          f" the fold pair), an encoder keeping a where that is smaller; tuning: {recipe}, one thread")
    print(f"{'volume':28} {'samples':>9} " + " ".join(f"{c:>8}" for c in sizes)
          + "    c/a  c_paid/a c_delta/a  /jpegls  /jxl_e7  packed pair_zstd delta_zstd container tune_s encode_s")

    def line(label, chosen, r=None):
        n = sum(r["samples"] for r in chosen)
        total = {c: sum(r[c] for r in chosen) for c in sizes}
        ratios = [total[c] / total["a"] for c in ("c", "c_paid", "c_delta")]
        ratios += [total["c_delta"] / total[p] for p in crossval.PEERS]
        extra = "" if r is None else (f"  {'yes' if r['packed'] else 'no':>6} {r['qvm_zstd']:>9} {r['delta_zstd']:>10}"
                                      f" {r['a']:>9} {r['tune_s']:>6} {r['encode_s']:>8}")
        print(f"{label:28} {n:>9} " + " ".join(f"{8 * total[c] / n:>8.3f}" for c in sizes)
              + "  " + " ".join(f"{x:>8.3f}" for x in ratios) + extra)

    for r in rows:
        r["c_paid"] = min(r["a"], r["c"] + r["qvm_zstd"])
        r["c_delta"] = min(r["a"], r["c"] + r["delta_zstd"])
    print_rows(rows, line)


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", type=Path, help="the qelvo_trace program (needed unless --table)")
    parser.add_argument("--work", type=Path, default=data.ROOT / "build" / "tune-work")
    parser.add_argument("--folds", nargs="+", metavar="SOURCE", help="only these source packages")
    parser.add_argument("--tune-epochs", type=int, default=TUNE_EPOCHS, help="fine-tuning epochs (tiny volumes more)")
    parser.add_argument("--tune-rate", type=float, default=TUNE_LEARNING_RATE, help="fine-tuning's peak learning rate")
    parser.add_argument("--tune-samples", type=int, default=train.CAP, help="fine-tuning samples per model, at most")
    parser.add_argument("--last-only", action="store_true", help="fine-tune the output layer only")
    parser.add_argument("--out", type=Path, default=data.ROOT / "build" / "tune.tsv")
    parser.add_argument("--table", type=Path, nargs="+", help="print the table of these tsv files and stop")
    parser.add_argument("--encoder", action="store_true", help="measure qelvo.encode(tune=True) instead")
    args = parser.parse_args()
    recipe = {"epochs": args.tune_epochs, "rate": args.tune_rate, "samples": args.tune_samples,
              "last_only": args.last_only}
    if args.table:
        rows = [r for path in args.table for r in csv.DictReader(path.open(), delimiter="\t")]
        rows = [{k: int(v) if v.lstrip("-").isdigit() else v for k, v in r.items()} for r in rows]
        if "chosen" in rows[0]:
            print_encoder_table([{k: float(v) if k.endswith("_s") else v for k, v in r.items()} for r in rows])
        else:
            print_table(rows, recipe)
        return
    if args.tool is None:
        parser.error("--tool is needed to measure")
    train.setup()
    volumes = data.training_volumes()
    sources = sorted({v.source for v in volumes if v.in_corpus} & set(args.folds or [v.source for v in volumes]))
    traces = []

    def sample_traces():
        if not traces:
            traces.append(train.sample_traces(args.tool, volumes, args.work))
        return traces[0]

    peers = evaluate.peer_bytes()
    rows = []
    for source in sources:
        fold = fold_files(args.tool, volumes, source, args.work, sample_traces)
        for v in volumes:
            if v.in_corpus and v.source == source:
                if args.encoder:
                    rows.append(measure_encoder(v, fold, peers))
                else:
                    rows.append(measure(args.tool, v, fold, args.work, peers, recipe))
                crossval.write_tsv(rows, args.out)
    if args.encoder:
        print_encoder_table(rows)
    else:
        print_table(rows, recipe)


if __name__ == "__main__":
    main()
