// Ports of the stores the agent writes through its tools: experiences and
// rules. The experience and rule services implement them; the experience
// tools and CreateRule use them. Thread safety: implementations must be safe
// to call from many threads at once.
#pragma once

#include <string_view>

#include "harness/persist/experiences.h"
#include "harness/persist/rules.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::port {

// What the experience section and the experience tools need of the
// experience service.
class ExperienceStore {
 public:
  virtual ~ExperienceStore();
  virtual kit::Result<persist::Experience> Create(const kit::Context& ctx, std::string_view title,
                                                  std::string_view content, bool enabled) = 0;
  virtual kit::Result<persist::Experience> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<persist::ExperienceListResult> Search(const kit::Context& ctx,
                                                            persist::ExperienceListQuery q) = 0;
};

// What CreateRule needs of the rule service.
class RuleStore {
 public:
  virtual ~RuleStore();
  virtual kit::Result<persist::Rule> Create(const kit::Context& ctx, std::string_view name, std::string_view content,
                                            bool enabled) = 0;
};

}  // namespace harness::port
