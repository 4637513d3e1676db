// The experience and rule tools: InsertExperience adds a note of the user's
// preferences, SearchExperiences looks experiences up by keyword or id, and
// CreateRule adds a rule for later conversations. The experience tools only
// work while the experience library is switched on in the general
// settings. The tools keep no state; they are as thread-safe as the
// services behind them.
#pragma once

#include <cstdint>
#include <memory>
#include <string_view>
#include <utility>

#include "harness/core/tool.h"
#include "harness/persist/experiences.h"
#include "harness/persist/rules.h"
#include "harness/port/prompts.h"
#include "harness/port/stores.h"
#include "harness/tool/builtin/frame.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// What the experience tools need of the experience service.
using ExperienceStore = port::ExperienceStore;
// The general settings' switch and read limit.
using ExperienceConfig = port::ExperienceSettings;
// What CreateRule needs of the rule service.
using RuleStore = port::RuleStore;

// Null collaborators are accepted; a call then fails with "<which> is not
// configured".
class InsertExperience final : public Declared<InsertExperience> {
 public:
  static constexpr char kName[] = "InsertExperience";
  static constexpr char kDescription[] =
      "记下一条用户偏好、习惯，或你出错后被纠正的要点。title、content 必填；"
      "content 要短，最多 100 个字符，宁可拆成几条短经验也不要写一条长的。"
      "通用设置关闭经验库时不可用。启用的经验会注入每次对话请求，可用 SearchExperiences 查找。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  InsertExperience(std::shared_ptr<ExperienceStore> store, std::shared_ptr<ExperienceConfig> config)
      : store_(std::move(store)), config_(std::move(config)) {}
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  std::shared_ptr<ExperienceStore> store_;
  std::shared_ptr<ExperienceConfig> config_;
};

class SearchExperiences final : public Declared<SearchExperiences> {
 public:
  static constexpr char kName[] = "SearchExperiences";
  static constexpr char kDescription[] =
      "查找经验库中的经验。提供 id 时精确取一条；否则按 query 模糊匹配标题或正文，"
      "query 为空则按更新时间从新到旧列出。enabled_only 默认 true；"
      "limit 省略时取通用设置里的读取条数且不能超过它，offset 默认 0。"
      "系统提示只放了最新的一部分经验，需要更多时用本工具翻页。经验库关闭时不可用。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema();
  SearchExperiences(std::shared_ptr<ExperienceStore> store, std::shared_ptr<ExperienceConfig> config)
      : store_(std::move(store)), config_(std::move(config)) {}
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  std::shared_ptr<ExperienceStore> store_;
  std::shared_ptr<ExperienceConfig> config_;
};

class CreateRule final : public Declared<CreateRule> {
 public:
  static constexpr char kName[] = "CreateRule";
  static constexpr char kDescription[] =
      "新建一条规则，仅在用户明确要求创建、保存或记住规则时使用，不要为一次性任务创建。"
      "规则是必须遵守的约束，正文会整条注入之后每轮的系统提示。name 要短且唯一，"
      "content 写约束本身。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  explicit CreateRule(std::shared_ptr<RuleStore> store) : store_(std::move(store)) {}
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  std::shared_ptr<RuleStore> store_;
};

}  // namespace harness::tool::builtin
