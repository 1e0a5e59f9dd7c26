#pragma once
#include "python/py_ref.hpp"

namespace qelvo::python {

PyObject* pack_dicom(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* unpack_dicom(PyObject* module, PyObject* args, PyObject* kwargs);
// Files on disk packed into an archive file, read when needed and written as sections are ready.
PyObject* pack_dicom_files(PyObject* module, PyObject* args, PyObject* kwargs);
// pack_dicom_files telling a callable how far it has come, and returning the files stored whole
// with their reasons beside the report (for the command line).
PyObject* pack_dicom_files_progress(PyObject* module, PyObject* args, PyObject* kwargs);
// The lower-level reading of a damaged archive: its entries, and every file restored on its own.
PyObject* archive_entries(PyObject* module, PyObject* args, PyObject* kwargs);
// archive_entries of an archive file read in place; `strict` as for restore_path.
PyObject* archive_entries_path(PyObject* module, PyObject* args, PyObject* kwargs);
// Where each section of an archive lies, and which copies failed their checks.
PyObject* archive_layout(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* archive_layout_path(PyObject* module, PyObject* args, PyObject* kwargs);
PyObject* restore_entries(PyObject* module, PyObject* args, PyObject* kwargs);
// restore_entries from an archive file read in place, telling `sink` each file as it is restored.
PyObject* restore_path(PyObject* module, PyObject* args, PyObject* kwargs);
// Each file's bytes before its Pixel Data value, of an archive file read in place.
PyObject* headers_path(PyObject* module, PyObject* args, PyObject* kwargs);

}  // namespace qelvo::python
