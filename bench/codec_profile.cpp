// Encodes and decodes every volume (.npy) of a folder on one thread, as `make compare` codes them
// (the dtype's bits, default options), checks each round trip and prints the samples and times.
// Made for instruction counts per stage: run it under callgrind, e.g.
//   valgrind --tool=callgrind --toggle-collect='qelvo::codec::decode*' qelvo_bench_codec decode DIR
// and read the costs per source file with callgrind_annotate. With a sample limit, each volume is
// cut to its leading slices (then leading rows) as compare.py --limit cuts it. Besides wall-clock
// rates it prints rates by the process's CPU time, which other processes on a shared machine
// disturb far less (the coding is on one thread). `digests` only encodes, and prints each volume's
// container size and SHA-256 in the form of tests/python/golden_corpus.tsv, so that a build for
// another processor or kernel (QELVO_KERNEL) can be compared with the pinned containers.
//
//   qelvo_bench_codec {encode|decode|both|digests} [FOLDER] [--limit SAMPLES]
#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "codec/codec.hpp"
#include "common/checksum.hpp"
#include "common/hex.hpp"

namespace {

using namespace qelvo::codec;

struct Array {
  std::vector<char> data;
  SampleType type = SampleType::U8;
  std::uint8_t bits = 8;
  bool is_signed = false;
  std::vector<std::uint64_t> shape;
};

// A C-order little-endian .npy of one of the four integer types, or nothing.
std::optional<Array> load_npy(const std::filesystem::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<char> bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (bytes.size() < 10 || std::memcmp(bytes.data(), "\x93NUMPY", 6) != 0) return std::nullopt;
  const bool v1 = bytes[6] == 1;
  const std::size_t length_at = 8, length_size = v1 ? 2 : 4;
  std::size_t header_length = 0;
  for (std::size_t i = 0; i < length_size; ++i)
    header_length |= std::size_t{static_cast<unsigned char>(bytes[length_at + i])} << (8 * i);
  const std::size_t data_at = length_at + length_size + header_length;
  const std::string header(bytes.begin() + static_cast<std::ptrdiff_t>(length_at + length_size),
                           bytes.begin() + static_cast<std::ptrdiff_t>(data_at));
  Array a;
  if (header.find("'fortran_order': True") != std::string::npos) return std::nullopt;
  const struct {
    const char* descr;
    SampleType type;
    std::uint8_t bits;
    bool is_signed;
  } kTypes[] = {{"|u1", SampleType::U8, 8, false}, {"|i1", SampleType::I8, 8, true},
                {"<u2", SampleType::U16, 16, false}, {"<i2", SampleType::I16, 16, true}};
  bool known = false;
  for (const auto& t : kTypes) {
    if (header.find(t.descr) != std::string::npos) a.type = t.type, a.bits = t.bits, a.is_signed = t.is_signed, known = true;
  }
  if (!known) return std::nullopt;
  const std::size_t open = header.find('(', header.find("'shape'")), close = header.find(')', open);
  for (const char* p = header.c_str() + open + 1; p < header.c_str() + close;) {
    char* end = nullptr;
    const unsigned long long v = std::strtoull(p, &end, 10);
    if (end == p) break;
    a.shape.push_back(v);
    p = end;
    while (p < header.c_str() + close && (*p == ',' || *p == ' ')) ++p;
  }
  a.data.assign(bytes.begin() + static_cast<std::ptrdiff_t>(data_at), bytes.end());
  return a;
}

double seconds_since(std::chrono::steady_clock::time_point t0) {
  return std::chrono::duration<double>(std::chrono::steady_clock::now() - t0).count();
}

double cpu_seconds() {
  timespec t{};
  clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + 1e-9 * static_cast<double>(t.tv_nsec);
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 2) {
    std::fprintf(stderr, "usage: %s {encode|decode|both|digests} [FOLDER] [--limit SAMPLES]\n", argv[0]);
    return 2;
  }
  const std::string mode = argv[1];
  std::filesystem::path folder = QELVO_CORPUS_DIR "/train";
  std::uint64_t limit = 0;
  for (int i = 2; i < argc; ++i) {
    if (std::strcmp(argv[i], "--limit") == 0 && i + 1 < argc) limit = std::strtoull(argv[++i], nullptr, 10);
    else folder = argv[i];
  }
  std::vector<std::filesystem::path> paths;
  for (const auto& entry : std::filesystem::directory_iterator(folder))
    if (entry.path().extension() == ".npy") paths.push_back(entry.path());
  std::sort(paths.begin(), paths.end());

  const ModelRegistry models = ModelRegistry::standard();
  if (mode == "digests") std::printf("file\tbytes\tsha256\n");
  double encode_s = 0, decode_s = 0, encode_cpu = 0, decode_cpu = 0;
  std::uint64_t samples = 0, bytes = 0;
  for (const auto& path : paths) {
    auto array = load_npy(path);
    if (!array || array->shape.size() < 2 || array->shape.size() > 3) continue;
    std::uint64_t slices = array->shape.size() == 3 ? array->shape[0] : 1;
    std::uint64_t rows = array->shape[array->shape.size() - 2];
    const std::uint64_t columns = array->shape.back();
    if (limit > 0) {
      rows = std::min(rows, std::max<std::uint64_t>(1, limit / columns));
      slices = std::min(slices, std::max<std::uint64_t>(1, limit / (rows * columns)));
    }
    // Leading rows of each leading slice, gathered into one contiguous volume.
    const std::size_t size = element_size(array->type);
    const std::uint64_t full_rows = array->shape[array->shape.size() - 2];
    std::vector<char> kept(slices * rows * columns * size);
    for (std::uint64_t z = 0; z < slices; ++z)
      std::memcpy(kept.data() + z * rows * columns * size, array->data.data() + z * full_rows * columns * size,
                  rows * columns * size);
    auto view = VolumeView::create(kept.data(), array->type, slices, rows, columns, array->bits, array->is_signed);
    if (!view) continue;
    EncodeOptions encode_options;
    encode_options.threads = 1;
    auto t0 = std::chrono::steady_clock::now();
    double c0 = cpu_seconds();
    auto container = encode_with_metadata(*view, {}, encode_options);
    encode_s += seconds_since(t0);
    encode_cpu += cpu_seconds() - c0;
    if (!container) return std::fprintf(stderr, "%s: %s\n", path.c_str(), container.error().display().c_str()), 1;
    samples += view->count();
    bytes += container->size();
    if (mode == "digests") {
      std::printf("%s\t%zu\t%s\n", path.filename().c_str(), container->size(), qelvo::hex(qelvo::sha256(*container)).c_str());
      continue;
    }
    if (mode == "encode") continue;
    const DecodeOptions decode_options{.threads = 1, .models = models};
    t0 = std::chrono::steady_clock::now();
    c0 = cpu_seconds();
    auto decoded = decode(*container, decode_options);
    decode_s += seconds_since(t0);
    decode_cpu += cpu_seconds() - c0;
    if (!decoded) return std::fprintf(stderr, "%s: %s\n", path.c_str(), decoded.error().display().c_str()), 1;
  }
  if (mode == "digests") return 0;
  const double millions = static_cast<double>(samples) / 1e6;
  std::printf("samples %llu  bytes %llu  bits/sample %.4f  encode %.3f s (%.2f MS/s, by CPU time %.2f)  "
              "decode %.3f s (%.2f MS/s, by CPU time %.2f)\n",
              static_cast<unsigned long long>(samples), static_cast<unsigned long long>(bytes),
              8.0 * static_cast<double>(bytes) / static_cast<double>(samples), encode_s, millions / encode_s,
              millions / encode_cpu, decode_s, millions / decode_s, millions / decode_cpu);
  return 0;
}
