/*
 * Lets the model read and create skills through a shared store. Both tools take the same path:
 * refuse a null store, decode the arguments, ask the store for an item and render it with
 * marshalSkillDetail, so both answer with the same JSON fields. Only GetSkill looks at the enabled
 * flag; CreateSkill returns a skill created as disabled in full.
 */
#include "harness/tool/builtin/skill.h"

#include <optional>
#include <string>

#include "harness/tool/builtin/args.h"
#include "harness/tool/builtin/output.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::tool::builtin {

namespace {

struct GetSkillArgs {
  std::string id;
  std::string name;
  void Fields(ArgFields& f) {
    f("id", id);
    f("name", name);
  }
};

struct CreateSkillArgs {
  std::string name;
  std::string description;
  std::string content;
  // Optional in order to tell a missing value from false: missing becomes true in Run, an explicit
  // false is kept.
  std::optional<bool> enabled;
  void Fields(ArgFields& f) {
    f("name", name);
    f("description", description);
    f("content", content);
    f("enabled", enabled);
  }
};

kit::Result<core::ToolResult> marshalSkillDetail(const skill::Item& item) {
  // Fetched first, so a failure gives an error and not an answer without its files.
  auto files = item.WorkspaceFiles();
  if (!files) return kit::Fail(files.error());
  const persist::Skill& s = item.skill;
  // The ordered type keeps insertion order, so the assignments below fix the order of the keys in
  // the text.
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = s.id;
  v["name"] = s.name;
  v["description"] = s.description;
  v["content"] = s.content;
  v["path"] = s.path;
  v["scope"] = s.scope;
  v["enabled"] = s.enabled;
  v["files"] = *files;
  v["created_at"] = kit::FormatStored(s.created_at);
  v["updated_at"] = kit::FormatStored(s.updated_at);
  return TextResult(kit::Dump(v));
}

}  // namespace

kit::JSON GetSkill::Schema() {
  return ObjectSchema(
      {
          {"name", "string", "技能标题，与系统提示中列出的标题一致"},
          {"id", "string", "技能 id；提供时忽略 name"},
      },
      {});
}

kit::Result<core::ToolResult> GetSkill::Run(const kit::Context& ctx, std::string_view args) {
  if (!store_) return kit::Fail("skill store is not configured");
  GetSkillArgs a;
  if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
  std::string id(kit::TrimSpace(a.id));
  std::string name(kit::TrimSpace(a.name));
  // Tested after trimming, so values of blanks alone count as missing.
  if (id.empty() && name.empty()) return kit::Fail("skill name or id is required");
  // The id wins when both are given; the name is then not looked up, even if the id finds nothing.
  auto item = id.empty() ? store_->GetByName(ctx, name) : store_->Get(ctx, id);
  if (!item) return kit::Fail(item.error());
  if (!item->skill.enabled) return kit::Failf("skill {} is disabled", kit::Quote(item->skill.name));
  return marshalSkillDetail(*item);
}

kit::JSON CreateSkill::Schema() {
  return ObjectSchema(
      {
          {"name", "string", "短标题，唯一，会进入技能目录"},
          {"description", "string", "何时使用该技能；会与标题一起出现在每轮技能目录中。不要把正文写在这里"},
          {"content", "string", "技能正文：步骤、约束与输出要求"},
          {"enabled", "boolean", "是否启用，默认 true"},
      },
      {"name", "description", "content"});
}

kit::Result<core::ToolResult> CreateSkill::Run(const kit::Context& ctx, std::string_view args) {
  if (!store_) return kit::Fail("skill store is not configured");
  CreateSkillArgs a;
  if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
  // The texts go to the store as decoded, with no trimming or checks here.
  auto item = store_->Create(ctx, a.name, a.description, a.content, skill::kScopeGlobal, a.enabled.value_or(true));
  if (!item) return kit::Fail(item.error());
  return marshalSkillDetail(*item);
}

}  // namespace harness::tool::builtin
