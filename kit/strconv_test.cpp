/*
 * Checks ParseInt at both ends of the 64-bit range and on malformed input, comparing whole error
 * texts, and that Atoi adds its prefix.
 */
#include "kit/strconv.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

TEST(ParseInt, ValuesAndErrors) {
  struct Case {
    std::string_view in;
    int64_t want;
    std::string err;
  };
  // An empty err marks a case that must succeed; want is not looked at in the others. Twenty nines
  // overflow the unsigned magnitude before the "x" is reached, so that is a range error, while
  // 2^63 still fits and the "x" is then a syntax error.
  for (const auto& c : std::vector<Case>{
           {"42", 42, ""},
           {"+7", 7, ""},
           {"-9223372036854775808", INT64_MIN, ""},
           {"9223372036854775807", INT64_MAX, ""},
           {"9223372036854775808", 0, "parsing \"9223372036854775808\": value out of range"},
           {"-9223372036854775809", 0, "parsing \"-9223372036854775809\": value out of range"},
           {"99999999999999999999x", 0, "parsing \"99999999999999999999x\": value out of range"},
           {"9223372036854775808x", 0, "parsing \"9223372036854775808x\": invalid syntax"},
           {"", 0, "parsing \"\": invalid syntax"},
           {"-", 0, "parsing \"-\": invalid syntax"},
           {"+-5", 0, "parsing \"+-5\": invalid syntax"},
           {" 5", 0, "parsing \" 5\": invalid syntax"},
           {"1.5", 0, "parsing \"1.5\": invalid syntax"},
       }) {
    auto got = ParseInt(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), c.err);
    }
  }
  EXPECT_EQ(Atoi("x").error().message(), "strconv.Atoi: parsing \"x\": invalid syntax");
}

}  // namespace
}  // namespace kit
