/*
 * Runs the naming, content type, picture list, video information and removal rules against fixed
 * inputs and compares the results. Table cases go through a loop that streams the input into the
 * failure message, so a failing row can be told from its neighbours. Only the removal test touches
 * the disk, in a temporary folder whose contents it builds up step by step.
 */
#include <gtest/gtest.h>

#include <string>

#include "app/douyin/names.h"
#include "testing/fixtures/tempdir.h"

namespace app::douyin {
namespace {

// Titles are cut by code points, not bytes: sixty three-byte characters must shrink to forty whole
// ones. A title equal to the work id is not repeated, so 7 and 7 give 7.mp4. A known content type
// decides the extension; application/octet-stream leaves it to the URL path, whose query is
// ignored and whose broken escape (%zz) gives .mp4.
TEST(FileNameTest, NamesFollowTitleWorkIdAndType) {
  std::string chinese;
  for (int i = 0; i < 60; ++i) chinese += "视";
  std::string forty;
  for (int i = 0; i < 40; ++i) forty += "视";
  struct Case {
    std::string title, id, url, type, want;
  } cases[] = {
      {"a/b:c?", "7", "https://cdn/x", "video/mp4", "abc_7.mp4"},
      {"7", "7", "https://cdn/x", "video/mp4", "7.mp4"},
      {"", "", "https://cdn/x", "video/mp4", "video.mp4"},
      {"", "123", "https://cdn/x", "", "123.mp4"},
      {"  ..hello.. ", "", "https://cdn/x", "", "hello.mp4"},
      {"a\tb\nc", "9", "https://cdn/x", "", "abc_9.mp4"},
      {"\"*<>|\\", "m-5", "https://cdn/x", "audio/mpeg", "m-5.mp3"},
      {chinese, "1", "https://cdn/x", "video/mp4", forty + "_1.mp4"},
      {"歌", "1", "https://cdn/a.MP3", "application/octet-stream", "歌_1.mp3"},
      {"歌", "1", "https://cdn/a.bin", "", "歌_1.mp4"},
      {"歌", "1", "https://cdn/a.jpeg?x=1.mp3", "", "歌_1.jpeg"},
      {"歌", "1", "https://cdn/%zz.mp3", "", "歌_1.mp4"},
      {"歌", "1", "https://cdn/a", "Video/MP4; codecs=avc1", "歌_1.mp4"},
      {"歌", "1", "https://cdn/a", " audio/x-m4a ", "歌_1.m4a"},
      {"歌", "1", "https://cdn/a", "audio/wav", "歌_1.wav"},
      {"歌", "1", "https://cdn/a.aac", "", "歌_1.aac"},
      {"歌", "1", "https://cdn/a", "image/jpg", "歌_1.jpg"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(fileName(c.title, c.id, c.url, c.type), c.want) << c.title << " " << c.url << " " << c.type;
  }
}

// A picture type outranks the URL, so a .png address sent as image/gif gives .gif, while
// text/plain leaves the choice to the URL. Here .jpeg becomes .jpg, whereas fileName keeps .jpeg.
TEST(FileNameTest, PicturesAndPostFolders) {
  struct Case {
    std::string url, type, want;
  } cases[] = {
      {"https://cdn/1", "image/webp", ".webp"},
      {"https://cdn/2", "image/jpeg", ".jpg"},
      {"https://cdn/3.png", "", ".png"},
      {"https://cdn/4.jpeg", "image/jpeg", ".jpg"},
      {"https://cdn/5.jpeg", "", ".jpg"},
      {"https://cdn/6", "application/octet-stream", ".jpg"},
      {"https://cdn/7.GIF", "text/plain", ".gif"},
      {"https://cdn/8.png", "image/gif; x=y", ".gif"},
  };
  for (const auto& c : cases) EXPECT_EQ(imageFileExt(c.url, c.type), c.want) << c.url;
  EXPECT_EQ(imagePostStem("", ""), "aweme");
  // Both parts are cleaned to nothing, which must count the same as both being empty.
  EXPECT_EQ(imagePostStem("::", "//"), "aweme");
  EXPECT_EQ(imagePostStem("第一行\n第二行", "9"), "第一行第二行_9");
  EXPECT_EQ(imagePostStem("..", "../.."), "aweme");
}

// The extension is matched without regard to case. A dot in a folder name is no extension, so
// /d.x/noext gets the image/jpeg default.
TEST(FileNameTest, MIMETypesByExtension) {
  struct Case {
    std::string path, want;
  } cases[] = {
      {"/d/a.mp3", "audio/mpeg"},  {"/d/a.MP4", "video/mp4"},    {"/d/a.M4A", "audio/mp4"},
      {"/d/a.aac", "audio/mp4"},   {"/d/a.wav", "audio/wav"},    {"/d/a.gif", "image/gif"},
      {"/d/a.png", "image/png"},   {"/d/a.webp", "image/webp"},  {"/d/a.jpeg", "image/jpeg"},
      {"/d/noext", "image/jpeg"},  {"/d.x/noext", "image/jpeg"}, {"C:\\d\\a.mp3", "audio/mpeg"},
  };
  for (const auto& c : cases) EXPECT_EQ(downloadFileMIME(c.path), c.want) << c.path;
}

TEST(FileNameTest, ImageListsAreTrimmedAndRead) {
  EXPECT_EQ(trimImages({" a ", "", "  ", "b"}), (std::vector<std::string>{"a", "b"}));
  EXPECT_EQ(encodeDownloadImages({}).value(), "[]");
  EXPECT_EQ(encodeDownloadImages({"a", "b"}).value(), R"(["a","b"])");
  EXPECT_EQ(decodeDownloadImages("").value(), std::vector<std::string>{});
  EXPECT_EQ(decodeDownloadImages(R"([" a ",""])").value(), std::vector<std::string>{"a"});
  // An object is valid JSON but no list, so it must fail with the decode prefix rather than read
  // as empty.
  auto bad = decodeDownloadImages(R"({"a":1})");
  ASSERT_FALSE(bad);
  EXPECT_TRUE(bad.error().message().starts_with("decode download images: ")) << bad.error().message();
  EXPECT_FALSE(decodeDownloadImages("[1]"));
  // Very deep nesting must come back as an error instead of exhausting the stack.
  EXPECT_FALSE(decodeDownloadImages(std::string(100000, '[')));
}

TEST(FileNameTest, VideoInfoLinks) {
  auto v = decodeVideoLinks(R"({"video":{"awemeId":"7","playUrl":" https://a ","cover":"c","images":["x"]}})");
  ASSERT_TRUE(v) << v.error().message();
  // The link is handed out as read, blanks included; a caller that needs it trimmed has to do so
  // itself.
  EXPECT_EQ(v->PlayURL, " https://a ");
  EXPECT_EQ(v->Images, std::vector<std::string>{"x"});
  struct Case {
    std::string raw, want;
  } cases[] = {
      {R"({})", "video_info missing awemeId"},
      {R"({"video":{"awemeId":"  "}})", "video_info missing awemeId"},
      {R"(not json)", "decode video_info: "},
      {R"({"video":{"awemeId":7}})", "decode video_info: "},
      {R"({"video":{"awemeId":"7","images":"x"}})", "decode video_info: "},
  };
  for (const auto& c : cases) {
    auto got = decodeVideoLinks(c.raw);
    ASSERT_FALSE(got) << c.raw;
    EXPECT_TRUE(got.error().message().starts_with(c.want)) << c.raw << ": " << got.error().message();
  }
}

TEST(RemovePathTest, AnImagePostTakesOnlyItsOwnFilesAndAnEmptyFolder) {
  testing::fixtures::TempDir dir("douyin-remove");
  dir.Write("post/文案.txt", "t");
  dir.Write("post/1.jpg", "1");
  dir.Write("post/2.webp", "2");
  // A file that is not part of the post must survive, and with it the folder, though the call
  // still succeeds.
  dir.Write("post/mine.txt", "keep");
  ASSERT_TRUE(removeDownloadPath(dir.Path("post")));
  EXPECT_FALSE(dir.Exists("post/1.jpg"));
  EXPECT_FALSE(dir.Exists("post/文案.txt"));
  EXPECT_EQ(dir.Read("post/mine.txt"), "keep");

  dir.Write("only/文案.txt", "t");
  dir.Write("only/3.png", "3");
  ASSERT_TRUE(removeDownloadPath(dir.Path("only")));
  EXPECT_FALSE(dir.Exists("only"));

  dir.Write("a.mp4", "v");
  ASSERT_TRUE(removeDownloadPath(dir.Path("a.mp4")));
  EXPECT_FALSE(dir.Exists("a.mp4"));
  // A file that is already gone and an empty path both count as success, so a removal can be
  // repeated.
  EXPECT_TRUE(removeDownloadPath(dir.Path("gone.mp4")));
  EXPECT_TRUE(removeDownloadPath(""));
  // Neither x nor the file exists, so the parent has to come from the path's text alone.
  EXPECT_EQ(folderPath(dir.Path("x/missing.mp4")), dir.Path("x"));
  dir.Mkdir("d");
  EXPECT_EQ(folderPath(dir.Path("d")), dir.Path("d"));
}

}  // namespace
}  // namespace app::douyin
