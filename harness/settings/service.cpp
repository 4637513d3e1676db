/*
 * Turns stored model records and the stored default into what callers use, and checks records
 * before they are written. Each id is trimmed, then ParsePresetID picks the branch: preset ids go
 * to the preset methods or are refused, other ids go to the model repository. Create and update
 * pass through normalizeModel; Resolve goes through lookupModel and then toModelConfig, which
 * parses the stored text again. Snapshot works out the effective default, Require turns it into
 * settings or an error, and DefaultID takes the id from there.
 */
#include "harness/settings/service.h"

#include <algorithm>

#include "harness/persist/errors.h"
#include "harness/persist/product_prompt.h"
#include "harness/persist/values.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"
#include "kit/version.h"

namespace harness::settings {

namespace {

// Used for keys in place of empty(), because a stored row may hold a key of spaces only, which
// must not count as configured.
bool Blank(std::string_view s) { return kit::TrimSpace(s).empty(); }

// normalizeModel: the checks of a custom model about to be written, in the
// order the settings page shows them. On success the extra body is in its
// re-encoded form and the system prompt is the product's.
kit::Status normalizeModel(persist::LLMModel& m) {
  // Trimming comes before the empty checks, so a name of "   " is refused. chat_mode is not
  // trimmed, so " responses" reaches its parser with the space.
  m.name = std::string(kit::TrimSpace(m.name));
  m.openai_api_key = std::string(kit::TrimSpace(m.openai_api_key));
  m.openai_model = std::string(kit::TrimSpace(m.openai_model));
  m.openai_base_url = std::string(kit::TrimSpace(m.openai_base_url));
  m.system_prompt = std::string(persist::ProductPrompt());
  if (m.name.empty()) return kit::Fail("model name is required");
  if (m.openai_api_key.empty()) return kit::Fail("openai_api_key is required");
  if (m.openai_model.empty()) return kit::Fail("openai_model is required");
  // These three parsers serve only as checks: their results are dropped and the fields keep the
  // given values.
  if (auto r = persist::ParseChatMode(m.chat_mode); !r) return kit::Fail(r.error());
  if (auto r = persist::ParseMaxSteps(m.max_steps); !r) return kit::Fail(r.error());
  if (auto r = persist::ParseContextWindow(m.context_window); !r) return kit::Fail(r.error());
  auto body = persist::ParseExtraBody(m.extra_body);
  if (!body) return kit::Fail(body.error());
  // Storing the re-encoded text makes spacing and key order irrelevant: {"b": 1, "a": 2} is kept
  // as {"a":2,"b":1}.
  m.extra_body = std::move(body->text);
  return {};
}

// Parses the record again because a row may hold values that never went through normalizeModel.
// With several bad fields the extra body's error wins, then the chat mode's, then the step
// limit's.
kit::Result<core::ModelConfig> toModelConfig(const persist::LLMModel& m) {
  auto body = persist::ParseExtraBody(m.extra_body);
  if (!body) return kit::Fail(body.error());
  auto mode = persist::ParseChatMode(m.chat_mode);
  if (!mode) return kit::Fail(mode.error());
  auto max_steps = persist::ParseMaxSteps(m.max_steps);
  if (!max_steps) return kit::Fail(max_steps.error());
  core::ModelConfig cfg;
  cfg.ID = m.id;
  cfg.Name = m.name;
  cfg.Model = m.openai_model;
  cfg.APIKey = m.openai_api_key;
  cfg.BaseURL = m.openai_base_url;
  cfg.ChatMode = std::move(*mode);
  cfg.SystemPrompt = std::string(persist::ProductPrompt());
  cfg.ExtraBody = std::move(body->object);
  cfg.MaxSteps = *max_steps;
  cfg.ContextWindow = m.context_window;
  return cfg;
}

// Expects a trimmed id; a single space would pass, so callers trim first.
kit::Status ModelIDRequired(std::string_view id) {
  if (id.empty()) return kit::Fail("model id is required");
  return {};
}

}  // namespace

kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<persist::SettingsRepository> repo,
                                          std::shared_ptr<persist::ModelRepository> models,
                                          std::shared_ptr<const kit::WallClock> clock) {
  if (!repo) return kit::Fail("settings repository is required");
  if (!models) return kit::Fail("models repository is required");
  // The constructor is private and New is a friend, so the object is made with new here;
  // std::make_shared could not reach the constructor.
  std::shared_ptr<Service> s(new Service(std::move(repo), std::move(models)));
  // An explicit null clock also falls back to the real one, so the methods that stamp times can
  // use clock_ without a check.
  s->clock_ = clock ? std::move(clock) : kit::RealClock();
  return s;
}

void Service::SetPresetSource(std::shared_ptr<PresetSource> presets) {
  kit::MutexLock lock(mu_);
  presets_ = std::move(presets);
}

kit::Result<persist::Settings> Service::Get(const kit::Context& ctx) { return repo_->Get(ctx); }

kit::Result<persist::Settings> Service::Save(const kit::Context& ctx, std::string_view default_model_id) {
  std::string id(kit::TrimSpace(default_model_id));
  // A blank id skips the lookup and is written as it is, which is how the default gets cleared.
  if (!id.empty()) {
    if (ParsePresetID(id)) {
      // lookupModel would also demand the preset's key. Here the preset only has to be found;
      // Snapshot looks at its key later.
      if (auto m = findPreset(ctx, id); !m) {
        kit::Log("save default preset {}: {}", id, m.error());
        return kit::Fail(kit::Wrap(m.error(), "default model"));
      }
    } else if (auto m = lookupModel(ctx, id); !m) {
      kit::Log("save default model {}: {}", id, m.error());
      return kit::Fail(kit::Wrap(m.error(), "default model"));
    }
  }
  persist::Settings s{std::move(id), clock_->Now().UTC()};
  if (auto st = repo_->Save(ctx, s); !st) return kit::Fail(st.error());
  return s;
}

kit::Result<SettingsSnapshot> Service::Snapshot(const kit::Context& ctx) {
  SettingsSnapshot snap;
  // A missing settings row is no failure: the settings keep their initial values and the models
  // below may still supply a default.
  if (auto s = repo_->Get(ctx); s) {
    snap.settings = std::move(*s);
  } else if (!kit::Is(s.error(), persist::ErrSettingsNotFound)) {
    return kit::Fail(s.error());
  }
  auto models = ListModels(ctx);
  if (!models) return kit::Fail(models.error());
  snap.models = std::move(*models);

  std::string id(kit::TrimSpace(snap.settings.default_model_id));
  // Means that the stored default stands, not that it can run; it only holds back the fallback to
  // the oldest model.
  bool found = false;
  if (!id.empty()) {
    if (ParsePresetID(id)) {
      auto preset = findPreset(ctx, id);
      if (preset) {
        found = true;
        snap.configured = !Blank(preset->openai_api_key);
      } else if (!kit::Is(preset.error(), ErrPresetModelNotFound)) {
        // The catalogue cannot be read (the account service is down): the
        // custom models still serve, and the default is reported as it is,
        // unusable for now, with the cause.
        found = true;
        snap.default_error = preset.error();
      }
    } else {
      auto it = std::find_if(snap.models.begin(), snap.models.end(),
                             [&](const persist::LLMModel& m) { return m.id == id; });
      if (it != snap.models.end()) {
        found = true;
        snap.configured = !Blank(it->openai_api_key);
      }
    }
  }
  // ListModels sorts oldest first, so front() is the oldest model. With no models at all a stale
  // id stays in the result, with configured false.
  if (!found && !snap.models.empty()) {
    id = snap.models.front().id;
    snap.configured = !Blank(snap.models.front().openai_api_key);
  }
  snap.settings.default_model_id = std::move(id);
  return snap;
}

// The order of the checks decides the message: an unreadable catalogue is reported before missing
// models or keys.
kit::Result<persist::Settings> Service::Require(const kit::Context& ctx) {
  auto snap = Snapshot(ctx);
  if (!snap) return kit::Fail(snap.error());
  if (snap->configured) return std::move(snap->settings);
  if (snap->default_error) {
    return kit::Fail(kit::Wrap(*snap->default_error, "default model {} is unavailable", snap->settings.default_model_id));
  }
  if (snap->models.empty()) return kit::Fail("no model configured; add a model in settings first");
  // The oldest model has a key, so it cannot be the default that failed: had Snapshot fallen back
  // to it, configured would be true.
  if (!Blank(snap->models.front().openai_api_key)) {
    return kit::Fail("no default model configured; set one in settings first");
  }
  return kit::Fail("openai_api_key is required");
}

// May return a fallback id that is not the one in the store, since it reads the result of
// Snapshot.
kit::Result<std::string> Service::DefaultID(const kit::Context& ctx) {
  auto s = Require(ctx);
  if (!s) return kit::Fail(s.error());
  return std::move(s->default_model_id);
}

kit::Result<persist::LLMModel> Service::lookupModel(const kit::Context& ctx, std::string_view id) {
  std::string_view trimmed = kit::TrimSpace(id);
  if (auto st = ModelIDRequired(trimmed); !st) return kit::Fail(st.error());
  if (ParsePresetID(trimmed)) return resolvePreset(ctx, trimmed);
  auto m = models_->Get(ctx, trimmed);
  if (!m) return m;
  // Replaces the prompt on reading too, so a row holding some other text still yields the
  // product's.
  m->system_prompt = std::string(persist::ProductPrompt());
  return m;
}

kit::Result<core::ModelConfig> Service::Resolve(const kit::Context& ctx, std::string_view id) {
  auto m = lookupModel(ctx, id);
  if (!m) {
    kit::Log("resolve model {}: {}", id, m.error());
    return kit::Fail(m.error());
  }
  return toModelConfig(*m);
}

kit::Result<std::vector<persist::LLMModel>> Service::ListModels(const kit::Context& ctx) {
  auto models = models_->List(ctx);
  if (!models) return models;
  // Stored times drop trailing zeros, so the text order of two creations in
  // one second may not be their time order; order by the instant, keeping the
  // store's order for equal times.
  std::stable_sort(models->begin(), models->end(),
                   [](const persist::LLMModel& a, const persist::LLMModel& b) { return a.created_at < b.created_at; });
  for (auto& m : *models) m.system_prompt = std::string(persist::ProductPrompt());
  return models;
}

kit::Result<std::vector<persist::LLMModel>> Service::ListCustomModels(const kit::Context& ctx) {
  auto models = ListModels(ctx);
  if (!models) return models;
  // Erasing keeps the order of what remains, so the result is still oldest first.
  std::erase_if(*models, [](const persist::LLMModel& m) { return ParsePresetID(m.id).has_value(); });
  return models;
}

kit::Result<persist::LLMModel> Service::GetCustomModel(const kit::Context& ctx, std::string_view id) {
  std::string_view trimmed = kit::TrimSpace(id);
  if (auto st = ModelIDRequired(trimmed); !st) return kit::Fail(st.error());
  if (auto st = RejectPresetID(trimmed); !st) return kit::Fail(st.error());
  auto m = models_->Get(ctx, trimmed);
  if (!m) return m;
  // The id of the row itself is checked as well, so the rule holds for the record returned and not
  // just for the id asked for.
  if (auto st = RejectPresetID(m->id); !st) return kit::Fail(st.error());
  m->system_prompt = std::string(persist::ProductPrompt());
  return m;
}

kit::Result<persist::LLMModel> Service::CreateModel(const kit::Context& ctx, persist::LLMModel model) {
  model.id = core::NewID();
  model.created_at = clock_->Now().UTC();
  model.updated_at = model.created_at;
  if (auto st = normalizeModel(model); !st) return kit::Fail(st.error());
  if (auto st = models_->Create(ctx, model); !st) return kit::Fail(st.error());
  // Runs after the row is written, so a default chosen here names a model that is already stored.
  if (auto st = ensureDefault(ctx, model.id); !st) return kit::Fail(st.error());
  return model;
}

kit::Status Service::ensureDefault(const kit::Context& ctx, const std::string& id) {
  auto s = repo_->Get(ctx);
  if (s) {
    // Any non-empty id counts as a choice, even one whose model is gone.
    if (!s->default_model_id.empty()) return {};
  } else if (!kit::Is(s.error(), persist::ErrSettingsNotFound)) {
    return kit::Fail(s.error());
  }
  return repo_->Save(ctx, persist::Settings{id, clock_->Now().UTC()});
}

kit::Result<persist::LLMModel> Service::UpdateModel(const kit::Context& ctx, std::string_view id,
                                                    persist::LLMModel model, const std::optional<kit::Time>& version) {
  std::string_view trimmed = kit::TrimSpace(id);
  if (auto st = ModelIDRequired(trimmed); !st) return kit::Fail(st.error());
  // The version is not passed on for a preset; it is compared with a custom model's updated_at
  // only.
  if (ParsePresetID(trimmed)) return updatePresetUsage(ctx, trimmed, model);
  return updateCustom(ctx, trimmed, std::move(model), version);
}

kit::Result<persist::LLMModel> Service::UpdateCustomModel(const kit::Context& ctx, std::string_view id,
                                                          persist::LLMModel model) {
  return updateCustom(ctx, id, std::move(model), std::nullopt);
}

kit::Result<persist::LLMModel> Service::updateCustom(const kit::Context& ctx, std::string_view id,
                                                     persist::LLMModel model, const std::optional<kit::Time>& version) {
  std::string_view trimmed = kit::TrimSpace(id);
  if (auto st = ModelIDRequired(trimmed); !st) return kit::Fail(st.error());
  if (auto st = RejectPresetID(trimmed); !st) return kit::Fail(st.error());
  // Taken before the read. If two updates with the same version could both read first, both would
  // pass the check and the second would overwrite the first.
  kit::MutexLock lock(updateMu_);
  auto stored = models_->Get(ctx, trimmed);
  if (!stored) return kit::Fail(stored.error());
  if (auto st = RejectPresetID(stored->id); !st) return kit::Fail(st.error());
  if (auto st = kit::CheckVersion(version, stored->updated_at); !st) return kit::Fail(st.error());
  // Whatever id and creation time the caller put in the model are overwritten from the stored row.
  model.id = stored->id;
  model.created_at = stored->created_at;
  model.updated_at = kit::NextStamp(stored->updated_at, clock_->Now().UTC());
  // Checked before the write, so an invalid change leaves the stored row as it was.
  if (auto st = normalizeModel(model); !st) return kit::Fail(st.error());
  if (auto st = models_->Update(ctx, model); !st) return kit::Fail(st.error());
  return model;
}

kit::Status Service::DeleteModel(const kit::Context& ctx, std::string_view id) {
  std::string_view trimmed = kit::TrimSpace(id);
  if (auto st = ModelIDRequired(trimmed); !st) return st;
  if (auto st = RejectPresetID(trimmed); !st) return st;
  // An unknown id fails here, before the default is looked at or cleared.
  if (auto m = models_->Get(ctx, trimmed); !m) return kit::Fail(m.error());
  auto s = repo_->Get(ctx);
  if (!s && !kit::Is(s.error(), persist::ErrSettingsNotFound)) return kit::Fail(s.error());
  if (s && s->default_model_id == trimmed) {
    auto models = ListCustomModels(ctx);
    if (!models) return kit::Fail(models.error());
    // The count includes the model being deleted: 2 means another one could take over as default,
    // 1 means this is the last. Rows with preset ids are not counted.
    if (models->size() > 1) return kit::Fail("cannot delete the default model; set another default first");
    // The default is cleared before the row goes, so a failure between the two steps leaves no
    // default rather than one naming a deleted model.
    if (auto st = repo_->Save(ctx, persist::Settings{"", clock_->Now().UTC()}); !st) return st;
  }
  return models_->Delete(ctx, trimmed);
}

}  // namespace harness::settings
