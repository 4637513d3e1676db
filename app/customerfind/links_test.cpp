/*
 * Checks the region, profile link and platform functions by direct calls with fixed texts. They
 * keep no state, so the tests need no fixture and may run in any order. The cases sit at the
 * edges: blank input, mixed scripts, ids one byte too short, and links that name both platforms.
 */
#include "app/customerfind/links.h"

#include <gtest/gtest.h>

namespace app::customerfind {
namespace {

TEST(DisplayRegion, ChineseKeptEnglishLookedUp) {
  struct Case {
    const char* in;
    const char* want;
  };
  // "〇" lies outside the main ideograph block and passes through a range of its own. "Atlantis"
  // shows that an unknown name is kept.
  const Case cases[] = {
      {"  Beijing ", "北京"}, {"Xi'an", "西安"},        {"HONG KONG", "香港"},   {"广东 Shenzhen", "广东 Shenzhen"},
      {"Atlantis", "Atlantis"}, {"  ", ""},             {"", ""},                {"inner mongolia", "内蒙古"},
      {"〇", "〇"},             {"Harbin", "哈尔滨"},
  };
  for (const auto& c : cases) {
    // Names the input in a failure message, as all cases share one EXPECT line.
    SCOPED_TRACE(c.in);
    EXPECT_EQ(DisplayRegion(c.in), c.want);
  }
}

TEST(ProfileLinks, SecUIDsAndStoredLinks) {
  // 3 + 16 = 19 bytes, one below the limit; the next value has exactly 20.
  const std::string sec19 = "MS4" + std::string(16, 'x');
  const std::string sec20 = "MS4" + std::string(17, 'x');
  EXPECT_FALSE(IsDouyinSecUID(sec19));
  EXPECT_TRUE(IsDouyinSecUID("  " + sec20 + " "));
  EXPECT_EQ(ResolveUserProfileURL("douyin", "12345", ""), "");
  EXPECT_EQ(ResolveUserProfileURL("douyin", sec20, ""), "https://www.douyin.com/user/" + sec20);
  EXPECT_EQ(ResolveUserProfileURL("weibo", "12345", " https://x/y "), "https://x/y");
  EXPECT_EQ(ResolveUserProfileURL("xiaohongshu", " u1 ", ""), "https://www.xiaohongshu.com/user/profile/u1");
  EXPECT_EQ(ResolveUserProfileURL("xiaohongshu", " ", ""), "");
  EXPECT_EQ(ResolveUserProfileURL("weibo", "u1", ""), "");
  // A short sec uid is accepted here, although the same text as a user id would be refused.
  EXPECT_EQ(leadUserURL("douyin", "12345", " MS4abc "), "https://www.douyin.com/user/MS4abc");
  EXPECT_EQ(leadUserURL("douyin", sec20, ""), "https://www.douyin.com/user/" + sec20);
  EXPECT_EQ(leadUserURL("douyin", "12345", ""), "");
  EXPECT_EQ(leadUserURL("xiaohongshu", "u1", "MS4ignored"), "https://www.xiaohongshu.com/user/profile/u1");
}

TEST(PlatformOfLink, XiaohongshuFirstAnyCase) {
  EXPECT_EQ(*platformOfLink("https://v.douyin.com/abc/"), "douyin");
  EXPECT_EQ(*platformOfLink("HTTPS://WWW.IESDOUYIN.COM/share/video/1"), "douyin");
  EXPECT_EQ(*platformOfLink("http://xhslink.com/a/b"), "xiaohongshu");
  EXPECT_EQ(*platformOfLink("https://www.douyin.com/?from=www.xiaohongshu.com"), "xiaohongshu");
  // The message quotes the link in its original case, not the lowercased copy used for the search.
  EXPECT_EQ(platformOfLink("https://example.com/Video").error().message(),
            "无法识别作品链接平台: https://example.com/Video");
}

}  // namespace
}  // namespace app::customerfind
