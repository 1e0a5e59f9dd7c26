#pragma once
// The forms of the codec's row kernels that a test can compare.
#include <algorithm>
#include <vector>

#include "codec/kernels/kernel.hpp"

namespace qelvo::codec {

// Every form of one job that this build and processor run besides the portable one.
template <typename Job>
std::vector<Job> vector_forms(Job CodecKernels::*job) {
  const CodecKernels* tables[3];
  std::vector<Job> forms;
  for (std::size_t t = 0, count = runnable_codec_kernels(tables); t < count; ++t) {
    const Job form = tables[t]->*job;
    if (form != portable_kernels().*job && std::find(forms.begin(), forms.end(), form) == forms.end()) forms.push_back(form);
  }
  return forms;
}

}  // namespace qelvo::codec
