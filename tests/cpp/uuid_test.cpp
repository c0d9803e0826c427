#include "core/uuid.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <string>

namespace vantorel::core {
namespace {

TEST(UuidTest, RandomIdsAreVersion4InCanonicalText) {
  const std::regex canonical("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string text = Uuid::random_v4().to_string();
    EXPECT_TRUE(std::regex_match(text, canonical)) << text;
    seen.insert(text);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(UuidTest, TextFormGroupsTheBytesInOrder) {
  const Uuid id = Uuid::from_bytes({0x0f, 0x8f, 0xad, 0x5b, 0xd9, 0xcb, 0x46, 0x9f, 0xa1, 0x65,
                                    0x70, 0x86, 0x77, 0x28, 0x95, 0x0e});
  EXPECT_EQ(id.to_string(), "0f8fad5b-d9cb-469f-a165-70867728950e");
  EXPECT_EQ(Uuid().to_string(), "00000000-0000-0000-0000-000000000000");
}

}  // namespace
}  // namespace vantorel::core
