// Adapters that let the services of other packages serve the turn loop's
// interfaces, so that the loop links none of them: any type with the right
// member functions fits (the tool runner, the model settings service, the
// skill, experience, rule and agent profile services, the system
// information tool). Each adapter only forwards; it is as thread-safe as
// what it wraps.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/loop/loop.h"

namespace cmd::server {

// R has Run(ctx, call), ExecuteApproved(ctx, call) and Specs(), e.g. a
// tool::Runner (held by value: it is a cheap handle).
template <typename R>
class RunnerOf : public harness::loop::Runner {
 public:
  explicit RunnerOf(R runner) : runner_(std::move(runner)) {}
  kit::Result<harness::core::ToolResult> Run(const kit::Context& ctx, const harness::core::ToolCall& call) override {
    return runner_.Run(ctx, call);
  }
  kit::Result<harness::core::ToolResult> ExecuteApproved(const kit::Context& ctx,
                                                         const harness::core::ToolCall& call) override {
    return runner_.ExecuteApproved(ctx, call);
  }
  std::vector<harness::core::ToolSpec> Specs() override { return runner_.Specs(); }

 private:
  R runner_;
};

template <typename R>
std::shared_ptr<harness::loop::Runner> RunnerFrom(R runner) {
  return std::make_shared<RunnerOf<R>>(std::move(runner));
}

// T has Resolve(ctx, model id) giving kit::Result<core::ModelConfig>.
template <typename T>
class ResolverOf : public harness::loop::ModelResolver {
 public:
  explicit ResolverOf(std::shared_ptr<T> svc) : svc_(std::move(svc)) {}
  kit::Result<harness::core::ModelConfig> Resolve(const kit::Context& ctx, std::string_view model_id) override {
    return svc_->Resolve(ctx, model_id);
  }

 private:
  std::shared_ptr<T> svc_;
};

template <typename T>
std::shared_ptr<harness::loop::ModelResolver> ResolverFrom(std::shared_ptr<T> svc) {
  if (!svc) return nullptr;
  return std::make_shared<ResolverOf<T>>(std::move(svc));
}

// T has Prompt(ctx) giving kit::Result<std::string>.
template <typename T>
class PromptOf : public harness::loop::PromptSource {
 public:
  explicit PromptOf(std::shared_ptr<T> svc) : svc_(std::move(svc)) {}
  kit::Result<std::string> Prompt(const kit::Context& ctx) override { return svc_->Prompt(ctx); }

 private:
  std::shared_ptr<T> svc_;
};

template <typename T>
std::shared_ptr<harness::loop::PromptSource> PromptFrom(std::shared_ptr<T> svc) {
  if (!svc) return nullptr;
  return std::make_shared<PromptOf<T>>(std::move(svc));
}

// T has Prompt(ctx) and SyncWorkspace(ctx, folder), e.g. the skill service.
template <typename T>
class SkillsOf : public harness::loop::SkillPrompt {
 public:
  explicit SkillsOf(std::shared_ptr<T> svc) : svc_(std::move(svc)) {}
  kit::Result<std::string> Prompt(const kit::Context& ctx) override { return svc_->Prompt(ctx); }
  kit::Status SyncWorkspace(const kit::Context& ctx, std::string_view workspace) override {
    return svc_->SyncWorkspace(ctx, workspace);
  }

 private:
  std::shared_ptr<T> svc_;
};

template <typename T>
std::shared_ptr<harness::loop::SkillPrompt> SkillsFrom(std::shared_ptr<T> svc) {
  if (!svc) return nullptr;
  return std::make_shared<SkillsOf<T>>(std::move(svc));
}

}  // namespace cmd::server
