/*
 * Lets a caller list, look up, create, change and delete followed accounts through port::Discover,
 * and joins these tools with the day feed tools into one list. Run decodes the arguments, checks
 * what must be present, calls the service and turns its answer into JSON; rules such as uniqueness
 * of platform and handle surface as errors from the service. Update is the one tool here with two
 * service calls: it reads the account, lays the given fields over it and writes the whole back.
 */
#include "app/tool/discover.h"

#include <optional>
#include <utility>

#include "app/tool/discover_tools.h"
#include "app/view/view.h"

namespace app::tool {

namespace core = harness::core;

namespace {

struct FollowIDArgs {
  std::string follow_id;
  void Fields(ArgFields& f) { f("follow_id", follow_id); }
};

struct GetFollowArgs {
  std::string follow_id, platform, handle;
  void Fields(ArgFields& f) {
    f("follow_id", follow_id);
    f("platform", platform);
    f("handle", handle);
  }
};

struct CreateFollowArgs {
  std::string platform, handle, display_name, avatar, url, external_id, last_post_at;
  void Fields(ArgFields& f) {
    f("platform", platform);
    f("handle", handle);
    f("display_name", display_name);
    f("avatar", avatar);
    f("url", url);
    f("external_id", external_id);
    f("last_post_at", last_post_at);
  }
};

// The optionals keep an omitted field apart from an empty one: omitted leaves the stored value
// alone, while "" is written over it. Plain strings, as in CreateFollowArgs, would lose that
// difference and make a small update wipe the other fields.
struct UpdateFollowArgs {
  std::string follow_id;
  std::optional<std::string> platform, handle, display_name, avatar, url, external_id, last_post_at;
  void Fields(ArgFields& f) {
    f("follow_id", follow_id);
    f("platform", platform);
    f("handle", handle);
    f("display_name", display_name);
    f("avatar", avatar);
    f("url", url);
    f("external_id", external_id);
    f("last_post_at", last_post_at);
  }
};

// Shared ending of the get, create and update tools: passes a service error on unchanged, or
// marshals the account's tool view under the given tool name.
kit::Result<core::ToolResult> followResult(std::string_view name, const kit::Result<store::DiscoverFollow>& f) {
  if (!f) return kit::Fail(f.error());
  return marshalResult(name, view::ForTool<view::DiscoverFollow>(*f));
}

struct ListDiscoverFollowsDef {
  static constexpr char kName[] = "ListDiscoverFollows";
  static constexpr char kDescription[] =
      "列出发现页全部关注账号（id、平台、handle、展示名）。增删改前先调用本工具或 GetDiscoverFollow 拿到 id，"
      "不要编造。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({}); }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    NoArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    auto list = api.ListFollows(ctx);
    if (!list) return kit::Fail(list.error());
    return marshalResult(kName, wrapObject({{"items", viewList(*list, view::ForTool<view::DiscoverFollow>)}}));
  }
};

struct GetDiscoverFollowDef {
  static constexpr char kName[] = "GetDiscoverFollow";
  static constexpr char kDescription[] =
      "读取一个发现关注账号。提供 follow_id，或同时提供 platform 与 handle。"
      "增删改前先确认 id，不要编造。";
  static constexpr bool kParallel = true;
  // No name is marked required, because either follow_id or the pair will do and the schema lists
  // them as plain parameters. Run enforces the choice.
  static kit::JSON Schema() {
    return objectSchema({
        {"follow_id", "string", "关注账号 id；与 platform+handle 二选一"},
        {"platform", "string", "平台，如 x / weibo / zhihu；与 handle 一起使用"},
        {"handle", "string", "账号 handle，如 @tolmeran"},
    });
  }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    GetFollowArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // A follow_id that is not blank wins and the pair is then ignored, even if it names another
    // account.
    if (!blank(a.follow_id)) return followResult(kName, api.GetFollow(ctx, a.follow_id));
    // One half of the pair is enough to get here, so that the service can name the half that is
    // absent: {"platform":"weibo"} fails with "handle is required". Only when all three are blank
    // does the general message below apply.
    if (!blank(a.platform) || !blank(a.handle)) {
      return followResult(kName, api.GetFollowByPlatformHandle(ctx, a.platform, a.handle));
    }
    return kit::Fail("follow_id or platform+handle is required");
  }
};

struct CreateDiscoverFollowDef {
  static constexpr char kName[] = "CreateDiscoverFollow";
  static constexpr char kDescription[] =
      "在发现页新增一个关注账号。platform 与 handle 必填且同一平台不可重复。"
      "display_name 省略则用 handle。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            {"platform", "string", "平台，如 x / instagram / xiaohongshu / reddit / zhihu / weibo / tiktok"},
            {"handle", "string", "账号 handle，同一平台不可重复"},
            {"display_name", "string", "展示名；省略则用 handle"},
            {"avatar", "string", "头像文案，可空"},
            {"url", "string", "主页链接"},
            {"external_id", "string", "平台侧用户 id"},
            {"last_post_at", "string", "最近发帖时间 UTC RFC3339"},
        },
        {"platform", "handle"});
  }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    CreateFollowArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // An omitted time is accepted and stays unset; a bad text such as "soon" fails before anything
    // is created. Offsets are turned into UTC, so 10:00 at +08:00 is shown as 02:00Z.
    auto last = parseToolTime(a.last_post_at, "last_post_at");
    if (!last) return kit::Fail(last.error());
    // Filled by position, and the first six values are all strings, so a swapped pair would still
    // compile and store the wrong data. The order must follow the fields of DiscoverFollowInput.
    port::DiscoverFollowInput in{a.platform, a.handle, a.display_name, a.avatar, a.url, a.external_id, *last};
    return followResult(kName, api.CreateFollow(ctx, in));
  }
};

struct UpdateDiscoverFollowDef {
  static constexpr char kName[] = "UpdateDiscoverFollow";
  static constexpr char kDescription[] =
      "修改发现关注账号的平台、handle、展示名、头像、链接或最近发帖时间。"
      "未传的字段保持原值。删除请用 DeleteDiscoverFollow。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            {"follow_id", "string", "关注账号 id"},
            {"platform", "string", "平台；省略则不变"},
            {"handle", "string", "handle；省略则不变"},
            {"display_name", "string", "展示名；省略则不变，空字符串改为 handle"},
            {"avatar", "string", "头像文案；省略则不变，空字符串清空"},
            {"url", "string", "主页链接；省略则不变，空字符串清空"},
            {"external_id", "string", "平台侧用户 id；省略则不变，空字符串清空"},
            {"last_post_at", "string", "最近发帖时间 UTC RFC3339；省略则不变，空字符串清空"},
        },
        {"follow_id"});
  }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    UpdateFollowArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (blank(a.follow_id)) return kit::Fail("follow_id is required");
    // Tests for presence, not content, so {"avatar":""} counts as a change. It runs before the
    // lookup, so an unknown id with no fields gets this message rather than "not found".
    if (!a.platform && !a.handle && !a.display_name && !a.avatar && !a.url && !a.external_id && !a.last_post_at) {
      return kit::Fail("at least one field is required to update");
    }
    // UpdateFollow takes a full DiscoverFollowInput, so the stored values are loaded first as a
    // base. Without them the omitted fields would be written as empty.
    auto cur = api.GetFollow(ctx, a.follow_id);
    if (!cur) return kit::Fail(cur.error());
    port::DiscoverFollowInput in{cur->Platform, cur->Handle,     cur->DisplayName, cur->Avatar,
                           cur->URL,      cur->ExternalID, cur->LastPostAt};
    if (a.platform) in.Platform = *a.platform;
    if (a.handle) in.Handle = *a.handle;
    // An empty text is copied over like any other; for the display name the service then falls
    // back to the handle, so "" on account @lin yields "@lin".
    if (a.display_name) in.DisplayName = *a.display_name;
    if (a.avatar) in.Avatar = *a.avatar;
    if (a.url) in.URL = *a.url;
    if (a.external_id) in.ExternalID = *a.external_id;
    if (a.last_post_at) {
      // Parsed only when given. An empty text yields the unset time, which clears the stored one,
      // and a bad text returns before UpdateFollow, leaving the account as it was.
      auto t = parseToolTime(*a.last_post_at, "last_post_at");
      if (!t) return kit::Fail(t.error());
      in.LastPostAt = *t;
    }
    return followResult(kName, api.UpdateFollow(ctx, a.follow_id, in));
  }
};

struct DeleteDiscoverFollowDef {
  static constexpr char kName[] = "DeleteDiscoverFollow";
  static constexpr char kDescription[] =
      "删除一个发现关注账号，并级联删除其全部关注动态。不可恢复。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({{"follow_id", "string", "关注账号 id"}}, {"follow_id"}); }
  static kit::Result<core::ToolResult> Run(port::Discover& api, const kit::Context& ctx, std::string_view raw) {
    FollowIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (blank(a.follow_id)) return kit::Fail("follow_id is required");
    if (auto st = api.DeleteFollow(ctx, a.follow_id); !st) return kit::Fail(st.error());
    // DeleteFollow gives back only success or failure, so the answer is built here, with outer
    // spaces taken off the id.
    return marshalResult(kName, wrapObject({{"ok", true}, {"follow_id", trimmed(a.follow_id)}}));
  }
};

}  // namespace

std::vector<std::shared_ptr<core::Tool>> DiscoverTools(std::shared_ptr<port::Discover> api) {
  // The five account tools come first and the feed tools are appended, which gives the order the
  // header promises. A new Def must be added to this list to be offered at all.
  auto tools = FamilyTools<port::Discover, DiscoverFamily, ListDiscoverFollowsDef, GetDiscoverFollowDef,
                           CreateDiscoverFollowDef, UpdateDiscoverFollowDef, DeleteDiscoverFollowDef>(api);
  // The loop moves out of a temporary vector that nobody else holds, so emptying its pointers is
  // harmless.
  for (auto& t : discoverFeedTools(api)) tools.push_back(std::move(t));
  return tools;
}

}  // namespace app::tool
