/*
 * Checks the naming rules of the media cache with tables of inputs: which characters survive in a
 * name, which extension and content type a picture gets, and which addresses count as remote or as
 * the cache's own.
 */
#include "app/douyin/media.h"

#include <gtest/gtest.h>

#include "app/douyin/names.h"

namespace app::douyin {
namespace {

TEST(MediaNames, SafePartsKeepOnlyPlainCharacters) {
  struct Case {
    std::string in, want;  // want "" means refused
  } cases[] = {
      {" MS4w.LjAB-_x ", "MS4w.LjAB-_x"}, {"a/b\\c d", "abcd"}, {"用户x", "x"},
      {"用户", ""},                       {" .. ", ""},         {".", ""},
      {"../..", "...."},
  };
  // An accepted name may still look odd: "../.." loses its slash and becomes "....", which is
  // neither "." nor "..". The expected message repeats the input with its outer spaces.
  for (const auto& c : cases) {
    auto got = safeMediaPart(c.in);
    if (c.want.empty()) {
      ASSERT_FALSE(got) << c.in;
      EXPECT_EQ(got.error().message(), "invalid media name \"" + c.in + "\"");
    } else {
      ASSERT_TRUE(got) << c.in;
      EXPECT_EQ(*got, c.want);
    }
  }
}

TEST(MediaNames, TypesAndExtensions) {
  struct Case {
    std::string url, type, ext;
  } cases[] = {
      {"http://x/a", "image/webp; q=1", ".webp"},
      {"http://x/A.PNG?x=1", "application/octet-stream", ".png"},
      {"http://x/a.png", "image/jpeg", ".jpg"},
      {"http://x/a.gif#f", "", ".gif"},
      {"http://x/a.bmp", "", ".jpg"},
      {"http://x/dir.png/a", "", ".jpg"},
      {"http://x/a.png", "video/mp4", ".jpg"},
      {"http://x/a.webp", "audio/x-wav", ".jpg"},
  };
  // A known content type beats the address, so "a.png" sent as "image/jpeg" is ".jpg"; an unknown
  // or empty one leaves the choice to the address.
  for (const auto& c : cases) EXPECT_EQ(imageFileExt(c.url, c.type), c.ext) << c.url << " " << c.type;
  EXPECT_EQ(mediaMIME("/a/b.WEBP"), "image/webp");
  EXPECT_EQ(mediaMIME("/a.png/b"), "image/jpeg");
  EXPECT_EQ(mediaMIME("x.gif"), "image/gif");
  for (auto u : {"http://x/a", " HTTPS://x/a ", "Http://x"}) EXPECT_TRUE(isRemoteImageURL(u)) << u;
  for (auto u : {"ftp://x/a", "file:///etc/passwd", "data:image/png;base64,AA", "/api/douyin/media/a", "x",
                 "http://x/\na"}) {
    EXPECT_FALSE(isRemoteImageURL(u)) << u;
  }
  EXPECT_TRUE(isMediaURL(" /api/douyin/media/a/avatar.jpg"));
  // The prefix ends in a slash, so "mediax" doesn't match.
  EXPECT_FALSE(isMediaURL("/api/douyin/mediax"));
}

}  // namespace
}  // namespace app::douyin
