/*
 * Computes CRC-32C either from a 256-entry table built at compile time or with the SSE4.2 CRC
 * instruction, and SHA-256 through an OpenSSL EVP context. crc32c uses the instruction when the
 * cached CPU query reports SSE4.2. Both paths invert the CRC on entry and exit, so they agree and
 * chained calls continue correctly. A Sha256 takes update calls and then finish; any OpenSSL
 * failure ends in internal_error.
 */
#include "common/checksum.hpp"

#include <cstring>

#if defined(__x86_64__)
#include <nmmintrin.h>
#endif

#include "common/cpu_features.hpp"
#include "common/internal_error.hpp"

namespace qelvo {
namespace {

constexpr std::uint32_t kPolynomial = 0x82F63B78;

constexpr std::array<std::uint32_t, 256> make_table() {
  std::array<std::uint32_t, 256> table{};
  for (std::uint32_t i = 0; i < 256; ++i) {
    std::uint32_t c = i;
    // Each entry is byte i run through eight reflected shift-and-XOR steps, so crc32c_table
    // advances one whole byte per lookup.
    for (int k = 0; k < 8; ++k) c = (c & 1) ? (c >> 1) ^ kPolynomial : c >> 1;
    table[i] = c;
  }
  return table;
}

constexpr auto kTable = make_table();

#if defined(__x86_64__)
__attribute__((target("sse4.2,crc32"))) std::uint32_t hardware_update(std::uint32_t state,
                                                                  std::span<const std::uint8_t> data) {
  const std::uint8_t* p = data.data();
  std::size_t n = data.size();
  std::uint64_t wide = state;
  // Eight bytes go through each instruction, then the tail one byte at a time: 13 bytes take one
  // 64-bit step and five single-byte steps.
  for (; n >= 8; n -= 8, p += 8) {
    std::uint64_t word;
    std::memcpy(&word, p, 8);  // x86-64 is little endian, which is the order the CRC consumes
    wide = _mm_crc32_u64(wide, word);
  }
  state = static_cast<std::uint32_t>(wide);
  for (; n > 0; --n, ++p) state = _mm_crc32_u8(state, *p);
  return state;
}
#endif

}  // namespace

std::uint32_t crc32c_table(std::span<const std::uint8_t> data, std::uint32_t crc) {
  // Inverting on entry and exit gives the all-ones initial value and final XOR. crc = 0 starts
  // from 0xFFFFFFFF, and a previous result is turned back into its raw state.
  std::uint32_t state = ~crc;
  for (std::uint8_t byte : data) state = kTable[(state ^ byte) & 0xFF] ^ (state >> 8);
  return ~state;
}

#if defined(__x86_64__)
bool crc32c_hardware_available() { return cpu_has_sse42(); }

std::uint32_t crc32c_hardware(std::span<const std::uint8_t> data, std::uint32_t crc) {
  return ~hardware_update(~crc, data);
}
#else
bool crc32c_hardware_available() { return false; }

// Never selected: crc32c_hardware_available() is false off x86-64.
std::uint32_t crc32c_hardware(std::span<const std::uint8_t>, std::uint32_t) {
  internal_error("CRC-32C instruction not built");
}
#endif

std::uint32_t crc32c(std::span<const std::uint8_t> data, std::uint32_t crc) {
  return crc32c_hardware_available() ? crc32c_hardware(data, crc) : crc32c_table(data, crc);
}

Sha256::Sha256() : context_(EVP_MD_CTX_new()) {
  if (context_ == nullptr || EVP_DigestInit_ex(context_, EVP_sha256(), nullptr) != 1)
    internal_error("SHA-256 context could not be created");
}

Sha256::~Sha256() { EVP_MD_CTX_free(context_); }

void Sha256::update(std::span<const std::uint8_t> data) {
  if (EVP_DigestUpdate(context_, data.data(), data.size()) != 1) internal_error("SHA-256 update failed");
}

Digest Sha256::finish() {
  Digest digest{};
  unsigned length = 0;
  // A length other than the 32 bytes of Digest also counts as a failure.
  if (EVP_DigestFinal_ex(context_, digest.data(), &length) != 1 || length != digest.size())
    internal_error("SHA-256 finish failed");
  return digest;
}

Digest sha256(std::span<const std::uint8_t> data) {
  Sha256 hash;
  hash.update(data);
  return hash.finish();
}

}  // namespace qelvo
