// The model settings: the user's custom models, the default model, the step
// limits of preset models, and the turn of a model id (custom or preset) into
// the ModelConfig of one model call. Nothing is cached; every call reads the
// store (and, for preset ids, the catalogue) afresh. All methods are safe from
// any thread; the preset source is published under a lock and called outside it.
#pragma once

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "harness/core/model.h"
#include "harness/persist/models.h"
#include "harness/persist/settings.h"
#include "harness/port/models.h"
#include "harness/settings/preset.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace harness::settings {

// The settings page's view: the effective default (a stale or missing default
// falls back to the oldest custom model, reported but not stored), the custom
// models oldest first, and whether the default can run. A hosted default whose
// catalogue cannot be read stays the default, not configured, with the cause
// in default_error.
struct SettingsSnapshot {
  persist::Settings settings;
  std::vector<persist::LLMModel> models;
  bool configured = false;
  std::optional<kit::Error> default_error;
};

// The turn loop's model resolver, the instance manager's model source and
// the custom model tools' store.
class Service : public port::ModelResolver, public port::ModelSource, public port::CustomModels {
 public:
  Service(const Service&) = delete;
  Service& operator=(const Service&) = delete;

  // Attaches the catalogue of preset models; until then every preset lookup
  // fails with "preset catalog is required".
  void SetPresetSource(std::shared_ptr<PresetSource> presets);

  // The stored settings record; ErrSettingsNotFound before the first write.
  kit::Result<persist::Settings> Get(const kit::Context& ctx);
  // Sets (or, with a blank id, clears) the default model. A non-empty id must
  // name a custom model or a preset of the catalogue; otherwise the failure is
  // logged and returned as "default model: <cause>".
  kit::Result<persist::Settings> Save(const kit::Context& ctx, std::string_view default_model_id);
  // Never writes.
  kit::Result<SettingsSnapshot> Snapshot(const kit::Context& ctx);
  // The effective settings when the default can run, else an error telling
  // what is missing.
  kit::Result<persist::Settings> Require(const kit::Context& ctx);
  kit::Result<std::string> DefaultID(const kit::Context& ctx) override;

  // A custom model (stored fields as they are) or a preset (its key
  // required), always with the product system prompt.
  kit::Result<persist::LLMModel> lookupModel(const kit::Context& ctx, std::string_view id);
  // The model call configuration of a model id. A failed lookup is logged as
  // "resolve model <id>: <cause>" and returned as it is.
  kit::Result<core::ModelConfig> Resolve(const kit::Context& ctx, std::string_view id) override;

  // Every stored model, oldest first.
  kit::Result<std::vector<persist::LLMModel>> ListModels(const kit::Context& ctx);
  // ListModels without preset ids.
  kit::Result<std::vector<persist::LLMModel>> ListCustomModels(const kit::Context& ctx) override;
  kit::Result<persist::LLMModel> GetCustomModel(const kit::Context& ctx, std::string_view id) override;
  // Stores a new custom model under a fresh id (any given id is ignored) and
  // makes it the default when none is chosen.
  kit::Result<persist::LLMModel> CreateModel(const kit::Context& ctx, persist::LLMModel model) override;
  // A preset id changes only that preset's step limit; any other id goes to
  // UpdateCustomModel. Given the custom model's updated_at as the caller
  // read it, a model changed since is not written over (kit/version.h).
  kit::Result<persist::LLMModel> UpdateModel(const kit::Context& ctx, std::string_view id, persist::LLMModel model,
                                             const std::optional<kit::Time>& version = std::nullopt);
  // Replaces every field of the stored model but its id and creation time.
  kit::Result<persist::LLMModel> UpdateCustomModel(const kit::Context& ctx, std::string_view id,
                                                   persist::LLMModel model) override;
  // Refused for the default while another custom model exists; deleting the
  // only model clears the default first.
  kit::Status DeleteModel(const kit::Context& ctx, std::string_view id) override;
  // The changed step limits of presets, by preset id.
  kit::Result<std::vector<persist::PresetUsage>> ListPresetUsages(const kit::Context& ctx);

 private:
  friend kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::SettingsRepository> repo,
                                                   std::shared_ptr<persist::ModelRepository> models,
                                                   std::shared_ptr<const kit::WallClock>);
  Service(std::shared_ptr<persist::SettingsRepository> repo, std::shared_ptr<persist::ModelRepository> models)
      : repo_(std::move(repo)), models_(std::move(models)) {}

  kit::Status ensureDefault(const kit::Context& ctx, const std::string& id);

  std::shared_ptr<PresetSource> presetSource() const;
  kit::Result<std::vector<persist::LLMModel>> presetsAsModels(const kit::Context& ctx);
  kit::Result<persist::LLMModel> findPreset(const kit::Context& ctx, std::string_view id);
  kit::Result<persist::LLMModel> resolvePreset(const kit::Context& ctx, std::string_view id);
  kit::Result<std::unordered_map<std::string, persist::PresetUsage>> presetUsageByID(const kit::Context& ctx);
  kit::Result<persist::LLMModel> updateCustom(const kit::Context& ctx, std::string_view id, persist::LLMModel model,
                                              const std::optional<kit::Time>& version);
  kit::Result<persist::LLMModel> updatePresetUsage(const kit::Context& ctx, std::string_view id,
                                                   const persist::LLMModel& model);

  const std::shared_ptr<persist::SettingsRepository> repo_;
  const std::shared_ptr<persist::ModelRepository> models_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the settings and preset use

  // Serialises the custom model updates, so that an update's version check
  // and its write are one step.
  kit::Mutex updateMu_;
  mutable kit::Mutex mu_;  // guards presets_
  std::shared_ptr<PresetSource> presets_ GUARDED_BY(mu_);
};

// Errors "settings repository is required", "models repository is required",
// checked in this order.
kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::SettingsRepository> repo,
                                          std::shared_ptr<persist::ModelRepository> models,
                                          std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

}  // namespace harness::settings
