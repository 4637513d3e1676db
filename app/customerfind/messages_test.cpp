/*
 * Checks the two halves of the message choice with tables of text and expected message. The first
 * test goes through the public functions, so it also covers which texts pass unchanged. The second
 * calls the classifier directly, so its texts need not look technical to be classified.
 */
#include "app/customerfind/messages.h"

#include <gtest/gtest.h>

namespace app::customerfind {
namespace {

TEST(PublicMessage, PlainTextsPassAndTechnicalOnesAreClassified) {
  struct Case {
    const char* text;
    const char* want;
  };
  // A bare 未登录 passes unchanged, but inside a JSON body the brace makes the text technical and it
  // turns into the login request. "douyin share missing aweme id" names a platform yet holds no
  // marker, so it passes too. Tabs at the ends are trimmed away; one in the middle makes the text
  // technical.
  const Case cases[] = {
      {"", ""},
      {"  \t ", ""},
      {"  任务进行中，无法删除  ", "任务进行中，无法删除"},
      {"douyin share missing aweme id", "douyin share missing aweme id"},
      {"customer find is not configured", "customer find is not configured"},
      {"customer find task not found", "customer find task not found"},
      {"未登录", "未登录"},
      {"a plain english text", "a plain english text"},
      // Technical: a brace, a marker, a control character.
      {"douyin video_comments status 502: {\"message\":\"未登录\"}", "请先登录后再开始客户采集"},
      {"douyin video_comments status 502: bad gateway", "抖音评论获取失败，请稍后重试"},
      {"decode douyin search: json: cannot unmarshal number", "抖音作品搜索失败，请稍后重试"},
      {"xiaohongshu search_notes status 500: oops", "小红书笔记搜索失败，请稍后重试"},
      {"decode xiaohongshu comments: unexpected end", "小红书评论获取失败，请稍后重试"},
      {"keyword plan: parse keyword plan: syntax error", "关键词扩展失败，请稍后重试或更换关键词"},
      {"decode json: unexpected end of input", "请求格式有误，请刷新页面后重试"},
      {"第一行\n第二行", "任务执行失败，请稍后重试"},
      {"任务\t进行中", "任务执行失败，请稍后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(PublicMessageFromText(c.text), c.want);
  }
  EXPECT_EQ(PublicMessage(std::nullopt), "");
  // This text has no brace, marker or control character; only the check for the names of the model
  // steps sends it to the classifier.
  EXPECT_EQ(PublicMessage(kit::Error("insight hint is empty")), "需求洞察失败，请稍后重试");
}

// The sixteen rows in their order: each text passes its own row's test and
// none of the rows before it.
TEST(ClassifyTechnical, SixteenRowsInOrder) {
  struct Case {
    const char* text;
    const char* want;
  };
  // Many texts also hold words of later rows, so moving a row up would break a case: "no API Key
  // for douyin" must not reach the Douyin rows, and "insight hint plan: douyin comment" must stop
  // at the insight row. Rows with alternative tests have a case for several of them, such as
  // "Method Not Allowed" and a plain 405.
  const Case cases[] = {
      {"status 401: 未登录 douyin comment", "请先登录后再开始客户采集"},
      {"no API Key for douyin", "未找到可用的 API Key，请先在账户中配置"},
      {"status 400: api key missing", "未找到可用的 API Key，请先在账户中配置"},
      {"intent status 500 douyin", "意向识别失败，请确认已登录且 API Key 可用"},
      {"keyword plan: douyin", "关键词扩展失败，请稍后重试或更换关键词"},
      {"关键词 parse failed {douyin}", "关键词扩展失败，请稍后重试或更换关键词"},
      {"insight hint plan: douyin comment", "需求洞察失败，请稍后重试"},
      {"insight plan: x", "需求洞察失败，请稍后重试"},
      {"insight parse drop json: x", "需求洞察失败，请稍后重试"},
      {"insight drop index 5 out of range 0..4", "需求洞察失败，请稍后重试"},
      {"douyin video_comments status 502: x", "抖音评论获取失败，请稍后重试"},
      {"抖音评论 {}", "抖音评论获取失败，请稍后重试"},
      {"douyin multi_search status 500: xiaohongshu", "抖音作品搜索失败，请稍后重试"},
      {"decode douyin share: x", "抖音作品链接解析失败，请检查链接后重试"},
      {"抖音链接 {}", "抖音作品链接解析失败，请检查链接后重试"},
      {"douyin web_user_info status 500: x", "抖音数据获取失败，请稍后重试"},
      {"xiaohongshu note_comments status 500: x", "小红书评论获取失败，请稍后重试"},
      {"小红书 搜索 {}", "小红书笔记搜索失败，请稍后重试"},
      {"xiaohongshu user status 500", "小红书数据获取失败，请稍后重试"},
      {"decode json: x", "请求格式有误，请刷新页面后重试"},
      {"status 405: Method Not Allowed", "平台服务暂时不可用，请稍后重试"},
      {"{} 405", "平台服务暂时不可用，请稍后重试"},
      {"upstream timeout", "平台服务异常，请稍后重试"},
      {"{} something", "任务执行失败，请稍后重试"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(classifyTechnical(c.text), c.want);
  }
}

}  // namespace
}  // namespace app::customerfind
