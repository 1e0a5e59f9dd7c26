"""Leave-one-source-out evaluation: the figures to quote, since the built-in pair has seen every
corpus volume in training.

    python3 tools/train/crossval.py --tool build/train/tools/train/qelvo_trace [--epochs N]
        [--group CT|"MR 8-bit"|"MR 12-16-bit"] [--hidden N] [--folds SOURCE ...]

The training volumes are split into folds by the package they come from. For each source package
of the training corpus, a pair is trained exactly as `make models` trains the built-in one (same
data, weights, loss and prior fit) but without any volume of that package, and the real codec codes
that package's corpus volumes with it. Each held-out volume is shown beside JPEG-LS and JPEG XL at
effort 7 on the same volume (peers.tsv) and beside the built-in pair (trained on everything), per
volume, per modality group and in total. Folds train for as many epochs as the built-in pair by
default (fewer understate the recipe: 6 gave 2% more bits in total); the table says how many.

Two options measure variants of the recipe the same way: `--group` trains and evaluates a pair
specialised to one group (only that group's volumes in training, folds over its sources), and
`--hidden` gives both networks another hidden width. `--folds` holds out only the given sources.
"""

import argparse
import time
from pathlib import Path

import numpy as np

import qelvo

import data
import evaluate
import net
import train

PEERS = ("jpegls", "jxl_e7")
GROUPS = ("CT", "MR 8-bit", "MR 12-16-bit")


def group_of(volume: data.TrainingVolume) -> str:
    if volume.modality == "CT":
        return "CT"
    return "MR 8-bit" if volume.array.dtype.itemsize == 1 else "MR 12-16-bit"


def coded_size(volume: data.TrainingVolume, models: qelvo.Models) -> int:
    coded = qelvo.encode(volume.array, models=models)
    if not np.array_equal(qelvo.decode(coded, models=models).reshape(volume.array.shape), volume.array):
        raise SystemExit(f"{volume.name} does not round-trip")
    return len(coded)


def fold(tool, volumes, traces, source, work, epochs, hidden) -> dict | None:
    """The model files (keyed by is_3d) of the pair trained on every volume that does not come from
    `source` (None if there is none)."""
    kept = [k for k, v in enumerate(volumes) if v.source != source]
    if not kept:
        return None
    return train.train_pair(
        tool,
        [volumes[k] for k in kept],
        {is_3d: [t[k] for k in kept] for is_3d, t in traces.items()},
        work,
        epochs,
        hidden,
    )


def print_table(rows, args) -> None:
    columns = ("held_out", "builtin", *PEERS)
    recipe = f"{args.epochs} epochs per fold, hidden width {args.hidden}"
    if args.group:
        recipe += f", trained on {args.group} only"
    print(f"\nleave-one-source-out, {recipe}; bits per sample, and held-out size / peer size")
    print(f"{'volume':30} {'source':20} {'group':13} {'samples':>9} "
          + " ".join(f"{c:>8}" for c in columns) + "  vs jpegls  vs jxl_e7")

    def line(label, source, group, chosen):
        samples = sum(r["samples"] for r in chosen)
        size = {c: sum(r[c] for r in chosen) for c in columns}
        bps = " ".join(f"{8 * size[c] / samples:>8.3f}" for c in columns)
        ratios = "  ".join(f"{size['held_out'] / size[p]:>8.3f}" for p in PEERS)
        print(f"{label:30} {source:20} {group:13} {samples:>9} {bps}  {ratios}")

    for r in rows:
        line(r["volume"], r["source"], r["group"], [r])
    print()
    for group in GROUPS:
        chosen = [r for r in rows if r["group"] == group]
        if chosen:
            line(f"total {group}", "", "", chosen)
    line("total", "", "", rows)
    worst = max(rows, key=lambda r: r["held_out"] / r["jxl_e7"])
    print(f"largest against jxl_e7: {worst['volume']} at {worst['held_out'] / worst['jxl_e7']:.3f}x")


def write_tsv(rows, path: Path) -> None:
    keys = list(rows[0])
    path.write_text("\t".join(keys) + "\n" + "".join("\t".join(str(r[k]) for k in keys) + "\n" for r in rows))


def main() -> None:
    parser = argparse.ArgumentParser()
    parser.add_argument("--tool", type=Path, required=True, help="the qelvo_trace program")
    parser.add_argument("--work", type=Path, default=data.ROOT / "build" / "crossval-work")
    parser.add_argument("--epochs", type=int, default=train.EPOCHS, help="training epochs per fold")
    parser.add_argument("--group", choices=GROUPS, help="train and evaluate on this group's volumes only")
    parser.add_argument("--hidden", type=int, default=net.HIDDEN, help="units per hidden layer")
    parser.add_argument("--folds", nargs="+", metavar="SOURCE", help="hold out only these source packages")
    parser.add_argument("--out", type=Path, default=data.ROOT / "build" / "crossval.tsv")
    args = parser.parse_args()
    train.setup()
    started = time.monotonic()
    volumes = [v for v in data.training_volumes() if args.group in (None, group_of(v))]
    sources = sorted({v.source for v in volumes if v.in_corpus})
    unknown = sorted(set(args.folds or []) - set(sources))
    if unknown:
        parser.error(f"--folds: not a source of the evaluated volumes: {' '.join(unknown)}")
    traces = train.sample_traces(args.tool, volumes, args.work)
    peers = evaluate.peer_bytes()
    rows = []
    for source in [s for s in sources if args.folds is None or s in args.folds]:
        train.log(f"fold without {source}")
        files = fold(args.tool, volumes, traces, source, args.work, args.epochs, args.hidden)
        if files is None:
            train.log(f"  no training volumes outside {source}: its volumes are not evaluated")
            continue
        models = qelvo.Models(files[False], files[True])
        for v in volumes:
            if v.in_corpus and v.source == source:
                file = v.name + ".npy"
                rows.append({
                    "volume": v.name, "source": source, "group": group_of(v), "samples": v.array.size,
                    "held_out": coded_size(v, models), "builtin": coded_size(v, None),
                    **{p: peers[(file, p)] for p in PEERS},
                })
                train.log(f"  {v.name}: {8 * rows[-1]['held_out'] / v.array.size:.3f} bits/sample held out")
    if not rows:
        raise SystemExit("no held-out volume has a fold with training volumes")
    write_tsv(rows, args.out)
    print_table(rows, args)
    print(f"{len(rows)} volumes in {time.monotonic() - started:.0f} s; table in {args.out}")


if __name__ == "__main__":
    main()
