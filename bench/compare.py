"""Qelvo beside the lossless peers on a folder of volumes (.npy): bits per sample, encode and decode
Msamples/s on one thread (Qelvo also on all threads) and the peak memory of a decode. Writes a TSV
(per volume and totals) and a PNG chart (bits per sample against decode speed), prints a table with
Qelvo's speed ratios against JPEG-LS and JPEG 2000 from the same run.

    python bench/compare.py [FOLDER] [--tsv PATH] [--png PATH] [--repeats N] [--limit SAMPLES]
                            [--codecs KEY,...] [--clock {wall,cpu}]

On a shared machine `--clock cpu` times the one-thread codecs by the process's CPU time, which other
processes disturb far less than the wall clock (Qelvo on all threads stays on the wall clock), and
`--codecs` keeps only some peers (Qelvo, JPEG-LS and JPEG 2000 always run: the ratios need them).

How each codec is run (one thread unless said otherwise; every result is decoded and compared):
- Qelvo: the installed package, default options, threads=1 and threads=None (all threads).
- 2-D peers code slice by slice. JPEG-LS (CharLS through pyjpegls, which writes the volume's exact bit
  depth; imagecodecs always writes 8- or 16-bit frames behind a SPIFF header) and JPEG XL lossless
  (libjxl, at the exact bit depth) take no signed samples: a signed volume is offset by -min to
  unsigned, losslessly; the few bytes that would store the offset are not counted, and the offset
  and its undoing are inside the timed encode and decode. JPEG 2000 (OpenJPEG, 5/3 reversible, raw
  codestream at the exact bit depth) and HTJ2K (OpenJPH, reversible) take signed samples as they are.
- zstd -19 compresses the raw stored bytes of the whole volume.
"""

import argparse
import os
import pickle
import platform
import statistics
import subprocess
import sys
import tempfile
import time
from importlib import metadata
from pathlib import Path

import imagecodecs
import jpeg_ls
import numpy as np

import qelvo

ROOT = Path(__file__).resolve().parents[1]
sys.path.insert(0, str(ROOT / "tests" / "python"))
import corpus  # noqa: E402  (the one corpus locator of tests and benchmarks)
DEFAULT_FOLDER = corpus.TRAIN
TSV_COLUMNS = ("volume", "codec", "samples", "bytes", "bits_per_sample", "encode_s", "decode_s",
               "encode_msps", "decode_msps", "decode_peak_bytes", "output_bytes", "lossless")
PEAK_METHOD = ("decode peak = VmHWM after the decode minus VmRSS before it, in a fresh interpreter that has "
               "already loaded the coded data (peak reset through /proc/self/clear_refs): output + scratch, "
               "with any set-up a first decode does")


class Representation:
    """How a slice codec is given a volume: its sample type, bit depth and the offset subtracted."""

    def __init__(self, volume, takes_signed):
        low, high = int(volume.min()), int(volume.max())
        signed = volume.dtype.kind == "i"
        self.offset = low if signed and not takes_signed else 0
        if signed and takes_signed:
            self.bits = max(2, max(high, -low - 1, 0).bit_length() + 1)
            self.dtype = volume.dtype
        else:
            self.bits = max(2, (high - self.offset).bit_length())
            self.dtype = np.dtype(np.uint8 if self.bits <= 8 else np.uint16)

    def is_identity(self, dtype):
        return self.offset == 0 and self.dtype == dtype


class SliceCodec:
    """A 2-D codec run slice by slice; decodes into one output volume."""

    def __init__(self, key, label, takes_signed, encode_slice, decode_slice):
        self.key, self.label, self.takes_signed = key, label, takes_signed
        self.encode_slice, self.decode_slice = encode_slice, decode_slice

    def encode(self, volume):
        form = Representation(volume, self.takes_signed)
        scratch = None if form.is_identity(volume.dtype) else np.empty(volume.shape[1:], form.dtype)
        streams = []
        for plane in volume:
            if scratch is not None:
                np.subtract(plane, np.int32(form.offset), out=scratch, casting="unsafe")
                plane = scratch
            streams.append(bytes(self.encode_slice(plane, form.bits)))
        return streams, form

    def decode(self, coded, shape, dtype):
        streams, form = coded
        volume = np.empty(shape, dtype)
        scratch = None if form.is_identity(dtype) else np.empty(shape[1:], form.dtype)
        for stream, plane in zip(streams, volume):
            self.decode_slice(stream, plane if scratch is None else scratch)
            if scratch is not None:
                np.add(scratch, np.int32(form.offset), out=plane, casting="unsafe")
        return volume


class QelvoCodec:
    def __init__(self, key, label, threads):
        self.key, self.label, self.threads = key, label, threads

    def encode(self, volume):
        return [qelvo.encode(volume, threads=self.threads)], None

    def decode(self, coded, shape, dtype):
        return qelvo.decode(coded[0][0], threads=self.threads).reshape(shape)


class ZstdCodec:
    key, label = "zstd19", "zstd -19 (raw samples)"

    def encode(self, volume):
        return [imagecodecs.zstd_encode(volume, level=19)], None

    def decode(self, coded, shape, dtype):
        return np.frombuffer(imagecodecs.zstd_decode(coded[0][0]), dtype).reshape(shape)


def jpegls_encode(plane, bits):
    return jpeg_ls.encode_buffer(plane.tobytes(), plane.shape[0], plane.shape[1], 1, bits)


def jpegls_decode(stream, out):
    out[...] = np.frombuffer(jpeg_ls.decode_buffer(stream)[0], out.dtype).reshape(out.shape)


def jpegxl_codec(effort):
    return SliceCodec(
        f"jxl_e{effort}", f"JPEG XL lossless e{effort}", False,
        lambda plane, bits: imagecodecs.jpegxl_encode(plane, lossless=True, effort=effort, bitspersample=bits,
                                                      numthreads=1),
        lambda stream, out: imagecodecs.jpegxl_decode(stream, numthreads=1, out=out))


def all_codecs():
    codecs = [
        QelvoCodec("qelvo", "Qelvo, 1 thread", 1),
        QelvoCodec("qelvo_mt", f"Qelvo, all threads ({os.cpu_count()} cores)", None),
        SliceCodec("jpegls", "JPEG-LS", False, jpegls_encode, jpegls_decode),
        SliceCodec("j2k", "JPEG 2000 lossless", True,
                   lambda plane, bits: imagecodecs.jpeg2k_encode(plane, level=0, codecformat="J2K", reversible=True,
                                                                 bitspersample=bits, numthreads=1),
                   lambda stream, out: imagecodecs.jpeg2k_decode(stream, numthreads=1, out=out)),
    ]
    if imagecodecs.HTJ2K.available:
        codecs.append(SliceCodec("htj2k", "HTJ2K lossless", True,
                                 lambda plane, bits: imagecodecs.htj2k_encode(plane, reversible=True),
                                 lambda stream, out: imagecodecs.htj2k_decode(stream, out=out)))
    return codecs + [jpegxl_codec(3), jpegxl_codec(7), ZstdCodec()]


CODECS = {codec.key: codec for codec in all_codecs()}


def proc_status_bytes(field):
    with open("/proc/self/status") as status:
        return next(int(line.split()[1]) * 1024 for line in status if line.startswith(field + ":"))


def measure_decode_peak(key, path):
    """Runs in a fresh interpreter: prints the bytes a decode adds to the resident set at its peak."""
    coded, shape, dtype = pickle.loads(Path(path).read_bytes())
    with open("/proc/self/clear_refs", "w") as clear_refs:
        clear_refs.write("5")  # resets VmHWM to the present resident set
    before = proc_status_bytes("VmRSS")
    volume = CODECS[key].decode(coded, shape, dtype)
    print(proc_status_bytes("VmHWM") - before, volume.nbytes)


def decode_peak(key, coded, volume, scratch_dir):
    path = Path(scratch_dir) / "coded.pickle"
    path.write_bytes(pickle.dumps((coded, volume.shape, volume.dtype)))
    command = [sys.executable, __file__, "--decode-peak", key, str(path)]
    peak, output = subprocess.check_output(command).split()
    return int(peak), int(output)


RATIO_CODECS = ("qelvo", "jpegls", "j2k")


def median_time(function, repeats, clock=time.perf_counter):
    times = []
    for _ in range(repeats):
        result = None  # let the previous result go before the next run
        start = clock()
        result = function()
        times.append(clock() - start)
    return statistics.median(times), result


def load(path, limit):
    """The stored array, cut to at most `limit` samples (leading slices, then leading rows)."""
    array = np.load(path)
    if limit:
        rows, columns = array.shape[-2:]
        kept_rows = min(rows, max(1, limit // columns))
        array = array[:max(1, limit // (rows * columns)), :kept_rows] if array.ndim == 3 else array[:kept_rows]
    return np.ascontiguousarray(array)


def run_volume(path, limit, repeats, scratch_dir, clock):
    array = load(path, limit)  # Qelvo takes it as stored (2-D or 3-D); the peers take (slices, rows, columns)
    volume = array.reshape((-1,) + array.shape[-2:])
    rows = []
    for codec in CODECS.values():
        source = array if isinstance(codec, QelvoCodec) else volume
        timer = time.perf_counter if codec.key == "qelvo_mt" else clock
        encode_s, coded = median_time(lambda: codec.encode(source), repeats, timer)
        decode_s, restored = median_time(lambda: codec.decode(coded, volume.shape, volume.dtype), repeats, timer)
        lossless = restored.shape == volume.shape and np.array_equal(restored, volume)
        del restored
        peak, output = decode_peak(codec.key, coded, volume, scratch_dir)
        rows.append({"volume": path.name, "codec": codec.key, "samples": volume.size,
                     "bytes": sum(len(stream) for stream in coded[0]), "encode_s": encode_s, "decode_s": decode_s,
                     "decode_peak_bytes": peak, "output_bytes": output, "lossless": "yes" if lossless else "NO"})
    return volume.shape, rows


def with_rates(row):
    samples = row["samples"]
    return {**row, "bits_per_sample": 8 * row["bytes"] / samples, "encode_msps": samples / row["encode_s"] / 1e6,
            "decode_msps": samples / row["decode_s"] / 1e6}


def totals(rows):
    """Per codec over the folder: sum of bytes / sum of samples, sum of times; the largest decode peak."""
    result = {}
    for key in CODECS:
        mine = [row for row in rows if row["codec"] == key]
        result[key] = with_rates({
            "volume": "TOTAL", "codec": key, "samples": sum(row["samples"] for row in mine),
            "bytes": sum(row["bytes"] for row in mine), "encode_s": sum(row["encode_s"] for row in mine),
            "decode_s": sum(row["decode_s"] for row in mine),
            "decode_peak_bytes": max(row["decode_peak_bytes"] for row in mine),
            "output_bytes": max(row["output_bytes"] for row in mine),
            "lossless": "yes" if all(row["lossless"] == "yes" for row in mine) else "NO"})
    return result


def write_tsv(path, rows):
    def cell(value):
        return f"{value:.6g}" if isinstance(value, float) else str(value)

    lines = ["\t".join(TSV_COLUMNS)] + ["\t".join(cell(row[column]) for column in TSV_COLUMNS) for row in rows]
    path.write_text("\n".join(lines) + "\n")


def write_chart(path, total, caption):
    import matplotlib

    matplotlib.use("Agg")
    import matplotlib.pyplot as plt

    figure, axes = plt.subplots(figsize=(7.5, 4.8), dpi=100)
    span = max(row["bits_per_sample"] for row in total.values()) - min(row["bits_per_sample"] for row in total.values())
    labelled = []
    for key, row in sorted(total.items(), key=lambda item: item[1]["bits_per_sample"]):
        x, y = row["decode_msps"], row["bits_per_sample"]
        axes.scatter(x, y, s=60, zorder=3, color="tab:red" if key.startswith("qelvo") else "tab:blue",
                     marker="D" if key == "qelvo_mt" else "o")
        # A label goes below its point when a neighbour's label would sit on it.
        crowded = any(abs(np.log10(x / other_x)) < 0.4 and abs(y - other_y) < 0.05 * span
                      for other_x, other_y in labelled)
        axes.annotate(CODECS[key].label, (x, y), textcoords="offset points", xytext=(6, -11 if crowded else 4),
                      fontsize=8)
        labelled.append((x, y))
    axes.set_xscale("log")
    axes.set_xlabel("decode Msamples/s (log scale; one thread unless said)")
    axes.set_ylabel("bits per sample (lower is better)")
    axes.set_title(caption, fontsize=9)
    axes.grid(True, which="both", alpha=0.3)
    figure.tight_layout()
    figure.savefig(path)
    plt.close(figure)


def print_table(total):
    print(f"\n{'codec':34} {'bits/sample':>11} {'enc MS/s':>9} {'dec MS/s':>9} {'dec peak MB':>11} {'lossless':>8}")
    for key, row in total.items():
        print(f"{CODECS[key].label:34} {row['bits_per_sample']:>11.4f} {row['encode_msps']:>9.2f} "
              f"{row['decode_msps']:>9.2f} {row['decode_peak_bytes'] / 2**20:>11.1f} {row['lossless']:>8}")
    print(f"(dec peak: the largest over the volumes; the largest decoded volume is "
          f"{total['qelvo']['output_bytes'] / 2**20:.2f} MB)")
    qelvo_row = total["qelvo"]
    print("\nratios, Qelvo on one thread (same run):")
    print(f"  decode / JPEG-LS     {qelvo_row['decode_msps'] / total['jpegls']['decode_msps']:.3f}")
    print(f"  decode / JPEG 2000   {qelvo_row['decode_msps'] / total['j2k']['decode_msps']:.3f}")
    print(f"  encode / JPEG-LS     {qelvo_row['encode_msps'] / total['jpegls']['encode_msps']:.3f}")
    if "qelvo_mt" in total:
        parallel = total["qelvo_mt"]
        print(f"  all threads / one thread: encode {parallel['encode_msps'] / qelvo_row['encode_msps']:.2f}, "
              f"decode {parallel['decode_msps'] / qelvo_row['decode_msps']:.2f}")


def environment():
    return (f"qelvo {qelvo.__version__}; pyjpegls {metadata.version('pyjpegls')} (CharLS); "
            f"{imagecodecs.jpeg2k_version()}; {imagecodecs.htj2k_version()}; {imagecodecs.jpegxl_version()}; "
            f"{imagecodecs.zstd_version()} (imagecodecs {imagecodecs.__version__}); "
            f"{platform.processor() or platform.machine()}, {os.cpu_count()} cores")


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("folder", nargs="?", type=Path, default=DEFAULT_FOLDER, help="folder of .npy volumes")
    parser.add_argument("--tsv", type=Path, default=ROOT / "build" / "compare.tsv", help="TSV to write")
    parser.add_argument("--png", type=Path, default=ROOT / "build" / "compare.png", help="chart to write")
    parser.add_argument("--repeats", type=int, default=3, help="timed runs of each encode and decode; the median is kept")
    parser.add_argument("--limit", type=int, default=0, help="quick run: code at most this many samples per volume")
    parser.add_argument("--codecs", help=f"comma-separated codecs to run (of {', '.join(CODECS)}); "
                                          f"{', '.join(RATIO_CODECS)} always run")
    parser.add_argument("--clock", choices=("wall", "cpu"), default="wall",
                        help="time the one-thread codecs by the wall clock or by the process's CPU time")
    parser.add_argument("--decode-peak", nargs=2, metavar=("CODEC", "PICKLE"), help=argparse.SUPPRESS)
    args = parser.parse_args()
    if args.decode_peak:
        return measure_decode_peak(*args.decode_peak)
    if args.codecs:
        wanted = set(args.codecs.split(",")) | set(RATIO_CODECS)
        if wanted - set(CODECS):
            parser.error(f"unknown codecs: {', '.join(sorted(wanted - set(CODECS)))}")
        for key in set(CODECS) - wanted:
            del CODECS[key]
    clock = time.process_time if args.clock == "cpu" else time.perf_counter
    paths = sorted(args.folder.glob("*.npy"))
    if not paths:
        parser.error(f"no .npy volumes in {args.folder}")
    if args.repeats < 1:
        parser.error("--repeats must be at least 1")

    print(environment())
    print(f"times: median of {args.repeats} runs by the {args.clock} clock; speeds in Msamples/s; {PEAK_METHOD}")
    print(f"\n{'volume':32} {'shape':>14} " + " ".join(f"{key:>8}" for key in CODECS) + "  (bits/sample)")
    rows = []
    with tempfile.TemporaryDirectory() as scratch_dir:
        for path in paths:
            shape, volume_rows = run_volume(path, args.limit, args.repeats, scratch_dir, clock)
            volume_rows = [with_rates(row) for row in volume_rows]
            rows += volume_rows
            print(f"{path.stem:32} {'x'.join(map(str, shape)):>14} "
                  + " ".join(f"{row['bits_per_sample']:>8.3f}" for row in volume_rows), flush=True)
    total = totals(rows)
    samples = total["qelvo"]["samples"]
    print(f"{'total':32} {samples:>14} " + " ".join(f"{row['bits_per_sample']:>8.3f}" for row in total.values()))
    print_table(total)

    for output in (args.tsv, args.png):
        output.parent.mkdir(parents=True, exist_ok=True)
    write_tsv(args.tsv, rows + list(total.values()))
    write_chart(args.png, total, f"{len(paths)} volumes of {args.folder.name}, {samples / 1e6:.1f} M samples; "
                                 f"{time.strftime('%Y-%m-%d')}")
    print(f"\nwrote {args.tsv} and {args.png}")
    if any(row["lossless"] != "yes" for row in total.values()):
        sys.exit("a codec did not give back its input: see the lossless column")


if __name__ == "__main__":
    main()
