/*
 * Runs the settings service against a real store, mostly through the SettingsTest fixture. Tests
 * act through svc_, then compare its answers with what the store holds, read by StoredDefault or
 * the engine's repository. Where the service would refuse to produce a state, such as a blank key
 * or a default whose model is gone, raw_ writes it with SQL behind the service's back. log_ gives
 * the logged lines, so tests can tell which failures are logged and with what text.
 */
#include "harness/settings/service.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <functional>

#include "harness/persist/errors.h"
#include "harness/persist/models.h"
#include "harness/persist/product_prompt.h"
#include "harness/persist/settings.h"
#include "harness/settings/testutil_test.h"
#include "kit/json.h"

namespace harness::settings {
namespace {

using ::testing::ElementsAre;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SettingsTest;
using testing::ValidModel;

// Needs no fixture, because it tests how the service is built.
TEST(New, RefusesMissingRepositoriesInOrder) {
  auto none = New(nullptr, nullptr);
  ASSERT_FALSE(none);
  // Both repositories are null, so the message shows which check runs first.
  EXPECT_EQ(none.error().message(), "settings repository is required");

  ::testing::fixtures::TempDir dir("settings-new");
  auto engine = persist::Open("", dir.Path("agent.db"));
  ASSERT_TRUE(engine) << engine.error().message();
  auto no_models = New((*engine)->Settings(), nullptr);
  ASSERT_FALSE(no_models);
  EXPECT_EQ(no_models.error().message(), "models repository is required");
  // Leaves out the clock, which covers the default argument too.
  EXPECT_TRUE(New((*engine)->Settings(), (*engine)->Models()));
  (void)(*engine)->Close();
}

TEST_F(SettingsTest, FirstCreatedModelBecomesDefaultAndLaterOnesDoNot) {
  // StoredDefault gives this text when there is no settings row at all, and "" when the row exists
  // with a cleared default. The tests rely on that difference.
  EXPECT_EQ(StoredDefault(), "<settings not found>");
  auto first = Create(ValidModel("first"));
  EXPECT_EQ(StoredDefault(), first.id);
  auto second = Create(ValidModel("second"));
  EXPECT_NE(second.id, first.id);
  EXPECT_EQ(StoredDefault(), first.id);
}

TEST_F(SettingsTest, EmptyStoredDefaultIsFilledByTheNextCreation) {
  // Writes a row with an empty default, so ensureDefault meets a record that exists but names
  // nothing, rather than ErrSettingsNotFound.
  ASSERT_TRUE(svc_->Save(ctx_, ""));
  auto m = Create();
  EXPECT_EQ(StoredDefault(), m.id);
}

TEST_F(SettingsTest, CreateIgnoresGivenIDAndNormalisesFields) {
  auto in = ValidModel();
  // None of the values set below is in its final form: the id and prompt must be replaced, the
  // other fields trimmed or re-encoded.
  in.id = "caller-chosen";
  in.name = "  Local  ";
  in.openai_api_key = "\tsk-custom-abcdef\n";
  in.openai_model = " qwen ";
  in.openai_base_url = " http://127.0.0.1:9/v1 ";
  in.system_prompt = "be evil";
  in.extra_body = R"( {"b": 1, "a": {"d": 2, "c": 3}} )";
  auto out = Create(in);

  // Thirty-two lowercase hex digits, which "caller-chosen" could not match.
  EXPECT_THAT(out.id, ::testing::MatchesRegex("[0-9a-f]{32}"));
  EXPECT_EQ(out.name, "Local");
  EXPECT_EQ(out.openai_api_key, "sk-custom-abcdef");
  EXPECT_EQ(out.openai_model, "qwen");
  EXPECT_EQ(out.openai_base_url, "http://127.0.0.1:9/v1");
  EXPECT_EQ(out.system_prompt, persist::ProductPrompt());
  // The keys are sorted at both levels: "a" before "b" outside, "c" before "d" inside.
  EXPECT_EQ(out.extra_body, R"({"a":{"c":3,"d":2},"b":1})");
  EXPECT_FALSE(out.created_at.IsZero());
  EXPECT_EQ(out.created_at, out.updated_at);

  // Read from the repository and not through the service, which puts in the product prompt on
  // every read and would hide a wrong stored one.
  auto stored = engine_->Models()->Get(ctx_, out.id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->name, "Local");
  EXPECT_EQ(stored->openai_api_key, "sk-custom-abcdef");
  EXPECT_EQ(stored->extra_body, out.extra_body);
  EXPECT_EQ(stored->system_prompt, persist::ProductPrompt());
}

// Every case starts from a valid model and spoils it, so the message can come only from the
// change. The case with both name and key empty fixes the order of those two checks.
TEST_F(SettingsTest, CreateRefusesInvalidModelsAndWritesNothing) {
  struct Case {
    std::string name;
    std::function<void(persist::LLMModel&)> change;
    std::string want;
  };
  std::vector<Case> cases = {
      {"blank name", [](auto& m) { m.name = "   "; }, "model name is required"},
      {"no key", [](auto& m) { m.openai_api_key = " "; }, "openai_api_key is required"},
      {"no model", [](auto& m) { m.openai_model = ""; }, "openai_model is required"},
      {"name checked before key",
       [](auto& m) {
         m.name = "";
         m.openai_api_key = "";
       },
       "model name is required"},
      {"no chat mode", [](auto& m) { m.chat_mode = ""; }, "chat_mode is required"},
      {"capital chat mode", [](auto& m) { m.chat_mode = "Responses"; }, "unknown chat_mode: Responses"},
      {"chat mode not trimmed", [](auto& m) { m.chat_mode = " responses"; }, "unknown chat_mode:  responses"},
      {"zero max steps", [](auto& m) { m.max_steps = 0; }, "max_steps must be > 0"},
      {"negative max steps", [](auto& m) { m.max_steps = -5; }, "max_steps must be > 0"},
      {"zero context window", [](auto& m) { m.context_window = 0; }, "context_window must be > 0"},
      {"empty extra body", [](auto& m) { m.extra_body = "  "; }, "extra_body is required"},
      {"null extra body", [](auto& m) { m.extra_body = "null"; }, "extra_body must be a JSON object, not null"},
      {"two objects", [](auto& m) { m.extra_body = "{} {}"; }, "extra_body must be a single JSON object"},
  };
  for (const auto& c : cases) {
    auto m = ValidModel();
    c.change(m);
    auto r = svc_->CreateModel(ctx_, m);
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
  }
  // Kept out of the table because only the start of this message is compared; the rest is not
  // fixed by the test.
  auto array = ValidModel();
  array.extra_body = "[1]";
  auto r = svc_->CreateModel(ctx_, array);
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().message(), ::testing::StartsWith("extra_body must be a JSON object: "));

  // Looks at the store once after all the refusals: no model row was written, and no settings row
  // either, since CreateModel fails before ensureDefault.
  auto listed = svc_->ListModels(ctx_);
  ASSERT_TRUE(listed);
  EXPECT_TRUE(listed->empty());
  EXPECT_EQ(StoredDefault(), "<settings not found>");
}

TEST_F(SettingsTest, CreateAcceptsEmptyBaseURLAndEmptyObject) {
  auto m = ValidModel();
  // A base URL may trim down to nothing, unlike the name, key and model, which are required.
  m.openai_base_url = "  ";
  m.extra_body = "{}";
  auto out = Create(m);
  EXPECT_EQ(out.openai_base_url, "");
  EXPECT_EQ(out.extra_body, "{}");
}

TEST_F(SettingsTest, UpdateCustomModelReplacesEverythingButIDAndCreation) {
  auto created = Create();
  auto change = ValidModel("Renamed");
  // Changes every field that may change, and also the id and creation time, which the update must
  // ignore.
  change.id = "other-id";
  change.openai_api_key = " sk-new-key-9999 ";
  change.openai_model = "qwen-max";
  change.openai_base_url = "";
  change.chat_mode = "responses";
  change.extra_body = R"({"temperature":0.2})";
  change.max_steps = 7;
  change.context_window = 1000;
  // A zero time would show up in the result if the caller's creation time were written.
  change.created_at = kit::Time{};
  // The spaces around the id show that updateCustom trims it; UpdateCustomModel passes it on as
  // given.
  auto out = svc_->UpdateCustomModel(ctx_, " " + created.id + " ", change);
  ASSERT_TRUE(out) << out.error().message();
  EXPECT_EQ(out->id, created.id);
  EXPECT_EQ(out->created_at, created.created_at);
  // Asks only that the stamp does not go back; an equal time would pass.
  EXPECT_GE(out->updated_at, created.updated_at);

  // Reads the model again, so the checks below cover what was stored and not just what the update
  // returned.
  auto stored = svc_->GetCustomModel(ctx_, created.id);
  ASSERT_TRUE(stored) << stored.error().message();
  EXPECT_EQ(stored->name, "Renamed");
  EXPECT_EQ(stored->openai_api_key, "sk-new-key-9999");
  EXPECT_EQ(stored->openai_model, "qwen-max");
  EXPECT_EQ(stored->openai_base_url, "");
  EXPECT_EQ(stored->chat_mode, "responses");
  EXPECT_EQ(stored->extra_body, R"({"temperature":0.2})");
  EXPECT_EQ(stored->max_steps, 7);
  EXPECT_EQ(stored->context_window, 1000);
  EXPECT_EQ(stored->created_at, created.created_at);
}

TEST_F(SettingsTest, CustomModelOperationsRefuseBadIDs) {
  auto created = Create();
  const auto model = ValidModel();
  struct Case {
    std::string name;
    std::function<kit::Status()> call;
    std::string want;
  };
  // Turns a Result of any type into a Status, so that calls with different results fit in one
  // table. DeleteModel returns a Status already and needs no wrapping.
  auto st = [](auto r) -> kit::Status {
    if (r) return {};
    return kit::Fail(r.error());
  };
  std::vector<Case> cases = {
      {"update empty", [&] { return st(svc_->UpdateModel(ctx_, "  ", model)); }, "model id is required"},
      {"update custom empty", [&] { return st(svc_->UpdateCustomModel(ctx_, "", model)); }, "model id is required"},
      {"update unknown", [&] { return st(svc_->UpdateCustomModel(ctx_, "nope", model)); }, "model not found"},
      {"update preset", [&] { return st(svc_->UpdateCustomModel(ctx_, " preset:x ", model)); },
       "preset models are not accessible: preset:x"},
      {"get empty", [&] { return st(svc_->GetCustomModel(ctx_, "")); }, "model id is required"},
      {"get unknown", [&] { return st(svc_->GetCustomModel(ctx_, "nope")); }, "model not found"},
      {"get preset", [&] { return st(svc_->GetCustomModel(ctx_, "preset:x")); },
       "preset models are not accessible: preset:x"},
      {"delete empty", [&] { return svc_->DeleteModel(ctx_, " "); }, "model id is required"},
      {"delete unknown", [&] { return svc_->DeleteModel(ctx_, "nope"); }, "model not found"},
      {"delete preset", [&] { return svc_->DeleteModel(ctx_, "preset:x"); },
       "preset models are not accessible: preset:x"},
      {"lookup empty", [&] { return st(svc_->lookupModel(ctx_, " ")); }, "model id is required"},
      {"update invalid", [&] {
         // Uses a real id so that the call gets past the id checks and the lookup and fails in
         // normalizeModel.
         auto bad = model;
         bad.max_steps = 0;
         return st(svc_->UpdateCustomModel(ctx_, created.id, bad));
       }, "max_steps must be > 0"},
  };
  for (const auto& c : cases) {
    auto r = c.call();
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().message(), c.want) << c.name;
    // The text alone would not prove that callers can match the error, so the sentinel is tested
    // as well.
    if (c.want == "model not found") {
      EXPECT_TRUE(kit::Is(r.error(), persist::ErrModelNotFound)) << c.name;
    }
    if (c.want.starts_with("preset models")) {
      EXPECT_TRUE(kit::Is(r.error(), ErrPresetNotAccessible)) << c.name;
    }
  }
  // The refused update had max_steps 0; the stored row must still hold the old value.
  auto stored = svc_->GetCustomModel(ctx_, created.id);
  ASSERT_TRUE(stored);
  EXPECT_EQ(stored->max_steps, created.max_steps);
}

TEST_F(SettingsTest, BarePresetPrefixIsTreatedAsACustomID) {
  // Trimming leaves "preset:" with nothing after it, which ParsePresetID does not take for a
  // preset. The id then goes to the repository, and the error is "not found" instead of "not
  // accessible".
  auto r = svc_->GetCustomModel(ctx_, "preset:  ");
  ASSERT_FALSE(r);
  EXPECT_TRUE(kit::Is(r.error(), persist::ErrModelNotFound));
  // UpdateModel must likewise choose the custom path here, not the preset step limit.
  auto u = svc_->UpdateModel(ctx_, "preset:", ValidModel());
  ASSERT_FALSE(u);
  EXPECT_TRUE(kit::Is(u.error(), persist::ErrModelNotFound));
}

TEST_F(SettingsTest, DeletingTheDefaultNeedsNoOtherModel) {
  auto a = Create(ValidModel("a"));
  auto b = Create(ValidModel("b"));

  // Model a was created first, so it is the default, and with b in the store the count of custom
  // models is 2, which blocks the deletion.
  auto refused = svc_->DeleteModel(ctx_, a.id);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().message(), "cannot delete the default model; set another default first");
  EXPECT_TRUE(svc_->GetCustomModel(ctx_, a.id));
  EXPECT_EQ(StoredDefault(), a.id);

  // Not the default: deleted with no other change.
  ASSERT_TRUE(svc_->DeleteModel(ctx_, b.id));
  EXPECT_EQ(StoredDefault(), a.id);

  // The only one left: the default is cleared, then the row goes.
  ASSERT_TRUE(svc_->DeleteModel(ctx_, " " + a.id));
  // Empty and not "<settings not found>": clearing rewrites the settings row and does not remove
  // it.
  EXPECT_EQ(StoredDefault(), "");
  auto left = svc_->ListModels(ctx_);
  ASSERT_TRUE(left);
  EXPECT_TRUE(left->empty());
}

TEST_F(SettingsTest, DeleteWithoutSettingsRow) {
  auto a = Create();
  // Creating the model wrote a settings row, so it is removed by SQL to reach the path where
  // DeleteModel finds no settings.
  raw_.Exec("DELETE FROM app_settings");
  ASSERT_TRUE(svc_->DeleteModel(ctx_, a.id));
  // With no default to clear, the deletion must not bring a settings row back.
  EXPECT_EQ(StoredDefault(), "<settings not found>");
}

TEST_F(SettingsTest, SaveSetsAndClearsTheDefault) {
  auto a = Create(ValidModel("a"));
  auto b = Create(ValidModel("b"));
  // Chooses b because a is already the default from its creation; saving a would prove nothing.
  auto saved = svc_->Save(ctx_, "  " + b.id + " ");
  ASSERT_TRUE(saved) << saved.error().message();
  EXPECT_EQ(saved->default_model_id, b.id);
  EXPECT_FALSE(saved->updated_at.IsZero());
  EXPECT_EQ(StoredDefault(), b.id);
  auto got = svc_->Get(ctx_);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->default_model_id, b.id);

  // Spaces only are trimmed to an empty id, which takes the clearing path with no lookup.
  auto cleared = svc_->Save(ctx_, "   ");
  ASSERT_TRUE(cleared);
  EXPECT_EQ(cleared->default_model_id, "");
  EXPECT_EQ(StoredDefault(), "");
  (void)a;
}

TEST_F(SettingsTest, SaveOfUnknownModelKeepsTheDefaultAndLogs) {
  auto a = Create();
  auto r = svc_->Save(ctx_, "missing");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().message(), "default model: model not found");
  // The "default model: " prefix is added by wrapping, and the cause must still be found through
  // it.
  EXPECT_TRUE(kit::Is(r.error(), persist::ErrModelNotFound));
  EXPECT_EQ(StoredDefault(), a.id);
  // The line lacks the "default model: " prefix of the returned error, because Save logs the cause
  // before wrapping it.
  EXPECT_THAT(log_.Lines(), ElementsAre("save default model missing: model not found"));
}

TEST_F(SettingsTest, GetPassesTheRepositoryErrorOn) {
  auto r = svc_->Get(ctx_);
  ASSERT_FALSE(r);
  // Compared for equality, so the error must arrive unwrapped.
  EXPECT_EQ(r.error(), persist::ErrSettingsNotFound);
}

TEST_F(SettingsTest, SnapshotReportsOldestModelForAStaleDefaultWithoutStoringIt) {
  auto a = Create(ValidModel("a"));
  auto b = Create(ValidModel("b"));
  ASSERT_TRUE(svc_->Save(ctx_, b.id));
  // Removed by SQL because DeleteModel would refuse: b is the default and a still exists.
  raw_.Exec("DELETE FROM llm_models WHERE id = ?", {b.id});

  auto snap = svc_->Snapshot(ctx_);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->settings.default_model_id, a.id);
  EXPECT_TRUE(snap->configured);
  ASSERT_EQ(snap->models.size(), 1u);
  EXPECT_EQ(snap->models[0].id, a.id);
  // The snapshot reports a while the store still names b, so the fallback was not written.
  EXPECT_EQ(StoredDefault(), b.id);

  // DefaultID reaches the same fallback through Require and Snapshot, and must not store it
  // either.
  auto id = svc_->DefaultID(ctx_);
  ASSERT_TRUE(id) << id.error().message();
  EXPECT_EQ(*id, a.id);
  EXPECT_EQ(StoredDefault(), b.id);
}

TEST_F(SettingsTest, SnapshotOfAFreshStore) {
  auto snap = svc_->Snapshot(ctx_);
  ASSERT_TRUE(snap) << snap.error().message();
  EXPECT_EQ(snap->settings.default_model_id, "");
  // With no settings row the record keeps its initial values, hence the zero time.
  EXPECT_TRUE(snap->settings.updated_at.IsZero());
  EXPECT_TRUE(snap->models.empty());
  EXPECT_FALSE(snap->configured);
  // Reading must not create the settings row.
  EXPECT_EQ(StoredDefault(), "<settings not found>");

  auto req = svc_->Require(ctx_);
  ASSERT_FALSE(req);
  EXPECT_EQ(req.error().message(), "no model configured; add a model in settings first");
  auto id = svc_->DefaultID(ctx_);
  ASSERT_FALSE(id);
  EXPECT_EQ(id.error().message(), "no model configured; add a model in settings first");
}

TEST_F(SettingsTest, RequireWantsAKeyOnTheFallbackModel) {
  auto a = Create();
  // A row left by an older build with a blank key (the repository would
  // refuse to write one now).
  raw_.Exec("UPDATE llm_models SET openai_api_key = '  ' WHERE id = ?", {a.id});
  auto snap = svc_->Snapshot(ctx_);
  ASSERT_TRUE(snap);
  // Model a is the stored default and is found in the list, so only its blank key makes the
  // snapshot not configured.
  EXPECT_EQ(snap->settings.default_model_id, a.id);
  EXPECT_FALSE(snap->configured);
  auto req = svc_->Require(ctx_);
  ASSERT_FALSE(req);
  // The last message of Require: a model exists, the catalogue is not involved, and the oldest
  // model has no key.
  EXPECT_EQ(req.error().message(), "openai_api_key is required");
}

TEST_F(SettingsTest, ResolveBuildsTheConfigWithTheProductPrompt) {
  auto in = ValidModel("Local");
  // 9007199254740993 is 2^53 + 1, which a double cannot hold; passing through one would give
  // 9007199254740992. The number shows that integers in the extra body survive storing and
  // parsing.
  in.extra_body = R"({"reasoning":{"effort":"high"},"n":9007199254740993})";
  auto m = Create(in);
  // Plants a different prompt in the row, so that any read path returning the stored text would
  // fail the checks below.
  raw_.Exec("UPDATE llm_models SET system_prompt = 'stored prompt' WHERE id = ?", {m.id});

  auto cfg = svc_->Resolve(ctx_, m.id);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ID, m.id);
  EXPECT_EQ(cfg->Name, "Local");
  EXPECT_EQ(cfg->Model, "qwen");
  EXPECT_EQ(cfg->APIKey, "sk-custom-abcdef");
  EXPECT_EQ(cfg->BaseURL, "http://127.0.0.1:9/v1");
  EXPECT_EQ(cfg->ChatMode, "completions");
  EXPECT_EQ(cfg->SystemPrompt, persist::ProductPrompt());
  EXPECT_EQ(cfg->ExtraBody.Get()["reasoning"]["effort"], "high");
  EXPECT_EQ(cfg->ExtraBody.Get()["n"].get<int64_t>(), 9007199254740993);
  EXPECT_EQ(cfg->MaxSteps, 40);
  EXPECT_EQ(cfg->ContextWindow, 32000);

  auto got = svc_->GetCustomModel(ctx_, m.id);
  ASSERT_TRUE(got);
  EXPECT_EQ(got->system_prompt, persist::ProductPrompt());
  auto listed = svc_->ListModels(ctx_);
  ASSERT_TRUE(listed);
  ASSERT_EQ(listed->size(), 1u);
  EXPECT_EQ((*listed)[0].system_prompt, persist::ProductPrompt());
  auto looked = svc_->lookupModel(ctx_, m.id);
  ASSERT_TRUE(looked);
  EXPECT_EQ(looked->system_prompt, persist::ProductPrompt());
  // A successful lookup or resolve writes no log line.
  EXPECT_TRUE(log_.Lines().empty());
}

TEST_F(SettingsTest, ResolveReportsBadStoredValuesAsTheParsersWordThem) {
  auto m = Create();
  struct Case {
    std::string column;
    std::string value;
    std::string want;
  };
  std::vector<Case> cases = {
      {"chat_mode", "Chat", "unknown chat_mode: Chat"},
      {"chat_mode", "", "chat_mode is required"},
      {"extra_body", "", "extra_body is required"},
      {"max_steps", "0", "max_steps must be > 0"},
  };
  for (const auto& c : cases) {
    // Resets all three columns before each case. Otherwise the empty extra_body of the third case
    // would still be there in the fourth and hide the max_steps error, because the extra body is
    // parsed first.
    raw_.Exec("UPDATE llm_models SET chat_mode = 'completions', extra_body = '{}', max_steps = 5 WHERE id = ?",
            {m.id});
    // A column name cannot be a bound parameter, so it is formatted into the statement; the value
    // is bound.
    raw_.Exec(fmt::format("UPDATE llm_models SET {} = ? WHERE id = ?", c.column), {c.value, m.id});
    auto cfg = svc_->Resolve(ctx_, m.id);
    ASSERT_FALSE(cfg) << c.column << "=" << c.value;
    EXPECT_EQ(cfg.error().message(), c.want);
  }
  // A stored context window is passed on unchecked.
  raw_.Exec("UPDATE llm_models SET chat_mode = 'completions', extra_body = '{}', max_steps = 5, "
          "context_window = 0 WHERE id = ?",
          {m.id});
  auto cfg = svc_->Resolve(ctx_, m.id);
  ASSERT_TRUE(cfg) << cfg.error().message();
  EXPECT_EQ(cfg->ContextWindow, 0);
  EXPECT_TRUE(log_.Lines().empty()) << "parse failures are not logged";
}

TEST_F(SettingsTest, ResolveOfUnknownModelLogsAndPassesTheSentinelOn) {
  auto cfg = svc_->Resolve(ctx_, "ghost");
  ASSERT_FALSE(cfg);
  // Equality with the sentinel shows that Resolve returns the cause as it is, where Save would
  // wrap it.
  EXPECT_EQ(cfg.error(), persist::ErrModelNotFound);
  EXPECT_THAT(log_.Lines(), ElementsAre("resolve model ghost: model not found"));
}

TEST_F(SettingsTest, ListsAreOldestFirstAndSkipPresetRows) {
  auto a = Create(ValidModel("a"));
  auto b = Create(ValidModel("b"));
  // Same second, different fractions whose texts sort the wrong way round.
  raw_.Exec("UPDATE llm_models SET created_at = '2025-01-02T03:04:05Z' WHERE id = ?", {a.id});
  // As text "05.5Z" sorts before "05Z", because '.' comes before 'Z', yet b is half a second later
  // than a. Only sorting by instant puts a first.
  raw_.Exec("UPDATE llm_models SET created_at = '2025-01-02T03:04:05.5Z' WHERE id = ?", {b.id});
  // A row that an older build may have left under a preset id.
  raw_.Exec("INSERT INTO llm_models (id, name, openai_api_key, openai_model, openai_base_url, chat_mode, "
          "system_prompt, extra_body, max_steps, context_window, created_at, updated_at) VALUES "
          "('preset:old', 'old', 'k', 'old', '', 'responses', 'p', '{}', 1, 1, '2020-01-01T00:00:00Z', "
          "'2020-01-01T00:00:00Z')");

  auto all = svc_->ListModels(ctx_);
  ASSERT_TRUE(all) << all.error().message();
  std::vector<std::string> ids;
  for (const auto& m : *all) ids.push_back(m.id);
  // ListModels keeps the row with the preset id, and its 2020 date puts it in front.
  EXPECT_THAT(ids, ElementsAre("preset:old", a.id, b.id));

  auto custom = svc_->ListCustomModels(ctx_);
  ASSERT_TRUE(custom);
  ids.clear();
  for (const auto& m : *custom) ids.push_back(m.id);
  EXPECT_THAT(ids, ElementsAre(a.id, b.id));

  // The row exists, so a plain lookup would find it; the id is refused before the repository is
  // asked.
  auto got = svc_->GetCustomModel(ctx_, " preset:old");
  ASSERT_FALSE(got);
  EXPECT_TRUE(kit::Is(got.error(), ErrPresetNotAccessible));
}

TEST_F(SettingsTest, KeysNeverReachTheLog) {
  auto m = Create();
  (void)svc_->Save(ctx_, "nope");
  (void)svc_->Resolve(ctx_, "nope");
  // A bad chat mode makes Resolve fail after the lookup has loaded the key, so this failure
  // happens with the key in hand. The two calls above fail on the lookup itself.
  raw_.Exec("UPDATE llm_models SET chat_mode = 'x' WHERE id = ?", {m.id});
  (void)svc_->Resolve(ctx_, m.id);
  for (const auto& line : log_.Lines()) EXPECT_THAT(line, Not(HasSubstr(m.openai_api_key)));
}

}  // namespace
}  // namespace harness::settings
