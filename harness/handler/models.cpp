/*
 * Handles the settings and custom model routes: decodes a JSON body, passes it to the shared
 * settings service and answers with a view built from what the service returns. Saving settings
 * answers with the same payload as reading them, freshly read after the save. Creating a model
 * also runs the specialist function, after the model is stored. Update and the connection test
 * both accept a masked key and look up the stored one by id, so neither needs the client to hold
 * the real key. The test route stores nothing and calls the model directly.
 */
#include "harness/handler/models.h"

#include <chrono>

#include "harness/handler/mask.h"
#include "harness/handler/route.h"
#include "harness/persist/values.h"
#include "harness/provider/textchat/textchat.h"
#include "harness/settings/service.h"
#include "harness/view/view.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// The record of POST /models and PUT /models/:id.
kit::Result<kit::JSON> DecodeModelBody(const internal::httpx::Request& req) {
  // extra_body is taken as any JSON, so a wrong shape is refused later by the service with its own
  // message and not here as a decode error.
  return decodeJSON(req, {{"name", Field::kString},
                          {"openai_api_key", Field::kString},
                          {"openai_model", Field::kString},
                          {"openai_base_url", Field::kString},
                          {"chat_mode", Field::kString},
                          {"extra_body", Field::kAny},
                          {"max_steps", Field::kInt},
                          {"context_window", Field::kInt},
                          {"version", Field::kString}});
}

// The model record a body describes. extra_body is kept as the JSON text that
// was sent (an explicit null stays "null" so that it is refused as such); an
// absent one reads as empty text.
persist::LLMModel ModelFromBody(const kit::JSON& body) {
  // Only what the body carries is set here; the id comes from the path and the version is read
  // apart by UpdateModel.
  persist::LLMModel m;
  m.name = Str(body, "name");
  m.openai_api_key = Str(body, "openai_api_key");
  m.openai_model = Str(body, "openai_model");
  m.openai_base_url = Str(body, "openai_base_url");
  m.chat_mode = Str(body, "chat_mode");
  if (auto it = body.find("extra_body"); it != body.end()) m.extra_body = kit::Dump(*it);
  m.max_steps = Int(body, "max_steps");
  m.context_window = Int(body, "context_window");
  return m;
}

// The settings view shared by GET and PUT /settings; the status of a failure
// is always 500.
kit::Result<kit::OrderedJSON> SettingsPayload(settings::Service& svc, const kit::Context& ctx) {
  auto snap = svc.Snapshot(ctx);
  if (!snap) return kit::Fail(snap.error());
  auto models = harness::view::Models(snap->models);
  if (!models) return kit::Fail(models.error());
  auto usages = svc.ListPresetUsages(ctx);
  if (!usages) return kit::Fail(usages.error());
  kit::OrderedJSON presets = kit::OrderedJSON::array();
  for (const auto& u : *usages) presets.push_back({{"id", u.model_id}, {"max_steps", u.max_steps}});
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["configured"] = snap->configured;
  // The default in effect, which may differ from the stored one: with none stored it can name the
  // oldest custom model.
  j["default_model_id"] = snap->settings.default_model_id;
  // Only while the hosted default cannot be looked up: the cause, for the
  // page to show beside the models that still serve.
  if (snap->default_error) j["default_model_error"] = snap->default_error->message();
  j["models"] = std::move(*models);
  j["preset_usages"] = std::move(presets);
  // A zero time means no settings have been stored yet, so the key is left out.
  if (!snap->settings.updated_at.IsZero()) j["updated_at"] = kit::FormatStored(snap->settings.updated_at);
  return j;
}

}  // namespace

void Models::GetSettings(Exchange& ex) {
  auto view = SettingsPayload(*settings_, ex.req.ctx);
  if (!view) return fail(ex, view.error(), kFailed);
  reply(ex, *view);
}

void Models::SaveSettings(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"default_model_id", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  // Save comes first, so the payload below shows the default that now applies; if that read fails,
  // the client gets an error though the choice is stored.
  if (auto saved = settings_->Save(ex.req.ctx, Str(*body, "default_model_id")); !saved) {
    return fail(ex, saved.error(), kRefused);
  }
  auto view = SettingsPayload(*settings_, ex.req.ctx);
  if (!view) return fail(ex, view.error(), kFailed);
  reply(ex, *view);
}

void Models::ListModels(Exchange& ex) {
  auto models = settings_->ListModels(ex.req.ctx);
  if (!models) return fail(ex, models.error(), kFailed);
  auto view = harness::view::Models(*models);
  if (!view) return fail(ex, view.error(), kFailed);
  reply(ex, *view);
}

void Models::CreateModel(Exchange& ex) {
  auto body = DecodeModelBody(ex.req);
  if (!body) return fail(ex, body.error(), kRefused);
  auto created = settings_->CreateModel(ex.req.ctx, ModelFromBody(*body));
  if (!created) return fail(ex, created.error(), kRefused);
  // The model stays stored when the specialists cannot be created; a retry
  // creates a second model.
  if (auto st = ensure_specialists_(ex.req.ctx); !st) {
    kit::Log("ensure app agent profiles after create model: {}", st.error());
    return fail(ex, kit::Wrap(st.error(), "模型已保存，子 Agent 未创建"), kFailed);
  }
  auto view = harness::view::Model(*created);
  if (!view) return fail(ex, view.error(), kFailed);
  reply(ex, *view);
}

void Models::UpdateModel(Exchange& ex) {
  auto body = DecodeModelBody(ex.req);
  if (!body) return fail(ex, body.error(), kRefused);
  std::string id = ex.req.Param("id");
  persist::LLMModel model = ModelFromBody(*body);
  // Presets have no custom record to look up. A bare "preset:" does not parse as a preset and goes
  // on as a custom id.
  if (!settings::ParsePresetID(id)) {
    // The masked key (or none) sent back keeps the stored key.
    auto stored = settings_->GetCustomModel(ex.req.ctx, id);
    if (!stored) return fail(ex, stored.error(), kRecord);
    std::string_view sent = kit::TrimSpace(model.openai_api_key);
    // The trimmed text is used for the comparison only. A blank value and "********6789" both keep
    // a stored "sk-live-0123456789"; other text replaces it as sent.
    if (sent.empty() || IsMaskOf(sent, stored->openai_api_key)) model.openai_api_key = stored->openai_api_key;
  }
  auto version = internal::httpapi::Version(*body);
  if (!version) return fail(ex, version.error(), kRefused);
  auto updated = settings_->UpdateModel(ex.req.ctx, id, std::move(model), *version);
  if (!updated) {
    // model was moved into the call above, so the callback reads the record again to show its
    // current state. It captures ex and id by reference and must run before this method returns.
    return failSave(ex, updated.error(), kRecordSave, [&]() -> kit::Result<kit::OrderedJSON> {
      auto now = settings_->GetCustomModel(ex.req.ctx, id);
      if (!now) return kit::Fail(now.error());
      return harness::view::Model(*now);
    });
  }
  auto view = harness::view::Model(*updated);
  if (!view) return fail(ex, view.error(), kFailed);
  reply(ex, *view);
}

void Models::DeleteModel(Exchange& ex) {
  auto st = settings_->DeleteModel(ex.req.ctx, ex.req.Param("id"));
  if (!st) return fail(ex, st.error(), kRecord);
  ok(ex);
}

namespace {

// The connection test waits this long for the model's first answer.
constexpr std::chrono::seconds kTestTimeout{30};
// How much of the answer comes back: enough to see that it is one.
constexpr size_t kTestReplyBytes = 200;

}  // namespace

void Models::TestModel(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"id", Field::kString},
                                  {"openai_api_key", Field::kString},
                                  {"openai_model", Field::kString},
                                  {"openai_base_url", Field::kString},
                                  {"chat_mode", Field::kString},
                                  {"extra_body", Field::kAny}});
  if (!body) return fail(ex, body.error(), kRefused);
  core::ModelConfig cfg;
  cfg.Model = std::string(kit::TrimSpace(Str(*body, "openai_model")));
  cfg.BaseURL = std::string(kit::TrimSpace(Str(*body, "openai_base_url")));
  cfg.APIKey = std::string(kit::TrimSpace(Str(*body, "openai_api_key")));
  // The form of a stored model shows its key masked (or not at all): the
  // stored key is the one to test.
  if (std::string id = Str(*body, "id"); !id.empty() && !settings::ParsePresetID(id)) {
    auto stored = settings_->GetCustomModel(ex.req.ctx, id);
    if (!stored) return fail(ex, stored.error(), kRecord);
    if (cfg.APIKey.empty() || IsMaskOf(cfg.APIKey, stored->openai_api_key)) cfg.APIKey = stored->openai_api_key;
  }
  // Checked after the stored key is filled in, so a form that shows no key still passes for a
  // stored model.
  if (cfg.BaseURL.empty()) return fail(ex, kit::Error("openai_base_url is required"), kRefused);
  if (cfg.Model.empty()) return fail(ex, kit::Error("openai_model is required"), kRefused);
  if (cfg.APIKey.empty()) return fail(ex, kit::Error("openai_api_key is required"), kRefused);
  auto mode = persist::ParseChatMode(Str(*body, "chat_mode"));
  if (!mode) return fail(ex, mode.error(), kRefused);
  cfg.ChatMode = std::move(*mode);
  std::string extra_text = "{}";
  // Absent and null both mean an empty object here, while ModelFromBody keeps null as text so that
  // saving it is refused.
  if (auto it = body->find("extra_body"); it != body->end() && !it->is_null()) extra_text = kit::Dump(*it);
  auto extra = persist::ParseExtraBody(extra_text);
  if (!extra) return fail(ex, extra.error(), kRefused);
  cfg.ExtraBody = std::move(extra->object);

  // The limit is added to the request's own context, so the test stays tied to the request as
  // well.
  auto [ctx, cancel] = kit::WithTimeout(ex.req.ctx, kTestTimeout);
  const auto started = std::chrono::steady_clock::now();
  // The pieces are ignored as they arrive, since the full text is read from answer afterwards; the
  // callback's plain status lets the stream go on.
  provider::textchat::Answer answer = provider::textchat::Stream(
      ctx, "This is a connection test. Reply with one short word.", "ping",
      [](std::string_view) { return kit::Status(); }, cfg);
  cancel();
  const auto took =
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - started).count();
  kit::OrderedJSON j = kit::OrderedJSON::object();
  // A model that refuses or cannot be reached is a result of the test, not a failed request: the
  // status stays 200 and ok tells the outcome.
  j["ok"] = answer.ok();
  if (answer.ok()) {
    // The cut counts bytes and may split a character. With three-byte characters 200 bytes hold 66
    // and two stray bytes, which the loop drops, leaving 198.
    std::string reply = answer.text.substr(0, kTestReplyBytes);
    while (!reply.empty() && !kit::ValidUTF8(reply)) reply.pop_back();
    j["reply"] = reply;
  } else {
    kit::Log("test model {}: {}", cfg.Model, *answer.err);
    j["error"] = answer.err->message();
  }
  j["duration_ms"] = took;
  reply(ex, j);
}

internal::httpx::Routes Models::Routes(std::shared_ptr<Models> h) {
  using internal::httpx::Bind;
  // No other POST route takes an id after /models/, so "test" cannot be taken for one.
  return {
      {"GET", "/settings", Bind(h, &Models::GetSettings)},
      {"PUT", "/settings", Bind(h, &Models::SaveSettings)},
      {"GET", "/models", Bind(h, &Models::ListModels)},
      {"POST", "/models", Bind(h, &Models::CreateModel)},
      {"POST", "/models/test", Bind(h, &Models::TestModel)},
      {"PUT", "/models/:id", Bind(h, &Models::UpdateModel)},
      {"DELETE", "/models/:id", Bind(h, &Models::DeleteModel)},
  };
}

}  // namespace harness::handler
