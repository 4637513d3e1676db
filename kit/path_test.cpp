/*
 * Tables and pairs of paths pin down the cleaned form and the containment test built on it.
 */
#include "kit/path.h"

#include <gtest/gtest.h>

namespace kit {
namespace {

TEST(Path, CleanResolvesLexically) {
  struct Case { const char* in; const char* want; };
  for (const auto& c : std::vector<Case>{
           {"", "."}, {"/", "/"}, {"a//b/./c/..", "a/b"}, {"/../x", "/x"}, {"../a", "../a"},
           {"data/./agent.db", "data/agent.db"}, {"/a/b/", "/a/b"},
       }) {
    EXPECT_EQ(CleanPath(c.in), c.want) << c.in;
  }
}

TEST(Path, WithinComparesWholeElements) {
  EXPECT_TRUE(PathWithin("/data/preview/abc", "/data/preview/abc/index.html"));
  EXPECT_TRUE(PathWithin("/data/preview/abc", "/data/preview/abc"));
  EXPECT_FALSE(PathWithin("/data/preview/abc", "/data/preview/abcd/x"));
  // The child is cleaned first and becomes /data/preview/abd, outside the root.
  EXPECT_FALSE(PathWithin("/data/preview/abc", "/data/preview/abc/../abd"));
  EXPECT_TRUE(PathWithin("/", "/etc"));
  // A rooted path never contains a relative one.
  EXPECT_FALSE(PathWithin("/a", "a"));
}

}  // namespace
}  // namespace kit
