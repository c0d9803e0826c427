// ROS 1 payloads written as CDR of another definition: straight from the bytes where every
// pair of types reads in order, through the decoded tree otherwise. Both must give the same
// bytes for the same payload and refuse the same payloads.
#include <gtest/gtest.h>

#include <algorithm>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/messages/decoder.h"
#include "adapters/messages/definition.h"
#include "adapters/messages/standard_interfaces.h"
#include "adapters/messages/transcode.h"

namespace vantorel::adapters::messages {
namespace {

// A ROS 1 payload: little-endian, unaligned, u32 counts and lengths.
struct Ros1Bytes {
  std::vector<std::byte> bytes;
  template <class T>
  Ros1Bytes& put(T value) {
    const auto* raw = reinterpret_cast<const std::byte*>(&value);
    bytes.insert(bytes.end(), raw, raw + sizeof(value));
    return *this;
  }
  Ros1Bytes& text(const std::string& s) {
    put(static_cast<uint32_t>(s.size()));
    for (char c : s) bytes.push_back(static_cast<std::byte>(c));
    return *this;
  }
};

std::shared_ptr<const Schema> schema(std::string_view root, Dialect dialect,
                                     std::string_view bundle) {
  const auto parsed = parse_msg_bundle(root, bundle);
  EXPECT_TRUE(parsed) << parsed.error().reason;
  auto built = Schema::build(root, dialect, *parsed, &standard_interfaces());
  EXPECT_TRUE(built) << built.error().reason;
  return *built;
}

// The tree's bytes, or nothing when the payload does not decode.
std::optional<std::vector<std::byte>> through_tree(const Transcoder& t,
                                                   std::span<const std::byte> payload) {
  DecodedMessage tree;
  if (!decode_ros1_into(*t.source(), payload, tree)) return {};
  std::vector<std::byte> out;
  const auto written = t.write(tree, out);
  return std::vector<std::byte>(written.begin(), written.end());
}

std::optional<std::vector<std::byte>> straight(const Transcoder& t,
                                               std::span<const std::byte> payload) {
  std::vector<std::byte> out(3, std::byte{0x5a});  // a reused buffer holds old bytes
  const auto written = t.write_ros1(payload, out);
  if (!written) return {};
  return std::vector<std::byte>(written->begin(), written->end());
}

// Every cut and one byte too many fail both ways; the whole payload gives the same bytes.
void expect_same(const Transcoder& t, const std::vector<std::byte>& payload) {
  const auto tree = through_tree(t, payload);
  ASSERT_TRUE(tree);
  const auto direct = straight(t, payload);
  ASSERT_TRUE(direct);
  EXPECT_EQ(*direct, *tree);
  for (size_t cut = 0; cut < payload.size(); ++cut) {
    const std::span<const std::byte> part(payload.data(), cut);
    EXPECT_FALSE(through_tree(t, part)) << cut;
    EXPECT_FALSE(straight(t, part)) << cut;
  }
  auto longer = payload;
  longer.push_back(std::byte{0});
  EXPECT_FALSE(straight(t, longer));
}

constexpr const char* kRos1Drive = R"(Header header
int8 level
p/Motor[] motors
p/Motor[2] pair
float32[] gains
uint8[3] flags
string[] names
p/Empty nothing
bool armed
uint64 spare
================================================================================
MSG: std_msgs/Header
uint32 seq
time stamp
string frame_id
================================================================================
MSG: p/Motor
uint32 id
float64 current
string name
================================================================================
MSG: p/Empty
)";

// The same fields as ROS 2 declares them elsewhere: the stamp and frame at the top, other
// array kinds, other number types, a field the source lacks, an empty message of one octet.
constexpr const char* kRos2Drive = R"(builtin_interfaces/Time stamp
string frame_id
int16 level
p/Motor[<=2] motors
p/Motor[3] pair
float64[] gains
uint8[] flags
string[2] names
uint16 absent
p/Empty nothing
bool armed
================================================================================
MSG: p/Motor
int32 id
float64 current
string name
================================================================================
MSG: p/Empty
)";

Ros1Bytes drive(uint32_t motors, uint32_t gains, uint32_t names, uint8_t armed = 1) {
  Ros1Bytes b;
  b.put(uint32_t{9}).put(uint32_t{1'700'000'000}).put(uint32_t{5}).text("base");
  b.put(int8_t{-3});
  b.put(motors);
  for (uint32_t k = 0; k < motors; ++k) b.put(k + 1).put(0.5 * k).text("m" + std::to_string(k));
  for (uint32_t k = 0; k < 2; ++k) b.put(uint32_t{0xfffffff0u + k}).put(1.5).text("");
  b.put(gains);
  for (uint32_t k = 0; k < gains; ++k) b.put(0.25f * static_cast<float>(k));
  b.put(uint8_t{1}).put(uint8_t{2}).put(uint8_t{3});
  b.put(names);
  for (uint32_t k = 0; k < names; ++k) b.text(std::string(k, 'n'));
  b.put(armed).put(uint64_t{42});
  return b;
}

TEST(Ros1ToCdr, StraightCopyEqualsTheTree) {
  const Transcoder t(schema("p/Drive", Dialect::kRos1, kRos1Drive),
                     schema("p/msg/Drive", Dialect::kRos2, kRos2Drive));
  ASSERT_TRUE(t.streams());
  // Empty arrays, arrays cut to a bound and padded to a size, and more names than fit.
  for (const auto& [motors, gains, names] :
       {std::tuple{0u, 0u, 0u}, {1u, 3u, 2u}, {3u, 1u, 5u}, {2u, 0u, 1u}}) {
    SCOPED_TRACE(std::to_string(motors) + " motors, " + std::to_string(names) + " names");
    expect_same(t, drive(motors, gains, names).bytes);
  }
  // A bool of 2 is refused both ways.
  const auto bad = drive(1, 1, 1, 2).bytes;
  EXPECT_FALSE(through_tree(t, bad));
  EXPECT_FALSE(straight(t, bad));
}

TEST(Ros1ToCdr, PairsReadOutOfOrderGoThroughTheTree) {
  // The target's Motor names its fields in another order: the copy cannot stream.
  std::string reordered = kRos2Drive;
  reordered.replace(reordered.find("int32 id\nfloat64 current"), 24, "float64 current\nint32 id");
  const Transcoder t(schema("p/Drive", Dialect::kRos1, kRos1Drive),
                     schema("p/msg/Drive", Dialect::kRos2, reordered));
  EXPECT_FALSE(t.streams());
  const auto payload = drive(2, 1, 1).bytes;
  EXPECT_FALSE(straight(t, payload));
  EXPECT_TRUE(through_tree(t, payload));
}

TEST(Ros1ToCdr, AnalysedTypesOfRos1StreamAsTheirRos2Forms) {
  // ROS 1's Log lends its stamp from the header and counts its levels in powers of two.
  const Transcoder log(
      schema("rosgraph_msgs/Log", Dialect::kRos1, R"(byte ERROR=8
Header header
byte level
string name
string msg
string file
string function
uint32 line
string[] topics
================================================================================
MSG: std_msgs/Header
uint32 seq
time stamp
string frame_id
)"),
      *Schema::build("rcl_interfaces/msg/Log", Dialect::kRos2, {}, &standard_interfaces()));
  ASSERT_TRUE(log.streams());
  Ros1Bytes b;
  b.put(uint32_t{1}).put(uint32_t{12}).put(uint32_t{34}).text("");
  b.put(int8_t{8}).text("driver").text("lidar timeout").text("d.cpp").text("run");
  b.put(uint32_t{7}).put(uint32_t{2}).text("/a").text("/b");
  expect_same(log, b.bytes);
}

TEST(Ros1ToCdr, AStartLeavesOutLongBlocksAndSaysTheWholeSize) {
  const Transcoder t(
      schema("p/Frame", Dialect::kRos1, "string encoding\nuint8[] pixels\nuint8 after\n"),
      schema("p/msg/Frame", Dialect::kRos2, "string encoding\nuint8[] pixels\nuint8 after\n"));
  for (const uint32_t pixels : {16u, 5000u}) {
    Ros1Bytes b;
    b.text("rgb8").put(pixels);
    for (uint32_t k = 0; k < pixels; ++k) b.put(static_cast<uint8_t>(k));
    b.put(uint8_t{7});
    std::vector<std::byte> out, whole_out;
    uint64_t whole_size = 0;
    const auto start = t.write_ros1(b.bytes, out, &whole_size);
    const auto whole = t.write_ros1(b.bytes, whole_out);
    ASSERT_TRUE(start && whole);
    EXPECT_EQ(whole_size, whole->size());
    // Short blocks are written; a long one is cut just before its values, its count kept.
    const size_t kept = pixels < 4096 ? whole->size() : 16 + 4;  // header, "rgb8", padding, count
    ASSERT_EQ(start->size(), kept);
    EXPECT_TRUE(std::ranges::equal(*start, whole->first(kept)));
    // What is left out is still checked.
    b.bytes.pop_back();
    EXPECT_FALSE(t.write_ros1(b.bytes, out, &whole_size));
  }
}

TEST(Ros1ToCdr, ALongBlockLeftInPlaceIsTheWholesBlockCutOut) {
  const Transcoder t(
      schema("p/Cloud", Dialect::kRos1, "uint16[] widths\nuint8[] data\nbool dense\n"),
      schema("p/msg/Cloud", Dialect::kRos2, "uint16[] widths\nuint8[] data\nbool dense\n"));
  // Short data is written; long data stays in the payload, its array written empty.
  for (const uint32_t bytes : {0u, 16u, 4096u, 5000u}) {
    Ros1Bytes b;
    b.put(uint32_t{3}).put(uint16_t{1}).put(uint16_t{2}).put(uint16_t{3}).put(bytes);
    const size_t data_at = b.bytes.size();
    for (uint32_t k = 0; k < bytes; ++k) b.put(static_cast<uint8_t>(k * 7));
    b.put(uint8_t{1});
    std::vector<std::byte> whole_out, out(3, std::byte{0x5a});
    std::span<const std::byte> in_place{b.bytes.data(), 1};  // stale: cleared
    const auto whole = t.write_ros1(b.bytes, whole_out);
    const auto written = t.write_ros1(b.bytes, out, nullptr, &in_place);
    ASSERT_TRUE(whole && written);
    if (bytes < 4096) {
      EXPECT_TRUE(in_place.empty());
      EXPECT_TRUE(std::ranges::equal(*written, *whole));
      continue;
    }
    EXPECT_EQ(in_place.data(), b.bytes.data() + data_at);
    EXPECT_EQ(in_place.size(), bytes);
    // The whole with its count 0 and the block cut out.
    const size_t count_at = 4 + 4 + 6 + 2;  // header, count and widths, padding
    std::vector<std::byte> expected(whole->begin(), whole->begin() + count_at);
    expected.resize(count_at + 4, std::byte{0});
    expected.insert(expected.end(), whole->begin() + count_at + 4 + bytes, whole->end());
    EXPECT_TRUE(std::ranges::equal(*written, expected));
    // Still checked after the block; a refusal leaves nothing in place.
    b.bytes.pop_back();
    EXPECT_FALSE(t.write_ros1(b.bytes, out, nullptr, &in_place));
    EXPECT_TRUE(in_place.empty());
  }
}

}  // namespace
}  // namespace vantorel::adapters::messages
