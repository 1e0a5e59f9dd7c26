#pragma once
// Conversion between NumPy arrays and volumes, with the interpreter lock held.
#include <cstdint>
#include <cstdlib>
#include <memory>
#include <optional>

#include "codec/volume.hpp"
#include "python/py_ref.hpp"

namespace qelvo::python {

// An array's samples copied out in its own element type, and the checked volume over them.
struct ArraySamples {
  std::unique_ptr<std::uint8_t[]> bytes;  // moves without moving the samples the view points to
  codec::VolumeView view;
};

// The array's elements in logical C order as a validated volume; nullopt with a Python
// exception set on failure.
std::optional<ArraySamples> to_volume(PyObject* array, std::optional<std::uint8_t> bits);

struct FreeBuffer {
  void operator()(void* buffer) const { std::free(buffer); }
};

// A decoded volume: `samples` (from std::malloc) holds slices x rows x columns elements of `type`.
struct DecodedSamples {
  std::unique_ptr<void, FreeBuffer> samples;
  codec::SampleType type;
  std::uint64_t slices, rows, columns;
};

// A new C-contiguous (slices, rows, columns) array over the decoded samples, which it takes over.
PyObject* to_array(DecodedSamples decoded);

}  // namespace qelvo::python
