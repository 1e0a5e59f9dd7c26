/*
 * Turns codec and archive failures into Python exceptions and registers the exception types on the
 * module. add_error_types must run at module set-up: it creates CodecError and ArchiveError and
 * keeps them in file-level pointers for the life of the process. raise_codec_error and
 * raise_archive_error then go through raise_with, which builds an instance from the message and
 * sets `kind` (and, for archive failures, `codec_kind`) as string attributes. An archive I/O
 * failure instead becomes an OSError built from the error number and the path. A broken invariant
 * gets its own BaseException subclass, created on first use.
 */
#include "python/errors.hpp"

#include <string>
#include <system_error>

#include "common/internal_error.hpp"

namespace qelvo::python {
namespace {

// Set by add_error_types and never released; the raise functions read them.
PyObject* codec_error_type = nullptr;
PyObject* archive_error_type = nullptr;

// Gives the short name stored as a CodecError's `kind`; a value outside the listed enumerators
// leaves the switch and reaches internal_error.
const char* kind_name(codec::ErrorKind kind) {
  switch (kind) {
    case codec::ErrorKind::NotQelvo: return "not_qelvo";
    case codec::ErrorKind::Truncated: return "truncated";
    case codec::ErrorKind::Unsupported: return "unsupported";
    case codec::ErrorKind::Corrupt: return "corrupt";
    case codec::ErrorKind::Checksum: return "checksum";
    case codec::ErrorKind::UnknownModel: return "unknown_model";
    case codec::ErrorKind::Model: return "model";
    case codec::ErrorKind::InvalidVolume: return "invalid_volume";
    case codec::ErrorKind::TooLarge: return "too_large";
    case codec::ErrorKind::Cancelled: return "cancelled";
  }
  internal_error("every codec error kind has a name");
}

// The same for archive kinds; these are the strings Python code compares `kind` against.
const char* kind_name(archive::ErrorKind kind) {
  switch (kind) {
    case archive::ErrorKind::NotArchive: return "not_archive";
    case archive::ErrorKind::Corrupt: return "corrupt";
    case archive::ErrorKind::Unsupported: return "unsupported";
    case archive::ErrorKind::Mismatch: return "mismatch";
    case archive::ErrorKind::Codec: return "codec";
    case archive::ErrorKind::Zstd: return "zstd";
    case archive::ErrorKind::TooLarge: return "too_large";
    case archive::ErrorKind::Cancelled: return "cancelled";
    case archive::ErrorKind::Io: return "io";
    case archive::ErrorKind::Changed: return "changed";
  }
  internal_error("every archive error kind has a name");
}

// The type is created only while the pointer is still null, so a second module object in the
// process reuses the first one's type. PyModule_AddObject takes one reference only on success, so
// the extra one is dropped on failure and `type` keeps its own. The attribute name drops the
// "qelvo." prefix, so "qelvo.CodecError" is added as "CodecError".
int add_type(PyObject* module, PyObject*& type, const char* name, const char* doc, PyObject* base) {
  if (type == nullptr) type = PyErr_NewExceptionWithDoc(name, doc, base, nullptr);
  if (type == nullptr) return -1;
  Py_INCREF(type);  // one reference stays with `type` for the life of the process
  if (PyModule_AddObject(module, std::string(name).substr(sizeof "qelvo." - 1).c_str(), type) != 0) {
    Py_DECREF(type);
    return -1;
  }
  return 0;
}

// Raises `type` with the message and each (attribute, value) given; a null value is None.
PyObject* raise_with(PyObject* type, const std::string& text,
                     std::initializer_list<std::pair<const char*, const char*>> attributes) {
  // If the message or the instance cannot be built, that step's Python exception stays set and
  // null is returned.
  PyRef message(text_object(text));
  PyRef exception(message ? PyObject_CallOneArg(type, message.get()) : nullptr);
  if (!exception) return nullptr;
  for (const auto& [attribute, value] : attributes) {
    // A null value becomes None; this is how `codec_kind` is None for archive failures outside the
    // codec.
    PyRef object(value != nullptr ? PyUnicode_FromString(value) : new_reference(Py_None));
    // Stops at the first failure, dropping the half-built instance with its PyRef.
    if (!object || PyObject_SetAttrString(exception.get(), attribute, object.get()) != 0) return nullptr;
  }
  // Sets the built instance itself as the current exception, so its attributes survive; the result
  // is always null so callers can return it directly.
  PyErr_SetObject(type, exception.get());
  return nullptr;
}

}  // namespace

// CodecError derives from ValueError and ArchiveError from RuntimeError; if the first cannot be
// added, the second is not attempted.
int add_error_types(PyObject* module) {
  if (add_type(module, codec_error_type, "qelvo.CodecError",
               "A volume or container that cannot be coded: `kind` names the failure "
               "(e.g. 'corrupt', 'checksum', 'unknown_model').",
               PyExc_ValueError) != 0)
    return -1;
  return add_type(module, archive_error_type, "qelvo.ArchiveError",
                  "An archive that cannot be packed or restored: `kind` names the failure (e.g. 'corrupt', "
                  "'mismatch', 'codec'); `codec_kind` the codec's kind when `kind` is 'codec', else None.",
                  PyExc_RuntimeError);
}

PyObject* raise_codec_error(const codec::Error& error) {
  return raise_with(codec_error_type, error.display(), {{"kind", kind_name(error.kind)}});
}

PyObject* raise_archive_error(const archive::Error& error) {
  // For I/O failures the error's fields carry other data: `index` is the errno number and `text`
  // the path's bytes.
  if (error.kind == archive::ErrorKind::Io) {
    const int number = static_cast<int>(error.index);
    // The path is decoded as Python decodes file names, so it matches the names Python's own file
    // functions report.
    PyRef filename(PyUnicode_DecodeFSDefaultAndSize(error.text.data(), static_cast<Py_ssize_t>(error.text.size())));
    PyRef reason(text_object(std::generic_category().message(number)));
    if (!filename || !reason) return nullptr;
    // Calls OSError(errno, strerror, filename); Python's OSError picks a subclass from the number
    // (ENOENT gives FileNotFoundError), so the exception is set with the instance's own type.
    PyRef exception(PyObject_CallFunction(PyExc_OSError, "iOO", number, reason.get(), filename.get()));
    if (exception) PyErr_SetObject(reinterpret_cast<PyObject*>(Py_TYPE(exception.get())), exception.get());
    return nullptr;
  }
  // `codec_kind` is named only when the archive failure came from the codec; otherwise it stays
  // null and becomes None.
  const char* codec_kind = error.kind == archive::ErrorKind::Codec ? kind_name(error.codec_kind) : nullptr;
  return raise_with(archive_error_type, error.display(), {{"kind", kind_name(error.kind)}, {"codec_kind", codec_kind}});
}

// The type derives from BaseException, so Python code catching Exception does not swallow a broken
// invariant.
PyObject* raise_internal_error(const char* what) {
  // Created on first use and kept for the life of the process; deliberately not a module attribute.
  static PyObject* internal_type =
      PyErr_NewExceptionWithDoc("qelvo.InternalError", "A broken internal invariant of Qelvo.", PyExc_BaseException,
                                nullptr);
  if (internal_type == nullptr) return nullptr;
  // The message is the failure's text behind "internal error: ".
  PyErr_Format(internal_type, "internal error: %s", what);
  return nullptr;
}

}  // namespace qelvo::python
