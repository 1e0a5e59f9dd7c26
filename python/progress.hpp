#pragma once
// Python progress callables told from C++ without the lock: the lock is taken for each call, and
// an exception a callable raises is kept until the computation has stopped.
#include <Python.h>

#include <cstdint>
#include <functional>
#include <utility>

#include "common/cancel.hpp"

namespace qelvo::python {

// What a raising callable left behind: its exception, fetched on whichever thread called it and
// restored on the calling thread once the computation has stopped (or dropped, with the lock held).
struct ProgressFailure {
  PyObject* type = nullptr;
  PyObject* value = nullptr;
  PyObject* traceback = nullptr;

  ProgressFailure() = default;
  ProgressFailure(const ProgressFailure&) = delete;
  ProgressFailure& operator=(const ProgressFailure&) = delete;
  ~ProgressFailure() {
    Py_XDECREF(type);
    Py_XDECREF(value);
    Py_XDECREF(traceback);
  }
  // Keeps the exception now set (the first one kept wins); called with the lock held.
  void keep() {
    if (type != nullptr) {
      PyErr_Clear();
      return;
    }
    PyErr_Fetch(&type, &value, &traceback);
  }
  bool restore() {
    if (type == nullptr) return false;
    PyErr_Restore(std::exchange(type, nullptr), std::exchange(value, nullptr), std::exchange(traceback, nullptr));
    return true;
  }
};

// A tile counter that calls progress("tiles", done, total) from any thread; when it raises, the
// exception is kept in `failure` and `cancel` is raised so the decode stops.
inline std::function<void(std::uint64_t, std::uint64_t)> tile_progress_caller(PyObject* progress,
                                                                             ProgressFailure& failure,
                                                                             CancelFlag& cancel) {
  return [progress, &failure, &cancel](std::uint64_t done, std::uint64_t total) {
    if (cancel.raised()) return;
    const PyGILState_STATE state = PyGILState_Ensure();
    PyObject* result = PyObject_CallFunction(progress, "sKK", "tiles", static_cast<unsigned long long>(done),
                                             static_cast<unsigned long long>(total));
    Py_XDECREF(result);
    if (result == nullptr) {
      failure.keep();
      cancel.raise();
    }
    PyGILState_Release(state);
  };
}

}  // namespace qelvo::python
