// Preset ids and the operations of the settings service that read the
// catalogue: listing it as model records, finding and resolving one preset,
// and its stored step limit.
#include "harness/settings/preset.h"

#include <fmt/format.h>

#include "harness/persist/product_prompt.h"
#include "harness/persist/values.h"
#include "harness/settings/service.h"
#include "kit/mutex.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::settings {

const kit::Error ErrPresetNotAccessible("preset models are not accessible");
const kit::Error ErrPresetModelNotFound(kit::ErrorKind::kNotFound, "preset model not found");

namespace {

// "<sentinel>: <detail>", the sentinel kept recognisable.
kit::Error WithDetail(const kit::Error& sentinel, std::string_view detail) {
  // The sentinel is passed on as the cause as well as in the text, so kit::Is still matches it
  // after the detail is added.
  return kit::Error(fmt::format("{}: {}", sentinel.message(), detail), {sentinel});
}

}  // namespace

std::optional<std::string> ParsePresetID(std::string_view id) {
  id = kit::TrimSpace(id);
  if (id.size() < kPresetPrefix.size() || !kit::HasPrefix(id, kPresetPrefix)) return std::nullopt;
  // The first trim reaches only the outer ends, so blanks after the prefix need a second one:
  // "preset:  gpt-4o " gives "gpt-4o".
  std::string_view name = kit::TrimSpace(id.substr(kPresetPrefix.size()));
  if (name.empty()) return std::nullopt;
  return std::string(name);
}

kit::Status RejectPresetID(std::string_view id) {
  if (!ParsePresetID(id)) return {};
  // The detail is the caller's trimmed id, not a rebuilt one, so blanks after the prefix stay in
  // the message.
  return kit::Fail(WithDetail(ErrPresetNotAccessible, kit::TrimSpace(id)));
}

std::shared_ptr<PresetSource> Service::presetSource() const {
  // The lock covers only the copy of the pointer. Callers then fetch the catalogue without holding
  // mu_, and their copy keeps the source alive if another one is attached meanwhile.
  kit::MutexLock lock(mu_);
  return presets_;
}

kit::Result<std::unordered_map<std::string, persist::PresetUsage>> Service::presetUsageByID(
    const kit::Context& ctx) {
  auto usages = models_->ListPresetUsages(ctx);
  if (!usages) return kit::Fail(usages.error());
  std::unordered_map<std::string, persist::PresetUsage> out;
  for (auto& u : *usages) {
    // The key is copied before the record is moved into the map, so the move cannot empty it.
    std::string key = u.model_id;
    out.emplace(std::move(key), std::move(u));
  }
  return out;
}

// Builds the records in catalogue order and lays the stored step limits over them. A failure of
// the source or of the usage store fails the whole list.
kit::Result<std::vector<persist::LLMModel>> Service::presetsAsModels(const kit::Context& ctx) {
  std::shared_ptr<PresetSource> source = presetSource();
  if (!source) return kit::Fail("preset catalog is required");
  auto catalog = source->Catalog(ctx);
  if (!catalog) return kit::Fail(catalog.error());
  auto usages = presetUsageByID(ctx);
  if (!usages) return kit::Fail(usages.error());

  // One clock reading serves the whole list, so a preset without a stored usage has equal creation
  // and update times.
  const kit::Time now = clock_->Now().UTC();
  const std::string api_key(kit::TrimSpace(catalog->APIKey));
  const std::string base_url(kit::TrimSpace(catalog->BaseURL));
  std::vector<persist::LLMModel> out;
  out.reserve(catalog->Models.size());
  for (const PresetModel& p : catalog->Models) {
    std::string model_name(kit::TrimSpace(p.OpenAIModel));
    std::string display_name(kit::TrimSpace(p.Name));
    // One blank name rejects the whole catalogue, so lookups of its complete entries fail too.
    if (model_name.empty() || display_name.empty()) return kit::Fail("preset catalog model is incomplete");
    persist::LLMModel m;
    // The id is rebuilt from the trimmed name and must be set before model_name is moved from
    // below. Usage rows are matched against this exact form.
    m.id = std::string(kPresetPrefix) + model_name;
    m.name = std::move(display_name);
    m.openai_api_key = api_key;
    m.openai_model = std::move(model_name);
    m.openai_base_url = base_url;
    m.chat_mode = p.ChatMode;
    m.system_prompt = std::string(persist::ProductPrompt());
    m.extra_body = "{}";
    m.max_steps = kPresetDefaultMaxSteps;
    m.context_window = p.ContextWindow;
    m.created_at = now;
    m.updated_at = now;
    // A stored row replaces the default, for example 80 instead of 150, and brings its own update
    // time; created_at stays the time of this lookup.
    if (auto it = usages->find(m.id); it != usages->end()) {
      m.max_steps = it->second.max_steps;
      m.updated_at = it->second.updated_at;
    }
    out.push_back(std::move(m));
  }
  return out;
}

kit::Result<persist::LLMModel> Service::findPreset(const kit::Context& ctx, std::string_view id) {
  auto name = ParsePresetID(id);
  if (!name) return kit::Fail("invalid preset model id");
  auto presets = presetsAsModels(ctx);
  if (!presets) return kit::Fail(presets.error());
  for (auto& m : *presets) {
    // Names are compared exactly, and the first match wins when the catalogue repeats one.
    if (m.openai_model == *name) return std::move(m);
  }
  return kit::Fail(WithDetail(ErrPresetModelNotFound, *name));
}

kit::Result<persist::LLMModel> Service::resolvePreset(const kit::Context& ctx, std::string_view id) {
  auto m = findPreset(ctx, id);
  if (!m) return m;
  // Checked here and not in findPreset, so a preset without a key can still be found and have its
  // step limit changed.
  if (kit::TrimSpace(m->openai_api_key).empty()) return kit::Fail("openai_api_key is required");
  return m;
}

// Takes only max_steps from the given model. The preset is looked up and the limit parsed before
// the save, so an unknown id or a bad limit writes nothing.
kit::Result<persist::LLMModel> Service::updatePresetUsage(const kit::Context& ctx, std::string_view id,
                                                          const persist::LLMModel& model) {
  auto preset = findPreset(ctx, id);
  if (!preset) return preset;
  auto max_steps = persist::ParseMaxSteps(model.max_steps);
  if (!max_steps) return kit::Fail(max_steps.error());
  // Keyed by the rebuilt id, not the caller's spelling, so that presetsAsModels finds the row
  // again.
  persist::PresetUsage usage{preset->id, *max_steps, clock_->Now().UTC()};
  if (auto st = models_->SavePresetUsage(ctx, usage); !st) return kit::Fail(st.error());
  // The record was built before the save, so the new values are copied in, which spares a second
  // catalogue fetch.
  preset->max_steps = usage.max_steps;
  preset->updated_at = usage.updated_at;
  return preset;
}

kit::Result<std::vector<persist::PresetUsage>> Service::ListPresetUsages(const kit::Context& ctx) {
  // Reads the store without asking the catalogue, so rows of presets no longer offered are
  // included.
  return models_->ListPresetUsages(ctx);
}

}  // namespace harness::settings
