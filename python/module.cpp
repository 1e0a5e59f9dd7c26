// The _qelvo extension module: its function table, the codec functions and module set-up.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <expected>
#include <limits>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "archive/pack.hpp"
#include "codec/codec.hpp"
#include "codec/container.hpp"
#include "common/hex.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/entry.hpp"
#include "python/arrays.hpp"
#include "python/dicom.hpp"
#include "python/interrupt.hpp"
#include "python/models.hpp"
#include "python/progress.hpp"

namespace qelvo::python {
namespace {

// Volumes of fewer samples code in a few milliseconds: too quick to need Ctrl-C.
constexpr std::uint64_t kQuickSamples = std::uint64_t{1} << 16;

// Parses the arguments, builds the volume from the array, then codes it without the interpreter
// lock, interruptibly unless the volume is small, and returns the container as bytes. An option
// left out keeps the default of codec::EncodeOptions.
PyObject* encode(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"array", "bits", "slab", "stripe", "packing", "metadata", "models", "threads",
                                   "tune", nullptr};
  PyObject* array = nullptr;
  PyObject *bits_argument = nullptr, *slab_argument = nullptr, *stripe_argument = nullptr,
           *packing_argument = nullptr, *metadata_argument = nullptr, *models_argument = nullptr,
           *threads_argument = nullptr, *tune_argument = nullptr;
  // "O|$" makes `array` the one positional argument and every other one keyword-only and optional.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOOOO:encode", const_cast<char**>(keywords), &array,
                                   &bits_argument, &slab_argument, &stripe_argument, &packing_argument,
                                   &metadata_argument, &models_argument, &threads_argument, &tune_argument))
    return nullptr;
  std::optional<std::uint8_t> bits;
  codec::EncodeOptions options;
  std::span<const std::uint8_t> metadata;
  PyModels* models = nullptr;
  // Each conversion runs only for a given argument, so an omitted one keeps its default; the chain
  // stops at the first failure with its Python exception set.
  if (!to_optional_unsigned(bits_argument, "bits", bits) ||
      (given(slab_argument) && !to_unsigned(slab_argument, "slab", options.slab)) ||
      (given(stripe_argument) && !to_unsigned(stripe_argument, "stripe", options.stripe)) ||
      (given(packing_argument) && !to_bool(packing_argument, "packing", options.packing)) ||
      (given(tune_argument) && !to_bool(tune_argument, "tune", options.tune)) ||
      (given(metadata_argument) && !to_bytes(metadata_argument, "metadata", metadata)) ||
      !to_models(models_argument, "models", models) ||
      !to_optional_unsigned(threads_argument, "threads", options.threads))
    return nullptr;
  // An empty result means to_volume failed and its exception is already set.
  const std::optional<ArraySamples> volume = to_volume(array, bits);
  if (!volume) return nullptr;
  // `models_argument` keeps the chosen models alive while they are read without the lock.
  const codec::ModelSet& pair = chosen_pair(models);
  // With `models` None the built-in pair supplies both models.
  options.model_2d = pair.model_2d;
  options.model_3d = pair.model_3d;
  // The flag lives on this frame; it is raised when a signal handler raises during the wait, and
  // the encoder sees it through options.cancel.
  CancelFlag cancel;
  options.cancel = &cancel;
  // The coder reads the metadata from this owned copy rather than from the argument's buffer.
  const std::vector<std::uint8_t> owned_metadata(metadata.begin(), metadata.end());
  // Volumes under 2^16 samples count as quick and run on the calling thread: 255x256 (65280) does,
  // 256x256 (65536) does not. The outer optional is empty when interrupted; the inner value holds
  // the container or a codec error.
  const auto container =
      without_gil_interruptible(cancel, volume->view.count() < kQuickSamples,
                                [&] { return codec::encode_with_metadata(volume->view, owned_metadata, options); });
  // Interrupted: the handler's exception (KeyboardInterrupt for Ctrl-C) is already set.
  if (!container) return nullptr;
  if (!*container) return raise_codec_error(container->error());
  // The container is copied once, into a new bytes object.
  return PyBytes_FromStringAndSize(reinterpret_cast<const char*>((*container)->data()),
                                   static_cast<Py_ssize_t>((*container)->size()));
}

// Decodes straight into the elements of the array to be: the narrowest type of the volume's
// format, reserved without being touched, so that only decoded samples take up memory.
std::expected<DecodedSamples, codec::Error> decode_samples(const codec::Prepared& prepared,
                                                           const codec::DecodeOptions& options) {
  const codec::Header& header = prepared.header;
  // The element type is the narrowest one that holds header.bits bits with the header's sign.
  const codec::SampleType type = codec::narrowest_type(header.bits, header.is_signed);
  // `samples` starts null and is reserved only below; the shape is the header's full (slices,
  // rows, columns).
  DecodedSamples decoded{nullptr, type, header.slices, header.rows, header.columns};
  // For a container already known to be corrupt nothing is reserved, so a huge declared size
  // cannot cost memory; decode_slabs then runs with a null buffer and must report the failure.
  if (!prepared.certainly_corrupt()) {
    // At most kDecodeSampleLimit (2^34) samples of 2 bytes: the size cannot overflow.
    decoded.samples.reset(std::malloc(header.sample_count() * codec::element_size(type)));
    // A failed reservation is reported as a codec too_large error carrying the sample count, not
    // as MemoryError.
    if (!decoded.samples) return std::unexpected(codec::Error::too_large(header.sample_count()));
  }
  if (auto done = prepared.decode_slabs(decoded.samples.get(), type, options); !done)
    return std::unexpected(done.error());
  // Success with no buffer can only follow the certainly-corrupt path, which must fail.
  if (!decoded.samples) internal_error("a tile too short for its samples decoded");
  return decoded;
}

// Only the slices [first, first + count): the tiles that hold them are decoded, each checked by
// its CRCs, into room for their whole slabs, and the slices asked for are kept.
std::expected<DecodedSamples, codec::Error> decode_slice_range(const codec::Prepared& prepared,
                                                               const codec::DecodeOptions& options,
                                                               std::uint64_t first, std::uint64_t count) {
  const codec::Header& header = prepared.header;
  const codec::SampleType type = codec::narrowest_type(header.bits, header.is_signed);
  // The tiles covering the range, in slice order: the front and back entries give the buffer's
  // first and last slices. The caller has already checked that the range is non-empty and inside
  // the volume.
  const std::vector<std::size_t> which = prepared.tiles_holding(first, count);
  // A tile that certainly fails is reported without anything reserved for the slices, whose
  // declared size may be anything.
  if (std::any_of(which.begin(), which.end(), [&](std::size_t tile) { return prepared.tile_certainly_fails(tile); })) {
    // Decoding the selected tiles with a null buffer lets the failing tile report its own error;
    // the first failure found is returned.
    for (const auto& failure : prepared.decode_selected(which, nullptr, type, 0, options))
      if (failure) return std::unexpected(*failure);
    // Reaching here means a tile known to fail decoded without failure.
    internal_error("a tile too short for its samples decoded");
  }
  // The buffer starts at the first slice of the first tile, not at `first`, because tiles decode
  // whole.
  const std::uint64_t origin = prepared.slices_of_tile(which.front()).first;
  const auto [last_start, last_length] = prepared.slices_of_tile(which.back());
  // For 512x512 int16 slices: slice_samples is 262144 and slice_bytes 524288.
  const std::uint64_t slice_samples = std::uint64_t{header.rows} * header.columns;
  const std::uint64_t slice_bytes = slice_samples * codec::element_size(type);
  // With tiles holding slices 8..15 and 16..23, origin is 8, last_start 16 and last_length 8, so
  // held is 16 slices.
  const std::uint64_t held = last_start + last_length - origin;  // at most 2^34 samples in all
  // The shape reports only `count` slices, although the buffer was reserved for `held`; the slices
  // past `count` are left unused.
  DecodedSamples decoded{nullptr, type, count, header.rows, header.columns};
  decoded.samples.reset(std::malloc(held * slice_bytes));
  // A failed reservation is reported as too_large with the number of samples that were asked for.
  if (!decoded.samples) return std::unexpected(codec::Error::too_large(held * slice_samples));
  // `origin` tells decode_selected which slice the buffer begins at, so each tile lands at its
  // place relative to it.
  for (const auto& failure : prepared.decode_selected(which, decoded.samples.get(), type, origin, options))
    if (failure) return std::unexpected(*failure);
  auto* bytes = static_cast<std::uint8_t*>(decoded.samples.get());
  // Moves the asked-for slices to the front; memmove because source and target may overlap. With
  // first 10 and origin 8, it copies `count` slices from two slices in; with first equal to origin
  // nothing shifts.
  std::memmove(bytes, bytes + (first - origin) * slice_bytes, count * slice_bytes);
  return decoded;
}

// The `slices` argument: a (start, stop) tuple of slice indices, 0 <= start < stop.
bool to_slice_range(PyObject* argument, std::optional<std::pair<std::uint64_t, std::uint64_t>>& out) {
  // An omitted argument leaves `out` empty, meaning the whole volume.
  if (!given(argument)) return true;
  // Only a tuple of exactly two items is taken; a list or a range is a TypeError.
  if (!PyTuple_Check(argument) || PyTuple_GET_SIZE(argument) != 2) {
    PyErr_Format(PyExc_TypeError, "argument 'slices' must be a (start, stop) tuple, not %.200s",
                 Py_TYPE(argument)->tp_name);
    return false;
  }
  // Only non-negative integers are checked here; start < stop and the bound are checked by
  // decode_telling once the header is known.
  std::uint64_t start = 0, stop = 0;
  if (!to_unsigned(PyTuple_GET_ITEM(argument, 0), "slices", start) ||
      !to_unsigned(PyTuple_GET_ITEM(argument, 1), "slices", stop))
    return false;
  out.emplace(start, stop);
  return true;
}

// decode, telling `progress` (when not null) of each tile decoded.
PyObject* decode_telling(PyObject* data_argument, PyObject* models_argument, PyObject* verify_argument,
                         PyObject* threads_argument, PyObject* slices_argument, PyObject* progress) {
  // Shared by decode and _decode_progress: the prepared container is parsed first, the slice range
  // checked against its header, then the samples are decoded interruptibly and turned into an
  // array.
  std::span<const std::uint8_t> data;
  PyModels* models = nullptr;
  // _decode_progress passes no `verify`, so it always decodes with the default.
  bool verify = codec::kDefaultVerify;
  std::optional<std::uint64_t> threads;
  std::optional<std::pair<std::uint64_t, std::uint64_t>> slices;
  if (!to_bytes(data_argument, "data", data) || !to_models(models_argument, "models", models) ||
      (given(verify_argument) && !to_bool(verify_argument, "verify", verify)) ||
      !to_optional_unsigned(threads_argument, "threads", threads) || !to_slice_range(slices_argument, slices))
    return nullptr;
  // Maps model identifiers to models: the given pair when there is one, else the built-in pair.
  const codec::ModelRegistry models_by_id(registry(models));
  CancelFlag cancel;
  // Holds an exception raised by the progress callback while decoding without the lock, for
  // restore() to set afterwards.
  ProgressFailure failure;
  // The progress caller is built only when there is a callback, and it is given `failure` and
  // `cancel`.
  const codec::DecodeOptions options{.threads = threads,
                                     .models = models_by_id,
                                     .verify = verify,
                                     .cancel = &cancel,
                                     .tile_done = progress ? tile_progress_caller(progress, failure, cancel) : nullptr};
  // `data_argument` keeps the bytes alive while they are read in place without the lock.
  const auto prepared = without_gil([&] { return codec::Prepared::create(data, options); });
  // Failures found while preparing (a bad header or unknown models) raise CodecError before any
  // sample is reserved.
  if (!prepared) return raise_codec_error(prepared.error());
  const std::uint64_t all = prepared->header.slices;
  // The range must satisfy start < stop <= slices: on a 10-slice volume (2, 5) is taken, while (3,
  // 3) and (5, 12) raise ValueError.
  if (slices && !(slices->first < slices->second && slices->second <= all)) {
    PyErr_Format(PyExc_ValueError, "argument 'slices': (%llu, %llu) is not a non-empty range of the volume's %llu slices",
                 static_cast<unsigned long long>(slices->first), static_cast<unsigned long long>(slices->second),
                 static_cast<unsigned long long>(all));
    return nullptr;
  }
  // Without `slices` every slice is decoded.
  const std::uint64_t count = slices ? slices->second - slices->first : all;
  // Interruptibility is judged by the samples actually decoded: one 200x300 slice (60000 samples)
  // runs on the calling thread.
  const std::uint64_t samples = count * prepared->header.rows * prepared->header.columns;
  auto decoded = without_gil_interruptible(cancel, samples < kQuickSamples, [&] {
    return slices ? decode_slice_range(*prepared, options, slices->first, count) : decode_samples(*prepared, options);
  });
  // Interrupted: the handler's exception is already set.
  if (!decoded) return nullptr;
  // A callback's exception is put back before any codec error is looked at, so it takes precedence
  // over that error.
  if (failure.restore()) return nullptr;
  if (!*decoded) return raise_codec_error(decoded->error());
  // The decoded buffer moves into the array.
  return to_array(std::move(**decoded));
}

// The public decode: the same work as _decode_progress without a callback, plus `verify` and
// `slices`.
PyObject* decode(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "models", "verify", "threads", "slices", nullptr};
  PyObject *data_argument = nullptr, *models_argument = nullptr, *verify_argument = nullptr,
           *threads_argument = nullptr, *slices_argument = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOO:decode", const_cast<char**>(keywords), &data_argument,
                                   &models_argument, &verify_argument, &threads_argument, &slices_argument))
    return nullptr;
  return decode_telling(data_argument, models_argument, verify_argument, threads_argument, slices_argument, nullptr);
}

// `progress` is required here, and `verify` and `slices` are not accepted, so the volume is
// decoded whole with the default verification.
PyObject* decode_progress(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "progress", "models", "threads", nullptr};
  PyObject *data_argument = nullptr, *progress = nullptr, *models_argument = nullptr, *threads_argument = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OO:_decode_progress", const_cast<char**>(keywords),
                                   &data_argument, &progress, &models_argument, &threads_argument))
    return nullptr;
  // Checked before any work, so a non-callable is a TypeError rather than a failure partway
  // through decoding.
  if (!PyCallable_Check(progress)) {
    PyErr_Format(PyExc_TypeError, "argument 'progress' must be callable, not %.200s", Py_TYPE(progress)->tp_name);
    return nullptr;
  }
  return decode_telling(data_argument, models_argument, nullptr, threads_argument, nullptr, progress);
}

// Inserts `value` (a new reference) under `key`; false with the exception set on failure.
bool put(PyObject* dict, const char* key, PyObject* value) {
  // PyRef owns the value whether or not insertion succeeds; a null value (a failed constructor)
  // returns false with that constructor's exception set.
  const PyRef owned(value);
  return owned && PyDict_SetItemString(dict, key, owned.get()) == 0;
}

// Reads only the header: no sample is decoded and nothing is reserved for the volume.
PyObject* info(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", nullptr};
  PyObject* data_argument = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:info", const_cast<char**>(keywords), &data_argument))
    return nullptr;
  std::span<const std::uint8_t> data;
  if (!to_bytes(data_argument, "data", data)) return nullptr;
  const auto header = codec::Header::parse(data, std::numeric_limits<std::uint64_t>::max());
  if (!header) return raise_codec_error(header.error());
  const codec::Header& h = *header;
  PyRef result(PyDict_New());
  // Container bits per sample: a 1,000,000-byte container of 10x512x512 (2,621,440) samples gives
  // about 3.05.
  const double bits_per_sample = 8.0 * static_cast<double>(data.size()) / static_cast<double>(h.sample_count());
  // Each put takes its value's reference even on failure, and the chain stops at the first
  // failure; "(kkk)" builds the shape from unsigned longs.
  if (!result || !put(result.get(), "shape", Py_BuildValue("(kkk)", h.slices, h.rows, h.columns)) ||
      !put(result.get(), "bits", PyLong_FromLong(h.bits)) ||
      !put(result.get(), "signed", PyBool_FromLong(h.is_signed)) ||
      !put(result.get(), "histogram_packing", PyBool_FromLong(!h.packing_stream.empty())) ||
      !put(result.get(), "slab", PyLong_FromLong(h.slab)) || !put(result.get(), "stripe", PyLong_FromLong(h.stripe)) ||
      !put(result.get(), "tiles", PyLong_FromSize_t(h.tiles.size())) ||
      !put(result.get(), "model_2d", PyUnicode_FromString(h.model_2d.text().c_str())) ||
      !put(result.get(), "model_3d", PyUnicode_FromString(h.model_3d.text().c_str())) ||
      !put(result.get(), "tuned", PyBool_FromLong(!h.tuned.empty())) ||
      !put(result.get(), "sha256", PyUnicode_FromString(hex(h.sha256).c_str())) ||
      !put(result.get(), "metadata",
           PyBytes_FromStringAndSize(reinterpret_cast<const char*>(h.metadata.data()),
                                     static_cast<Py_ssize_t>(h.metadata.size()))) ||
      !put(result.get(), "bits_per_sample", PyFloat_FromDouble(bits_per_sample)))
    return nullptr;
  return result.release();
}

// The zstd levels the packer takes, for the command line to check.
PyObject* zstd_levels(PyObject*, PyObject*) {
  // Returned as a tuple of two ints, lowest first.
  const auto [lowest, highest] = archive::zstd_levels();
  return Py_BuildValue("(ii)", lowest, highest);
}

// Spells a bool as Python does, for the text signatures.
std::string python_bool(bool value) { return value ? "True" : "False"; }

// The text signatures show the libraries' own defaults.
const std::string encode_doc =
    "encode(array, *, bits=None, slab=" + std::to_string(codec::kDefaultSlab) +
    ", stripe=" + std::to_string(codec::kDefaultStripe) + ", packing=" + python_bool(codec::kDefaultPacking) +
    ", metadata=None, models=None, threads=None, tune=False)\n--\n\n"
    "Compresses a volume (2-D or 3-D array of uint8, int8, uint16 or int16).\n\n"
    "`bits` declares the significant bits (default: the width of the dtype);\n"
    "`metadata` is stored verbatim in the container; `tune` fits the models'\n"
    "networks to the volume: smaller, about 5-8x slower to encode.";
// These strings are defined before `functions` in this file, so they are initialized before the
// table takes their c_str() pointers, and they live for the rest of the process.
const std::string decode_doc =
    "decode(data, *, models=None, verify=" + python_bool(codec::kDefaultVerify) +
    ", threads=None, slices=None)\n--\n\n"
    "Decompresses a volume; returns a (slices, rows, columns) array.\n\n"
    "`slices=(start, stop)` decodes only the tiles that hold those slices and\n"
    "returns them alone. Each of those tiles is checked by its CRCs; the\n"
    "volume's SHA-256 covers every slice, so it is not checked then.";
// Shared by the three pack signatures so their defaults read alike.
const std::string pack_keywords = "zstd_level=" + std::to_string(archive::kDefaultZstdLevel) + ", models=None";
const std::string archive_version_keyword = "archive_version=" + std::to_string(archive::kMirroredArchiveVersion);
const std::string pack_dicom_doc =
    "pack_dicom(files, *, " + pack_keywords + ", transcode=False, max_memory=None, " + archive_version_keyword +
    ", tune=False)\n--\n\n"
    "Packs DICOM files, given as (name, bytes) pairs, into a byte-exact\n"
    "archive. Returns (archive bytes, report dict). archive_version=1 writes\n"
    "the first version, for readers that know only it (nothing transcoded).\n"
    "tune=True codes each stack as encode(..., tune=True) does.";
const std::string pack_dicom_files_doc =
    "pack_dicom_files(files, path, *, " + pack_keywords + ", force=False, transcode=False, max_memory=None, " +
    archive_version_keyword + ", tune=False)\n--\n\n"
    "Packs DICOM files on disk, given as (name, path) pairs, into an archive\n"
    "file at path, reading each file when it is needed. Returns the report dict.";
const std::string pack_dicom_files_progress_doc =
    "_pack_dicom_files_progress(files, path, progress, *, " + pack_keywords +
    ", force=False, threads=None, transcode=False, max_memory=None, " + archive_version_keyword +
    ", tune=False)\n--\n\n"
    "pack_dicom_files that calls progress(stage, done, total) as it goes, stage\n"
    "being \"read\" (files read), \"store\" (files stored whole), \"code\" (stacks\n"
    "coded) or \"tiles\" (tiles of the stack being coded, told from the thread\n"
    "that coded it); returns (report dict, [(index, reason) of each file stored\n"
    "whole]).";

// Keyword functions go through keyword_entry, which stores a guarded (self, args, kwargs) function
// in the PyCFunction slot as METH_KEYWORDS needs; the two METH_NOARGS entries are guarded (module,
// unused) functions stored as they are. The null entry ends the table.
PyMethodDef functions[] = {
    {"encode", keyword_entry<"encode", encode>(), METH_VARARGS | METH_KEYWORDS, encode_doc.c_str()},
    {"decode", keyword_entry<"decode", decode>(), METH_VARARGS | METH_KEYWORDS, decode_doc.c_str()},
    {"info", keyword_entry<"info", info>(), METH_VARARGS | METH_KEYWORDS,
     "info(data)\n--\n\nThe header of a container as a dict."},
    {"pack_dicom", keyword_entry<"pack_dicom", pack_dicom>(), METH_VARARGS | METH_KEYWORDS, pack_dicom_doc.c_str()},
    {"pack_dicom_files", keyword_entry<"pack_dicom_files", pack_dicom_files>(), METH_VARARGS | METH_KEYWORDS,
     pack_dicom_files_doc.c_str()},
    {"unpack_dicom", keyword_entry<"unpack_dicom", unpack_dicom>(), METH_VARARGS | METH_KEYWORDS,
     "unpack_dicom(data, *, models=None)\n--\n\n"
     "Restores every file of an archive; returns a list of (name, bytes)."},
    {"archive_entries", keyword_entry<"archive_entries", archive_entries>(), METH_VARARGS | METH_KEYWORDS,
     "archive_entries(data, *, models=None)\n--\n\n"
     "Lists the files of an archive from its tables alone, without decoding:\n"
     "one dict per file with its index, name, size, sha256 and stack (None\n"
     "for a file stored whole)."},
    {"restore_entries", keyword_entry<"restore_entries", restore_entries>(), METH_VARARGS | METH_KEYWORDS,
     "restore_entries(data, *, models=None, names=None)\n--\n\n"
     "Restores every file of an archive that can be restored, so that the intact\n"
     "files of a damaged or cut-short archive are recovered; returns a list of\n"
     "(name, bytes or None, None or the reason the file could not be restored);\n"
     "a file proved but found through damage has both its bytes and a caveat.\n\n"
     "A damaged tile costs only the files with slices in it. With `names` (archived\n"
     "names), only those files are restored, from only the tiles they need; an\n"
     "unknown name raises KeyError. Without it, entries of a damaged instance table\n"
     "that cannot be read come last, as (None, None, reason)."},
    {"archive_layout", keyword_entry<"archive_layout", archive_layout>(), METH_VARARGS | METH_KEYWORDS,
     "archive_layout(data)\n--\n\n"
     "Where each section of an archive lies: a dict with its version, size,\n"
     "\"sections\" (every byte once, in offset order: kind, offset, length, and\n"
     "for tiles and stored frames the names of the files in them), \"damage\"\n"
     "(each copy of a section that fails its checks, and whether the other copy\n"
     "covers it) and \"trailing_bytes\" (bytes after the archive's end)."},
    {"_archive_layout_path", keyword_entry<"_archive_layout_path", archive_layout_path>(),
     METH_VARARGS | METH_KEYWORDS,
     "_archive_layout_path(path)\n--\n\narchive_layout of the archive file at `path`, read in place."},
    {"_archive_entries_path", keyword_entry<"_archive_entries_path", archive_entries_path>(),
     METH_VARARGS | METH_KEYWORDS,
     "_archive_entries_path(path, *, strict=True)\n--\n\n"
     "archive_entries of the archive file at `path`, read in place; without\n"
     "`strict`, the entries that can be read of a damaged archive."},
    {"_restore_path", keyword_entry<"_restore_path", restore_path>(), METH_VARARGS | METH_KEYWORDS,
     "_restore_path(path, sink, *, models=None, names=None, strict=False, threads=None, progress=None)\n--\n\n"
     "restore_entries of the archive file at `path`, read in place, calling\n"
     "sink(name, bytes or None, None or reason) as each file is restored (stacks\n"
     "in order, then files stored whole). `strict` opens it with every check of\n"
     "unpack_dicom; progress(\"tiles\", done, total) is told of each tile of a\n"
     "stack of several tiles, from the thread that decoded it."},
    {"_headers_path", keyword_entry<"_headers_path", headers_path>(), METH_VARARGS | METH_KEYWORDS,
     "_headers_path(path, *, names=None, strict=True)\n--\n\n"
     "(name, bytes or None, None or reason) of every file of the archive file at\n"
     "`path`, or of those `names`, read in place: the file's bytes before its Pixel\n"
     "Data value, from the tables and metadata alone (no pixels decoded), proved\n"
     "by the file's SHA-256 only for a file stored whole; in table order. `strict`\n"
     "as for _restore_path."},
    {"_pack_dicom_files_progress", keyword_entry<"_pack_dicom_files_progress", pack_dicom_files_progress>(),
     METH_VARARGS | METH_KEYWORDS,
     pack_dicom_files_progress_doc.c_str()},
    {"_decode_progress", keyword_entry<"_decode_progress", decode_progress>(), METH_VARARGS | METH_KEYWORDS,
     "_decode_progress(data, progress, *, models=None, threads=None)\n--\n\n"
     "decode, verified, calling progress(\"tiles\", done, total) as each tile is\n"
     "decoded, from the thread that decoded it."},
    {"_zstd_levels", guarded<"_zstd_levels", zstd_levels, PyObject*, PyObject*>, METH_NOARGS,
     "_zstd_levels()\n--\n\nThe lowest and highest compression levels of the zstd library in use."},
    {"builtin_models", guarded<"builtin_models", builtin_models, PyObject*, PyObject*>, METH_NOARGS,
     "builtin_models()\n--\n\nIdentifiers and names of the built-in models."},
    {nullptr, nullptr, 0, nullptr},
};

// Steps run in order and stop at the first failure with its exception set: the main thread is
// recorded before anything that can run interruptibly, and the types exist before any function
// that raises them can be called.
int exec_module(PyObject* module) {
  if (!record_main_thread()) return -1;
  if (add_models_type(module) != 0 || add_error_types(module) != 0) return -1;
  if (PyModule_AddFunctions(module, functions) != 0) return -1;
  // The version comes from the QELVO_VERSION macro, which the build must define.
  return PyModule_AddStringConstant(module, "__version__", QELVO_VERSION);
}

// Multi-phase initialization: Python creates the module object and then runs exec_module on it.
PyModuleDef_Slot slots[] = {
    {Py_mod_exec, reinterpret_cast<void*>(exec_module)},
    {0, nullptr},
};

// m_size is 0, so there is no per-module state; the types live in file-level pointers shared by
// every module object in the process.
PyModuleDef module_definition = {PyModuleDef_HEAD_INIT, "_qelvo", "", 0, nullptr, slots, nullptr, nullptr,
                                 nullptr};

}  // namespace
}  // namespace qelvo::python

// Returns the definition itself; Python then creates the module from it and runs its exec slot.
PyMODINIT_FUNC PyInit__qelvo() { return PyModuleDef_Init(&qelvo::python::module_definition); }
