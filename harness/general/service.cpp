/*
 * Moves four settings between dictionary text and the typed Settings value. Reads fetch one key at
 * a time through boolValue or intValue, which trim, parse and check the text. Save applies the
 * same range validators to its arguments, writes under saveMu_ and then answers through Get, so
 * what it returns has passed the read path too. Because both directions share the validators and
 * the "true"/"false" spellings, a change to either must hold for values already stored.
 */
#include "harness/general/service.h"

#include <fmt/format.h>

#include <limits>
#include <string>

#include "kit/json.h"
#include "kit/strconv.h"
#include "kit/text.h"
#include "kit/timefmt.h"
#include "kit/version.h"

namespace harness::general {

namespace {

// Both bounds are inclusive: 1 and 100 pass, 0 and 101 fail. The empty Status returned at the end
// means success. The signature must stay a plain function on int64_t, as intValue takes it by
// pointer.
kit::Status validateReadLimit(int64_t n) {
  if (n < kMinReadLimit) return kit::Failf("experience_read_limit must be >= {}", kMinReadLimit);
  if (n > kMaxReadLimit) return kit::Failf("experience_read_limit must be <= {}", kMaxReadLimit);
  return {};
}

kit::Status validateSubagentMaxCount(int64_t n) {
  if (n < kMinSubagentMaxCount) return kit::Failf("subagent_max_count must be >= {}", kMinSubagentMaxCount);
  if (n > kMaxSubagentMaxCount) return kit::Failf("subagent_max_count must be <= {}", kMaxSubagentMaxCount);
  return {};
}

// Writes exactly the two spellings that boolValue accepts; any other text would make the next read
// fail.
std::string_view BoolText(bool v) { return v ? "true" : "false"; }

}  // namespace

kit::OrderedJSON ToJSON(const Settings& s) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["experience_enabled"] = s.ExperienceEnabled;
  j["experience_read_limit"] = s.ExperienceReadLimit;
  j["agent_open_enabled"] = s.AgentOpenEnabled;
  j["subagent_max_count"] = s.SubagentMaxCount;
  return j;
}

kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::DictRepository> repo,
                                          std::shared_ptr<const kit::WallClock> clock) {
  if (!repo) return kit::Fail("dict repository is required");
  // The constructor is private and New is a friend, so the object is built with new here;
  // std::make_shared could not reach it.
  std::shared_ptr<Service> s(new Service(std::move(repo)));
  // A null clock passed explicitly falls back to the real one, just like the default argument.
  s->clock_ = clock ? std::move(clock) : kit::RealClock();
  return s;
}

kit::Result<bool> Service::boolValue(const kit::Context& ctx, std::string_view key) {
  auto e = repo_->Get(ctx, key);
  if (!e) return kit::Fail(e.error());
  std::string_view v = kit::TrimSpace(e->value);
  if (v == "true") return true;
  if (v == "false") return false;
  // The comparison uses the trimmed text but the message quotes the raw one, so stray blanks show
  // up: " yes " is reported with its spaces.
  return kit::Failf("dict {} has invalid value {}", key, kit::Quote(e->value));
}

kit::Result<int64_t> Service::intValue(const kit::Context& ctx, std::string_view key,
                                       kit::Status (*check)(int64_t)) {
  auto e = repo_->Get(ctx, key);
  if (!e) return kit::Fail(e.error());
  auto n = kit::ParseInt(kit::TrimSpace(e->value));
  if (!n) return kit::Fail(kit::Wrap(n.error(), "dict {} must be an integer", key));
  // The range check runs after parsing and its error passes on unwrapped. A stored "abc" is thus
  // reported under the dictionary key, while "0" is reported as experience_read_limit.
  if (auto st = check(*n); !st) return kit::Fail(st.error());
  return *n;
}

// Takes no lock of its own, because Save calls it while already holding saveMu_.
kit::Result<Settings> Service::Get(const kit::Context& ctx) {
  Settings s;
  auto enabled = boolValue(ctx, kKeyExperienceEnabled);
  if (!enabled) return kit::Fail(enabled.error());
  s.ExperienceEnabled = *enabled;
  auto limit = intValue(ctx, kKeyExperienceReadLimit, validateReadLimit);
  if (!limit) return kit::Fail(limit.error());
  s.ExperienceReadLimit = *limit;
  auto open = boolValue(ctx, kKeyAgentOpenEnabled);
  if (!open) return kit::Fail(open.error());
  s.AgentOpenEnabled = *open;
  auto max_count = intValue(ctx, kKeySubagentMaxCount, validateSubagentMaxCount);
  if (!max_count) return kit::Fail(max_count.error());
  s.SubagentMaxCount = *max_count;
  return s;
}

kit::Result<Settings> Service::Save(const kit::Context& ctx, bool experience_enabled, int64_t experience_read_limit,
                                    bool agent_open_enabled, int64_t subagent_max_count,
                                    const std::optional<Settings>& version) {
  if (auto st = validateReadLimit(experience_read_limit); !st) return kit::Fail(st.error());
  if (auto st = validateSubagentMaxCount(subagent_max_count); !st) return kit::Fail(st.error());
  kit::MutexLock lock(saveMu_);
  if (version) {
    // Skipping the check when the stored group is unreadable lets a versioned save still replace a
    // malformed value.
    if (auto stored = Get(ctx)) {
      if (auto st = kit::CheckVersion(version, *stored); !st) return kit::Fail(st.error());
    }
  }
  const kit::Time now = clock_->Now().UTC();
  const persist::DictEntry entries[] = {
      {std::string(kKeyExperienceEnabled), std::string(BoolText(experience_enabled)), now},
      {std::string(kKeyExperienceReadLimit), fmt::format("{}", experience_read_limit), now},
      {std::string(kKeyAgentOpenEnabled), std::string(BoolText(agent_open_enabled)), now},
      {std::string(kKeySubagentMaxCount), fmt::format("{}", subagent_max_count), now},
  };
  for (const auto& e : entries) {
    if (auto st = repo_->Set(ctx, e); !st) return kit::Fail(st.error());
  }
  return Get(ctx);
}

kit::Result<bool> Service::ExperienceEnabled(const kit::Context& ctx) {
  return boolValue(ctx, kKeyExperienceEnabled);
}

kit::Result<int64_t> Service::ExperienceReadLimit(const kit::Context& ctx) {
  return intValue(ctx, kKeyExperienceReadLimit, validateReadLimit);
}

kit::Result<int64_t> Service::SubagentMaxCount(const kit::Context& ctx) {
  return intValue(ctx, kKeySubagentMaxCount, validateSubagentMaxCount);
}

}  // namespace harness::general
