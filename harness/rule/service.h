// Rules: named instructions that every run must follow, with unique names,
// and the prompt block of the enabled ones. The Service keeps no state
// besides its repository; safe from any thread.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "harness/persist/rules.h"
#include "harness/port/prompts.h"
#include "harness/port/stores.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace harness::rule {

// The turn loop's rules section and CreateRule's store.
class Service : public port::PromptSource, public port::RuleStore {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Most recently updated first.
  kit::Result<std::vector<persist::Rule>> List(const kit::Context& ctx);
  kit::Result<persist::Rule> Get(const kit::Context& ctx, std::string_view id);
  kit::Result<persist::Rule> Create(const kit::Context& ctx, std::string_view name, std::string_view content,
                                    bool enabled) override;
  // Keeps id, source and creation time. Given the rule's updated_at as the
  // caller read it, a rule changed since is not written over
  // (kit/version.h).
  kit::Result<persist::Rule> Update(const kit::Context& ctx, std::string_view id, std::string_view name,
                                    std::string_view content, bool enabled,
                                    const std::optional<kit::Time>& version = std::nullopt);
  kit::Status Delete(const kit::Context& ctx, std::string_view id);
  // Every enabled rule under its name, whatever its source; empty when none.
  kit::Result<std::string> Prompt(const kit::Context& ctx) override;

 private:
  friend kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::RuleRepository> repo,
                                                   std::shared_ptr<const kit::WallClock>);
  explicit Service(std::shared_ptr<persist::RuleRepository> repo) : repo_(std::move(repo)) {}
  kit::Status requireUniqueName(const kit::Context& ctx, std::string_view name, std::string_view except_id);
  const std::shared_ptr<persist::RuleRepository> repo_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the rules
  // Serialises the updates, so that an update's version check and its
  // write are one step.
  kit::Mutex updateMu_;
};

// "rule repository is required".
kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::RuleRepository> repo,
                                          std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

}  // namespace harness::rule
