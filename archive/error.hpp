#pragma once
// The archive's one error type; codec failures met while packing or restoring are wrapped.
#include <cstdint>
#include <string>
#include <system_error>

#include "codec/error.hpp"

namespace qelvo::archive {

enum class ErrorKind : std::uint8_t {
  NotArchive, Corrupt, Unsupported, Mismatch, Codec, Zstd, TooLarge, Cancelled, Io, Changed
};

struct Error {
  ErrorKind kind;
  std::string text;          // Corrupt, Unsupported, Zstd, TooLarge: the reason; Codec: its display text,
                             // after where it was met; Io: the path; Changed: the file's path or name
  std::uint64_t index = 0;   // Mismatch: the instance; Io: the system's error number
  codec::ErrorKind codec_kind = codec::ErrorKind::Corrupt;  // Codec: the kind of the codec's error

  static Error not_archive() { return {ErrorKind::NotArchive, {}}; }
  static Error corrupt(std::string text) { return {ErrorKind::Corrupt, std::move(text)}; }
  static Error unsupported(std::string text) { return {ErrorKind::Unsupported, std::move(text)}; }
  static Error mismatch(std::uint64_t index) { return {ErrorKind::Mismatch, {}, index}; }
  // A codec failure keeps its kind; `where` (e.g. "stack 2: ") goes before its text. A codec
  // stopped by the caller is the archive's one Cancelled.
  static Error codec(const codec::Error& error, const std::string& where = {}) {
    if (error.kind == codec::ErrorKind::Cancelled) return cancelled();
    return {ErrorKind::Codec, where + error.display(), 0, error.kind};
  }
  static Error zstd(std::string text) { return {ErrorKind::Zstd, std::move(text)}; }
  static Error too_large(std::string text) { return {ErrorKind::TooLarge, std::move(text)}; }
  static Error cancelled() { return {ErrorKind::Cancelled, {}}; }
  // A file that cannot be read or written: its path and the error number the system gave.
  static Error io(std::string path, int error_number) {
    return {ErrorKind::Io, std::move(path), static_cast<std::uint64_t>(error_number)};
  }
  // A file whose bytes differ from what the packer read of it before.
  static Error changed(std::string file) { return {ErrorKind::Changed, std::move(file)}; }

  std::string display() const {
    switch (kind) {
      case ErrorKind::NotArchive: return "not a Qelvo DICOM archive";
      case ErrorKind::Corrupt: return "corrupt archive: " + text;
      case ErrorKind::Unsupported: return "unsupported archive: " + text;
      case ErrorKind::Mismatch: return "instance " + std::to_string(index) + " does not match its SHA-256";
      case ErrorKind::Codec: return text;
      case ErrorKind::Zstd: return "zstd: " + text;
      case ErrorKind::TooLarge: return "too large: " + text;
      case ErrorKind::Cancelled: return "cancelled";
      case ErrorKind::Io: return text + ": " + std::generic_category().message(static_cast<int>(index));
      case ErrorKind::Changed: return "file changed while packing: " + text;
    }
    return {};
  }
  bool operator==(const Error&) const = default;
};

}  // namespace qelvo::archive
