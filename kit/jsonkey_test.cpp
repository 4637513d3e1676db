/*
 * Checks that FindKey points to the exactly named member when there is one, else to a match
 * ignoring case, and gives null for a missing key or a non-object.
 */
#include "kit/jsonkey.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

TEST(FindKey, PrefersTheExactNameThenIgnoresCase) {
  auto obj = ParseJSON(R"({"Command":"a","command":"b","ÄRGS":[1],"url":"u"})").value();
  ASSERT_NE(FindKey(obj, "command"), nullptr);
  EXPECT_EQ(*FindKey(obj, "command"), "b");
  EXPECT_EQ(*FindKey(obj, "URL"), "u");
  // Ignoring case reaches past ASCII: ä finds Ä.
  EXPECT_EQ(*FindKey(obj, "ärgs"), JSON::array({1}));
  EXPECT_EQ(FindKey(obj, "env"), nullptr);
  EXPECT_EQ(FindKey(JSON::array(), "env"), nullptr);
  auto ordered = ParseOrderedJSON(R"({"MCPServers":{}})").value();
  EXPECT_NE(FindKey(ordered, "mcpServers"), nullptr);
}

}  // namespace
}  // namespace kit
