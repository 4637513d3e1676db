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
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// What the skill tools need of the skill service.
using SkillStore = skill::ItemStore;

// A null store is accepted: every call then fails with "skill store is not
// configured".
class GetSkill : public core::Tool {
 public:
  explicit GetSkill(std::shared_ptr<SkillStore> store) : store_(std::move(store)) {}
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;

 private:
  std::shared_ptr<SkillStore> store_;
};

class CreateSkill : public core::Tool {
 public:
  explicit CreateSkill(std::shared_ptr<SkillStore> store) : store_(std::move(store)) {}
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;

 private:
  std::shared_ptr<SkillStore> store_;
};

}  // namespace harness::tool::builtin
