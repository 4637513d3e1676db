// Experiences: short notes of the user's lasting preferences and
// corrections, and the prompt block of the most recently updated enabled
// ones. Both types keep no state besides their collaborators and read the
// store afresh at every call; safe from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/persist/experiences.h"
#include "harness/port/prompts.h"
#include "harness/port/stores.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::experience {

inline constexpr size_t kMaxContentRunes = 100;
inline constexpr int kDefaultSearchLimit = 50;
inline constexpr int kMaxSearchLimit = 100;

// What the prompt block searches.
class PromptStore {
 public:
  virtual ~PromptStore() = default;
  virtual kit::Result<persist::ExperienceListResult> Search(const kit::Context& ctx,
                                                            persist::ExperienceListQuery q) = 0;
};

// Also the experience tools' store.
class Service : public PromptStore, public port::ExperienceStore {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Most recently updated first.
  kit::Result<std::vector<persist::Experience>> List(const kit::Context& ctx);
  // A limit of 0 or less reads 50.
  kit::Result<persist::ExperienceListResult> Search(const kit::Context& ctx, persist::ExperienceListQuery q) override;
  kit::Result<persist::Experience> Get(const kit::Context& ctx, std::string_view id) override;
  kit::Result<persist::Experience> Create(const kit::Context& ctx, std::string_view title, std::string_view content,
                                          bool enabled) override;
  kit::Result<persist::Experience> Update(const kit::Context& ctx, std::string_view id, std::string_view title,
                                          std::string_view content, bool enabled);
  kit::Status Delete(const kit::Context& ctx, std::string_view id);

 private:
  friend kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::ExperienceRepository> repo,
                                                   std::shared_ptr<const kit::WallClock>);
  explicit Service(std::shared_ptr<persist::ExperienceRepository> repo) : repo_(std::move(repo)) {}
  const std::shared_ptr<persist::ExperienceRepository> repo_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the experiences
};

// "experience repository is required".
kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::ExperienceRepository> repo,
                                          std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

// The general settings' switch and read limit.
using PromptConfig = port::ExperienceSettings;

// The experience block of the system prompt, as the turn loop's section.
class PromptSection : public port::PromptSource {
 public:
  PromptSection(std::shared_ptr<PromptStore> store, std::shared_ptr<PromptConfig> config)
      : store_(std::move(store)), config_(std::move(config)) {}
  // Empty while the library is off or holds no enabled experience.
  kit::Result<std::string> Prompt(const kit::Context& ctx) override;

 private:
  const std::shared_ptr<PromptStore> store_;
  const std::shared_ptr<PromptConfig> config_;
};

// "experience store is required", then "experience config is required".
kit::Result<std::shared_ptr<PromptSection>> NewPrompt(std::shared_ptr<PromptStore> store,
                                                      std::shared_ptr<PromptConfig> config);

}  // namespace harness::experience
