/*
 * Moves samples between NumPy arrays and the codec's volume types while the interpreter lock is
 * held. to_volume matches the array's dtype against four integer types, copies the elements into a
 * new buffer in logical C order whatever the strides, and wraps that buffer in a checked
 * codec::VolumeView. to_array goes the other way: it hands a malloc'd decoded buffer to a new
 * array through a capsule, which frees it. Each entry point calls ensure_numpy first, so NumPy's C
 * API is available before any of its functions are used.
 */
#define QELVO_NUMPY_API_OWNER
#include "python/arrays.hpp"

#include <cstdlib>
#include <cstring>

#include "python/args.hpp"
#include "python/errors.hpp"
#include "python/numpy_api.hpp"

namespace qelvo::python {

// True when PyArray_ImportNumPyAPI reports 0; on failure a Python exception is left set.
bool ensure_numpy() { return PyArray_ImportNumPyAPI() == 0; }

namespace {

// One supported dtype: its NumPy type number, the codec's sample type, its signedness and its bit
// depth, which is used when the caller gives no bits.
struct ArrayType {
  int type_number;
  codec::SampleType element;
  bool is_signed;
  std::uint8_t bits;
};

// Tried in this order; the first equivalent dtype wins.
constexpr ArrayType kArrayTypes[] = {{NPY_UBYTE, codec::SampleType::U8, false, 8},
                                     {NPY_BYTE, codec::SampleType::I8, true, 8},
                                     {NPY_USHORT, codec::SampleType::U16, false, 16},
                                     {NPY_SHORT, codec::SampleType::I16, true, 16}};

// Returns nullptr for any other dtype, such as 32-bit integers or floats.
const ArrayType* array_type_of(PyArrayObject* array) {
  for (const ArrayType& type : kArrayTypes) {
    PyArray_Descr* descr = PyArray_DescrFromType(type.type_number);
    const bool equivalent = PyArray_EquivTypes(PyArray_DESCR(array), descr);
    // PyArray_DescrFromType returns a new reference, released right after the comparison.
    Py_DECREF(descr);
    if (equivalent) return &type;
  }
  return nullptr;
}

// Copies the elements in logical C order, whatever the strides; rows of adjacent elements at once.
void copy_elements(PyArrayObject* array, std::uint8_t* out) {
  const int dims = PyArray_NDIM(array);
  const npy_intp* shape = PyArray_SHAPE(array);
  const npy_intp* strides = PyArray_STRIDES(array);
  const auto size = static_cast<npy_intp>(PyArray_ITEMSIZE(array));
  // A 2-D array counts as one slice with stride 0, so z only takes the value 0. to_volume has
  // already checked that there are 2 or 3 dimensions.
  const npy_intp slices = dims == 3 ? shape[0] : 1;
  const npy_intp slice_stride = dims == 3 ? strides[0] : 0;
  const npy_intp rows = shape[dims - 2], columns = shape[dims - 1];
  const npy_intp row_stride = strides[dims - 2], column_stride = strides[dims - 1];
  const char* base = static_cast<const char*>(PyArray_DATA(array));
  for (npy_intp z = 0; z < slices; ++z)
    for (npy_intp y = 0; y < rows; ++y) {
      const char* row = base + z * slice_stride + y * row_stride;
      // Fast path for contiguous columns. For a C-contiguous int16 array with 4 columns,
      // column_stride 2 equals the item size 2, so each row is one 8-byte memcpy. A transposed
      // view has a larger column stride and is copied element by element. Negative strides work
      // because the offsets are signed.
      if (column_stride == size) {
        std::memcpy(out, row, static_cast<std::size_t>(columns * size));
        out += columns * size;
        continue;
      }
      for (npy_intp x = 0; x < columns; ++x, out += size) std::memcpy(out, row + x * column_stride, static_cast<std::size_t>(size));
    }
}

}  // namespace

std::optional<ArraySamples> to_volume(PyObject* object, std::optional<std::uint8_t> bits) {
  if (!ensure_numpy()) return std::nullopt;
  const ArrayType* type = nullptr;
  // Non-arrays and unsupported dtypes both raise this same TypeError.
  if (PyArray_Check(object)) type = array_type_of(reinterpret_cast<PyArrayObject*>(object));
  if (type == nullptr) {
    PyErr_SetString(PyExc_TypeError, "expected a NumPy array of uint8, int8, uint16 or int16");
    return std::nullopt;
  }
  auto* array = reinterpret_cast<PyArrayObject*>(object);
  const int dims = PyArray_NDIM(array);
  if (dims != 2 && dims != 3) {
    PyErr_SetString(PyExc_ValueError, "expected a 2-D (rows, columns) or 3-D (slices, rows, columns) array");
    return std::nullopt;
  }
  const npy_intp* shape = PyArray_SHAPE(array);
  // The copy keeps the array's element type: the codec reads any of them.
  std::unique_ptr<std::uint8_t[]> bytes(new std::uint8_t[static_cast<std::size_t>(PyArray_NBYTES(array))]);
  copy_elements(array, bytes.get());
  // The view points into `bytes`. A failed check becomes a Python exception through
  // raise_codec_error.
  auto view = codec::VolumeView::create(bytes.get(), type->element, dims == 3 ? shape[0] : 1, shape[dims - 2],
                                        shape[dims - 1], bits.value_or(type->bits), type->is_signed);
  if (!view) {
    raise_codec_error(view.error());
    return std::nullopt;
  }
  // Moving the unique_ptr leaves the buffer in place, so the view stays valid inside ArraySamples.
  return ArraySamples{std::move(bytes), *view};
}

PyObject* to_array(DecodedSamples decoded) {
  if (!ensure_numpy()) return nullptr;
  // Indexed by the SampleType's underlying value, so this table follows the enum's order.
  static constexpr int kTypeNumbers[] = {NPY_UBYTE, NPY_BYTE, NPY_USHORT, NPY_SHORT};
  const int type_number = kTypeNumbers[static_cast<std::size_t>(decoded.type)];
  // The capsule owns the buffer and frees it when the last array over it is gone.
  PyRef owner(PyCapsule_New(decoded.samples.get(), nullptr,
                            [](PyObject* capsule) { std::free(PyCapsule_GetPointer(capsule, nullptr)); }));
  if (!owner) return nullptr;
  // From here on, the capsule is the buffer's only owner; releasing it from the unique_ptr avoids
  // a second free.
  void* buffer = decoded.samples.release();
  npy_intp length = static_cast<npy_intp>(decoded.slices * decoded.rows * decoded.columns);
  // PyArray_NewFromDescr steals the descriptor reference. Null strides make the array
  // C-contiguous. The data pointer is borrowed, not owned by the array.
  PyRef flat(PyArray_NewFromDescr(&PyArray_Type, PyArray_DescrFromType(type_number), 1, &length, nullptr, buffer,
                                  NPY_ARRAY_CARRAY, nullptr));
  // On failure, `owner` releases the capsule, which frees the buffer.
  if (!flat) return nullptr;
  // PyArray_SetBaseObject steals the capsule reference even when it fails, so owner.release()
  // hands it over in both cases.
  if (PyArray_SetBaseObject(reinterpret_cast<PyArrayObject*>(flat.get()), owner.release()) != 0) return nullptr;
  npy_intp shape[3] = {static_cast<npy_intp>(decoded.slices), static_cast<npy_intp>(decoded.rows),
                       static_cast<npy_intp>(decoded.columns)};
  PyArray_Dims dims = {shape, 3};
  // Newshape returns a new reference to a view whose base chain leads to `flat`, so the capsule
  // lives as long as the reshaped array. `flat`'s own reference is dropped by its PyRef.
  return PyArray_Newshape(reinterpret_cast<PyArrayObject*>(flat.get()), &dims, NPY_ANYORDER);
}

}  // namespace qelvo::python
