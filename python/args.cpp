/*
 * Converts Python argument objects into C++ integers, booleans and byte spans for the module's
 * functions. Each converter writes its output only on success; otherwise it returns false with a
 * Python exception set whose message names the argument. The two integer converters first pass
 * through index_of, so any object with __index__ is accepted and anything else raises TypeError
 * before a range is checked.
 */
#include "python/args.hpp"

#include "python/numpy_api.hpp"

namespace qelvo::python {

namespace {

// The index of an integer-like object, or null with TypeError naming the argument.
PyRef index_of(PyObject* argument, const char* name) {
  // PyIndex_Check runs before PyNumber_Index so that the TypeError can name the argument instead
  // of carrying the generic message PyNumber_Index would raise.
  if (!PyIndex_Check(argument)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be an integer, not %.200s", name, Py_TYPE(argument)->tp_name);
    return PyRef();
  }
  // PyNumber_Index returns a new reference to an int, or null with an exception set; PyRef owns
  // the result either way.
  return PyRef(PyNumber_Index(argument));
}

}  // namespace

bool to_unsigned(PyObject* argument, const char* name, std::uint64_t max, std::uint64_t& out) {
  const PyRef index = index_of(argument, name);
  if (!index) return false;
  const unsigned long long value = PyLong_AsUnsignedLongLong(index.get());
  // PyLong_AsUnsignedLongLong signals failure by returning the all-ones value, which is also a
  // legal result, so a failure is assumed only when an exception is pending as well. A negative
  // int fails here with OverflowError.
  const bool failed = value == static_cast<unsigned long long>(-1) && PyErr_Occurred();
  if (failed && !PyErr_ExceptionMatches(PyExc_OverflowError)) return false;
  // Overflow and values above max get one message. With max 255, 300 passes conversion but exceeds
  // max; -1 fails conversion with OverflowError, which is cleared and replaced. Both raise
  // "outside 0..=255".
  if (failed || value > max) {
    PyErr_Clear();
    PyErr_Format(PyExc_OverflowError, "argument '%s' is outside 0..=%llu", name, static_cast<unsigned long long>(max));
    return false;
  }
  out = value;
  return true;
}

bool to_int32(PyObject* argument, const char* name, std::int32_t& out) {
  const PyRef index = index_of(argument, name);
  if (!index) return false;
  int overflow = 0;
  // Values outside long long are reported through `overflow`, not an exception, so -1 with a
  // pending exception means a real error.
  const long long value = PyLong_AsLongLongAndOverflow(index.get(), &overflow);
  if (value == -1 && PyErr_Occurred()) return false;
  // For example, 2**31 fits a long long but exceeds the int32 maximum of 2147483647, so it raises
  // the same OverflowError as a true overflow.
  if (overflow != 0 || value < std::numeric_limits<std::int32_t>::min() ||
      value > std::numeric_limits<std::int32_t>::max()) {
    PyErr_Format(PyExc_OverflowError, "argument '%s' does not fit a signed 32-bit integer", name);
    return false;
  }
  out = static_cast<std::int32_t>(value);
  return true;
}

bool to_bool(PyObject* argument, const char* name, bool& out) {
  if (PyBool_Check(argument)) {
    out = argument == Py_True;
    return true;
  }
  // NumPy is imported only when the argument is not a Python bool. The int 1 is not accepted and
  // falls through to the TypeError.
  if (!ensure_numpy()) return false;
  if (PyArray_IsScalar(argument, Bool)) {
    out = PyArrayScalar_VAL(argument, Bool) != 0;
    return true;
  }
  PyErr_Format(PyExc_TypeError, "argument '%s' must be a bool, not %.200s", name, Py_TYPE(argument)->tp_name);
  return false;
}

bool to_bytes(PyObject* argument, const char* name, std::span<const std::uint8_t>& out) {
  if (!PyBytes_Check(argument)) {
    PyErr_Format(PyExc_TypeError, "argument '%s' must be bytes, not %.200s", name, Py_TYPE(argument)->tp_name);
    return false;
  }
  // The span aliases the bytes object's internal buffer without copying.
  out = {reinterpret_cast<const std::uint8_t*>(PyBytes_AS_STRING(argument)),
         static_cast<std::size_t>(PyBytes_GET_SIZE(argument))};
  return true;
}

}  // namespace qelvo::python
