/*
 * Checks the two id functions on their own, then drives the settings service against a fake
 * catalogue that each test attaches, replaces or makes fail. The service tests follow a preset
 * through choosing it as default, storing its step limit and resolving it for a run, which make
 * different demands: a preset without a key or a chat mode can be chosen but not resolved. Error
 * texts are compared in full, and kit::Is shows that the cause survives the prefixes added on the
 * way. The last test attaches the source while other threads are looking presets up.
 */
#include "harness/settings/preset.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <thread>

#include "harness/persist/errors.h"
#include "harness/persist/product_prompt.h"
#include "harness/settings/service.h"
#include "harness/settings/testutil_test.h"
#include "kit/json.h"
#include "kit/text.h"

namespace harness::settings {
namespace {

using ::testing::ElementsAre;
using ::testing::IsEmpty;
using testing::SettingsTest;
using testing::TwoPresets;
using testing::ValidModel;

TEST(ParsePresetID, RecognisesThePrefixExactly) {
  struct Case {
    std::string id;
    std::optional<std::string> want;
  };
  // The rows go from accepted spellings through wrong case and empty names to ids without the
  // prefix; "x preset:gpt" contains it, but not at the start.
  std::vector<Case> cases = {
      {"preset:gpt-4o", "gpt-4o"},
      {"  preset:gpt-4o\t", "gpt-4o"},
      {"preset:  gpt-4o ", "gpt-4o"},
      {"preset:a b", "a b"},
      {"Preset:gpt-4o", std::nullopt},
      {"PRESET:gpt-4o", std::nullopt},
      {"preset:", std::nullopt},
      {"preset:   ", std::nullopt},
      {" preset: ", std::nullopt},
      {"preset", std::nullopt},
      {"", std::nullopt},
      {"0123456789abcdef0123456789abcdef", std::nullopt},
      {"x preset:gpt", std::nullopt},
  };
  // The id is quoted in the failure text so that blank and empty ones can be told apart.
  for (const auto& c : cases) EXPECT_EQ(ParsePresetID(c.id), c.want) << kit::Quote(c.id);
}

TEST(RejectPresetID, RefusesOnlyPresetIDs) {
  // A prefix with nothing after it does not parse as a preset id, so it passes here like any
  // custom id.
  for (std::string id : {"", "0123456789abcdef0123456789abcdef", "preset:", "preset:  ", "Preset:x"}) {
    EXPECT_TRUE(RejectPresetID(id)) << kit::Quote(id);
  }
  auto r = RejectPresetID("  preset: gpt-4o ");
  ASSERT_FALSE(r);
  // The outer blanks are gone, but the one after the colon stays, since the message carries the id
  // as typed.
  EXPECT_EQ(r.error().message(), "preset models are not accessible: preset: gpt-4o");
  EXPECT_TRUE(kit::Is(r.error(), ErrPresetNotAccessible));
}

TEST_F(SettingsTest, PresetLookupsFailUntilASourceIsAttached) {
  auto cfg = svc_->Resolve(ctx_, "preset:gpt-4o");
  ASSERT_FALSE(cfg);
  // Resolve and UpdateModel return the cause bare, while Save puts "default model: " before it.
  EXPECT_EQ(cfg.error().message(), "preset catalog is required");

  auto saved = svc_->Save(ctx_, "preset:gpt-4o");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "default model: preset catalog is required");
  // Resolve and Save log one line each, in their own wording. The log is compared before
  // UpdateModel runs, so this says nothing about what that call logs.
  EXPECT_THAT(log_.Lines(), ElementsAre("resolve model preset:gpt-4o: preset catalog is required",
                                 "save default preset preset:gpt-4o: preset catalog is required"));

  auto updated = svc_->UpdateModel(ctx_, "preset:gpt-4o", ValidModel());
  ASSERT_FALSE(updated);
  EXPECT_EQ(updated.error().message(), "preset catalog is required");

  // The same service object begins to find presets once the source is attached; it need not be
  // rebuilt.
  Attach();
  EXPECT_TRUE(svc_->Resolve(ctx_, "preset:gpt-4o"));
}

TEST_F(SettingsTest, PresetResolvesToItsCatalogueEntry) {
  Attach();
  // Blanks around the id and after the prefix are dropped, so the config carries the plain id.
  auto cfg = svc_->Resolve(ctx_, " preset: gpt-4o ");
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ID, "preset:gpt-4o");
  EXPECT_EQ(cfg->Name, "Hosted Four");
  EXPECT_EQ(cfg->Model, "gpt-4o");
  EXPECT_EQ(cfg->APIKey, "sk-shared-1234");
  EXPECT_EQ(cfg->BaseURL, "https://gw.example/api/v1");
  EXPECT_EQ(cfg->ChatMode, "responses");
  EXPECT_EQ(cfg->SystemPrompt, persist::ProductPrompt());
  // The record holds the text "{}", which the config carries as an empty JSON object.
  EXPECT_EQ(cfg->ExtraBody, kit::JSON::object());
  EXPECT_EQ(cfg->MaxSteps, kPresetDefaultMaxSteps);
  EXPECT_EQ(cfg->ContextWindow, 128000);

  auto mini = svc_->Resolve(ctx_, "preset:mini");
  ASSERT_TRUE(mini) << mini.error().message();
  EXPECT_EQ(mini->ChatMode, "completions");
  EXPECT_EQ(mini->ContextWindow, 0);

  // The lookup returns the record before it becomes a config, so extra_body is still text here.
  auto looked = svc_->lookupModel(ctx_, "preset:mini");
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->id, "preset:mini");
  EXPECT_EQ(looked->extra_body, "{}");
  EXPECT_FALSE(looked->created_at.IsZero());
  // No step limit is stored yet, so both times come from the same clock reading.
  EXPECT_EQ(looked->created_at, looked->updated_at);
}

TEST_F(SettingsTest, CatalogueIsAskedAfreshOnEveryLookup) {
  Attach();
  ASSERT_TRUE(svc_->Resolve(ctx_, "preset:gpt-4o"));
  auto c = TwoPresets("sk-rotated-5678");
  // The first entry is gpt-4o, so only mini is left in the new catalogue.
  c.Models.erase(c.Models.begin());
  presets_->Set(c);
  auto gone = svc_->Resolve(ctx_, "preset:gpt-4o");
  ASSERT_FALSE(gone);
  auto mini = svc_->Resolve(ctx_, "preset:mini");
  ASSERT_TRUE(mini);
  EXPECT_EQ(mini->APIKey, "sk-rotated-5678");
  // Three Resolve calls make three fetches, the failed one included; a kept catalogue would give a
  // lower count and the old key.
  EXPECT_EQ(presets_->Calls(), 3);
}

TEST_F(SettingsTest, UnknownPresetIsRecognisableByIdentity) {
  Attach();
  auto cfg = svc_->Resolve(ctx_, "preset:gpt-5");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "preset model not found: gpt-5");
  EXPECT_TRUE(kit::Is(cfg.error(), ErrPresetModelNotFound));

  auto saved = svc_->Save(ctx_, "preset:gpt-5");
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().message(), "default model: preset model not found: gpt-5");
  // Save adds its own prefix, yet the sentinel is still found underneath.
  EXPECT_TRUE(kit::Is(saved.error(), ErrPresetModelNotFound));
}

TEST_F(SettingsTest, PresetStepLimitIsStoredAndAppliedAgain) {
  Attach();
  // Taken before the update as a lower bound for the stored time.
  auto before = kit::Now().UTC();
  // Name, key and chat mode are set to values unlike the catalogue's, so the checks below show
  // that only max_steps is taken from the change.
  auto change = ValidModel("ignored name");
  change.openai_api_key = "sk-ignored";
  change.chat_mode = "completions";
  change.max_steps = 80;
  auto out = svc_->UpdateModel(ctx_, " preset:gpt-4o ", change);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->id, "preset:gpt-4o");
  EXPECT_EQ(out->max_steps, 80);
  EXPECT_GE(out->updated_at, before);
  EXPECT_EQ(out->name, "Hosted Four");
  EXPECT_EQ(out->openai_api_key, "sk-shared-1234");
  EXPECT_EQ(out->chat_mode, "responses");

  auto cfg = svc_->Resolve(ctx_, "preset:gpt-4o");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->MaxSteps, 80);
  EXPECT_EQ(cfg->APIKey, "sk-shared-1234");
  EXPECT_EQ(cfg->Name, "Hosted Four");
  auto looked = svc_->lookupModel(ctx_, "preset:gpt-4o");
  ASSERT_TRUE(looked);
  // Equal across two calls because the time comes from the stored row; without the row, each
  // lookup would use its own clock reading.
  EXPECT_EQ(looked->updated_at, out->updated_at);

  auto usages = svc_->ListPresetUsages(ctx_);
  ASSERT_TRUE(usages);
  ASSERT_EQ(usages->size(), 1u);
  // The update was sent with a leading blank, but the row is stored under the trimmed id.
  EXPECT_EQ((*usages)[0].model_id, "preset:gpt-4o");
  EXPECT_EQ((*usages)[0].max_steps, 80);

  // The row outlives the preset's absence from the catalogue.
  auto c = TwoPresets();
  c.Models.erase(c.Models.begin());
  presets_->Set(c);
  ASSERT_FALSE(svc_->Resolve(ctx_, "preset:gpt-4o"));
  presets_->Set(TwoPresets());
  cfg = svc_->Resolve(ctx_, "preset:gpt-4o");
  ASSERT_TRUE(cfg);
  // Still 80 and not the default 150, so the returning preset was matched to its old row by id.
  EXPECT_EQ(cfg->MaxSteps, 80);

  // Nothing was written as a custom model.
  auto models = svc_->ListModels(ctx_);
  ASSERT_TRUE(models);
  EXPECT_THAT(*models, IsEmpty());
}

TEST_F(SettingsTest, PresetStepLimitRefusesZeroAndStoresNothing) {
  Attach();
  auto change = ValidModel();
  // The preset exists, so the lookup passes and the refusal comes from parsing the limit.
  change.max_steps = 0;
  auto out = svc_->UpdateModel(ctx_, "preset:gpt-4o", change);
  ASSERT_FALSE(out);
  EXPECT_EQ(out.error().message(), "max_steps must be > 0");
  // The reverse case: the preset is unknown, so the call fails before the limit is looked at.
  auto unknown = svc_->UpdateModel(ctx_, "preset:gpt-5", ValidModel());
  ASSERT_FALSE(unknown);
  EXPECT_TRUE(kit::Is(unknown.error(), ErrPresetModelNotFound));
  auto usages = svc_->ListPresetUsages(ctx_);
  ASSERT_TRUE(usages);
  // Both refusals come before the save, so no row is left behind.
  EXPECT_THAT(*usages, IsEmpty());
}

TEST_F(SettingsTest, LoggedOutPresetCanBeChosenButNotRun) {
  // The key is two blanks, which trims to empty, while the models are still listed as they are for
  // a logged-out user.
  Attach(TwoPresets("  "));
  auto saved = svc_->Save(ctx_, "preset:gpt-4o");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(StoredDefault(), "preset:gpt-4o");

  auto snap = svc_->Snapshot(ctx_);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->settings.default_model_id, "preset:gpt-4o");
  // The hosted default is kept in the snapshot although it cannot run without a key.
  EXPECT_FALSE(snap->configured);

  auto req = svc_->Require(ctx_);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().message(), "no model configured; add a model in settings first");

  auto cfg = svc_->Resolve(ctx_, "preset:gpt-4o");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "openai_api_key is required");

  // A custom model now exists, yet the chosen hosted default stays.
  auto custom = Create();
  EXPECT_EQ(StoredDefault(), "preset:gpt-4o");
  snap = svc_->Snapshot(ctx_);
  ASSERT_TRUE(snap);
  EXPECT_EQ(snap->settings.default_model_id, "preset:gpt-4o");
  EXPECT_FALSE(snap->configured);
  req = svc_->Require(ctx_);
  ASSERT_FALSE(req);
  // With a custom model present the message changes from adding a model to setting a default;
  // Require does not switch to the custom one by itself.
  EXPECT_EQ(req.error().message(), "no default model configured; set one in settings first");

  // Logging in makes it configured.
  presets_->Set(TwoPresets());
  // Nothing is saved again: the stored choice becomes usable as soon as the catalogue carries a
  // key.
  auto id = svc_->DefaultID(ctx_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, "preset:gpt-4o");
  (void)custom;
}

TEST_F(SettingsTest, WithdrawnPresetDefaultFallsBackToOldestCustomModel) {
  Attach();
  // Created first, so there is a custom model to fall back to when the preset disappears.
  auto a = Create(ValidModel("a"));
  ASSERT_TRUE(svc_->Save(ctx_, "preset:gpt-4o"));
  auto c = TwoPresets();
  c.Models.erase(c.Models.begin());
  presets_->Set(c);
  auto snap = svc_->Snapshot(ctx_);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->settings.default_model_id, a.id);
  EXPECT_TRUE(snap->configured);
  // The fallback shows only in the snapshot; reading it does not overwrite the stored choice.
  EXPECT_EQ(StoredDefault(), "preset:gpt-4o");
}

TEST_F(SettingsTest, CatalogueFailuresPassThroughUnchanged) {
  Attach();
  auto local = Create();
  ASSERT_TRUE(svc_->Save(ctx_, "preset:mini"));
  const kit::Error down("account service unreachable");
  presets_->SetError(down);
  // The snapshot still lists the custom models and keeps the hosted default,
  // marked with the cause; no run starts on it, and a custom model resolves.
  auto snap = svc_->Snapshot(ctx_);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->settings.default_model_id, "preset:mini");
  EXPECT_FALSE(snap->configured);
  ASSERT_TRUE(snap->default_error);
  // The snapshot holds the cause itself, so plain equality works. DefaultID below wraps it with
  // the model id, which is why that check needs kit::Is.
  EXPECT_EQ(*snap->default_error, down);
  ASSERT_EQ(snap->models.size(), 1u);
  EXPECT_EQ(snap->models[0].id, local.id);
  auto req = svc_->DefaultID(ctx_);
  ASSERT_FALSE(req);
  EXPECT_TRUE(kit::Is(req.error(), down));
  EXPECT_EQ(req.error().message(), "default model preset:mini is unavailable: account service unreachable");
  EXPECT_TRUE(svc_->Resolve(ctx_, local.id));
  // Once the service answers again the default runs.
  presets_->ClearError();
  snap = svc_->Snapshot(ctx_);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_TRUE(snap->configured);
  EXPECT_FALSE(snap->default_error);
  // Set again after the recovery to test the direct calls: Resolve returns the error unchanged,
  // Save wraps it.
  presets_->SetError(down);
  auto cfg = svc_->Resolve(ctx_, "preset:mini");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error(), down);
  auto saved = svc_->Save(ctx_, "preset:mini");
  ASSERT_FALSE(saved);
  EXPECT_TRUE(kit::Is(saved.error(), down));
}

TEST_F(SettingsTest, IncompleteCatalogueEntryFailsEveryPreset) {
  for (int bad : {0, 1}) {
    auto c = TwoPresets();
    // The first round has a blank display name, the second a blank model name; both are empty once
    // trimmed.
    c.Models.push_back(bad == 0 ? PresetModel{"  ", "x", "responses", 1} : PresetModel{"X", " ", "responses", 1});
    Attach(c);
    // The two complete presets fail as well, because the whole list is built before it is
    // searched.
    for (std::string id : {"preset:gpt-4o", "preset:mini", "preset:x"}) {
      auto cfg = svc_->Resolve(ctx_, id);
      ASSERT_FALSE(cfg) << id;
      EXPECT_EQ(cfg.error().message(), "preset catalog model is incomplete") << id;
    }
  }
}

TEST_F(SettingsTest, PresetWithoutChatModeCanBeChosenButNotResolved) {
  auto c = TwoPresets();
  // Entry 1 is mini. Building the list does not check the chat mode, so the preset can still be
  // found and saved.
  c.Models[1].ChatMode = "";
  Attach(c);
  ASSERT_TRUE(svc_->Save(ctx_, "preset:mini"));
  auto snap = svc_->Snapshot(ctx_);
  ASSERT_TRUE(snap);
  // A default with a key counts as configured here; the missing chat mode comes up only when the
  // preset is resolved.
  EXPECT_TRUE(snap->configured);
  auto cfg = svc_->Resolve(ctx_, "preset:mini");
  ASSERT_FALSE(cfg);
  EXPECT_EQ(cfg.error().message(), "chat_mode is required");
}

TEST_F(SettingsTest, DuplicateModelNamesTakeTheFirst) {
  auto c = TwoPresets();
  // The added entry gets the same id as the first one, and the search stops at the first match in
  // catalogue order.
  c.Models.push_back(PresetModel{"Second Four", "gpt-4o", "completions", 1});
  Attach(c);
  auto cfg = svc_->Resolve(ctx_, "preset:gpt-4o");
  ASSERT_TRUE(cfg);
  EXPECT_EQ(cfg->Name, "Hosted Four");
}

TEST_F(SettingsTest, AttachingTheSourceIsSafeAgainstConcurrentLookups) {
  // The catalogue is filled before the source is attached, so no reader can meet an attached but
  // empty one and count it under other.
  presets_->Set(TwoPresets());
  std::atomic<bool> stop{false};
  std::atomic<int> ok{0}, refused{0}, other{0};
  std::vector<std::thread> readers;
  for (int i = 0; i < 4; ++i) {
    readers.emplace_back([&] {
      while (!stop) {
        auto cfg = svc_->Resolve(ctx_, "preset:mini");
        if (cfg) {
          ++ok;
        } else if (cfg.error().message() == "preset catalog is required") {
          // Counts lookups made before the source is attached; the main thread waits for one of
          // these so that the attach happens while readers are running.
          ++refused;
        } else {
          ++other;
        }
      }
    });
  }
  while (refused == 0) std::this_thread::yield();
  svc_->SetPresetSource(presets_);
  while (ok == 0) std::this_thread::yield();
  // Set only after a lookup has succeeded, so the readers have run on both sides of the attach.
  stop = true;
  for (auto& t : readers) t.join();
  // Read after the joins, so the counts are final. Zero means each lookup saw either no source or
  // a complete one.
  EXPECT_EQ(other, 0);
  EXPECT_GT(ok, 0);
}

}  // namespace
}  // namespace harness::settings
