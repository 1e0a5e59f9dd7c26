#pragma once
// Argument conversion shared by every function of the module. Each converter returns false
// with a Python exception set; the message names the argument.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <new>
#include <optional>
#include <span>
#include <string>

#include "codec/error.hpp"
#include "common/internal_error.hpp"
#include "python/errors.hpp"
#include "python/py_ref.hpp"

namespace qelvo::python {

// A missing keyword argument and None both mean "not given".
inline bool given(PyObject* argument) { return argument != nullptr && argument != Py_None; }

// Any object with __index__; TypeError for others, OverflowError outside 0..=max.
bool to_unsigned(PyObject* argument, const char* name, std::uint64_t max, std::uint64_t& out);

template <typename T>
bool to_unsigned(PyObject* argument, const char* name, T& out) {
  std::uint64_t wide = 0;
  if (!to_unsigned(argument, name, std::numeric_limits<T>::max(), wide)) return false;
  out = static_cast<T>(wide);
  return true;
}

template <typename T>
bool to_optional_unsigned(PyObject* argument, const char* name, std::optional<T>& out) {
  if (!given(argument)) return true;
  T value{};
  if (!to_unsigned(argument, name, value)) return false;
  out = value;
  return true;
}

// Any object with __index__ that fits a signed 32-bit value.
bool to_int32(PyObject* argument, const char* name, std::int32_t& out);

// Only a Python bool or a NumPy boolean scalar.
bool to_bool(PyObject* argument, const char* name, bool& out);

// A new reference to `object`.
inline PyObject* new_reference(PyObject* object) {
  Py_INCREF(object);
  return object;
}

// Text of the library (messages, names) as a str; a byte that is not UTF-8 becomes U+FFFD.
PyObject* text_object(const std::string& text);

// Only bytes (or a subclass); the span points into the object, which the caller keeps alive.
bool to_bytes(PyObject* argument, const char* name, std::span<const std::uint8_t>& out);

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

}  // namespace qelvo::python
