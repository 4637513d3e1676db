// The general settings: four user settings kept as text in the agent store's
// dictionary and handed out typed and range-checked. A malformed stored value
// is reported, never repaired or clamped. No state of its own; saves run one
// at a time under the service's save lock. Safe from any thread as its
// repository is.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string_view>

#include "harness/persist/settings.h"
#include "harness/port/prompts.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json_fwd.h"
#include "kit/mutex.h"

namespace harness::general {

// The dictionary keys.
inline constexpr std::string_view kKeyExperienceEnabled = "experience.enabled";
inline constexpr std::string_view kKeyExperienceReadLimit = "experience.read_limit";
inline constexpr std::string_view kKeyAgentOpenEnabled = "agent.open_enabled";
inline constexpr std::string_view kKeySubagentMaxCount = "subagent.max_count";

// Accepted ranges.
inline constexpr int64_t kMinReadLimit = 1;
inline constexpr int64_t kMaxReadLimit = 100;
inline constexpr int64_t kMinSubagentMaxCount = 1;
inline constexpr int64_t kMaxSubagentMaxCount = 20;

struct Settings {
  bool ExperienceEnabled = false;
  int64_t ExperienceReadLimit = 0;
  bool AgentOpenEnabled = false;
  int64_t SubagentMaxCount = 0;
  friend bool operator==(const Settings&, const Settings&) = default;
};

// {"experience_enabled", "experience_read_limit", "agent_open_enabled",
// "subagent_max_count"}, in this order.
kit::OrderedJSON ToJSON(const Settings& s);

// The experience switch and read limit of the experience section and tools.
class Service : public port::ExperienceSettings {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // All four values; the first bad or missing key fails the whole read.
  kit::Result<Settings> Get(const kit::Context& ctx);
  // Checks both ranges before anything is written, writes the four keys in
  // the order of Get, and returns them as read back. The settings are their
  // own version: given the ones the caller read (kit/version.h), a save is
  // refused when they are no longer the stored ones (a group that cannot be
  // read now is not checked).
  kit::Result<Settings> Save(const kit::Context& ctx, bool experience_enabled, int64_t experience_read_limit,
                             bool agent_open_enabled, int64_t subagent_max_count,
                             const std::optional<Settings>& version = std::nullopt);

  kit::Result<bool> ExperienceEnabled(const kit::Context& ctx) override;
  // 1 to 100.
  kit::Result<int64_t> ExperienceReadLimit(const kit::Context& ctx) override;
  // Most child agents running at once for one parent, 1 to 20.
  kit::Result<int64_t> SubagentMaxCount(const kit::Context& ctx);

 private:
  friend kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::DictRepository> repo,
                                                   std::shared_ptr<const kit::WallClock>);
  explicit Service(std::shared_ptr<persist::DictRepository> repo) : repo_(std::move(repo)) {}

  kit::Result<bool> boolValue(const kit::Context& ctx, std::string_view key);
  kit::Result<int64_t> intValue(const kit::Context& ctx, std::string_view key, kit::Status (*check)(int64_t));

  const std::shared_ptr<persist::DictRepository> repo_;
  // Serialises the saves, so that a save's version check and its writes are
  // one step.
  kit::Mutex saveMu_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the values
};

// "dict repository is required" when repo is absent.
kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::DictRepository> repo,
                                          std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

}  // namespace harness::general
