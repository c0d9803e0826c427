#include "adapters/ros2/cdr.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <initializer_list>
#include <vector>

namespace vantorel::adapters::ros2::cdr {
namespace {

std::vector<std::byte> bytes(std::initializer_list<int> values) {
  std::vector<std::byte> out;
  for (int v : values) out.push_back(static_cast<std::byte>(v));
  return out;
}

Cursor open_ok(const std::vector<std::byte>& payload) {
  auto cursor = Cursor::open(payload);
  EXPECT_TRUE(cursor.has_value()) << cursor.error().reason;
  return *cursor;
}

TEST(CdrCursor, AcceptsOnlyPlainCdrHeaders) {
  EXPECT_TRUE(open_ok(bytes({0, 1, 0, 0})).little_endian());
  EXPECT_FALSE(open_ok(bytes({0, 0, 0, 0})).little_endian());
  struct Case {
    std::vector<std::byte> payload;
    std::string reason;
  };
  const Case cases[] = {
      {bytes({0, 1}), "payload of 2 bytes has no 4-byte encapsulation header"},
      {bytes({0, 3, 0, 0}),
       "encapsulation 0x0003 (parameter-list CDR) is not supported, only "
       "plain CDR"},
      {bytes({0, 7, 0, 0}), "encapsulation 0x0007 (XCDR2) is not supported, only plain CDR"},
      {bytes({1, 0, 0, 0}), "encapsulation 0x0100 (unknown) is not supported, only plain CDR"},
  };
  for (const Case& c : cases) {
    auto cursor = Cursor::open(c.payload);
    ASSERT_FALSE(cursor.has_value());
    EXPECT_EQ(cursor.error().reason, c.reason);
  }
}

// u8, then a u32 and a f64 aligned from the end of the header (not from the payload's start),
// then a u16 right after a u8.
TEST(CdrCursor, AlignsEachPrimitiveToItsSizeInBothByteOrders) {
  const auto little = bytes({0, 1, 0, 0, 0xaa, 0, 0,    0,    0x04, 0x03, 0x02, 0x01,  //
                             0, 0, 0, 0, 0,    0, 0xf0, 0x3f, 0x07, 0,    0x34, 0x12});
  const auto big = bytes({0,    0,    0, 0, 0xaa, 0, 0, 0, 0x01, 0x02, 0x03, 0x04,  //
                          0x3f, 0xf0, 0, 0, 0,    0, 0, 0, 0x07, 0,    0x12, 0x34});
  for (const auto* payload : {&little, &big}) {
    Cursor cursor = open_ok(*payload);
    EXPECT_EQ(cursor.read<uint8_t>(), 0xaa);
    EXPECT_EQ(cursor.read<uint32_t>(), 0x01020304u);
    EXPECT_EQ(cursor.read<double>(), 1.0);
    EXPECT_EQ(cursor.read<int8_t>(), 7);
    EXPECT_EQ(cursor.read<uint16_t>(), 0x1234);
    EXPECT_EQ(cursor.position(), payload->size());
    EXPECT_TRUE(cursor.finish().has_value());
  }
}

TEST(CdrCursor, ReadsStringsSequencesAndArrays) {
  // "ab" (length 3 with its NUL), pad, [1.5f, -2f], then a fixed array of two u16 and a
  // sequence of three bytes.
  const auto payload =
      bytes({0, 1, 0,    0,    3, 0, 0, 0,    'a', 'b', 0, 0, 2, 0, 0, 0,  //
             0, 0, 0xc0, 0x3f, 0, 0, 0, 0xc0, 1,   0,   2, 0, 3, 0, 0, 0, 9, 8, 7});
  Cursor cursor = open_ok(payload);
  EXPECT_EQ(cursor.read_string(), "ab");
  EXPECT_EQ(cursor.read_sequence<float>(), (std::vector<float>{1.5f, -2.0f}));
  std::array<uint16_t, 2> fixed{};
  ASSERT_TRUE(cursor.read_array(std::span<uint16_t>(fixed)).has_value());
  EXPECT_EQ(fixed, (std::array<uint16_t, 2>{1, 2}));
  auto octets = cursor.read_byte_sequence();
  ASSERT_TRUE(octets.has_value());
  EXPECT_EQ(std::vector<std::byte>(octets->begin(), octets->end()), bytes({9, 8, 7}));
  EXPECT_TRUE(cursor.finish().has_value());
}

TEST(CdrCursor, BigEndianSequencesAreSwapped) {
  const auto payload = bytes({0, 0, 0, 0, 0, 0, 0, 2, 0x3f, 0xc0, 0, 0, 0xc0, 0, 0, 0});
  Cursor cursor = open_ok(payload);
  EXPECT_EQ(cursor.read_sequence<float>(), (std::vector<float>{1.5f, -2.0f}));
}

// Each case reads past the end or finds what cannot be there; nothing is allocated for the
// counts of billions of elements.
TEST(CdrCursor, FailsAsValuesAtTheEnd) {
  struct Case {
    const char* name;
    std::vector<std::byte> payload;
    Error (*read)(Cursor&);
    std::string reason;
  };
  const Case cases[] = {
      {"double cut short", bytes({0, 1, 0, 0, 1, 2, 3}),
       [](Cursor& c) { return c.read<double>().error(); },
       "payload ends at byte 7, reading a float64 at byte 4"},
      {"padding past the end", bytes({0, 1, 0, 0, 1, 0}),
       [](Cursor& c) {
         (void)c.read<uint8_t>();
         return c.read<int32_t>().error();
       },
       "payload ends at byte 6, reading an int32 at byte 8"},
      {"huge float count", bytes({0, 1, 0, 0, 0xff, 0xff, 0xff, 0xff, 0, 0, 0, 0}),
       [](Cursor& c) {
         auto floats = c.read_sequence<float>();
         return floats ? Error{"read"} : floats.error();
       },
       "payload ends at byte 12, reading 4294967295 float32 at byte 8"},
      {"string longer than the payload", bytes({0, 1, 0, 0, 9, 0, 0, 0, 'a', 0}),
       [](Cursor& c) { return c.read_string().error(); },
       "payload ends at byte 10, reading 9 string bytes at byte 8"},
      {"string without its NUL", bytes({0, 1, 0, 0, 2, 0, 0, 0, 'a', 'b'}),
       [](Cursor& c) { return c.read_string().error(); },
       "string at byte 4 of length 2 does not end in NUL"},
      {"fixed array cut short", bytes({0, 1, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0}),
       [](Cursor& c) { return c.skip<double>(2).error(); },
       "payload ends at byte 12, reading 2 float64 at byte 4"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Cursor cursor = open_ok(c.payload);
    EXPECT_EQ(c.read(cursor).reason, c.reason);
  }
}

TEST(CdrCursor, CountsOfStructuresAreCheckedAgainstTheirSmallestSize) {
  const auto payload = bytes({0, 1, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0});
  EXPECT_EQ(open_ok(payload).read_count(4, "strings"), 2u);
  EXPECT_EQ(open_ok(payload).read_count(5, "poses").error().reason,
            "payload ends at byte 16, reading 2 poses at byte 8");
}

// Up to 3 bytes of padding may follow the last field; more means the type is not this one.
TEST(CdrCursor, FinishAllowsOnlyTrailingPadding) {
  const auto padded = bytes({0, 1, 0, 0, 1, 0, 0, 0});
  const auto longer = bytes({0, 1, 0, 0, 1, 0, 0, 0, 0});
  Cursor cursor = open_ok(padded);
  ASSERT_TRUE(cursor.read<uint8_t>().has_value());
  EXPECT_TRUE(cursor.finish().has_value());
  cursor = open_ok(longer);
  ASSERT_TRUE(cursor.read<uint8_t>().has_value());
  EXPECT_EQ(cursor.finish().error().reason, "4 bytes left after the message ends at byte 5");
}

TEST(CdrCursor, BoolsAreZeroOrOne) {
  const auto payload = bytes({0, 1, 0, 0, 1, 2});
  Cursor cursor = open_ok(payload);
  EXPECT_EQ(cursor.read_bool(), true);
  EXPECT_EQ(cursor.read_bool().error().reason, "bool at byte 5 holds 2");
}

TEST(ValidUtf8, ReplacesWhatIsNotUtf8) {
  EXPECT_EQ(valid_utf8("base_link"), "base_link");
  EXPECT_EQ(valid_utf8("caf\xc3\xa9"), "caf\xc3\xa9");
  EXPECT_EQ(valid_utf8("a\xff"
                       "b"),
            "a\xef\xbf\xbd"
            "b");
  EXPECT_EQ(valid_utf8("\xed\xa0\x80"), "\xef\xbf\xbd\xef\xbf\xbd\xef\xbf\xbd");  // surrogate
  EXPECT_EQ(valid_utf8("\xe2\x82"), "\xef\xbf\xbd\xef\xbf\xbd");                  // cut short
}

}  // namespace
}  // namespace vantorel::adapters::ros2::cdr
