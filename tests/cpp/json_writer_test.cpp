#include "core/json_writer.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <random>
#include <string>
#include <vector>

namespace vantorel::core::json {
namespace {

std::string json_string(std::string_view text) {
  std::string out;
  append_string(out, text);
  return out;
}

// Byte by byte, the plain reading of the escaping rules.
std::string reference_quoted(std::string_view text) {
  std::string out = "\"";
  for (char c : text) {
    const auto byte = static_cast<unsigned char>(c);
    switch (c) {
      case '"':
        out += "\\\"";
        break;
      case '\\':
        out += "\\\\";
        break;
      case '\b':
        out += "\\b";
        break;
      case '\t':
        out += "\\t";
        break;
      case '\n':
        out += "\\n";
        break;
      case '\f':
        out += "\\f";
        break;
      case '\r':
        out += "\\r";
        break;
      default:
        if (byte < 0x20) {
          char escape[8];
          std::snprintf(escape, sizeof escape, "\\u%04x", byte);
          out += escape;
        } else {
          out.push_back(c);
        }
    }
  }
  return out + "\"";
}

TEST(JsonString, Escapes) {
  struct Case {
    std::string text;
    std::string json;
  };
  const Case cases[] = {
      {"", R"("")"},
      {"plain text", R"("plain text")"},
      {"tab\tquote\"unit\x1f", R"("tab\tquote\"unit\u001f")"},
      {"back\\slash", R"("back\\slash")"},
      {"\b\f\n\r", R"("\b\f\n\r")"},
      {std::string("nul\0byte", 8), R"("nul\u0000byte")"},
      {"\x01\x0b\x1b", R"("\u0001\u000b\u001b")"},
      {"a/b", R"("a/b")"},
      {"del\x7f", "\"del\x7f\""},
      {"gr\xc3\xbc\xc3\x9f \xe2\x9c\x93 \xf0\x9f\xa4\x96",
       "\"gr\xc3\xbc\xc3\x9f \xe2\x9c\x93 \xf0\x9f\xa4\x96\""},
      // Escapes on both sides of the eight-byte boundaries of the fast scan.
      {"1234567\"", R"("1234567\"")"},
      {"12345678\"", R"("12345678\"")"},
      {"\"12345678901234567\n", R"("\"12345678901234567\n")"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(json_string(c.text), c.json) << c.text;
  }
}

TEST(JsonString, MatchesTheByteWiseRulesOnRandomText) {
  std::mt19937 random(7);
  // Mostly safe bytes with sparse escapes, so that runs of every length occur.
  std::uniform_int_distribution<int> pick(0, 99);
  std::uniform_int_distribution<int> any_byte(0, 255);
  for (int round = 0; round < 2000; ++round) {
    std::string text(static_cast<size_t>(round % 67), 'x');
    for (char& c : text) {
      const int roll = pick(random);
      c = static_cast<char>(roll < 85 ? 'a' + roll % 26 : any_byte(random));
    }
    ASSERT_EQ(json_string(text), reference_quoted(text)) << "round " << round;
  }
}

TEST(JsonString, AppendsAfterExistingText) {
  std::string out = "[1,";
  append_string(out, "x\ny");
  EXPECT_EQ(out, R"([1,"x\ny")");
}

TEST(JsonNumber, FloatsKeepTheirWidth) {
  const auto f64 = [](double v) {
    std::string out;
    append_number(out, v);
    return out;
  };
  const auto f32 = [](float v) {
    std::string out;
    append_number(out, v);
    return out;
  };
  EXPECT_EQ(f32(0.95f), "0.95");
  EXPECT_EQ(f64(static_cast<double>(0.95f)), "0.949999988079071");
  EXPECT_EQ(f32(1e-6f), "0.000001");
  EXPECT_EQ(f64(1e-6), "1e-6");
  EXPECT_EQ(f32(1e13f), "1e+13");
  EXPECT_EQ(f64(1e13), "10000000000000.0");
  EXPECT_EQ(f64(std::numeric_limits<double>::quiet_NaN()), "null");
  EXPECT_EQ(f32(-std::numeric_limits<float>::infinity()), "null");
}

TEST(JsonNumber, Integers) {
  std::string out;
  append_integer(out, uint64_t{0});
  out += ' ';
  append_integer(out, std::numeric_limits<uint64_t>::max());
  out += ' ';
  append_integer(out, std::numeric_limits<int64_t>::min());
  EXPECT_EQ(out, "0 18446744073709551615 -9223372036854775808");
}

TEST(JsonBytes, ArrayOfNumbers) {
  const auto bytes = [](std::vector<uint8_t> data) {
    std::string out = "x";
    append_bytes(out, data);
    return out;
  };
  EXPECT_EQ(bytes({}), "x[]");
  EXPECT_EQ(bytes({0, 100, 255}), "x[0,100,255]");
  EXPECT_EQ(bytes({7}), "x[7]");
  std::vector<uint8_t> all(256);
  std::string expected = "x[";
  for (unsigned i = 0; i < 256; ++i) {
    all[i] = static_cast<uint8_t>(i);
    expected += std::to_string(i) + (i < 255 ? "," : "]");
  }
  EXPECT_EQ(bytes(all), expected);
}

TEST(JsonValueText, NestedAsIs) {
  JsonValue::Object inner;
  inner.emplace("z", JsonValue(nullptr));
  inner.emplace("", JsonValue(false));
  JsonValue::Object object;
  object.emplace("b", JsonValue(int64_t{-3}));
  object.emplace("a", JsonValue(JsonValue::Array{JsonValue(true), JsonValue(1.5), "s\"",
                                                 JsonValue(uint64_t{18446744073709551615u})}));
  object.emplace("\xc3\xa9", JsonValue(std::move(inner)));  // sorts after ASCII keys
  object.emplace("B", JsonValue(std::numeric_limits<double>::infinity()));
  object.emplace("c", JsonValue(JsonValue::Array{}));
  object.emplace("d", JsonValue(JsonValue::Object{}));
  object.emplace("e", JsonValue(2.0));
  std::string out;
  append_value(out, JsonValue(std::move(object)));
  EXPECT_EQ(out,
            "{\"B\":null,\"a\":[true,1.5,\"s\\\"\",18446744073709551615],\"b\":-3,\"c\":[],"
            "\"d\":{},\"e\":2.0,\"\xc3\xa9\":{\"\":false,\"z\":null}}");
}

TEST(JsonWriters, SeparatorsAndNesting) {
  std::string out;
  ObjectWriter object(out);
  append_integer(object.member("n"), int64_t{1});
  ArrayWriter array(object.member("list\t"));
  append_string(array.element(), "x");
  ArrayWriter nested(array.element());
  nested.close();
  ObjectWriter empty(array.element());
  empty.close();
  array.close();
  object.close();
  EXPECT_EQ(out, R"({"n":1,"list\t":["x",[],{}]})");
}

}  // namespace
}  // namespace vantorel::core::json
