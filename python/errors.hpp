#pragma once
// The module's exceptions. Codec failures are qelvo.CodecError (a ValueError), archive failures
// qelvo.ArchiveError (a RuntimeError), each with `kind`, the failure's kind as a short name;
// an ArchiveError met in the codec keeps the codec's kind as `codec_kind`. A file that cannot be
// read or written is an OSError, as Python's own file functions raise it.
#include "archive/error.hpp"
#include "codec/error.hpp"
#include "python/py_ref.hpp"

namespace qelvo::python {

// Adds CodecError and ArchiveError to the module; -1 with an exception set on failure.
int add_error_types(PyObject* module);

PyObject* raise_codec_error(const codec::Error& error);
PyObject* raise_archive_error(const archive::Error& error);

// A broken internal invariant: an exception derived from BaseException, outside the module's names.
PyObject* raise_internal_error(const char* what);

}  // namespace qelvo::python
