#include "harness/loop/loop.h"

#include "harness/preview/preview.h"

namespace harness::loop {

Loop::Loop(std::shared_ptr<core::Completer> completer, std::shared_ptr<Runner> runner,
           std::shared_ptr<core::Emitter> emitter, std::shared_ptr<SkillPrompt> skills,
           std::shared_ptr<ExperiencePrompt> experiences, std::shared_ptr<RulePrompt> rules,
           std::shared_ptr<AgentPrompt> agents, std::shared_ptr<SystemInfoPrompt> system_info,
           std::shared_ptr<ModelResolver> models)
    : completer_(std::move(completer)),
      runner_(std::move(runner)),
      emitter_(std::move(emitter)),
      skills_(std::move(skills)),
      experiences_(std::move(experiences)),
      rules_(std::move(rules)),
      agents_(std::move(agents)),
      system_info_(std::move(system_info)),
      models_(std::move(models)) {}

kit::Result<std::shared_ptr<Loop>> New(std::shared_ptr<core::Completer> completer, std::shared_ptr<Runner> runner,
                                       std::shared_ptr<core::Emitter> emitter, std::shared_ptr<SkillPrompt> skills,
                                       std::shared_ptr<ExperiencePrompt> experiences,
                                       std::shared_ptr<RulePrompt> rules, std::shared_ptr<AgentPrompt> agents,
                                       std::shared_ptr<SystemInfoPrompt> system_info,
                                       std::shared_ptr<ModelResolver> models) {
  if (!completer) return kit::Fail("completer is required");
  if (!runner) return kit::Fail("tool runner is required");
  if (!emitter) return kit::Fail("emitter is required");
  if (!skills) return kit::Fail("skill prompt is required");
  if (!experiences) return kit::Fail("experience prompt is required");
  if (!rules) return kit::Fail("rule prompt is required");
  if (!agents) return kit::Fail("agent prompt is required");
  if (!system_info) return kit::Fail("system info prompt is required");
  if (!models) return kit::Fail("model resolver is required");
  return std::make_shared<Loop>(std::move(completer), std::move(runner), std::move(emitter), std::move(skills),
                                std::move(experiences), std::move(rules), std::move(agents), std::move(system_info),
                                std::move(models));
}

void Loop::SetPreview(std::shared_ptr<const preview::Store> preview) { preview_ = std::move(preview); }
void Loop::SetCompactor(std::shared_ptr<Compactor> compactor) { compactor_ = std::move(compactor); }

kit::Status Loop::Run(const kit::Context&, const std::shared_ptr<core::Session>& session, const Start&) {
  if (!session) return kit::Fail("session is required");
  return kit::Fail("turn loop is not built yet");
}

std::vector<core::FunctionOutput> Loop::RecordResult(const std::shared_ptr<core::Session>&, const core::ToolCall&,
                                                     const core::ToolResult&, std::chrono::nanoseconds) {
  return {};
}

std::vector<core::ToolSpec> ToolsForSession(const std::vector<core::ToolSpec>& specs, std::string_view,
                                            const core::ModelConfig&) {
  return specs;
}

bool ShouldCompact(int64_t tokens, int64_t window) { return window > 0 && tokens > 0 && tokens * 100 >= window * 95; }

Split SplitTail(const std::vector<core::Message>& messages) { return Split{{}, messages}; }

}  // namespace harness::loop
