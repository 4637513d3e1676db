// Ports of the instruction sections: each capability service (skills,
// experiences, rules, agent profiles, the system information) gives the
// turn loop one section of the instructions, and the skill service copies
// the enabled skills into a workspace. Thread safety: implementations must
// be safe to call from many threads at once.
#pragma once

#include <string>
#include <string_view>

#include "kit/context.h"
#include "kit/error.h"

namespace harness::port {

// One section of the instructions. An empty text leaves the section out.
class PromptSource {
 public:
  virtual ~PromptSource();
  virtual kit::Result<std::string> Prompt(const kit::Context& ctx) = 0;
};

// The skills section, and the copy of the enabled skills into a workspace.
class SkillPrompt : public PromptSource {
 public:
  virtual kit::Status SyncWorkspace(const kit::Context& ctx, std::string_view workspace) = 0;
};

// The experience switch and read limit of the general settings, read by the
// experience section and the experience tools.
class ExperienceSettings {
 public:
  virtual ~ExperienceSettings();
  virtual kit::Result<bool> ExperienceEnabled(const kit::Context& ctx) = 0;
  virtual kit::Result<int64_t> ExperienceReadLimit(const kit::Context& ctx) = 0;
};

}  // namespace harness::port
