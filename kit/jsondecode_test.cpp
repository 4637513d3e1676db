/*
 * Runs DecodeJSON over small JSON texts with two policies and compares the error text, empty on
 * success, and the member left behind. Read parses the text and decodes it under the root name v,
 * and the policy extends that name on the way down, so a message tells where decoding stopped.
 */
#include "kit/jsondecode.h"

#include <gtest/gtest.h>

#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kit {
namespace {

// A policy naming members by path, with integral floats allowed or not.
template <bool kFloats>
struct PathPolicy {
  static Error Mismatch(const JSON& j, std::string_view where, std::string_view want) {
    return Errorf("{} is {}, want {}", where, JSONTypeName(j), want);
  }
  // Names build on each other: element 1 of v is v[1], and entry b of v is v.b.
  static std::string Element(std::string_view where, size_t i) { return fmt::format("{}[{}]", where, i); }
  static std::string Entry(std::string_view where, std::string_view key) { return fmt::format("{}.{}", where, key); }
  static constexpr std::string_view kListName = "list";
  static constexpr bool kIntegralFloats = kFloats;
  // Tied to the same flag, so Loose takes 1e3 as an integer but refuses an array for a JSON
  // member, and Strict does the reverse.
  static constexpr bool kObjectsOnly = kFloats;
  template <typename T>
  static Status Decode(const JSON&, T&, std::string_view where) {
    return Failf("{} is not read here", where);
  }
};
using Strict = PathPolicy<false>;
using Loose = PathPolicy<true>;

template <typename P, typename T>
std::string Read(std::string_view text, T& out) {
  auto j = ParseJSON(text);
  if (!j) return "parse: " + j.error().message();
  auto st = DecodeJSON<P>(*j, out, "v");
  return st ? "" : st.error().message();
}

TEST(DecodeJSON, PlainValuesKeepTheirValueOnNull) {
  std::string s = "kept";
  EXPECT_EQ(Read<Strict>("null", s), "");
  EXPECT_EQ(s, "kept");
  EXPECT_EQ(Read<Strict>(R"("new")", s), "");
  EXPECT_EQ(s, "new");
  EXPECT_EQ(Read<Strict>("7", s), "v is number, want string");
  bool b = true;
  EXPECT_EQ(Read<Strict>("null", b), "");
  EXPECT_TRUE(b);
  EXPECT_EQ(Read<Strict>(R"("true")", b), "v is string, want bool");
}

TEST(DecodeJSON, IntegersFitTheirTypeAndFloatsOnlyWhenAllowed) {
  int64_t i = 0;
  EXPECT_EQ(Read<Strict>("-9223372036854775808", i), "");
  EXPECT_EQ(i, INT64_MIN);
  // One above the int64 maximum, so the range check refuses it rather than wrapping.
  EXPECT_EQ(Read<Strict>("9223372036854775808", i), "v is number, want int64");
  // An exponent makes the number a float, whole or not, so only Loose reads it, as 1000.
  EXPECT_EQ(Read<Strict>("1e3", i), "v is number, want int64");
  EXPECT_EQ(Read<Loose>("1e3", i), "");
  EXPECT_EQ(i, 1000);
  EXPECT_EQ(Read<Loose>("2.5", i), "v is number, want int64");
  int32_t small = 0;
  EXPECT_EQ(Read<Strict>("2147483648", small), "v is number, want int");
  uint32_t u = 0;
  EXPECT_EQ(Read<Strict>("-1", u), "v is number, want uint");
  EXPECT_EQ(Read<Strict>("4294967295", u), "");
  EXPECT_EQ(u, 4294967295u);
  double d = 0;
  EXPECT_EQ(Read<Strict>("1.5", d), "");
  EXPECT_EQ(d, 1.5);
  EXPECT_EQ(Read<Strict>(R"("1.5")", d), "v is string, want float64");
}

TEST(DecodeJSON, ListsMapsAndOptionals) {
  std::vector<std::string> list{"old"};
  EXPECT_EQ(Read<Strict>(R"(["a",1])", list), "v[1] is number, want string");
  // Elements go into a separate list that replaces the member only at the end, so the failure at
  // index 1 leaves "old" in place.
  EXPECT_EQ(list, std::vector<std::string>{"old"});
  EXPECT_EQ(Read<Strict>(R"({})", list), "v is object, want list");
  EXPECT_EQ(Read<Strict>("null", list), "");
  EXPECT_TRUE(list.empty());
  std::map<std::string, int64_t> m;
  // A map is filled entry by entry in place, so a is already stored when b fails.
  EXPECT_EQ(Read<Strict>(R"({"a":1,"b":"x"})", m), "v.b is string, want int64");
  std::optional<int64_t> o = 3;
  EXPECT_EQ(Read<Strict>("null", o), "");
  EXPECT_FALSE(o.has_value());
  EXPECT_EQ(Read<Strict>("4", o), "");
  EXPECT_EQ(o, 4);
}

TEST(DecodeJSON, DynamicValuesAndOtherTypes) {
  JSON any;
  EXPECT_EQ(Read<Strict>("[1]", any), "");
  EXPECT_EQ(any, JSON::array({1}));
  EXPECT_EQ(Read<Loose>("[1]", any), "v is array, want object");
  struct Other {} other;
  // DecodeJSON handles null before asking the policy, so Decode, which fails on everything, is
  // reached only by the object below.
  EXPECT_EQ(Read<Strict>("null", other), "");
  EXPECT_EQ(Read<Strict>("{}", other), "v is not read here");
}

}  // namespace
}  // namespace kit
