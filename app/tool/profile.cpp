/*
 * Reads and writes the user's profile through port::Profile, as two tools that take the same three
 * steps: decode the raw arguments into a struct through its Fields, call the port, marshal the
 * profile that comes back. A save therefore answers in the same shape as a read. An error from the
 * decode or the port ends the run at once, so arguments that do not decode never reach the port.
 */
#include "app/tool/profile.h"

#include <utility>

#include "app/tool/util.h"
#include "app/view/view.h"

namespace app::tool {

namespace core = harness::core;

namespace {

struct ProfileFamily {
  static constexpr char kMissing[] = "profile service is not configured";
};

struct ProfileItemArgs {
  std::string kind, title, content;
  void Fields(ArgFields& f) {
    f("kind", kind);
    f("title", title);
    f("content", content);
  }
};

// display_name is the one field the schema below leaves optional; when it is absent, the empty
// string goes on to the port.
struct SaveProfileArgs {
  std::string display_name, summary;
  std::vector<ProfileItemArgs> items;
  void Fields(ArgFields& f) {
    f("display_name", display_name);
    f("summary", summary);
    f("items", items);
  }
};

struct GetUserProfileDef {
  static constexpr char kName[] = "GetUserProfile";
  static constexpr char kDescription[] =
      "读取当前用户的信息画像：身份、正在做的事、关注点、当前重点。需要按这个人本身来回应或筛选内容时先调用。"
      "不是行为习惯（那是经验库）。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({}); }
  static kit::Result<core::ToolResult> Run(port::Profile& api, const kit::Context& ctx, std::string_view raw) {
    // No field is read, but the text is still decoded, so malformed arguments fail here instead of
    // being ignored.
    NoArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    auto p = api.Get(ctx);
    if (!p) return kit::Fail(p.error());
    return marshalResult(kName, view::ForTool<view::UserProfile>(*p));
  }
};

struct SaveUserProfileDef {
  static constexpr char kName[] = "SaveUserProfile";
  static constexpr char kDescription[] =
      "根据已经了解到的信息写入用户信息画像。只写身份、正在做的事、关注领域、当前重点；"
      "不要写回复风格或操作习惯。summary 用两三句话概括这个人；items 每条一个事实，"
      "kind 只能是 persona、work、interest、focus。"
      "入门了解问完 3 到 5 个问题后必须调用。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    // The enum tells the caller what to send. Run itself does not compare kind with it: kind
    // decodes as a plain string and goes on to api.Save.
    kit::JSON item = objectSchema(
        {
            {"kind", "string", "persona（身份）/ work（正在做的）/ interest（关注）/ focus（当前重点）",
             {"persona", "work", "interest", "focus"}},
            {"title", "string", "短标题"},
            {"content", "string", "一条事实"},
        },
        {"kind", "title", "content"});
    return objectSchema(
        {
            {"display_name", "string", "对方希望被称呼的名字，可空"},
            {"summary", "string", "两三句总览：是谁、在做什么、关心什么"},
            {"items", "array", "画像条目，至少 1 条", {}, item},
        },
        {"summary", "items"});
  }
  static kit::Result<core::ToolResult> Run(port::Profile& api, const kit::Context& ctx, std::string_view raw) {
    SaveProfileArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // Items start empty; the loop adds one per decoded item, in the order given.
    port::ProfileSaveInput in{a.display_name, a.summary, {}};
    // Every fact an agent saves is marked as learned while getting to know
    // the user, whichever conversation calls the tool.
    for (const ProfileItemArgs& it : a.items) in.Items.push_back({it.kind, it.title, it.content, "onboarding", ""});
    auto p = api.Save(ctx, in);
    if (!p) return kit::Fail(p.error());
    return marshalResult(kName, view::ForTool<view::UserProfile>(*p));
  }
};

}  // namespace

std::vector<std::shared_ptr<core::Tool>> ProfileTools(std::shared_ptr<port::Profile> api) {
  return FamilyTools<port::Profile, ProfileFamily, GetUserProfileDef, SaveUserProfileDef>(api);
}

}  // namespace app::tool
