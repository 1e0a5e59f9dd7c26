// The packer's own refusals, which the Python layer's argument checks normally get to first, and
// the keys of its report.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "archive/format.hpp"
#include "archive/pack.hpp"

namespace qelvo::archive {
namespace {

const std::vector<std::uint8_t> kNotDicom = {'n', 'o', 't', ' ', 'd', 'i', 'c', 'o', 'm'};

PackOptions options_telling(PackProgress progress) {
  return {.codec = {.threads = 1}, .progress = std::move(progress)};
}

TEST(Pack, RefusesANameLongerThanAnEntryHoldsBeforeReadingAnyFile) {
  int told = 0;
  const PackOptions options = options_telling([&](PackStage, std::uint64_t, std::uint64_t) { return ++told > 0; });
  const std::vector<InputFile> files = {{"short", kNotDicom}, {std::string(kMaxNameBytes + 1, 'x'), kNotDicom}};
  const auto packed = pack(files, options);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().display(), "too large: name of file 1");
  EXPECT_EQ(told, 0);

  const std::vector<InputFile> longest = {{std::string(kMaxNameBytes, 'x'), kNotDicom}};
  const auto kept = pack(longest, options);
  ASSERT_TRUE(kept);
  const auto opened = Archive::open(kept->first);
  ASSERT_TRUE(opened);
  EXPECT_EQ(opened->instances().at(0).name, longest[0].name);
}

TEST(Pack, StopsWhenProgressSaysSo) {
  std::vector<std::pair<PackStage, std::uint64_t>> told;
  const PackOptions options = options_telling([&](PackStage stage, std::uint64_t done, std::uint64_t) {
    told.emplace_back(stage, done);
    return done < 2;
  });
  const std::vector<InputFile> files = {{"a", kNotDicom}, {"b", kNotDicom}, {"c", kNotDicom}};
  const auto packed = pack(files, options);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error().display(), "cancelled");
  EXPECT_EQ(told, (std::vector<std::pair<PackStage, std::uint64_t>>{{PackStage::Read, 1}, {PackStage::Read, 2}}));
}

// A cancel raised by the caller and a stop asked for by progress are one kind of failure.
TEST(Pack, ACancelledPackFailsAsCancelledWhoeverStoppedIt) {
  CancelFlag cancel;
  cancel.raise();
  PackOptions options;
  options.codec.cancel = &cancel;
  const std::vector<InputFile> files = {{"a", kNotDicom}};
  const auto packed = pack(files, options);
  ASSERT_FALSE(packed);
  EXPECT_EQ(packed.error(), Error::cancelled());
}

// The report's keys: names alone, or the message as an escaped literal with control characters
// as \u{..} in lower-case hexadecimal without leading zeros.
TEST(Pack, StoredReasonsNameTheKindAndEscapeTheMessage) {
  EXPECT_EQ((StoredReason{StoredKind::Encapsulated, ""}).debug(), "Encapsulated");
  EXPECT_EQ((StoredReason{StoredKind::Memory, "needs 9 bytes, more than the budget of 8"}).debug(),
            "Memory(\"needs 9 bytes, more than the budget of 8\")");
  EXPECT_EQ((StoredReason{StoredKind::Layout, "bits \"12\"\\"}).debug(), "Layout(\"bits \\\"12\\\"\\\\\")");
  EXPECT_EQ((StoredReason{StoredKind::Unparsable, std::string("a\0\t\n\r\x01\x1f\x7f", 8)}).debug(),
            "Unparsable(\"a\\0\\t\\n\\r\\u{1}\\u{1f}\\u{7f}\")");
}

}  // namespace
}  // namespace qelvo::archive
