/*
 * Implements the tools that add an experience, search experiences and create a rule. Each Run
 * checks its store, decodes the arguments, calls the store and returns a view of the result as
 * JSON text; a failure at one of these steps ends the call with that error. The two experience
 * tools also ask the settings whether the library is on, before they look at the arguments.
 */
#include "harness/tool/builtin/experience.h"

#include <algorithm>
#include <climits>
#include <optional>
#include <string>

#include "harness/tool/builtin/args.h"
#include "harness/tool/builtin/output.h"
#include "harness/view/view.h"
#include "kit/json.h"
#include "kit/text.h"

namespace harness::tool::builtin {

namespace {

// enabled is optional so that an omitted value, which Run turns into true, stays distinct from an
// explicit false.
struct InsertExperienceArgs {
  std::string title;
  std::string content;
  std::optional<bool> enabled;
  void Fields(ArgFields& f) {
    f("title", title);
    f("content", content);
    f("enabled", enabled);
  }
};

// limit and offset are plain numbers, so an omitted one equals 0: limit 0 then means the
// configured read limit, and offset 0 the start.
struct SearchExperiencesArgs {
  std::string query;
  std::string id;
  std::optional<bool> enabled_only;
  int64_t limit = 0;
  int64_t offset = 0;
  void Fields(ArgFields& f) {
    f("query", query);
    f("id", id);
    f("enabled_only", enabled_only);
    f("limit", limit);
    f("offset", offset);
  }
};

struct CreateRuleArgs {
  std::string name;
  std::string content;
  std::optional<bool> enabled;
  void Fields(ArgFields& f) {
    f("name", name);
    f("content", content);
    f("enabled", enabled);
  }
};

// The model sees a rule as the routes show it, without its source.
kit::OrderedJSON ModelViewRule(const persist::Rule& r) {
  kit::OrderedJSON v = harness::view::Rule(r);
  v.erase("source");
  return v;
}

// Fails on a null config, on a setting that cannot be read and on a library that is switched off.
// SearchExperiences relies on the null check here when it later uses config_ directly.
kit::Status requireExperienceEnabled(const kit::Context& ctx, ExperienceConfig* config) {
  if (!config) return kit::Fail("experience config is not configured");
  auto on = config->ExperienceEnabled(ctx);
  if (!on) return kit::Fail(on.error());
  if (!*on) return kit::Fail("experience library is disabled in general settings");
  return {};
}

}  // namespace

kit::JSON InsertExperience::Schema() {
  return ObjectSchema(
      {
          {"title", "string", "经验标题，简短概括一个偏好或纠正点"},
          {"content", "string", "精简经验正文，按字符计最多 100；只写一条结论或规则，不要展开论述"},
          {"enabled", "boolean", "是否启用，默认 true"},
      },
      {"title", "content"});
}

kit::Result<core::ToolResult> InsertExperience::Run(const kit::Context& ctx, std::string_view args) {
  if (!store_) return kit::Fail("experience store is not configured");
  if (auto st = requireExperienceEnabled(ctx, config_.get()); !st) return kit::Fail(st.error());
  InsertExperienceArgs a;
  if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
  auto e = store_->Create(ctx, a.title, a.content, a.enabled.value_or(true));
  if (!e) return kit::Fail(e.error());
  return TextResult(kit::Dump(harness::view::Experience(*e)));
}

kit::JSON SearchExperiences::Schema() {
  return ObjectSchema(
      {
          {"query", "string", "模糊搜索关键词，匹配标题或正文；留空则按更新时间列出"},
          {"id", "string", "按 id 精确获取一条经验；提供时忽略 query/limit/offset"},
          {"enabled_only", "boolean", "是否只返回已启用条目，默认 true"},
          {"limit", "integer", "每页条数；省略时使用通用设置中的读取条数，且不得超过该值"},
          {"offset", "integer", "跳过的条数，默认 0"},
      },
      {});
}

kit::Result<core::ToolResult> SearchExperiences::Run(const kit::Context& ctx, std::string_view args) {
  if (!store_) return kit::Fail("experience store is not configured");
  if (auto st = requireExperienceEnabled(ctx, config_.get()); !st) return kit::Fail(st.error());
  SearchExperiencesArgs a;
  if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());

  std::string id(kit::TrimSpace(a.id));
  // A non-blank id takes a separate path: enabled_only is not applied, and limit and offset are
  // not even checked, so a limit of -1 passes here. The fixed paging values describe a page of one
  // item.
  if (!id.empty()) {
    auto e = store_->Get(ctx, id);
    if (!e) return kit::Fail(e.error());
    kit::OrderedJSON out = kit::OrderedJSON::object();
    out["id"] = id;
    out["items"] = kit::OrderedJSON::array({harness::view::Experience(*e)});
    out["limit"] = 1;
    out["offset"] = 0;
    out["query"] = "";
    out["total"] = 1;
    return TextResult(kit::Dump(out));
  }

  auto read_limit = config_->ExperienceReadLimit(ctx);
  if (!read_limit) return kit::Fail(read_limit.error());
  bool enabled_only = a.enabled_only.value_or(true);
  if (a.limit < 0) return kit::Fail("limit must be >= 0");
  // The default is filled in before the upper check. With a read limit of 20, 0 becomes 20, 5
  // stays 5 and 21 is refused rather than cut down.
  if (a.limit == 0) a.limit = *read_limit;
  if (a.limit > *read_limit) return kit::Failf("limit must be <= {} (experience_read_limit)", *read_limit);
  if (a.offset < 0) return kit::Fail("offset must be >= 0");

  persist::ExperienceListQuery q;
  q.query = std::string(kit::TrimSpace(a.query));
  q.enabled_only = enabled_only;
  q.limit = static_cast<int>(a.limit);
  // Clamped before narrowing: 3000000000 becomes 2147483647, where a bare cast would typically
  // give a negative offset.
  q.offset = static_cast<int>(std::min<int64_t>(a.offset, INT_MAX));
  auto res = store_->Search(ctx, q);
  if (!res) return kit::Fail(res.error());

  // Starts as an array, so a search without hits shows [] and not null.
  kit::OrderedJSON items = kit::OrderedJSON::array();
  for (const auto& e : res->items) items.push_back(harness::view::Experience(e));
  kit::OrderedJSON out = kit::OrderedJSON::object();
  out["enabled_only"] = enabled_only;
  out["items"] = std::move(items);
  // limit and offset are the values the store reports back, while query is the trimmed text that
  // was searched.
  out["limit"] = res->limit;
  out["offset"] = res->offset;
  out["query"] = q.query;
  out["total"] = res->total;
  return TextResult(kit::Dump(out));
}

kit::JSON CreateRule::Schema() {
  return ObjectSchema(
      {
          {"name", "string", "短标题，唯一，会出现在规则列表和系统提示中"},
          {"content", "string", "规则正文：必须遵守的约束"},
          {"enabled", "boolean", "是否启用，默认 true"},
      },
      {"name", "content"});
}

// Rules do not depend on the experience switch, so no setting is asked here.
kit::Result<core::ToolResult> CreateRule::Run(const kit::Context& ctx, std::string_view args) {
  if (!store_) return kit::Fail("rule store is not configured");
  CreateRuleArgs a;
  if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
  auto r = store_->Create(ctx, a.name, a.content, a.enabled.value_or(true));
  if (!r) return kit::Fail(r.error());
  return TextResult(kit::Dump(ModelViewRule(*r)));
}

}  // namespace harness::tool::builtin
