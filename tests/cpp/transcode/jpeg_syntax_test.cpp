// The marker syntax both JPEG codecs read: segments after fill bytes, the faults that end a walk,
// and headers whose length must match their component count.
#include "transcode/jpeg_syntax.hpp"

#include <gtest/gtest.h>

namespace qelvo::transcode::jpeg {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The markers a walk meets, and how it ends: a fault, or the scan header.
struct Walk {
  std::vector<std::uint8_t> markers;
  std::optional<SegmentFault> fault;
  std::size_t position = 0;
};

Walk walk(const Bytes& codestream) {
  Walk out;
  Segments segments(codestream);
  for (;;) {
    const auto segment = segments.next();
    if (!segment) {
      out.fault = segment.error();
      return out;
    }
    out.markers.push_back(segment->marker);
    out.position = segments.position();
    if (segment->marker == kStartOfScan) return out;
  }
}

TEST(JpegSyntax, SegmentsAreWalkedToTheScan) {
  struct Case {
    const char* name;
    Bytes codestream;
    std::vector<std::uint8_t> markers;
    std::optional<SegmentFault> fault;
    std::size_t position;
  };
  const std::vector<Case> cases = {
      {"comment, then the scan", {0xFF, 0xD8, 0xFF, 0xFE, 0, 3, 'x', 0xFF, 0xDA, 0, 2, 0xAB}, {0xFE, 0xDA}, {}, 11},
      {"fill bytes before a marker", {0xFF, 0xD8, 0xFF, 0xFF, 0xFF, 0xDA, 0, 2}, {0xDA}, {}, 8},
      {"length past the data", {0xFF, 0xD8, 0xFF, 0xFE, 0, 9, 1, 2}, {}, SegmentFault::Truncated, 0},
      {"length below its own two bytes", {0xFF, 0xD8, 0xFF, 0xFE, 0, 1, 1, 2}, {}, SegmentFault::Truncated, 0},
      {"data where a marker belongs", {0xFF, 0xD8, 0x12, 0xFE, 0, 2}, {}, SegmentFault::Truncated, 0},
      {"ends after fill bytes", {0xFF, 0xD8, 0xFF, 0xFF}, {}, SegmentFault::Truncated, 0},
      {"a restart marker among the segments", {0xFF, 0xD8, 0xFF, 0xD3, 0, 2}, {}, SegmentFault::StandsAlone, 0},
      {"a second start of image", {0xFF, 0xD8, 0xFF, 0xD8, 0, 2}, {}, SegmentFault::StandsAlone, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ASSERT_TRUE(starts_image(c.codestream));
    const Walk w = walk(c.codestream);
    EXPECT_EQ(w.markers, c.markers);
    EXPECT_EQ(w.fault, c.fault);
    EXPECT_EQ(w.position, c.position);
  }
  EXPECT_FALSE(starts_image(Bytes{0xFF}));
  EXPECT_FALSE(starts_image(Bytes{0xFF, 0xD9}));
}

TEST(JpegSyntax, HeadersMatchTheirComponentCount) {
  // Precision 12, 0x0102 rows, 0x0304 columns, one component 7 sampled 1 x 1 with table 0.
  const auto frame = read_frame_header(Bytes{12, 1, 2, 3, 4, 1, 7, 0x11, 0});
  ASSERT_TRUE(frame);
  EXPECT_EQ(frame->precision, 12);
  EXPECT_EQ(frame->rows, 0x0102);
  EXPECT_EQ(frame->columns, 0x0304);
  ASSERT_EQ(frame->components.size(), 1u);
  EXPECT_EQ(frame->components[0].id, 7);
  EXPECT_FALSE(read_frame_header(Bytes{12, 1, 2, 3, 4, 2, 7, 0x11, 0}));  // two components, one given
  EXPECT_FALSE(read_frame_header(Bytes{12, 1, 2, 3, 4}));
  // Component 7 with tables 0x10, selection value (or NEAR) 6, end 2, point transform 3.
  const auto scan = read_scan_header(Bytes{1, 7, 0x10, 6, 2, 0x03});
  ASSERT_TRUE(scan);
  EXPECT_EQ(scan->components.size(), 1u);
  EXPECT_EQ(scan->components[0].tables, 0x10);
  EXPECT_EQ(scan->start, 6);
  EXPECT_EQ(scan->end, 2);
  EXPECT_EQ(scan->point_transform(), 3);
  EXPECT_FALSE(read_scan_header(Bytes{1, 7, 0x10, 6, 2, 0x03, 0}));
  EXPECT_FALSE(read_scan_header(Bytes{}));
  EXPECT_EQ(read_restart_interval(Bytes{0x01, 0x40}), 0x0140);
  EXPECT_FALSE(read_restart_interval(Bytes{0x01}));
}

}  // namespace
}  // namespace qelvo::transcode::jpeg
