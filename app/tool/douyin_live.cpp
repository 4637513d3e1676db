// The live Douyin tools: a user search, a work's comments and the three hot
// lists. The tools pass the model's arguments as decoded; the operations
// trim and check them.
#include <string>
#include <utility>

#include "app/tool/douyin_frame.h"

namespace app::tool {

namespace {

using harness::core::ToolResult;

// The live calls reach the upstream and may wait on it.
constexpr std::chrono::seconds kLiveTimeout{60};

struct UserArgs {
  std::string user_name;
  void Fields(ArgFields& f) { f("user_name", user_name); }
};

// Absent members go to the port as an empty cursor and a count of 0. Unlike the saved tools, an
// empty aweme_id isn't refused here either.
struct CommentArgs {
  std::string aweme_id;
  std::string cursor;
  int64_t count = 0;
  void Fields(ArgFields& f) {
    f("aweme_id", aweme_id);
    f("cursor", cursor);
    f("count", count);
  }
};

// A call without arguments leaves refresh false, which asks for the list without forcing a reload.
struct HotArgs {
  bool refresh = false;
  void Fields(ArgFields& f) { f("refresh", refresh); }
};

using HotReader = kit::Result<kit::JSON> (DouyinAccount::*)(const kit::Context&, bool);

// Fills in what the live rows share, above all the timeout. The row is returned non-const so that
// the caller can still set run; it becomes const when the maker returns it.
std::shared_ptr<douyinToolDef> liveDef(std::string name, std::string description, kit::JSON schema) {
  auto def = std::make_shared<douyinToolDef>();
  def->name = std::move(name);
  def->description = std::move(description);
  def->schema = std::move(schema);
  def->timeout = kLiveTimeout;
  return def;
}

std::shared_ptr<const douyinToolDef> searchUsersTool() {
  auto def = liveDef("SearchDouyinUsers",
                     "按关键词搜索抖音用户。每次调用都实时请求上游，不走分析缓存。找到用户后用返回的 sec_uid 调 "
                     "GetDouyinAccountProfile 读本地资料；本地没有说明页面还没分析过该帐号。",
                     objectSchema({{.key = "user_name", .type = "string", .description = "搜索关键词或抖音号"}},
                                  {"user_name"}));
  // The declared return type lets kit::Fail and marshalResult be returned side by side without
  // naming the type at each return.
  def->run = [](DouyinAccount& api, const kit::Context& ctx, std::string_view raw) -> kit::Result<ToolResult> {
    UserArgs args;
    if (auto st = decodeArgs(raw, args); !st) return kit::Fail(st.error());
    auto users = api.LookupUsers(ctx, args.user_name);
    if (!users) return kit::Fail(users.error());
    // The port gives a bare list, so it is wrapped as {"items": [...]}. Starting from an array
    // makes a search without hits answer {"items":[]}, not null.
    kit::JSON out = {{"items", kit::JSON::array()}};
    for (auto& u : *users) out["items"].push_back(std::move(u));
    return marshalResult("SearchDouyinUsers", out);
  };
  return def;
}

// Only aweme_id is required by the schema. Its property text comes from awemeIDParam, so it stays
// the same as in the tools of the saved works.
std::shared_ptr<const douyinToolDef> commentsTool() {
  auto def = liveDef(
      "GetDouyinVideoComments",
      "获取作品评论。每次调用都实时请求上游，不走分析缓存。返回 list（评论文本、点赞数、回复数和作者，不含头像和图片）、"
      "cursor、has_more 和 total。翻下一页时把上次返回的 cursor 原样传回。",
      objectSchema({awemeIDParam(),
                    {.key = "cursor", .type = "string", .description = "翻页游标，来自上次返回的 cursor。首页不传。"},
                    {.key = "count", .type = "integer", .description = "本页条数。不传则由上游默认。"}},
                   {"aweme_id"}));
  def->run = [](DouyinAccount& api, const kit::Context& ctx, std::string_view raw) -> kit::Result<ToolResult> {
    CommentArgs args;
    if (auto st = decodeArgs(raw, args); !st) return kit::Fail(st.error());
    auto got = api.VideoComments(ctx, args.aweme_id, args.cursor, args.count);
    if (!got) return kit::Fail(got.error());
    return marshalResult("GetDouyinVideoComments", *got);
  };
  return def;
}

// executeDouyinHot: a hot list, from the cache unless refresh is set.
std::shared_ptr<const douyinToolDef> hotTool(std::string name, std::string description, HotReader reader) {
  // No list of required properties is passed, so the schema has no required member. name is copied
  // here because run captures it afterwards.
  auto def = liveDef(
      name, std::move(description),
      objectSchema({{.key = "refresh",
                     .type = "boolean",
                     .description = "true 时忽略本地缓存，按页面「重新分析」回源并覆盖落库。默认 false：本地有完整数据就直接用。"}}));
  // The member pointer picks the hot list, so one function body serves all three.
  def->run = [name, reader](DouyinAccount& api, const kit::Context& ctx,
                            std::string_view raw) -> kit::Result<ToolResult> {
    HotArgs args;
    if (auto st = decodeArgs(raw, args); !st) return kit::Fail(st.error());
    auto got = (api.*reader)(ctx, args.refresh);
    if (!got) return kit::Fail(got.error());
    return marshalResult(name, *got);
  };
  return def;
}

}  // namespace

// DouyinAccountTools takes the first four rows as a block and places the fifth apart, so
// commentsTool must stay last at index 4.
std::vector<std::shared_ptr<const douyinToolDef>> liveToolDefs() {
  return {
      searchUsersTool(),
      hotTool("GetDouyinHotSearch", "读取抖音热搜榜（热点+搜索词）。先用本地 1 小时缓存，refresh=true 才回源。",
              &DouyinAccount::HotSearch),
      hotTool("GetDouyinHotTopics", "读取抖音实时热点。先用本地 1 小时缓存，refresh=true 才回源。",
              &DouyinAccount::HotTopics),
      hotTool("GetDouyinHotCreatorVideos", "读取创作者热门视频榜。先用本地 1 小时缓存，refresh=true 才回源。",
              &DouyinAccount::HotCreatorVideos),
      commentsTool(),
  };
}

}  // namespace app::tool
