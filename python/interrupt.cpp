#include "python/interrupt.hpp"

namespace qelvo::python {
namespace {

// Signal handlers run at most this long after their signal.
constexpr std::chrono::milliseconds kSlice{20};

// Set once, when the module is loaded.
std::optional<unsigned long> main_thread;

}  // namespace

bool on_main_thread() { return main_thread && PyThread_get_thread_ident() == *main_thread; }

bool record_main_thread() {
  PyRef threading(PyImport_ImportModule("threading"));
  PyRef main(threading ? PyObject_CallMethod(threading.get(), "main_thread", nullptr) : nullptr);
  PyRef ident(main ? PyObject_GetAttrString(main.get(), "ident") : nullptr);
  if (!ident) return false;
  const unsigned long value = PyLong_AsUnsignedLong(ident.get());
  if (PyErr_Occurred()) return false;
  main_thread = value;
  return true;
}

bool wait_running_handlers(const std::function<bool(std::chrono::milliseconds)>& finished, CancelFlag& cancel) {
  bool interrupted = false;
  PyThreadState* state = PyEval_SaveThread();
  while (!finished(kSlice)) {
    if (interrupted) continue;  // the computation was told to stop: wait for it
    PyEval_RestoreThread(state);
    interrupted = PyErr_CheckSignals() != 0;
    state = PyEval_SaveThread();
    if (interrupted) cancel.raise();
  }
  PyEval_RestoreThread(state);
  return interrupted;
}

}  // namespace qelvo::python
