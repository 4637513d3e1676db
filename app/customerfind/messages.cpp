/*
 * Decides what the user reads of a failure. The PublicMessage forms hand the error's text to
 * PublicMessageFromText, which trims it and asks isPlainBusinessText whether it may be shown as it
 * is. A text that may not goes to classifyTechnical, which answers with a fixed message and never
 * with any part of the text itself.
 */
#include "app/customerfind/messages.h"

#include <array>

#include "kit/text.h"

namespace app::customerfind {

namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

}  // namespace

std::string PublicMessage(const std::optional<kit::Error>& err) {
  if (!err) return "";
  return PublicMessageFromText(err->message());
}

std::string PublicMessage(const kit::Error& err) { return PublicMessageFromText(err.message()); }

std::string PublicMessageFromText(std::string_view text) {
  std::string_view t = kit::TrimSpace(text);
  if (t.empty()) return "";
  if (isPlainBusinessText(t)) return std::string(t);
  return classifyTechnical(t);
}

bool isPlainBusinessText(std::string_view text) {
  if (contains(text, "{") || contains(text, "}")) return false;
  std::string lower = kit::ToLower(text);
  // This string must outlive the marker array, which holds only a view of it.
  const std::string retired_status = std::string(kRetiredIntentWord) + " status";
  // Markers are compared with the lowercased text, so they must be in lower case themselves. The
  // space at the end of "decode " keeps a word like "decoder" from matching.
  const std::array<std::string_view, 15> markers = {
      "status ",      "/api/",         "upstream",   "multi_search", "video_comments", "search_notes",
      "note_comments", "web_user_info", "video_by_share", retired_status, "decode ",     "encode ",
      "http.",        "tikhub",        "gateway",
  };
  for (std::string_view m : markers) {
    if (contains(lower, m)) return false;
  }
  // The bytes are read as unsigned: with a signed char the bytes of Chinese characters would be
  // negative and count as below 0x20.
  for (unsigned char c : text) {
    if (c < 0x20 || c == 0x7f) return false;
  }
  // The failures of the model steps are technical whatever they hold: the
  // parser's own words carry no marker, and the user reads them classified.
  for (std::string_view m : {"keyword plan", "insight hint", "insight plan", "insight parse", "insight drop"}) {
    if (contains(text, m)) return false;
  }
  return true;
}

std::string classifyTechnical(std::string_view text) {
  std::string lower = kit::ToLower(text);
  auto has = [&](std::string_view s) { return contains(text, s); };
  auto low = [&](std::string_view s) { return contains(lower, s); };
  const bool douyin = low("douyin") || has("抖音");
  const bool xhs = low("xiaohongshu") || has("小红书");
  const bool comments = low("comment") || has("评论");
  const bool search = low("search") || low("multi_search") || has("搜索");

  // The order of the tests from here on is part of the result, as one text can pass several. A
  // gateway failure that names douyin and comments but holds 未登录 must ask for a login, so that
  // test comes first.
  if (has("未登录")) return "请先登录后再开始客户采集";
  if (has("API Key") || low("api key")) return "未找到可用的 API Key，请先在账户中配置";
  if (has(kRetiredIntentWord)) return "意向识别失败，请确认已登录且 API Key 可用";
  if (has("keyword plan") || (has("关键词") && low("parse"))) return "关键词扩展失败，请稍后重试或更换关键词";
  if (has("insight hint") || has("insight plan") || has("insight parse") || has("insight drop")) {
    return "需求洞察失败，请稍后重试";
  }
  if (douyin && comments) return "抖音评论获取失败，请稍后重试";
  if (douyin && search) return "抖音作品搜索失败，请稍后重试";
  if (douyin && (low("share") || has("链接"))) return "抖音作品链接解析失败，请检查链接后重试";
  // The general Douyin answer has to follow the specific ones, and the Xiaohongshu block below
  // keeps the same order. A text naming both platforms is answered as Douyin.
  if (douyin) return "抖音数据获取失败，请稍后重试";
  if (xhs && comments) return "小红书评论获取失败，请稍后重试";
  if (xhs && search) return "小红书笔记搜索失败，请稍后重试";
  if (xhs) return "小红书数据获取失败，请稍后重试";
  if (low("decode json")) return "请求格式有误，请刷新页面后重试";
  if (low("method not allowed") || has("405")) return "平台服务暂时不可用，请稍后重试";
  if (low("upstream")) return "平台服务异常，请稍后重试";
  return "任务执行失败，请稍后重试";
}

}  // namespace app::customerfind
