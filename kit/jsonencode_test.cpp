/*
 * Checks that streaming a record straight to text gives the same bytes as building its JSON value
 * and dumping it. Each Outer goes both ways: through jsonencode::Write with Policy, which calls
 * back into WriteMembers for the nested records, and through Built followed by Dump. A member
 * added to Outer therefore belongs in both the tuple and Built, at the same position.
 */
#include "kit/jsonencode.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

namespace kit {
namespace {

// A list that tells nil from empty, as the agent records' lists do.
struct NilList {
  std::vector<int64_t> items;
  // False by default, so a fresh list is nil and written as null; an empty list needs true to be
  // written as [].
  bool set = false;
  using value_type = int64_t;
  // Together with value_type and reserve this makes the type a jsondecode::List, so Write handles
  // it without asking Policy.
  void push_back(int64_t v) { items.push_back(v); }
  void reserve(size_t n) { items.reserve(n); }
  bool IsNil() const { return !set; }
  auto begin() const { return items.begin(); }
  auto end() const { return items.end(); }
};

struct Inner {
  std::string name;
};

struct Outer {
  std::string text;
  bool flag = false;
  int64_t count = 0;
  double ratio = 0;
  std::optional<Inner> inner;
  std::vector<Inner> inners;
  NilList nil;
  std::optional<std::string> skipped;
};

template <typename S, typename M>
struct Member {
  // WriteMembers reads these two fields by name.
  std::string_view key;
  M S::*ptr;
};

// Writes the two records; a member that is an absent optional string is
// left out.
struct Policy {
  static void Write(std::string& out, const Inner& v) {
    jsonencode::WriteMembers<Policy>(out, v, std::make_tuple(Member<Inner, std::string>{"name", &Inner::name}),
                                     [](const auto&, const auto&) { return false; });
  }
  static void Write(std::string& out, const Outer& v) {
    auto members = std::make_tuple(
        Member<Outer, std::string>{"text", &Outer::text}, Member<Outer, bool>{"flag", &Outer::flag},
        Member<Outer, int64_t>{"count", &Outer::count}, Member<Outer, double>{"ratio", &Outer::ratio},
        Member<Outer, std::optional<Inner>>{"inner", &Outer::inner},
        Member<Outer, std::vector<Inner>>{"inners", &Outer::inners}, Member<Outer, NilList>{"nil", &Outer::nil},
        Member<Outer, std::optional<std::string>>{"skipped", &Outer::skipped});
    jsonencode::WriteMembers<Policy>(out, v, members, [](const auto& member, const auto& value) {
      // The choice goes by type: an absent skipped is left out, while an absent inner, also an
      // optional, is written as null. It has to be if constexpr, since !value does not compile for
      // a std::string or a vector.
      if constexpr (std::is_same_v<std::decay_t<decltype(value)>, std::optional<std::string>>) return !value;
      (void)member;
      return false;
    });
  }
};

OrderedJSON Built(const Outer& v) {
  // Ordered, because the keys must come out in the sequence of the member tuple.
  OrderedJSON o = OrderedJSON::object();
  o["text"] = v.text;
  o["flag"] = v.flag;
  o["count"] = v.count;
  o["ratio"] = v.ratio;
  o["inner"] = v.inner ? OrderedJSON{{"name", v.inner->name}} : OrderedJSON(nullptr);
  o["inners"] = OrderedJSON::array();
  for (const auto& i : v.inners) o["inners"].push_back(OrderedJSON{{"name", i.name}});
  if (v.nil.IsNil()) {
    o["nil"] = nullptr;
  } else {
    o["nil"] = OrderedJSON::array();
    for (auto n : v.nil.items) o["nil"].push_back(n);
  }
  if (v.skipped) o["skipped"] = *v.skipped;
  return o;
}

TEST(EncodeJSON, WritesTheTextDumpGivesForTheBuiltValue) {
  std::vector<Outer> cases(5);
  // The text mixes HTML signs, a quote, control characters, an invalid byte and U+2028, so both
  // ways must escape and repair alike. cases[0] stays at its defaults and covers null, [] and the
  // omitted member.
  cases[1] = Outer{.text = "<a href=\"x\">&\n\x01 \xff 生成\u2028", .flag = true,
                   .count = std::numeric_limits<int64_t>::min(), .ratio = 0.1, .inner = Inner{"in"},
                   .inners = {Inner{"a"}, Inner{""}}, .skipped = "kept"};
  cases[2].count = std::numeric_limits<int64_t>::max();
  cases[2].ratio = 1e21;
  // Set without items: the result is [], not null.
  cases[2].nil.set = true;
  cases[3].ratio = -1e-7;
  cases[3].nil = NilList{{1, -2, 3}, true};
  cases[4].ratio = 2.0;
  for (const auto& c : cases) {
    std::string out;
    jsonencode::Write<Policy>(out, c);
    // Dump runs with its default options, so the streamed strings must match its HTML escaping as
    // well.
    EXPECT_EQ(out, Dump(Built(c)));
  }
}

}  // namespace
}  // namespace kit
