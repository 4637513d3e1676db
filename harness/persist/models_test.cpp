/*
 * Drives the settings, dictionary, model, category and preview repositories of one engine against
 * a SQLite database. Most tests write through a repository and read back through it, while raw_
 * goes straight to the tables: to see what was really stored, or to plant text that the
 * repositories would not write themselves. Expected errors are compared either as sentinel values
 * or by message, so the wording and the order of the checks are part of what is held fixed.
 * Model() supplies valid input, from which a test changes only what it is about.
 */
#include <functional>

#include "harness/persist/history.h"
#include "harness/persist/models.h"
#include "harness/persist/previews.h"
#include "harness/persist/product_prompt.h"
#include "harness/persist/settings.h"
#include "harness/persist/testutil_test.h"

namespace harness::persist {
namespace {

using testing::At;
using testing::StoreTest;

// A model that passes every check, with openai_base_url left empty as the rules allow. Both times
// are the same instant, and the name is the same for every id.
LLMModel Model(std::string id, int64_t created) {
  LLMModel m;
  m.id = std::move(id);
  m.name = "My model";
  // Reads m.id because the parameter was moved from above. The id in the key shows whose key came
  // back, such as "sk-secret-a".
  m.openai_api_key = "sk-secret-" + m.id;
  m.openai_model = "gpt-x";
  m.chat_mode = "responses";
  m.system_prompt = "be brief";
  m.extra_body = "{}";
  m.max_steps = 150;
  m.context_window = 128000;
  m.created_at = At(created);
  m.updated_at = At(created);
  return m;
}

// The first Save creates the row with its legacy columns filled in; later ones change the default
// model and the time.
TEST_F(StoreTest, SettingsRowIsMadeOnceAndOnlyItsDefaultChanges) {
  auto settings = engine_->Settings();
  auto none = settings->Get(ctx_);
  ASSERT_FALSE(none);
  EXPECT_TRUE(none.error() == ErrSettingsNotFound);

  ASSERT_TRUE(settings->Save(ctx_, {"m1", At(100)}));
  ASSERT_TRUE(settings->Save(ctx_, {"m2", At(200, 500'000'000)}));
  auto got = settings->Get(ctx_);
  ASSERT_TRUE(got) << got.error().message();
  EXPECT_EQ(got->default_model_id, "m2");
  EXPECT_EQ(got->updated_at, At(200, 500'000'000));
  // The closing bar shows that openai_api_key is an empty string. A NULL in any of these columns
  // would make the whole concatenation NULL.
  EXPECT_EQ(raw_.Text("SELECT chat_mode || '|' || extra_body || '|' || max_steps || '|' || openai_api_key FROM "
                    "app_settings"),
            "responses|{}|150|");
  EXPECT_EQ(raw_.Text("SELECT system_prompt FROM app_settings"), std::string(ProductPrompt()));
  // 200 seconds after the epoch is 00:03:20, and the 500,000,000 nanoseconds are written as .5
  // with the trailing zeros dropped.
  EXPECT_EQ(raw_.Text("SELECT updated_at FROM app_settings"), "1970-01-01T00:03:20.5Z");

  auto zero = settings->Save(ctx_, {"m3", kit::Time{}});
  ASSERT_FALSE(zero);
  EXPECT_EQ(zero.error().message(), "updated_at is required");
  // An empty default model id is valid and clears the choice; only the time is required.
  ASSERT_TRUE(settings->Save(ctx_, {"", At(300)}));
  EXPECT_EQ(settings->Get(ctx_)->default_model_id, "");
}

// An empty key is refused on both reading and writing, while an empty value is stored and is not
// taken for a missing entry.
TEST_F(StoreTest, DictionaryGetAndSet) {
  auto dict = engine_->Dict();
  EXPECT_EQ(dict->Get(ctx_, "").error().message(), "dict key is required");
  EXPECT_TRUE(dict->Get(ctx_, "no.such.key").error() == ErrDictKeyNotFound);
  EXPECT_TRUE(dict->Get(ctx_, "Subagent.max_count").error() == ErrDictKeyNotFound);  // exact match
  EXPECT_EQ(dict->Set(ctx_, {"", "v", At(1)}).error().message(), "dict key is required");
  EXPECT_EQ(dict->Set(ctx_, {"k", "v", kit::Time{}}).error().message(), "dict updated_at is required");

  ASSERT_TRUE(dict->Set(ctx_, {"subagent.max_count", "4", At(10)}));
  auto e = dict->Get(ctx_, "subagent.max_count");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->value, "4");
  EXPECT_EQ(e->updated_at, At(10));
  ASSERT_TRUE(dict->Set(ctx_, {"custom.empty", "", At(11)}));
  EXPECT_EQ(dict->Get(ctx_, "custom.empty")->value, "");
}

TEST_F(StoreTest, ModelChecksRunInOrderAndWriteNothing) {
  auto models = engine_->Models();
  struct Case {
    std::function<void(LLMModel&)> edit;
    std::string error;
  };
  // The first case clears the whole model and still reports the id, which shows that the first
  // failed check wins. Each later case spoils one field of a valid model.
  for (const Case& c : std::vector<Case>{
           {[](LLMModel& m) { m = LLMModel{}; }, "model id is required"},
           {[](LLMModel& m) { m.name = ""; }, "model name is required"},
           {[](LLMModel& m) { m.openai_api_key = ""; }, "openai_api_key is required"},
           {[](LLMModel& m) { m.openai_model = ""; }, "openai_model is required"},
           {[](LLMModel& m) { m.chat_mode = ""; }, "chat_mode is required"},
           {[](LLMModel& m) { m.chat_mode = "Completions"; }, "unknown chat_mode: Completions"},
           {[](LLMModel& m) { m.system_prompt = "  \n "; }, "system_prompt is required"},
           {[](LLMModel& m) { m.max_steps = 0; }, "max_steps must be > 0"},
           {[](LLMModel& m) { m.context_window = 0; }, "context_window must be > 0"},
           {[](LLMModel& m) { m.extra_body = "null"; }, "extra_body must be a JSON object, not null"},
           {[](LLMModel& m) { m.created_at = {}; }, "model created_at is required"},
           {[](LLMModel& m) { m.updated_at = {}; }, "model updated_at is required"},
       }) {
    // Built anew for each case, so that one edit does not carry over into the next.
    LLMModel m = Model("a", 1);
    c.edit(m);
    auto st = models->Create(ctx_, m);
    ASSERT_FALSE(st) << c.error;
    EXPECT_EQ(st.error().message(), c.error);
    // Nothing with this id is stored, so getting the validation message and not ErrModelNotFound
    // shows that Update checks its input before it looks for the row.
    auto up = models->Update(ctx_, m);
    ASSERT_FALSE(up);
    EXPECT_EQ(up.error().message(), c.error);
  }
  EXPECT_EQ(raw_.Text("SELECT count(*) FROM llm_models"), "0");
}

TEST_F(StoreTest, ModelsRoundTripWithTheKeySealedAtRest) {
  auto models = engine_->Models();
  EXPECT_TRUE(models->List(ctx_)->empty());
  LLMModel b = Model("b", 200);
  LLMModel a = Model("a", 100);
  a.openai_base_url = "";
  a.extra_body = R"({"temperature": 0.2})";  // stored as given
  // The newer model goes in first, so the order expected from List below cannot come from the
  // order of insertion.
  ASSERT_TRUE(models->Create(ctx_, b));
  ASSERT_TRUE(models->Create(ctx_, a));
  auto dup = models->Create(ctx_, a);
  ASSERT_FALSE(dup);
  // rfind with position 0 asks whether the message starts with this text; what SQLite adds after
  // it is left open.
  EXPECT_EQ(dup.error().message().rfind("create llm_model: UNIQUE constraint failed", 0), 0u) << dup.error().message();

  std::string stored = raw_.Text("SELECT openai_api_key FROM llm_models WHERE id = 'a'");
  EXPECT_NE(stored, a.openai_api_key);
  // Being different from the clear key is not enough: no recognisable part of it may remain in the
  // column either.
  EXPECT_EQ(stored.find("sk-secret"), std::string::npos);
  EXPECT_TRUE(std::filesystem::exists(dir_ / "config" / "secret.key"));

  auto list = models->List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "a");  // oldest first
  EXPECT_EQ((*list)[0].openai_api_key, "sk-secret-a");
  EXPECT_EQ((*list)[0].extra_body, R"({"temperature": 0.2})");
  EXPECT_EQ((*list)[1].name, "My model");  // names need not be unique

  // A key an earlier build stored in clear still reads.
  raw_.Exec("UPDATE llm_models SET openai_api_key = 'sk-clear' WHERE id = 'b'");
  EXPECT_EQ(models->Get(ctx_, "b")->openai_api_key, "sk-clear");

  LLMModel changed = a;
  changed.name = "Renamed";
  changed.openai_api_key = "sk-new";
  changed.created_at = At(999);  // never written
  changed.updated_at = At(300);
  ASSERT_TRUE(models->Update(ctx_, changed));
  // Read back to show that the new name and key arrived while created_at is still At(100), not the
  // At(999) passed to Update.
  auto got = models->Get(ctx_, "a");
  ASSERT_TRUE(got);
  EXPECT_EQ(got->name, "Renamed");
  EXPECT_EQ(got->openai_api_key, "sk-new");
  EXPECT_EQ(got->created_at, At(100));

  // Valid in every field, so Update gets past the checks and fails only because no row matches.
  LLMModel ghost = Model("ghost", 1);
  EXPECT_TRUE(models->Update(ctx_, ghost).error() == ErrModelNotFound);
  EXPECT_TRUE(models->Delete(ctx_, "ghost").error() == ErrModelNotFound);
  EXPECT_TRUE(models->Get(ctx_, "ghost").error() == ErrModelNotFound);
  ASSERT_TRUE(models->Delete(ctx_, "a"));
  EXPECT_TRUE(models->Get(ctx_, "a").error() == ErrModelNotFound);
}

TEST_F(StoreTest, BadStoredTimeFailsTheRead) {
  auto models = engine_->Models();
  ASSERT_TRUE(models->Create(ctx_, Model("a", 1)));
  // Planted with raw SQL because Create formats a kit::Time and could not write such text.
  raw_.Exec("UPDATE llm_models SET created_at = 'yesterday'");
  auto got = models->Get(ctx_, "a");
  ASSERT_FALSE(got);
  // Both prefixes are expected, Get's around Scan's. The match ends where the time parser's own
  // words begin.
  EXPECT_EQ(got.error().message().rfind("get llm_model a: parse llm_model created_at \"yesterday\": ", 0), 0u)
      << got.error().message();
  // A single bad row fails the list as a whole; it is not skipped.
  EXPECT_FALSE(models->List(ctx_));
}

TEST_F(StoreTest, PresetUsagesAreTrimmedUpsertedAndOrdered) {
  auto models = engine_->Models();
  // An id of spaces is empty once trimmed. These three calls each break one rule, and the empty
  // list after them shows that none left a row.
  EXPECT_EQ(models->SavePresetUsage(ctx_, {"  ", 10, At(1)}).error().message(), "preset usage id is required");
  EXPECT_EQ(models->SavePresetUsage(ctx_, {"preset:z", 0, At(1)}).error().message(), "max_steps must be > 0");
  EXPECT_EQ(models->SavePresetUsage(ctx_, {"preset:z", 5, {}}).error().message(), "updated_at is required");
  EXPECT_TRUE(models->ListPresetUsages(ctx_)->empty());

  // Stored as "preset:z", so the third save lands on this row: two rows remain, and this one ends
  // with 30 steps and At(3).
  ASSERT_TRUE(models->SavePresetUsage(ctx_, {" preset:z ", 10, At(1)}));
  ASSERT_TRUE(models->SavePresetUsage(ctx_, {"preset:a", 20, At(2)}));
  ASSERT_TRUE(models->SavePresetUsage(ctx_, {"preset:z", 30, At(3)}));
  auto list = models->ListPresetUsages(ctx_);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].model_id, "preset:a");
  EXPECT_EQ((*list)[1].model_id, "preset:z");
  EXPECT_EQ((*list)[1].max_steps, 30);
  EXPECT_EQ((*list)[1].updated_at, At(3));
}

// Stored times drop trailing zeros, so within one second their text does not
// sort like the instants: "05.5Z" is earlier than "05.51Z" but sorts after it.
// Lists that promise time order follow the instants.
TEST_F(StoreTest, ListsFollowTheInstantNotTheStoredText) {
  auto models = engine_->Models();
  // "later" is inserted first and its planted text also sorts first, as '1' comes before 'Z'. Both
  // orders would therefore put it at the head of the list, and only a comparison of the times puts
  // "earlier" there.
  ASSERT_TRUE(models->Create(ctx_, Model("later", 5)));
  ASSERT_TRUE(models->Create(ctx_, Model("earlier", 5)));
  raw_.Exec("UPDATE llm_models SET created_at = '2025-01-01T00:00:05.51Z' WHERE id = 'later'");
  raw_.Exec("UPDATE llm_models SET created_at = '2025-01-01T00:00:05.5Z' WHERE id = 'earlier'");
  auto list = models->List(ctx_);
  ASSERT_TRUE(list) << list.error().message();
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].id, "earlier");  // oldest first

  auto h = engine_->SessionCategories();
  ASSERT_TRUE(h->CreateSessionCategory(ctx_, {"later", "", "Later", "", At(5), At(5)}));
  ASSERT_TRUE(h->CreateSessionCategory(ctx_, {"earlier", "", "Earlier", "", At(5), At(5)}));
  raw_.Exec("UPDATE session_categories SET created_at = '2025-01-01T00:00:05.51Z' WHERE id = 'later'");
  raw_.Exec("UPDATE session_categories SET created_at = '2025-01-01T00:00:05.5Z' WHERE id = 'earlier'");
  auto cats = h->ListSessionCategories(ctx_);
  ASSERT_TRUE(cats) << cats.error().message();
  ASSERT_EQ(cats->size(), 2u);
  // With the newest first the trap is reversed: descending text order would put "05.5Z", the
  // earlier time, in front.
  EXPECT_EQ((*cats)[0].id, "later");  // newest first

  auto p = engine_->Previews();
  ASSERT_TRUE(p->Upsert(ctx_, "later", "index.html", "Later"));
  ASSERT_TRUE(p->Upsert(ctx_, "earlier", "index.html", "Earlier"));
  // Upsert stamps rows from the clock and takes no time from the caller, so the two times have to
  // be set afterwards.
  raw_.Exec("UPDATE preview_items SET updated_at = '2025-01-01T00:00:05.51Z' WHERE instance_id = 'later'");
  raw_.Exec("UPDATE preview_items SET updated_at = '2025-01-01T00:00:05.5Z' WHERE instance_id = 'earlier'");
  auto previews = p->List(ctx_);
  ASSERT_TRUE(previews) << previews.error().message();
  ASSERT_EQ(previews->size(), 2u);
  EXPECT_EQ((*previews)[0].instance_id, "later");  // newest first
}

}  // namespace
}  // namespace harness::persist
