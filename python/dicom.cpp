/*
 * Implements the module's archive functions. They pack files given in memory or on disk into an
 * archive, and list, lay out, restore or read the headers of archives given as bytes or as a path.
 * Each entry point converts its Python arguments while holding the interpreter lock, then runs the
 * archive work with the lock released and cancellable by Ctrl-C through a CancelFlag, then builds
 * the Python result. Python callbacks (progress, sink) are called from that work by taking the
 * lock again. An exception they raise is kept in a ProgressFailure and raised again once the work
 * has stopped. Archive files given by path are memory-mapped, and each mapping is kept beside its
 * opened Archive.
 */
#include "python/dicom.hpp"

#include <algorithm>
#include <cerrno>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <unordered_map>
#include <utility>
#include <variant>
#include <vector>

#include "archive/format.hpp"
#include "archive/pack.hpp"
#include "archive/sink.hpp"
#include "archive/source.hpp"
#include "common/hex.hpp"
#include "common/mapped_file.hpp"
#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/interrupt.hpp"
#include "python/models.hpp"
#include "python/progress.hpp"

namespace qelvo::python {
namespace {

// One file handed to pack_dicom: `bytes` are read in place (immutable, kept alive by `owner`);
// any other contents are copied into `copy`.
struct InputFile {
  // The archived name, UTF-8 and at most kMaxNameBytes bytes, as checked by take_name.
  std::string name;
  // Holds a reference to a bytes argument, so `contents` stays valid even if the caller's iterable
  // drops the object while packing runs.
  PyRef owner;
  // Backing store for bytearray or integer-sequence contents. Moving an InputFile moves this heap
  // buffer without relocating it, so `contents` stays valid after push_back(std::move(file)).
  std::vector<std::uint8_t> copy;
  // Points either into the object held by `owner` or into `copy`.
  std::span<const std::uint8_t> contents;
};

// Builds the report dict with one int per counter, plus "stored", which maps each stored reason's
// debug text to its count. Returns null with the exception set on any failure; the partly filled
// dict is then released by its PyRef.
PyObject* report_dict(const archive::PackReport& report, bool transcode) {
  PyRef result(PyDict_New());
  if (!result) return nullptr;
  const std::pair<const char*, std::uint64_t> counts[] = {
      {"instances", report.instances},       {"coded", report.coded},
      {"transcoded", report.transcoded},
      {"stacks", report.stacks},             {"input_bytes", report.input_bytes},
      {"output_bytes", report.output_bytes}, {"stack_bytes", report.stack_bytes},
      {"metadata_bytes", report.metadata_bytes}, {"stored_bytes", report.stored_bytes},
  };
  for (const auto& [key, value] : counts) {
    // Without transcoding, the key is absent rather than present with 0.
    if (!transcode && std::string_view(key) == "transcoded") continue;
    PyRef number(PyLong_FromUnsignedLongLong(value));
    if (!number || PyDict_SetItemString(result.get(), key, number.get()) != 0) return nullptr;
  }
  PyRef stored(PyDict_New());
  if (!stored) return nullptr;
  for (const auto& [reason, count] : report.stored) {
    PyRef name(text_object(reason.debug()));
    PyRef number(PyLong_FromUnsignedLongLong(count));
    if (!name || !number || PyDict_SetItem(stored.get(), name.get(), number.get()) != 0) return nullptr;
  }
  if (PyDict_SetItemString(result.get(), "stored", stored.get()) != 0) return nullptr;
  return result.release();
}

// Builds unpack_dicom's list of (name, bytes). files[i] is taken to belong to instances()[i].
PyObject* restored_list(const archive::Archive& opened, std::vector<std::vector<std::uint8_t>>& files) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(files.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < files.size(); ++i) {
    const std::string& name = opened.instances()[i].name;
    // Built from its parts: an empty file has no data pointer, which "y#" would turn into None.
    PyRef text(text_object(name));
    PyRef contents(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(files[i].data()),
                                             static_cast<Py_ssize_t>(files[i].size())));
    if (!text || !contents) return nullptr;
    PyRef item(PyTuple_Pack(2, text.get(), contents.get()));
    if (!item) return nullptr;
    // Freeing each file as soon as it is copied means at most one file is held twice at once, not
    // the whole set.
    std::vector<std::uint8_t>().swap(files[i]);  // release each restored file once Python holds it
    // PyList_SET_ITEM steals the reference into the pre-sized slot. On an early return, the list
    // is freed with its still-empty slots.
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item.release());
  }
  return list.release();
}

// Bytes are read in place. A bytearray is mutable, so its current contents are copied. Any other
// sequence is converted element by element, and each element is range-checked as a byte.
bool take_contents(PyObject* item, InputFile& file) {
  if (PyBytes_Check(item)) {
    // `owner` takes its own reference, independent of the caller's iterable.
    file.owner = PyRef(new_reference(item));
    file.contents = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(item)),
                     static_cast<std::size_t>(PyBytes_GET_SIZE(item))};
    return true;
  }
  std::vector<std::uint8_t>& out = file.copy;
  if (PyByteArray_Check(item)) {
    const char* data = PyByteArray_AS_STRING(item);
    out.assign(data, data + PyByteArray_GET_SIZE(item));
    file.contents = out;
    return true;
  }
  // A str is a sequence of characters, not integers, so it is rejected here together with every
  // non-sequence.
  if (PyUnicode_Check(item) || !PySequence_Check(item)) {
    PyErr_Format(PyExc_TypeError, "argument 'files': file contents must be bytes or a sequence of integers 0..255, not %.200s",
                 Py_TYPE(item)->tp_name);
    return false;
  }
  // PySequence_Fast gives a list or tuple with indexed, borrowed access to the items.
  PyRef sequence(PySequence_Fast(item, "argument 'files': file contents must be a sequence"));
  if (!sequence) return false;
  const Py_ssize_t size = PySequence_Fast_GET_SIZE(sequence.get());
  out.reserve(static_cast<std::size_t>(size));
  for (Py_ssize_t i = 0; i < size; ++i) {
    std::uint8_t byte = 0;
    // Each element goes through to_unsigned for uint8_t. For example, 256 raises OverflowError
    // "argument 'files' is outside 0..=255", and 1.5 raises TypeError.
    if (!to_unsigned(PySequence_Fast_GET_ITEM(sequence.get(), i), "files", byte)) return false;
    out.push_back(byte);
  }
  // `contents` is set only after `copy` has stopped growing, so the span never points to a
  // reallocated buffer.
  file.contents = out;
  return true;
}

// The archived name of file `index`: a str of at most kMaxNameBytes bytes in UTF-8.
bool take_name(PyObject* name, std::size_t index, std::string& out) {
  // A bytes name is rejected as well; only str is taken.
  if (!PyUnicode_Check(name)) {
    PyErr_Format(PyExc_TypeError, "argument 'files': a file name must be a str, not %.200s", Py_TYPE(name)->tp_name);
    return false;
  }
  Py_ssize_t length = 0;
  // The UTF-8 form is cached in the str object, so `text` stays valid while `name` lives. `length`
  // counts bytes, not characters: "é" counts 2.
  const char* text = PyUnicode_AsUTF8AndSize(name, &length);
  if (text == nullptr) {  // a lone surrogate, from a file name that is not UTF-8 on disk
    PyErr_Clear();
    PyErr_Format(PyExc_ValueError, "argument 'files': the name of file %zu, %R, is not valid UTF-8", index, name);
    return false;
  }
  if (static_cast<std::size_t>(length) > archive::kMaxNameBytes) {
    PyErr_Format(PyExc_ValueError, "argument 'files': the name of file %zu is %zd bytes long in UTF-8, more than %zu",
                 index, length, archive::kMaxNameBytes);
    return false;
  }
  out.assign(text, static_cast<std::size_t>(length));
  return true;
}

// A path given as str, bytes or os.PathLike, in the file system's encoding.
bool to_path(PyObject* argument, const char* name, std::string& out) {
  // PyOS_FSPath returns str or bytes, calling __fspath__ for os.PathLike objects. Its own
  // TypeError is replaced by one that names the argument.
  PyRef path(PyOS_FSPath(argument));
  if (!path) {
    PyErr_Format(PyExc_TypeError, "argument '%s': a path must be str, bytes or os.PathLike, not %.200s", name,
                 Py_TYPE(argument)->tp_name);
    return false;
  }
  PyObject* encoded = nullptr;
  // PyUnicode_FSConverter encodes a str in the file system encoding (bytes pass through) and
  // stores a new reference in `encoded`. It returns 0 with an exception set on failure.
  if (!PyUnicode_FSConverter(path.get(), &encoded)) return false;
  // Adopting the reference releases it when the function returns, after the copy into `out`.
  const PyRef bytes(encoded);
  out.assign(PyBytes_AS_STRING(encoded), static_cast<std::size_t>(PyBytes_GET_SIZE(encoded)));
  return true;
}

// Calls `take(item, index)` for each item of `files`, each a 2-tuple, in order; `files` is an
// iterable that the caller may require to be a sequence, and never a string.
template <typename Take>
bool take_pairs(PyObject* files, bool sequence, const char* pair, Take take) {
  // A str is iterable and would otherwise be walked character by character, failing later with a
  // less direct error.
  if (PyUnicode_Check(files)) {
    PyErr_SetString(PyExc_TypeError, "argument 'files': a string is not taken as a sequence of files");
    return false;
  }
  // When a sequence is required and `files` is not one, the iterator stays null and the TypeError
  // below is raised. A failure of PyObject_GetIter is replaced by the same message.
  PyRef iterator(sequence && !PySequence_Check(files) ? nullptr : PyObject_GetIter(files));
  if (!iterator) {
    PyErr_Format(PyExc_TypeError, "argument 'files' must be %s of %s pairs, not %.200s",
                 sequence ? "a sequence" : "an iterable", pair, Py_TYPE(files)->tp_name);
    return false;
  }
  // PyIter_Next returns null both when the iterator is exhausted and on error. Declaring the PyRef
  // in the condition releases each item at the end of its iteration.
  for (std::size_t index = 0; PyRef item{PyIter_Next(iterator.get())}; ++index) {
    if (!PyTuple_Check(item.get())) {
      PyErr_Format(PyExc_TypeError, "argument 'files': each item must be a %s tuple, not %.200s", pair,
                   Py_TYPE(item.get())->tp_name);
      return false;
    }
    if (PyTuple_GET_SIZE(item.get()) != 2) {
      PyErr_Format(PyExc_ValueError, "argument 'files': each item must be a tuple of 2 elements, not %zd",
                   PyTuple_GET_SIZE(item.get()));
      return false;
    }
    // The tuple's items are borrowed; `item` keeps them alive while `take` runs.
    if (!take(PyTuple_GET_ITEM(item.get(), 0), PyTuple_GET_ITEM(item.get(), 1), index)) return false;
  }
  // Tells an error raised by the iterator apart from its normal end.
  return !PyErr_Occurred();
}

// Takes every (name, bytes) pair, in order, before any packing starts.
bool take_files(PyObject* files, std::vector<InputFile>& out) {
  // A sequence is required here. After a failure, `out` may still hold the files taken before the
  // bad item.
  return take_pairs(files, true, "(name, bytes)", [&](PyObject* name, PyObject* contents, std::size_t index) {
    InputFile file;
    if (!take_name(name, index, file.name) || !take_contents(contents, file)) return false;
    out.push_back(std::move(file));
    return true;
  });
}

// Takes every (name, path) pair, in order, before any packing starts.
bool take_disk_files(PyObject* files, std::vector<archive::DiskFile>& out) {
  // Any iterable is accepted here, such as a generator.
  return take_pairs(files, false, "(name, path)", [&](PyObject* name, PyObject* path, std::size_t index) {
    archive::DiskFile file;
    if (!take_name(name, index, file.name) || !to_path(path, "files", file.path)) return false;
    out.push_back(std::move(file));
    return true;
  });
}

// Tells the Python `progress` callable, taking the lock for the call; false when it raised.
archive::PackProgress progress_caller(PyObject* progress, ProgressFailure& failure) {
  // The returned function runs on packing threads without the lock. It captures `progress` as a
  // borrowed pointer and `failure` by reference, so it must not outlive the caller's frame or the
  // caller's reference to `progress`.
  return [progress, &failure](archive::PackStage stage, std::uint64_t done, std::uint64_t total) {
    // Names are indexed by PackStage value; the static_assert ties their count to the last stage,
    // Code.
    static constexpr const char* kStages[] = {"read", "store", "code"};
    static_assert(std::size(kStages) == static_cast<std::size_t>(archive::PackStage::Code) + 1, "a name per stage");
    const PyGILState_STATE state = PyGILState_Ensure();
    // "sKK" passes the stage name as a str and done and total as Python ints.
    PyObject* result = PyObject_CallFunction(progress, "sKK", kStages[static_cast<std::size_t>(stage)],
                                             static_cast<unsigned long long>(done),
                                             static_cast<unsigned long long>(total));
    // Whatever `progress` returns is ignored; only whether it raised counts.
    Py_XDECREF(result);
    // keep() is called while the exception is still set and the lock is still held, before
    // PyGILState_Release.
    if (result == nullptr) failure.keep();
    PyGILState_Release(state);
    return result != nullptr;
  };
}

// The keyword arguments every packing function takes.
struct PackArguments {
  // Each field is a borrowed argument object, null when its keyword was not passed; run_pack
  // converts them.
  PyObject* level = nullptr;
  PyObject* models = nullptr;
  PyObject* transcode = nullptr;
  PyObject* version = nullptr;
  PyObject* threads = nullptr;  // only the command line's packing function takes it
  PyObject* max_memory = nullptr;
  PyObject* tune = nullptr;
};

// The archive version asked for: 3, or 1 for readers that know only version 1.
bool to_archive_version(PyObject* argument, std::uint16_t& out) {
  std::int32_t version = 0;
  if (!to_int32(argument, "archive_version", version)) return false;
  // Any other value, such as 2, raises ValueError.
  if (version != archive::kArchiveVersion && version != archive::kMirroredArchiveVersion) {
    PyErr_Format(PyExc_ValueError, "argument 'archive_version': %d is not a version written (3, or 1)", version);
    return false;
  }
  out = static_cast<std::uint16_t>(version);
  return true;
}

// Whether transcoding was asked for; its argument was checked when the pack ran.
bool transcoding(const PackArguments& arguments) {
  // Called only after run_pack succeeded, so the argument has already passed to_bool.
  return given(arguments.transcode) && PyObject_IsTrue(arguments.transcode) == 1;
}

// Runs `pack(options)` without the lock, Ctrl-C stopping it, with the options that the zstd level,
// models, transcoding, tuning, progress callable (when not null) and thread count (when given) make;
// nullopt with the exception set when it fails.
template <typename Pack>
auto run_pack(const PackArguments& arguments, PyObject* progress, Pack&& pack)
    -> std::optional<typename std::invoke_result_t<Pack&, const archive::PackOptions&>::value_type> {
  // The options start from PackOptions' defaults, and each given argument overrides its field.
  archive::PackOptions options;
  PyObject* level_argument = arguments.level;
  PyObject* models_argument = arguments.models;
  if (level_argument != nullptr && !to_int32(level_argument, "zstd_level", options.zstd_level)) return std::nullopt;
  // The check also covers the default level. A level outside zstd_levels() raises OverflowError
  // naming both bounds.
  if (const auto [low, high] = archive::zstd_levels(); options.zstd_level < low || options.zstd_level > high) {
    PyErr_Format(PyExc_OverflowError, "argument 'zstd_level' is outside %d..=%d", low, high);
    return std::nullopt;
  }
  // A threads value that is missing or None leaves the optional empty.
  if (!to_optional_unsigned(arguments.threads, "threads", options.codec.threads)) return std::nullopt;
  if (given(arguments.transcode) && !to_bool(arguments.transcode, "transcode", options.transcode)) return std::nullopt;
  if (given(arguments.tune) && !to_bool(arguments.tune, "tune", options.codec.tune)) return std::nullopt;
  if (given(arguments.version) && !to_archive_version(arguments.version, options.archive_version)) return std::nullopt;
  if (given(arguments.max_memory) && !to_unsigned(arguments.max_memory, "max_memory", options.max_memory))
    return std::nullopt;
  PyModels* models = nullptr;
  // chosen_pair receives `models` whether or not a models argument was given.
  if (!to_models(models_argument, "models", models)) return std::nullopt;
  // `models_argument` keeps the chosen models alive while they are read without the lock.
  const codec::ModelSet& pair = chosen_pair(models);
  options.codec.model_2d = pair.model_2d;
  options.codec.model_3d = pair.model_3d;
  // `cancel` lives on this frame. The codec polls it, without_gil_interruptible raises it on
  // Ctrl-C, and the tile callback is handed it too.
  CancelFlag cancel;
  options.codec.cancel = &cancel;
  ProgressFailure failure;
  if (progress != nullptr) {
    // Both callbacks share `failure`, so the exception of whichever progress call raises is kept.
    options.progress = progress_caller(progress, failure);
    options.codec.tile_done = tile_progress_caller(progress, failure, cancel);
  }
  // The outer optional is empty only when interrupted; the inner expected carries the pack's own
  // result.
  auto packed = without_gil_interruptible(cancel, false, [&] { return pack(std::as_const(options)); });
  if (!packed) return std::nullopt;  // a signal handler raised: its exception wins over one of `progress`
  // Checked before the pack's error, so when `progress` raised, the caller sees that exception
  // rather than whatever archive error the pack then returned.
  if (failure.restore()) return std::nullopt;
  if (!*packed) {
    raise_archive_error(packed->error());
    return std::nullopt;
  }
  return std::move(**packed);
}

// PyCallable_Check never raises, so the TypeError here is the only exception set.
bool callable_progress(PyObject* progress) {
  if (PyCallable_Check(progress)) return true;
  PyErr_Format(PyExc_TypeError, "argument 'progress' must be callable, not %.200s", Py_TYPE(progress)->tp_name);
  return false;
}

// (index, kind, text) for each file stored whole: the reason's kind as the report names it, and
// its text unescaped (None for kinds without one).
PyObject* stored_files_list(const archive::PackReport& report) {
  PyRef list(PyList_New(static_cast<Py_ssize_t>(report.stored_files.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < report.stored_files.size(); ++i) {
    const auto& [index, reason] = report.stored_files[i];
    PyRef number(PyLong_FromUnsignedLongLong(index));
    PyRef kind(PyUnicode_FromString(reason.kind_name()));
    // An empty text maps to None.
    PyRef text(reason.text.empty() ? new_reference(Py_None) : text_object(reason.text));
    // The tuple is packed only when all three parts exist. PyTuple_Pack adds its own references,
    // and the PyRefs drop theirs at the end of the iteration.
    PyObject* item = number && kind && text ? PyTuple_Pack(3, number.get(), kind.get(), text.get()) : nullptr;
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), item);
  }
  return list.release();
}

// pack_dicom_files, telling `progress` (when not null) how far it has come; with `progress`,
// the files stored whole are returned beside the report.
PyObject* pack_disk_files(PyObject* files, PyObject* path_argument, PyObject* progress,
                          const PackArguments& arguments, PyObject* force_argument) {
  std::vector<archive::DiskFile> inputs;
  std::string target;
  bool force = false;
  // Every argument is converted before any file is read or created.
  if (!take_disk_files(files, inputs) || !to_path(path_argument, "path", target) ||
      (given(force_argument) && !to_bool(force_argument, "force", force)))
    return nullptr;
  const archive::DiskSource source(std::move(inputs));
  const auto report = run_pack(arguments, progress,
                               [&](const archive::PackOptions& options) -> std::expected<archive::PackReport, archive::Error> {
                                 // The sink is created inside the lambda, so the output file is
                                 // opened without the lock, after every option has been checked. A
                                 // failure to create it becomes an archive error.
                                 auto sink = archive::FileSink::create(target, force);
                                 if (!sink) return std::unexpected(sink.error());
                                 return archive::pack(source, **sink, options);
                               });
  if (!report) return nullptr;
  PyRef dict(report_dict(*report, transcoding(arguments)));
  // Without `progress`, only the dict is returned; with it, a (dict, stored files) tuple.
  if (!dict || progress == nullptr) return dict.release();
  PyRef stored(stored_files_list(*report));
  return stored ? PyTuple_Pack(2, dict.get(), stored.get()) : nullptr;
}

// The archive in `data`, opened without the lock; its bytes stay alive with `data`'s object.
std::optional<archive::Archive> open_archive(
    std::span<const std::uint8_t> data,
    std::expected<archive::Archive, archive::Error> (*open)(std::span<const std::uint8_t>) = archive::Archive::open) {
  // The archive is opened without the lock; `data` must outlive the returned Archive.
  auto opened = without_gil([&] { return open(data); });
  if (!opened) {
    raise_archive_error(opened.error());
    return std::nullopt;
  }
  return std::move(*opened);
}

// A dict of `fields`, each value a new reference (nullptr: fails, the exception set).
PyObject* dict_of(std::initializer_list<std::pair<const char*, PyObject*>> fields) {
  PyRef dict(PyDict_New());
  bool complete = static_cast<bool>(dict);
  for (const auto& [key, value] : fields) {
    // Each value is adopted before `complete` is tested, so every reference is released even after
    // an earlier failure. A null value means its constructor failed with the exception set.
    PyRef owned(value);
    complete = complete && owned && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
  }
  return complete ? dict.release() : nullptr;
}

PyObject* entry_dict(const archive::InstanceEntry& entry, std::size_t index) {
  // Coded entries have a stack number and may carry transcoding; any other entry gets None for
  // both.
  const auto* coded = std::get_if<archive::CodedParts>(&entry.parts);
  return dict_of({
      {"index", PyLong_FromSize_t(index)},
      {"name", text_object(entry.name)},
      {"size", PyLong_FromUnsignedLongLong(entry.size)},
      {"sha256", PyUnicode_FromString(hex(entry.sha256).c_str())},
      {"stack", coded ? PyLong_FromUnsignedLong(coded->stack) : new_reference(Py_None)},
      {"transcoded", coded && coded->transcoded ? PyUnicode_FromString(transcode::syntax_name(coded->transcoded->syntax))
                                                : new_reference(Py_None)},
  });
}

// (name, contents, None) for a restored file, (name, contents, caveat) for one restored through
// damage around it, (name, None, reason) for one that could not be.
PyObject* entry_outcome(const std::string& name, archive::Restored& restored) {
  archive::RestoredFile& file = restored.file;
  PyRef text(text_object(name));
  // `file` is an expected: its value is the restored bytes and its error is the reason for the
  // failure.
  PyRef contents(file ? PyBytes_FromStringAndSize(reinterpret_cast<const char*>(file->data()),
                                                  static_cast<Py_ssize_t>(file->size()))
                      : new_reference(Py_None));
  // The third element is the error's text when the restore failed, otherwise the caveat if there
  // is one, otherwise None.
  PyRef reason(!file                ? text_object(file.error().display())
               : restored.caveat ? text_object(*restored.caveat)
                                 : new_reference(Py_None));
  // The PyRefs release whatever parts were built.
  if (!text || !contents || !reason) return nullptr;
  if (file) std::vector<std::uint8_t>().swap(*file);  // released once Python holds it
  return PyTuple_Pack(3, text.get(), contents.get(), reason.get());
}

// The (data, *, models=None) arguments of the functions that read an archive. `data` is read in
// place, without the lock; the caller's reference to it keeps it alive for the call.
bool archive_arguments(PyObject* args, PyObject* kwargs, const char* format, std::span<const std::uint8_t>& data,
                       PyModels*& models) {
  static const char* keywords[] = {"data", "models", nullptr};
  PyObject* data_argument = nullptr;
  PyObject* models_argument = nullptr;
  // The caller supplies the format, such as "O|$O:unpack_dicom", so parse errors carry each
  // function's name and `models` is keyword-only.
  return PyArg_ParseTupleAndKeywords(args, kwargs, format, const_cast<char**>(keywords), &data_argument,
                                     &models_argument) &&
         to_bytes(data_argument, "data", data) && to_models(models_argument, "models", models);
}

// The archive file at `path` (file-system bytes) mapped read-only; OSError naming `shown` if not.
std::optional<MappedFile> map_archive(PyObject* path, PyObject* shown) {
  // The path is copied before the lock is released, because the bytes object must not be touched
  // without it. `path` is the bytes made by PyUnicode_FSConverter.
  const std::string text = PyBytes_AS_STRING(path);
  auto mapped = without_gil([&] { return MappedFile::open(text); });
  if (mapped) return std::move(*mapped);
  // mapped.error() is an errno value. Setting errno lets PyErr_SetFromErrnoWithFilenameObject
  // raise the matching OSError subclass, such as FileNotFoundError, with `shown` as the filename.
  errno = mapped.error();
  PyErr_SetFromErrnoWithFilenameObject(PyExc_OSError, shown);
  return std::nullopt;
}

using Opener = std::expected<archive::Archive, archive::Error> (*)(std::span<const std::uint8_t>);
// Every check of unpack_dicom, or only what salvage needs.
Opener opener(bool strict) { return strict ? archive::Archive::open : archive::Archive::salvage; }

// An archive file mapped read-only and opened from the mapping, which it keeps.
struct OpenedFile {
  // Declared before `archive`, so the mapping is destroyed after the Archive that reads from it.
  MappedFile mapped;
  archive::Archive archive;
};

// The archive file at `path` (file-system bytes; `shown` names it in errors) opened with every
// check of unpack_dicom when `strict`, else as salvage does; nullopt with an exception set.
std::optional<OpenedFile> open_archive_file(PyObject* path, PyObject* shown, bool strict) {
  std::optional<MappedFile> mapped = map_archive(path, shown);
  if (!mapped) return std::nullopt;
  std::optional<archive::Archive> opened = open_archive(mapped->bytes(), opener(strict));
  if (!opened) return std::nullopt;
  return OpenedFile{std::move(*mapped), std::move(*opened)};  // the mapping moves, its bytes stay
}

// One dict per readable entry (see entry_dict).
PyObject* entry_list(const archive::Archive& opened) {
  // One dict per entry the table holds; entries a damaged table cannot hold are not listed.
  const auto& instances = opened.instances();
  PyRef list(PyList_New(static_cast<Py_ssize_t>(instances.size())));
  if (!list) return nullptr;
  for (std::size_t i = 0; i < instances.size(); ++i) {
    PyObject* entry = entry_dict(instances[i], i);
    if (entry == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(i), entry);
  }
  return list.release();
}

// Always has kind, offset and length. Stack and tile are added only when the section has them, and
// "tile" and "stored" sections also list their files' names.
PyObject* mapped_section(const archive::MappedSection& section, const std::vector<archive::InstanceEntry>& instances) {
  PyRef dict(dict_of({{"kind", PyUnicode_FromString(section.kind.c_str())},
                      {"offset", PyLong_FromUnsignedLongLong(section.offset)},
                      {"length", PyLong_FromUnsignedLongLong(section.length)}}));
  if (!dict) return nullptr;
  // `set` adopts `value` in the same way dict_of does, releasing it whether or not the insert
  // succeeds.
  const auto set = [&](const char* key, PyObject* value) {
    PyRef owned(value);
    return owned && PyDict_SetItemString(dict.get(), key, owned.get()) == 0;
  };
  if (section.stack && !set("stack", PyLong_FromUnsignedLong(*section.stack))) return nullptr;
  if (section.tile && !set("tile", PyLong_FromUnsignedLongLong(*section.tile))) return nullptr;
  if (section.kind == "tile" || section.kind == "stored") {
    PyRef files(PyList_New(static_cast<Py_ssize_t>(section.files.size())));
    if (!files) return nullptr;
    for (std::size_t n = 0; n < section.files.size(); ++n) {
      // section.files holds indices into `instances`.
      PyObject* name = text_object(instances[section.files[n]].name);
      if (name == nullptr) return nullptr;
      PyList_SET_ITEM(files.get(), static_cast<Py_ssize_t>(n), name);
    }
    if (!set("files", files.release())) return nullptr;
  }
  return dict.release();
}

// {"version", "size", "sections", "damage", "trailing_bytes"} of an archive opened to salvage.
PyObject* layout_dict(const archive::Archive& opened, std::uint64_t size) {
  // The section map is computed without the lock.
  const auto sections = without_gil([&] { return opened.section_map(); });
  PyRef list(PyList_New(static_cast<Py_ssize_t>(sections.size())));
  if (!list) return nullptr;
  for (std::size_t n = 0; n < sections.size(); ++n) {
    PyObject* item = mapped_section(sections[n], opened.instances());
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(n), item);
  }
  const auto& damage = opened.copy_damage();
  PyRef damaged(PyList_New(static_cast<Py_ssize_t>(damage.size())));
  if (!damaged) return nullptr;
  for (std::size_t n = 0; n < damage.size(); ++n) {
    PyObject* item = dict_of({{"section", text_object(damage[n].section)},
                              {"copy", PyUnicode_FromString(damage[n].leading ? "leading" : "trailing")},
                              {"covered", PyBool_FromLong(damage[n].covered)}});
    if (item == nullptr) return nullptr;
    PyList_SET_ITEM(damaged.get(), static_cast<Py_ssize_t>(n), item);
  }
  // For bytes input, `size` is the data's length; for a path, it is the mapping's length.
  return dict_of({{"version", PyLong_FromUnsignedLong(opened.version())},
                  {"size", PyLong_FromUnsignedLongLong(size)},
                  {"sections", list.release()},
                  {"damage", damaged.release()},
                  {"trailing_bytes", PyLong_FromUnsignedLongLong(opened.trailing_bytes())}});
}

// The indices of the entries named in `names` (every entry when it is None), ascending; a name
// that no entry has raises KeyError naming it. Several entries may share a name: all are chosen.
bool selected_entries(PyObject* names, const std::vector<archive::InstanceEntry>& instances,
                      std::vector<std::size_t>& out) {
  // Without names, every index from 0 to n-1 is chosen, already ascending.
  if (!given(names)) {
    out.resize(instances.size());
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = i;
    return true;
  }
  // A str would be iterated as single characters.
  if (PyUnicode_Check(names)) {
    PyErr_SetString(PyExc_TypeError, "argument 'names': a string is not taken as a collection of names");
    return false;
  }
  // Names may repeat, so each name maps to all of its indices.
  std::unordered_map<std::string, std::vector<std::size_t>> by_name;
  for (std::size_t i = 0; i < instances.size(); ++i) by_name[instances[i].name].push_back(i);
  PyRef iterator(PyObject_GetIter(names));
  if (!iterator) return false;
  while (PyRef name{PyIter_Next(iterator.get())}) {
    if (!PyUnicode_Check(name.get())) {
      PyErr_Format(PyExc_TypeError, "argument 'names': a name must be a str, not %.200s", Py_TYPE(name.get())->tp_name);
      return false;
    }
    Py_ssize_t length = 0;
    const char* text = PyUnicode_AsUTF8AndSize(name.get(), &length);
    if (text == nullptr) PyErr_Clear();  // not UTF-8, as every archived name is: none has it
    const auto found = text ? by_name.find(std::string(text, static_cast<std::size_t>(length))) : by_name.end();
    if (found == by_name.end()) {
      // The KeyError carries the name object exactly as given.
      PyErr_SetObject(PyExc_KeyError, name.get());
      return false;
    }
    // Repeated names add the same indices again. For names ["a", "b", "a"], with "a" at 0 and 3
    // and "b" at 1, this builds [0, 3, 1, 0, 3], and the sort and unique below reduce it to [0, 1,
    // 3].
    out.insert(out.end(), found->second.begin(), found->second.end());
  }
  // Separates an iterator error from the normal end of `names`.
  if (PyErr_Occurred()) return false;
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return true;
}

// (None, None, reason) for the n-th entry that the damaged instance table no longer holds.
PyObject* unreadable_outcome(const archive::Archive& opened, std::uint64_t n) {
  // Unreadable entries are numbered after the readable ones: with 10 readable entries, n = 0 names
  // entry 10.
  const std::uint64_t index = opened.instances().size() + n;
  // When no table damage is recorded, a corrupt "truncated" error supplies the reason.
  const std::string reason = "instance table entry " + std::to_string(index) +
                             " cannot be read: " + opened.table_damage().value_or(archive::Error::corrupt("truncated")).display();
  PyRef text(text_object(reason));
  if (!text) return nullptr;
  return PyTuple_Pack(3, Py_None, Py_None, text.get());
}

// How a restore of an archive file runs: its thread count, and who is told of each tile decoded.
struct RestoreRun {
  // Empty means the restore chooses its own thread count.
  std::optional<std::uint64_t> threads;
  // Set only when a progress callable is given.
  std::function<void(std::uint64_t done, std::uint64_t total)> tile_done;
};

// Restores the entries `wanted` without the lock, telling `sink` each outcome; a mapped archive
// drops each section once it is restored. False with an exception set when interrupted.
bool restore_without_gil(const archive::Archive& opened, PyModels* models, const std::vector<std::size_t>& wanted,
                         const MappedFile* mapped, const archive::RestoreSink& sink, const CancelFlag* stop = nullptr,
                         const RestoreRun& run = {}) {
  // The registry is built with the lock held and outlives the restore.
  const codec::ModelRegistry models_by_id(registry(models));
  CancelFlag cancel;
  archive::RestoreOptions options{.models = models_by_id, .threads = run.threads, .cancel = &cancel};
  // Lets each restored section's bytes be released through the mapping. The captured pointer
  // requires the mapping to outlive the restore, which OpenedFile provides.
  if (mapped != nullptr) options.done_with = [mapped](std::uint64_t offset, std::uint64_t length) { mapped->forget(offset, length); };
  if (run.tile_done) {
    // After forwarding, a raised `stop` (set when the sink or `progress` raised) is passed on to
    // `cancel`, which the restore checks.
    options.tile_done = [&](std::uint64_t done, std::uint64_t total) {
      run.tile_done(done, total);
      if (stop != nullptr && stop->raised()) cancel.raise();
    };
  }
  // The same passing-on of `stop` after each outcome.
  const archive::RestoreSink checked = [&](std::size_t i, archive::Restored restored) {
    sink(i, std::move(restored));
    if (stop != nullptr && stop->raised()) cancel.raise();
  };
  // Returns false only when a signal handler raised. A restore stopped through `stop` still
  // returns true, and the caller then checks its ProgressFailure.
  return without_gil_interruptible(cancel, false, [&] {
    opened.restore_each(wanted, options, checked);
    return true;
  }).has_value();
}

// (name, contents, error) of each of `wanted` in order, then of the first `unreadable` entries a
// damaged table announces but does not hold.
PyObject* outcome_list(const archive::Archive& opened, const std::vector<std::size_t>& wanted,
                       std::vector<archive::Restored>& files, std::uint64_t unreadable) {
  // Sized for every wanted entry plus the unreadable ones.
  PyRef list(PyList_New(static_cast<Py_ssize_t>(wanted.size() + unreadable)));
  if (!list) return nullptr;
  for (std::size_t n = 0; n < wanted.size(); ++n) {
    // `files` is indexed by entry index, not by position in `wanted`.
    PyObject* outcome = entry_outcome(opened.instances()[wanted[n]].name, files[wanted[n]]);
    if (outcome == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(n), outcome);
  }
  for (std::uint64_t n = 0; n < unreadable; ++n) {
    PyObject* outcome = unreadable_outcome(opened, n);
    if (outcome == nullptr) return nullptr;
    PyList_SET_ITEM(list.get(), static_cast<Py_ssize_t>(wanted.size() + n), outcome);
  }
  return list.release();
}

}  // namespace

PyObject* pack_dicom(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"files", "zstd_level", "models", "transcode", "max_memory", "archive_version",
                                  "tune", nullptr};
  PyObject* files = nullptr;
  PackArguments arguments;
  // `files` is positional; every option is keyword-only. The result is (archive bytes, report
  // dict).
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OOOOOO:pack_dicom", const_cast<char**>(keywords), &files,
                                   &arguments.level, &arguments.models, &arguments.transcode, &arguments.max_memory,
                                   &arguments.version, &arguments.tune))
    return nullptr;
  std::vector<InputFile> inputs;
  // Every input is converted before packing, so a bad item raises before any work starts.
  if (!take_files(files, inputs)) return nullptr;
  auto packed = run_pack(arguments, nullptr, [&](const archive::PackOptions& options) {
    std::vector<archive::InputFile> files;
    files.reserve(inputs.size());
    // The spans point into `inputs`, which outlives the pack call.
    for (const InputFile& input : inputs) files.push_back({input.name, input.contents});
    return archive::pack(files, options);
  });
  // Drops the copies and the references to the bytes objects before the result bytes are built,
  // lowering peak memory.
  inputs.clear();
  if (!packed) return nullptr;
  PyRef report(report_dict(packed->second, transcoding(arguments)));
  if (!report) return nullptr;
  PyRef archive_bytes(PyBytes_FromStringAndSize(reinterpret_cast<const char*>(packed->first.data()),
                                                static_cast<Py_ssize_t>(packed->first.size())));
  // Frees the archive buffer right after it is copied into Python bytes.
  std::vector<std::uint8_t>().swap(packed->first);
  if (!archive_bytes) return nullptr;
  return PyTuple_Pack(2, archive_bytes.get(), report.get());
}

// The (files, path, [progress,] *, zstd_level, models, force, [threads,] transcode, max_memory,
// archive_version, tune) arguments of the functions that pack files on disk into an archive file.
PyObject* pack_dicom_files_with(PyObject* args, PyObject* kwargs, bool with_progress) {
  // `plain` is used by pack_dicom_files. `telling` adds `progress` as the third positional
  // argument and `threads` as a keyword.
  static const char* plain[] = {"files", "path", "zstd_level", "models", "force", "transcode", "max_memory",
                                "archive_version", "tune", nullptr};
  static const char* telling[] = {"files", "path", "progress", "zstd_level", "models", "force", "threads",
                                  "transcode", "max_memory", "archive_version", "tune", nullptr};
  PyObject* files = nullptr;
  PyObject* path = nullptr;
  PyObject* progress = nullptr;
  PackArguments arguments;
  PyObject* force_argument = nullptr;
  const bool parsed =
      with_progress
          ? PyArg_ParseTupleAndKeywords(args, kwargs, "OOO|$OOOOOOOO:_pack_dicom_files_progress",
                                        const_cast<char**>(telling), &files, &path, &progress, &arguments.level,
                                        &arguments.models, &force_argument, &arguments.threads, &arguments.transcode,
                                        &arguments.max_memory, &arguments.version, &arguments.tune)
          : PyArg_ParseTupleAndKeywords(args, kwargs, "OO|$OOOOOOO:pack_dicom_files", const_cast<char**>(plain), &files,
                                        &path, &arguments.level, &arguments.models, &force_argument,
                                        &arguments.transcode, &arguments.max_memory, &arguments.version,
                                        &arguments.tune);
  // Only the progress variant requires a callable. The plain one passes a null `progress`, so no
  // callback is made.
  if (!parsed || (with_progress && !callable_progress(progress))) return nullptr;
  return pack_disk_files(files, path, progress, arguments, force_argument);
}

PyObject* pack_dicom_files(PyObject*, PyObject* args, PyObject* kwargs) {
  // No `progress` and no `threads`.
  return pack_dicom_files_with(args, kwargs, false);
}

PyObject* pack_dicom_files_progress(PyObject*, PyObject* args, PyObject* kwargs) {
  // Also returns the list of files stored whole.
  return pack_dicom_files_with(args, kwargs, true);
}

PyObject* unpack_dicom(PyObject*, PyObject* args, PyObject* kwargs) {
  std::span<const std::uint8_t> data;
  PyModels* models = nullptr;
  if (!archive_arguments(args, kwargs, "O|$O:unpack_dicom", data, models)) return nullptr;
  const codec::ModelRegistry models_by_id(registry(models));
  std::optional<archive::Archive> opened;
  CancelFlag cancel;
  // Opening and restoring run in one call without the lock. `opened` is filled inside the lambda
  // so that restored_list can read the names afterwards.
  auto files = without_gil_interruptible(cancel, false, [&]() -> std::expected<std::vector<std::vector<std::uint8_t>>, archive::Error> {
    auto archive = archive::Archive::open(data);
    if (!archive) return std::unexpected(archive.error());
    opened = std::move(*archive);
    return opened->restore_all(models_by_id, &cancel);
  });
  // An empty result means a signal handler raised.
  if (!files) return nullptr;
  if (!*files) return raise_archive_error(files->error());
  return restored_list(*opened, **files);
}

PyObject* archive_entries(PyObject*, PyObject* args, PyObject* kwargs) {
  std::span<const std::uint8_t> data;
  PyModels* models = nullptr;  // not needed to read the tables
  if (!archive_arguments(args, kwargs, "O|$O:archive_entries", data, models)) return nullptr;
  // `models` is accepted but ignored. If warnings are turned into errors, PyErr_WarnEx returns -1
  // and the call fails.
  if (models != nullptr &&
      PyErr_WarnEx(PyExc_DeprecationWarning,
                   "archive_entries: 'models' is not used (the tables are read without models) and will be removed",
                   1) != 0)
    return nullptr;
  // Opened with every check, because the default opener is Archive::open.
  const std::optional<archive::Archive> opened = open_archive(data);
  if (!opened) return nullptr;
  return entry_list(*opened);
}

PyObject* archive_entries_path(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "strict", nullptr};
  PyObject *path_argument = nullptr, *strict_argument = nullptr;
  // The O& converter stores a new bytes reference in `path_argument`, which the PyRef below
  // adopts.
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|$O:_archive_entries_path", const_cast<char**>(keywords),
                                   PyUnicode_FSConverter, &path_argument, &strict_argument))
    return nullptr;
  const PyRef path(path_argument);
  // Here strict defaults to true; restore_path defaults to false.
  bool strict = true;
  if (given(strict_argument) && !to_bool(strict_argument, "strict", strict)) return nullptr;
  // The first positional argument names the file in an OSError.
  const std::optional<OpenedFile> file = open_archive_file(path.get(), PyTuple_GET_ITEM(args, 0), strict);
  return file ? entry_list(file->archive) : nullptr;
}

PyObject* archive_layout(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", nullptr};
  PyObject* data_argument = nullptr;
  std::span<const std::uint8_t> data;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O:archive_layout", const_cast<char**>(keywords), &data_argument) ||
      !to_bytes(data_argument, "data", data))
    return nullptr;
  // The salvage opener lets a damaged archive still yield a layout.
  const std::optional<archive::Archive> opened = open_archive(data, opener(false));
  if (!opened) return nullptr;
  return layout_dict(*opened, data.size());
}

PyObject* archive_layout_path(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", nullptr};
  PyObject* path_argument = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&:_archive_layout_path", const_cast<char**>(keywords),
                                   PyUnicode_FSConverter, &path_argument))
    return nullptr;
  const PyRef path(path_argument);
  const std::optional<OpenedFile> file = open_archive_file(path.get(), PyTuple_GET_ITEM(args, 0), false);
  // The size is the mapping's length, which is the file's size.
  return file ? layout_dict(file->archive, file->mapped.bytes().size()) : nullptr;
}

PyObject* restore_entries(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"data", "models", "names", nullptr};
  PyObject *data_argument = nullptr, *models_argument = nullptr, *names_argument = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O|$OO:restore_entries", const_cast<char**>(keywords),
                                   &data_argument, &models_argument, &names_argument))
    return nullptr;
  std::span<const std::uint8_t> data;
  PyModels* models = nullptr;
  if (!to_bytes(data_argument, "data", data) || !to_models(models_argument, "models", models)) return nullptr;
  // Opened as salvage does, so damage shows up as failed entries rather than as an exception for
  // the whole call.
  const std::optional<archive::Archive> opened = open_archive(data, opener(false));
  if (!opened) return nullptr;
  std::vector<std::size_t> wanted;
  if (!selected_entries(names_argument, opened->instances(), wanted)) return nullptr;
  // Every slot starts as a cancelled error, so a wanted entry the restore never reports keeps that
  // error.
  std::vector<archive::Restored> files(opened->instances().size(), {std::unexpected(archive::Error::cancelled())});
  const auto keep = [&](std::size_t i, archive::Restored restored) { files[i] = std::move(restored); };
  if (!restore_without_gil(*opened, models, wanted, nullptr, keep)) return nullptr;
  // Unreadable entries are added only when no names were given, since a selection by name cannot
  // reach entries the table does not hold.
  return outcome_list(*opened, wanted, files, given(names_argument) ? 0 : opened->unreadable_entries());
}

PyObject* headers_path(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "names", "strict", nullptr};
  PyObject *path_argument = nullptr, *names_argument = nullptr, *strict_argument = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&|$OO:_headers_path", const_cast<char**>(keywords),
                                   PyUnicode_FSConverter, &path_argument, &names_argument, &strict_argument))
    return nullptr;
  const PyRef path(path_argument);
  bool strict = true;
  if (given(strict_argument) && !to_bool(strict_argument, "strict", strict)) return nullptr;
  const std::optional<OpenedFile> file = open_archive_file(path.get(), PyTuple_GET_ITEM(args, 0), strict);
  if (!file) return nullptr;
  const archive::Archive& opened = file->archive;
  std::vector<std::size_t> wanted;
  if (!selected_entries(names_argument, opened.instances(), wanted)) return nullptr;
  std::vector<archive::Restored> headers(opened.instances().size(), {std::unexpected(archive::Error::cancelled())});
  const auto keep = [&](std::size_t i, archive::Restored restored) { headers[i] = std::move(restored); };
  CancelFlag cancel;
  if (!without_gil_interruptible(cancel, false, [&] {
        opened.headers(wanted, keep);
        return true;
      }))
    return nullptr;
  // Headers are reported only for entries the table holds, so no unreadable ones are added.
  return outcome_list(opened, wanted, headers, 0);
}

PyObject* restore_path(PyObject*, PyObject* args, PyObject* kwargs) {
  static const char* keywords[] = {"path", "sink", "models", "names", "strict", "threads", "progress", nullptr};
  PyObject *path_argument = nullptr, *sink = nullptr, *models_argument = nullptr, *names_argument = nullptr,
           *strict_argument = nullptr, *threads_argument = nullptr, *progress = nullptr;
  if (!PyArg_ParseTupleAndKeywords(args, kwargs, "O&O|$OOOOO:_restore_path", const_cast<char**>(keywords),
                                   PyUnicode_FSConverter, &path_argument, &sink, &models_argument, &names_argument,
                                   &strict_argument, &threads_argument, &progress))
    return nullptr;
  const PyRef path_bytes(path_argument);
  PyModels* models = nullptr;
  bool strict = false;
  RestoreRun run;
  if (!to_models(models_argument, "models", models) ||
      (given(strict_argument) && !to_bool(strict_argument, "strict", strict)) ||
      !to_optional_unsigned(threads_argument, "threads", run.threads) ||
      (given(progress) && !callable_progress(progress)))
    return nullptr;
  // The sink is checked after the other arguments, and before the archive is opened.
  if (!PyCallable_Check(sink)) {
    PyErr_Format(PyExc_TypeError, "argument 'sink' must be callable, not %.200s", Py_TYPE(sink)->tp_name);
    return nullptr;
  }
  const std::optional<OpenedFile> file = open_archive_file(path_bytes.get(), PyTuple_GET_ITEM(args, 0), strict);
  if (!file) return nullptr;
  const archive::Archive& opened = file->archive;
  std::vector<std::size_t> wanted;
  if (!selected_entries(names_argument, opened.instances(), wanted)) return nullptr;
  ProgressFailure failure;
  CancelFlag stop;  // raised when the sink or `progress` raises
  // A raising `progress` also raises `stop`, which ends the restore.
  if (given(progress)) run.tile_done = tile_progress_caller(progress, failure, stop);
  const auto tell = [&](std::size_t i, archive::Restored restored) {
    // Once stopped, later outcomes are dropped without another call to the sink.
    if (stop.raised()) return;
    // `tell` runs on restore threads without the lock and takes it for each call.
    const PyGILState_STATE state = PyGILState_Ensure();
    {  // the references go before the lock does
      // entry_outcome releases the restored contents once they are copied into bytes.
      PyRef outcome(entry_outcome(opened.instances()[i].name, restored));
      PyRef result(outcome ? PyObject_CallObject(sink, outcome.get()) : nullptr);
      if (!result) {
        // The exception is kept before `stop` is raised; restore_without_gil then raises `cancel`
        // at its next check.
        failure.keep();
        stop.raise();
      }
    }
    PyGILState_Release(state);
  };
  // Passing the mapping lets each section be released once it is restored.
  if (!restore_without_gil(opened, models, wanted, &file->mapped, tell, &stop, run)) return nullptr;
  // An exception from the sink or from `progress` is raised here.
  if (failure.restore()) return nullptr;
  // Unreadable entries reach the sink afterwards, with the lock held, and only when no names were
  // given. A sink exception here propagates directly.
  for (std::uint64_t n = 0; n < (given(names_argument) ? 0 : opened.unreadable_entries()); ++n) {
    PyRef outcome(unreadable_outcome(opened, n));
    PyRef result(outcome ? PyObject_CallObject(sink, outcome.get()) : nullptr);
    if (!result) return nullptr;
  }
  // Results reach the caller only through the sink.
  Py_RETURN_NONE;
}

}  // namespace qelvo::python
