#pragma once
// How the interpreter enters the module's functions: an internal failure never escapes into the
// interpreter, and memory running out is a MemoryError that says where.
#include <algorithm>
#include <cstddef>
#include <new>

#include "common/internal_error.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"

namespace qelvo::python {

// The name of a module function as a template argument, so that its messages say where they arose.
template <std::size_t N>
struct Where {
  char text[N]{};
  constexpr Where(const char (&name)[N]) { std::copy_n(name, N, text); }
};

// Runs the module function `where` names; an internal failure never escapes into the interpreter,
// and memory running out is a MemoryError that says where.
template <Where where, auto Function, typename... Args>
PyObject* guarded(Args... args) {
  try {
    return Function(args...);
  } catch (const InternalError& failure) {
    return raise_internal_error(failure.what());
  } catch (const std::bad_alloc&) {
    return PyErr_Format(PyExc_MemoryError,
                        "%s: out of memory: an allocation failed (the machine's memory, or the address space this "
                        "process may use, ran out)",
                        where.text);
  }
}

using KeywordFunction = PyObject* (*)(PyObject*, PyObject*, PyObject*);

// A function taking (self, args, kwargs), guarded, as the method table holds it.
template <Where where, KeywordFunction F>
PyCFunction keyword_entry() {
  return reinterpret_cast<PyCFunction>(
      reinterpret_cast<void (*)()>(guarded<where, F, PyObject*, PyObject*, PyObject*>));
}

}  // namespace qelvo::python
