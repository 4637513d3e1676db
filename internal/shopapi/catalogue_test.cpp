/*
 * Checks the finished catalogue through its public functions, without a gateway. The tests pin the
 * row count, the platform order and the few special rows, and hold each row to the same rules on
 * names, routes and parameters. Adding or removing a tool therefore means updating the expected
 * numbers here as well.
 */
#include "internal/shopapi/catalogue.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>
#include <utility>


namespace internal::shopapi {
namespace {

TEST(Catalogue, HoldsSeventyNineRowsFromXiaohongshuToDouyin) {
  auto rows = platformGatewaySpecs();
  ASSERT_EQ(rows.size(), 79u);
  EXPECT_EQ(rows.front().Name, "SearchXiaohongshuNotes");
  EXPECT_EQ(rows.back().Name, "GetDouyinUserProfileByShortId");

  std::set<std::string> names;
  // A set's insert returns false in second when the name is already there, which catches
  // duplicates across platforms.
  for (const auto& r : rows) EXPECT_TRUE(names.insert(r.Name).second) << "duplicate name " << r.Name;
}

TEST(Catalogue, PlatformsComeInTheirOrderWithTheirRowCounts) {
  const std::vector<std::pair<std::string, size_t>> want{
      {"xiaohongshu", 13}, {"instagram", 7}, {"tiktok", 18}, {"weibo", 9}, {"twitter", 6},
      {"reddit", 7},       {"linkedin", 6},  {"youtube", 8}, {"douyin", 5},
  };
  std::vector<std::pair<std::string, size_t>> got;
  for (const auto& r : platformGatewaySpecs()) {
    EXPECT_EQ(r.Group, r.Platform) << r.Name;
    // Starts a new count whenever the platform changes, so rows of one platform that are not side
    // by side would give two entries and fail the comparison.
    if (got.empty() || got.back().first != r.Platform) got.emplace_back(r.Platform, 0);
    got.back().second++;
  }
  EXPECT_EQ(got, want);
}

// What every row must hold for the gateway to accept its call and for the
// model to read a usable schema.
TEST(Catalogue, EveryRowIsWellFormed) {
  const std::regex platform_re("^[a-z][a-z0-9_]*$");
  const std::regex action_re("^[a-z0-9_]+$");
  // Pairs of platform and action. A repeated pair would leave the later row out of reach for
  // PlatformActionHTTPMethod, which stops at the first match.
  std::set<std::pair<std::string, std::string>> routes;
  for (const auto& r : platformGatewaySpecs()) {
    SCOPED_TRACE(r.Name);
    EXPECT_TRUE(std::regex_match(r.Platform, platform_re));
    EXPECT_TRUE(std::regex_match(r.Action, action_re));
    EXPECT_TRUE(routes.emplace(r.Platform, r.Action).second) << "one action, two rows";
    EXPECT_FALSE(r.Title.empty());
    EXPECT_FALSE(r.Description.empty());
    // GET is written as an empty method, so a row that spells out GET fails here.
    EXPECT_TRUE(r.Method.empty() || r.Method == "POST");
    std::set<std::string> params;
    for (const auto& p : r.Params) {
      EXPECT_FALSE(p.Name.empty());
      EXPECT_FALSE(p.Description.empty()) << p.Name;
      EXPECT_TRUE(params.insert(p.Name).second) << "duplicate parameter " << p.Name;
    }
  }
}

TEST(Catalogue, SpecialRows) {
  // Names are gathered in catalogue order and compared as whole lists, so a new row with POST,
  // defaults or no parameters fails until it is listed below.
  std::vector<std::string> post, defaults, bare;
  for (const auto& r : platformGatewaySpecs()) {
    if (r.Method == "POST") post.push_back(r.Name);
    if (!r.Defaults.empty()) defaults.push_back(r.Name);
    if (r.Params.empty()) {
      bare.push_back(r.Name);
      EXPECT_EQ(r.Description, "无参数，直接调用。") << r.Name;
    }
    if (r.Name == "SearchLinkedInJobs") {
      EXPECT_EQ(r.Defaults, (std::map<std::string, std::string>{{"geo_code", "92000000"}}));
      for (const auto& p : r.Params) EXPECT_NE(p.Name, "geo_code") << "the region is not the model's to set";
    }
  }
  EXPECT_EQ(post, (std::vector<std::string>{"SearchDouyinMulti", "GetDouyinSecUserIds"}));
  EXPECT_EQ(defaults, (std::vector<std::string>{"SearchLinkedInJobs"}));
  EXPECT_EQ(bare, (std::vector<std::string>{"GetTikTokTrendingWords", "GetRedditTrending"}));
}

TEST(Catalogue, InstagramPagingKeysAskForThePaginationToken) {
  for (const auto& r : platformGatewaySpecs()) {
    for (const auto& [tool, key] : {std::pair{"ListInstagramUserPosts", "end_cursor"},
                                    std::pair{"ListInstagramUserReels", "max_id"}}) {
      if (r.Name != tool) continue;
      // Without this flag, a renamed or removed parameter would skip the inner check and the test
      // would pass.
      bool found = false;
      for (const auto& p : r.Params) {
        if (p.Name != key) continue;
        found = true;
        EXPECT_NE(p.Description.find("paginationToken"), std::string::npos) << tool;
      }
      EXPECT_TRUE(found) << tool;
    }
  }
}

TEST(Catalogue, EachCallGivesItsOwnRows) {
  auto first = platformGatewaySpecs();
  first[0].Params.clear();
  // Indexing a map adds the missing key, so this gives every row of the first copy a default. Only
  // one row of the second copy may have any, which shows that the change did not reach the shared
  // table.
  for (auto& r : first) r.Defaults["geo_code"] = "1";
  auto second = platformGatewaySpecs();
  EXPECT_FALSE(second[0].Params.empty());
  size_t with_defaults = 0;
  for (const auto& r : second) with_defaults += r.Defaults.empty() ? 0 : 1;
  EXPECT_EQ(with_defaults, 1u);
}

TEST(Catalogue, HTTPMethodOfAnAction) {
  // The last five cases expect GET for different reasons: two for spelling that does not match
  // exactly, then a row with an empty method, an unknown platform and empty arguments.
  const struct {
    std::string_view platform, action, want;
  } cases[] = {
      {"douyin", "multi_search", "POST"},
      {"douyin", "sec_user_ids", "POST"},
      {"douyin", "image_search", "GET"},
      {"Douyin", "multi_search", "GET"},   // case-sensitive
      {" douyin", "multi_search", "GET"},  // untrimmed
      {"douyin", "multi_search ", "GET"},
      {"instagram", "search", "GET"},
      {"nowhere", "multi_search", "GET"},
      {"", "", "GET"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlatformActionHTTPMethod(c.platform, c.action), c.want) << c.platform << "/" << c.action;
  }
}

}  // namespace
}  // namespace internal::shopapi
