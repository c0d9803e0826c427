#include <gtest/gtest.h>

#include <bit>
#include <cstring>
#include <string>
#include <vector>

#include "adapters/messages/decoder.h"
#include "adapters/messages/definition.h"
#include "adapters/messages/standard_interfaces.h"

namespace vantorel::adapters::messages {
namespace {

TEST(MsgGrammar, FieldsConstantsArraysAndDefaults) {
  const auto parsed = parse_msg("pkg/msg/All", R"(# a comment line
int32 A=7   # trailing comment
string GREETING=hello # not a comment
string QUOTED="x" # a comment
float64[9] covariance
Motor[] motors
other_pkg/Thing[<=3] things
string<=8 name "abc"  # default
string<=4[<=2] tags
uint8 level 5
)");
  ASSERT_TRUE(parsed) << parsed.error().reason;
  ASSERT_EQ(parsed->constants.size(), 3u);
  EXPECT_EQ(parsed->constants[0].value, "7");
  EXPECT_EQ(parsed->constants[1].value, "hello # not a comment");
  EXPECT_EQ(parsed->constants[2].value, "x");
  ASSERT_EQ(parsed->fields.size(), 6u);
  const auto& f = parsed->fields;
  EXPECT_EQ(f[0].array, ArrayKind::kFixed);
  EXPECT_EQ(f[0].array_size, 9u);
  EXPECT_EQ(f[1].type, "Motor");
  EXPECT_EQ(f[1].array, ArrayKind::kUnbounded);
  EXPECT_EQ(f[2].type, "other_pkg/Thing");
  EXPECT_EQ(f[2].array, ArrayKind::kBounded);
  EXPECT_EQ(f[2].array_size, 3u);
  EXPECT_EQ(f[3].string_bound, 8u);
  EXPECT_EQ(f[3].default_value, "\"abc\"");
  EXPECT_EQ(f[4].string_bound, 4u);
  EXPECT_EQ(f[4].array_size, 2u);
  EXPECT_EQ(f[5].default_value, "5");
}

TEST(MsgGrammar, MalformedLinesNameTheLine) {
  for (const char* text : {"int32", "int32[x] a", "int32 9lives", "strin<=3 s", "int32[<=] a",
                           "int32 A=", "float64[3 a", "a#b c"}) {
    const auto parsed = parse_msg("pkg/msg/Bad", std::string("uint8 ok\n") + text);
    ASSERT_FALSE(parsed) << text;
    EXPECT_NE(parsed.error().reason.find("pkg/msg/Bad line 2"), std::string::npos)
        << parsed.error().reason;
  }
}

constexpr const char* kBundle = R"(Motor[] motors
builtin_interfaces/Time stamp
================================================================================
MSG: custom_msgs/Motor
uint8 ID_MAX=9
string<=16 name
float64 current
)";

TEST(MsgGrammar, BundleSectionsAndResolution) {
  const auto parsed = parse_msg_bundle("custom_msgs/msg/Drive", kBundle);
  ASSERT_TRUE(parsed) << parsed.error().reason;
  ASSERT_EQ(parsed->size(), 2u);
  EXPECT_EQ((*parsed)[1].name, "custom_msgs/Motor");
  // Time is not in the bundle: the built-in table gives it.
  const auto schema =
      Schema::build("custom_msgs/msg/Drive", Dialect::kRos2, *parsed, &standard_interfaces());
  ASSERT_TRUE(schema) << schema.error().reason;
  ASSERT_EQ((*schema)->types().size(), 3u);
  EXPECT_EQ((*schema)->types()[1].constants[0].value, "9");
  EXPECT_FALSE(Schema::build("custom_msgs/msg/Drive", Dialect::kRos2, *parsed));
}

TEST(MsgGrammar, SchemaFailures) {
  const auto looped = parse_msg_bundle("a/A", "B b\n===\nMSG: a/B\nA[] back\n");
  ASSERT_TRUE(looped);
  const auto schema = Schema::build("a/A", Dialect::kRos2, *looped);
  ASSERT_FALSE(schema);
  EXPECT_NE(schema.error().reason.find("contains itself"), std::string::npos);
  const auto missing = parse_msg_bundle("a/A", "Nowhere n\n");
  ASSERT_TRUE(missing);
  const auto unresolved = Schema::build("a/A", Dialect::kRos2, *missing);
  ASSERT_FALSE(unresolved);
  EXPECT_EQ(unresolved.error().reason, "a/A.n: no definition of a/Nowhere");
}

TEST(MsgGrammar, EveryStandardInterfaceCompiles) {
  const auto& table = standard_interfaces();
  EXPECT_GT(table.size(), 140u);
  for (const auto& definition : table) {
    const auto schema = Schema::build(definition.name, Dialect::kRos2, {}, &table);
    EXPECT_TRUE(schema) << definition.name << ": " << schema.error().reason;
  }
}

TEST(IdlGrammar, StructsConstantsTypedefsAndBounds) {
  const auto parsed = parse_idl_bundle("test_msgs/msg/Arrays", R"(
================================================================================
IDL: test_msgs/msg/Arrays
// generated from rosidl_adapter/resource/msg.idl.em
#include "test_msgs/msg/Inner.idl"
module test_msgs {
  module msg {
    typedef double double__3[3];
    module Arrays_Constants {
      const int32 LIMIT = -5;
      const string NAME = "a" "b";
    };
    @verbatim (language="comment", text="a struct")
    struct Arrays {
      double__3 values;
      sequence<int16, 4> bounded;
      sequence<test_msgs::msg::Inner> inners;
      @default (value=7)
      unsigned long long big;
      string<10> label;
      boolean flags[2];
    };
  };
};
================================================================================
IDL: test_msgs/msg/Inner
module test_msgs { module msg { struct Inner { octet b; }; }; };
)");
  ASSERT_TRUE(parsed) << parsed.error().reason;
  ASSERT_EQ(parsed->size(), 2u);
  const MessageDefinition& arrays = (*parsed)[0];
  EXPECT_EQ(arrays.name, "test_msgs/msg/Arrays");
  ASSERT_EQ(arrays.constants.size(), 2u);
  EXPECT_EQ(arrays.constants[0].value, "-5");
  EXPECT_EQ(arrays.constants[1].value, "ab");
  ASSERT_EQ(arrays.fields.size(), 6u);
  EXPECT_EQ(arrays.fields[0].type, "float64");
  EXPECT_EQ(arrays.fields[0].array_size, 3u);
  EXPECT_EQ(arrays.fields[1].array, ArrayKind::kBounded);
  EXPECT_EQ(arrays.fields[2].type, "test_msgs/msg/Inner");
  EXPECT_EQ(arrays.fields[3].type, "uint64");
  EXPECT_EQ(arrays.fields[3].default_value, "7");
  EXPECT_EQ(arrays.fields[4].string_bound, 10u);
  EXPECT_EQ(arrays.fields[5].array, ArrayKind::kFixed);
  EXPECT_TRUE(Schema::build("test_msgs/msg/Arrays", Dialect::kRos2, *parsed));
}

// Modules and sequences nested by the hundred thousand overflowed the parser's stack.
TEST(IdlGrammar, NestingPastAHundredLevelsIsAnError) {
  std::string modules, sequences = "module pkg { module msg { struct Deep { ";
  for (int i = 0; i < 300000; ++i) modules += "module m {\n";
  for (int i = 0; i < 300000; ++i) sequences += "sequence<";
  sequences += "int32";
  for (int i = 0; i < 300000; ++i) sequences += ">";
  sequences += " v; }; }; };";
  const auto deep_modules = parse_idl_bundle("m/msg/Deep", "IDL: m/msg/Deep\n" + modules);
  ASSERT_FALSE(deep_modules);
  EXPECT_EQ(deep_modules.error().reason, "IDL: modules nest too deeply");
  const auto deep_sequences = parse_idl_bundle("pkg/msg/Deep", "IDL: pkg/msg/Deep\n" + sequences);
  ASSERT_FALSE(deep_sequences);
  EXPECT_EQ(deep_sequences.error().reason, "IDL: sequences nest too deeply");
}

// A CDR writer for the tests: aligns each primitive to its size after the 4-byte header.
class CdrWriter {
 public:
  explicit CdrWriter(bool little) : little_(little) {
    bytes_ = {std::byte{0}, std::byte{little ? uint8_t{1} : uint8_t{0}}, std::byte{0},
              std::byte{0}};
  }
  template <class T>
  CdrWriter& put(T value) {
    while ((bytes_.size() - 4) % sizeof(T) != 0) bytes_.push_back(std::byte{0});
    std::byte raw[sizeof(T)];
    std::memcpy(raw, &value, sizeof(T));
    if (little_ != (std::endian::native == std::endian::little)) std::reverse(raw, raw + sizeof(T));
    bytes_.insert(bytes_.end(), raw, raw + sizeof(T));
    return *this;
  }
  CdrWriter& text(std::string_view s) {
    put(static_cast<uint32_t>(s.size() + 1));
    for (char c : s) bytes_.push_back(static_cast<std::byte>(c));
    bytes_.push_back(std::byte{0});
    return *this;
  }
  const std::vector<std::byte>& bytes() const { return bytes_; }

 private:
  bool little_;
  std::vector<std::byte> bytes_;
};

std::shared_ptr<const Schema> drive_schema() {
  auto parsed = parse_msg_bundle("custom_msgs/msg/Drive", kBundle);
  return *Schema::build("custom_msgs/msg/Drive", Dialect::kRos2, *parsed, &standard_interfaces());
}

std::vector<std::byte> drive_payload(bool little) {
  CdrWriter w(little);
  w.put(uint32_t{2}).text("left").put(1.5).text("right").put(-2.25);
  w.put(int32_t{-3}).put(uint32_t{500});
  return w.bytes();
}

TEST(CdrDecoder, NestedArraysOfMessagesInBothByteOrders) {
  const auto schema = drive_schema();
  for (const bool little : {true, false}) {
    const auto decoded = decode_cdr(schema, drive_payload(little));
    ASSERT_TRUE(decoded) << decoded.error().reason;
    const auto& n = decoded->nodes;
    ASSERT_EQ(n[0].kind, NodeKind::kMessage);
    const Node& motors = n[n[0].first];
    ASSERT_EQ(motors.kind, NodeKind::kList);
    ASSERT_EQ(motors.count, 2u);
    const Node& right = n[motors.first + 1];
    EXPECT_EQ(decoded->text(n[right.first]), "right");
    EXPECT_EQ(n[right.first + 1].real, -2.25);
    const Node& stamp = n[n[0].first + 1];
    EXPECT_EQ(n[stamp.first].integer, -3);
    EXPECT_EQ(n[stamp.first + 1].unsigned_integer, 500u);
  }
}

TEST(CdrDecoder, EveryCutFailsWithOneLine) {
  const auto schema = drive_schema();
  const auto payload = drive_payload(true);
  for (size_t size = 0; size + 3 < payload.size(); ++size) {
    // A copy of just the prefix, so that the sanitizers see any read past it.
    const std::vector<std::byte> cut(payload.begin(), payload.begin() + static_cast<long>(size));
    const auto decoded = decode_cdr(schema, cut);
    ASSERT_FALSE(decoded) << size;
    EXPECT_EQ(decoded.error().reason.find('\n'), std::string::npos);
  }
}

// Sizes of nested fixed arrays multiplying past 2^64 wrapped to 0: a 24-byte message then
// asked for a billion elements. A chain of 200,000 types overflowed the stack sizing them.
TEST(CdrDecoder, TypesTooLargeForAnyPayloadFailWithoutAllocating) {
  const std::string sep = "\n" + std::string(80, '=') + "\n";
  const auto parsed =
      parse_msg_bundle("p/msg/Root", "p/Big[] items" + sep + "MSG: p/Big\np/Mid[1073741824] m" +
                                         sep + "MSG: p/Mid\nuint64[2147483648] v");
  ASSERT_TRUE(parsed) << parsed.error().reason;
  const auto schema = Schema::build("p/msg/Root", Dialect::kRos2, *parsed);
  ASSERT_TRUE(schema) << schema.error().reason;
  CdrWriter payload(true);
  payload.put(uint32_t{2}).put(uint64_t{0}).put(uint64_t{0});
  const auto decoded = decode_cdr(*schema, payload.bytes());
  ASSERT_FALSE(decoded);
  EXPECT_NE(decoded.error().reason.find("p/msg/Root.items"), std::string::npos)
      << decoded.error().reason;

  std::string chain = "p/T1 n";
  for (int i = 1; i < 200000; ++i) {
    chain += sep + "MSG: p/T" + std::to_string(i) + "\np/T" + std::to_string(i + 1) + " n";
  }
  chain += sep + "MSG: p/T200000\nint8 x";
  const auto long_chain = parse_msg_bundle("p/msg/T0", chain);
  ASSERT_TRUE(long_chain) << long_chain.error().reason;
  const auto built = Schema::build("p/msg/T0", Dialect::kRos2, *long_chain);
  ASSERT_TRUE(built) << built.error().reason;
  EXPECT_EQ((*built)->types()[0].min_size, 1u);
}

TEST(CdrDecoder, BoundsAndCountsAreChecked) {
  const auto parsed = parse_msg("b/msg/B", "string<=3 s\nint16[<=2] v\n");
  const auto schema = *Schema::build("b/msg/B", Dialect::kRos2, {*parsed});
  struct Case {
    std::vector<std::byte> payload;
    const char* reason;
  };
  const Case cases[] = {
      {CdrWriter(true).text("long").put(uint32_t{0}).bytes(), "b/msg/B.s: a string of 4 bytes"},
      {CdrWriter(true).text("ok").put(uint32_t{3}).bytes(), "b/msg/B.v: 3 elements exceed"},
      {CdrWriter(true).text("ok").put(uint32_t{1}).put(int16_t{1}).put(uint64_t{9}).bytes(),
       "b/msg/B: 10 bytes are left"},
      {CdrWriter(true).put(uint32_t{0xffffffff}).bytes(), "b/msg/B.s: the payload ends"},
  };
  for (const Case& c : cases) {
    const auto decoded = decode_cdr(schema, c.payload);
    ASSERT_FALSE(decoded) << c.reason;
    EXPECT_TRUE(decoded.error().reason.starts_with(c.reason)) << decoded.error().reason;
  }
}

TEST(Ros1Decoder, TimeHeaderAndUnalignedFields) {
  const auto parsed = parse_msg_bundle("p/Stamped", R"(Header header
uint8 flag
float64 value
duration age
================================================================================
MSG: std_msgs/Header
uint32 seq
time stamp
string frame_id
)");
  ASSERT_TRUE(parsed) << parsed.error().reason;
  const auto schema = Schema::build("p/Stamped", Dialect::kRos1, *parsed);
  ASSERT_TRUE(schema) << schema.error().reason;
  std::vector<std::byte> payload;
  const auto put = [&](const auto value) {
    const auto* raw = reinterpret_cast<const std::byte*>(&value);
    payload.insert(payload.end(), raw, raw + sizeof(value));
  };
  put(uint32_t{7});
  put(uint32_t{100});
  put(uint32_t{5});
  put(uint32_t{3});
  for (char c : std::string("map")) payload.push_back(static_cast<std::byte>(c));
  put(uint8_t{1});
  put(2.5);
  put(int32_t{-1});
  put(int32_t{-2});
  const auto decoded = decode_ros1(*schema, payload);
  ASSERT_TRUE(decoded) << decoded.error().reason;
  const auto& n = decoded->nodes;
  const Node& header = n[n[0].first];
  EXPECT_EQ(n[n[header.first + 1].first].unsigned_integer, 100u);
  EXPECT_EQ(decoded->text(n[header.first + 2]), "map");
  EXPECT_EQ(n[n[0].first + 2].real, 2.5);
  EXPECT_EQ(n[n[n[0].first + 3].first + 1].integer, -2);
  payload.pop_back();
  EXPECT_FALSE(decode_ros1(*schema, payload));
}

}  // namespace
}  // namespace vantorel::adapters::messages
