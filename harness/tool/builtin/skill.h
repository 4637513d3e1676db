// The skill tools: GetSkill reads one skill in full, with the workspace
// paths of its package files, and CreateSkill adds a plain-text skill of
// scope "global". The tools keep no state; they are as thread-safe as the
// skill service behind them.
#pragma once

#include <memory>
#include <string_view>
#include <utility>

#include "harness/core/tool.h"
#include "harness/skill/service.h"
#include "harness/tool/builtin/frame.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// What the skill tools need of the skill service.
using SkillStore = skill::ItemStore;

// A null store is accepted: every call then fails with "skill store is not
// configured".
class GetSkill final : public Declared<GetSkill> {
 public:
  static constexpr char kName[] = "GetSkill";
  static constexpr char kDescription[] =
      "读取一个技能的完整正文；系统提示的技能目录只列标题和说明，要按技能做事时先调用本工具。"
      "name 填目录中的技能标题，或用 id（提供 id 时忽略 name）"
      "。来自压缩包的技能还会返回附带文件在工作区 .agent-skills 下的路径，"
      "可用 Read 读取。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema();
  explicit GetSkill(std::shared_ptr<SkillStore> store) : store_(std::move(store)) {}
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  std::shared_ptr<SkillStore> store_;
};

class CreateSkill final : public Declared<CreateSkill> {
 public:
  static constexpr char kName[] = "CreateSkill";
  static constexpr char kDescription[] =
      "新建一个技能，仅在用户明确要求创建、保存或记住技能时使用，不要为一次性任务创建。"
      "技能是可复用的步骤：description 写何时使用，会和标题一起列入每轮技能目录；"
      "正文写在 content，用 GetSkill 读取。name 要短且唯一。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  explicit CreateSkill(std::shared_ptr<SkillStore> store) : store_(std::move(store)) {}
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  std::shared_ptr<SkillStore> store_;
};

}  // namespace harness::tool::builtin
