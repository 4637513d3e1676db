// sqliteModels: custom model endpoints (llm_models) and the step limits of
// preset models (llm_preset_usages).
#include "harness/persist/models.h"

#include "harness/persist/store.h"
#include "harness/persist/values.h"
#include "kit/secretregistry.h"

namespace harness::persist {

namespace {

using internal::sqlite::ErrNoRows;

// Create, Get and List all splice in this one list, and Scan reads the columns by position, 0 for
// id up to 11 for updated_at. A column added or moved here must also change Create's placeholders
// and bound values and Scan's indexes. Update spells out its own SET list and needs the same care.
constexpr const char* kModelColumns =
    "id, name, openai_api_key, openai_model, openai_base_url, chat_mode, system_prompt, extra_body, max_steps, "
    "context_window, created_at, updated_at";

// Stops at the first rule that fails, so the caller gets one message and the order of the lines
// decides which. Create and Update call it before Seal, so a rejected model reaches neither the
// secret registry nor the database. openai_base_url is not checked because it may be empty.
kit::Status ValidateLLMModel(const LLMModel& m) {
  if (m.id.empty()) return kit::Fail("model id is required");
  if (m.name.empty()) return kit::Fail("model name is required");
  if (m.openai_api_key.empty()) return kit::Fail("openai_api_key is required");
  if (m.openai_model.empty()) return kit::Fail("openai_model is required");
  // The Parse helpers serve only as checks here: their results are dropped and the model's own
  // values are stored. That is why an extra_body of {"temperature": 0.2} comes back with its space
  // intact.
  if (auto r = ParseChatMode(m.chat_mode); !r) return kit::Fail(r.error());
  // Trimmed for the test only; a prompt that passes is stored with its outer white space.
  if (kit::TrimSpace(m.system_prompt).empty()) return kit::Fail("system_prompt is required");
  if (auto r = ParseMaxSteps(m.max_steps); !r) return kit::Fail(r.error());
  if (auto r = ParseContextWindow(m.context_window); !r) return kit::Fail(r.error());
  if (auto r = ParseExtraBody(m.extra_body); !r) return kit::Fail(r.error());
  if (m.created_at.IsZero()) return kit::Fail("model created_at is required");
  if (m.updated_at.IsZero()) return kit::Fail("model updated_at is required");
  return {};
}

class sqliteModels final : public ModelRepository {
 public:
  sqliteModels(std::shared_ptr<Conn> conn, std::shared_ptr<internal::secret::Box> box)
      : conn_(std::move(conn)), box_(std::move(box)) {}

  // An id that is already taken is not looked up first: the table's UNIQUE constraint refuses the
  // row, and that error comes back with the "create llm_model" prefix.
  kit::Status Create(const kit::Context& ctx, const LLMModel& m) override {
    if (auto st = ValidateLLMModel(m); !st) return st;
    auto key = Seal(m);
    if (!key) return kit::Fail(key.error());
    // Only the constant column list is formatted into the SQL. The model's values are bound, in
    // the same order as the list, with the sealed key in third place.
    auto r = conn_->Exec(ctx, fmt::format("INSERT INTO llm_models ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                          kModelColumns),
                         {m.id, m.name, *key, m.openai_model, m.openai_base_url, m.chat_mode, m.system_prompt,
                          m.extra_body, m.max_steps, m.context_window, FormatTime(m.created_at),
                          FormatTime(m.updated_at)});
    if (!r) return kit::Fail(Logged(r.error(), "create llm_model"));
    return {};
  }

  kit::Status Delete(const kit::Context& ctx, std::string_view id) override {
    auto r = conn_->Exec(ctx, "DELETE FROM llm_models WHERE id = ?", {id});
    if (!r) return kit::Fail(Logged(r.error(), "delete llm_model {}", id));
    // Deleting an unknown id is no error to SQLite, so the count of changed rows is what tells a
    // missing model from a deleted one.
    if (r->changes == 0) return kit::Fail(ErrModelNotFound);
    return {};
  }

  // The row callback hands the scanned model out through m. A Scan failure travels back as the
  // status of QueryRow and so gets a second prefix: "get llm_model a: parse llm_model created_at
  // ...".
  kit::Result<LLMModel> Get(const kit::Context& ctx, std::string_view id) override {
    LLMModel m;
    auto st = conn_->QueryRow(ctx, fmt::format("SELECT {} FROM llm_models WHERE id = ?", kModelColumns), {id},
                              [&](const Row& row) -> kit::Status {
                                auto r = Scan(row);
                                if (!r) return kit::Fail(r.error());
                                m = std::move(*r);
                                return {};
                              });
    if (!st) {
      // Must come before the Logged wrap: callers compare the error with ErrModelNotFound, and an
      // absent row is an ordinary answer.
      if (st.error() == ErrNoRows) return kit::Fail(ErrModelNotFound);
      return kit::Fail(Logged(st.error(), "get llm_model {}", id));
    }
    return m;
  }

  kit::Result<std::vector<LLMModel>> List(const kit::Context& ctx) override {
    // Sorts on a key computed from created_at, since the stored text does not sort like the times
    // it stands for. Models with equal times have no second key, so their order is not fixed.
    auto rows = conn_->Query(
        ctx, fmt::format("SELECT {} FROM llm_models ORDER BY {} ASC", kModelColumns, TimeKeySQL("created_at")));
    if (!rows) return kit::Fail(Logged(rows.error(), "list llm_models"));
    std::vector<LLMModel> out;
    while (true) {
      // Next has three outcomes: an error, false at the end of the rows, or true with a row ready.
      // An error part way drops the models gathered so far, so a caller never takes a partial list
      // for a full one.
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate llm_models"));
      if (!*next) break;
      auto m = Scan(rows->row());
      // Passed on without another Logged wrap, as Scan has already added its context. One
      // unreadable row fails the whole list.
      if (!m) return kit::Fail(m.error());
      out.push_back(std::move(*m));
    }
    return out;
  }

  kit::Result<std::vector<PresetUsage>> ListPresetUsages(const kit::Context& ctx) override {
    auto rows = conn_->Query(ctx, "SELECT id, max_steps, updated_at FROM llm_preset_usages ORDER BY id");
    if (!rows) return kit::Fail(Logged(rows.error(), "list llm_preset_usages"));
    std::vector<PresetUsage> out;
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate llm_preset_usages"));
      if (!*next) break;
      const Row& row = rows->row();
      // Kept as text so that a parse failure can quote what the row holds.
      std::string updated = row.Text(2);
      auto t = ParseTime(updated);
      if (!t) return kit::Fail(Logged(t.error(), "parse llm_preset_usage updated_at {}", kit::Quote(updated)));
      out.push_back(PresetUsage{row.Text(0), row.Int64(1), *t});
    }
    return out;
  }

  // The id is trimmed before it is checked and stored, so " preset:z " and "preset:z" share one
  // row. A second save overwrites that row's max_steps and updated_at.
  kit::Status SavePresetUsage(const kit::Context& ctx, const PresetUsage& u) override {
    std::string id(kit::TrimSpace(u.model_id));
    if (id.empty()) return kit::Fail("preset usage id is required");
    if (auto r = ParseMaxSteps(u.max_steps); !r) return kit::Fail(r.error());
    if (u.updated_at.IsZero()) return kit::Fail("updated_at is required");
    auto r = conn_->Exec(ctx,
                         "INSERT INTO llm_preset_usages (id, max_steps, updated_at) VALUES (?, ?, ?) "
                         "ON CONFLICT(id) DO UPDATE SET max_steps = excluded.max_steps, "
                         "updated_at = excluded.updated_at",
                         {id, u.max_steps, FormatTime(u.updated_at)});
    if (!r) return kit::Fail(Logged(r.error(), "save llm_preset_usage {}", id));
    return {};
  }

  // Replaces every column but id and created_at. The model's created_at must still be set, because
  // validation is shared with Create, but its value is ignored.
  kit::Status Update(const kit::Context& ctx, const LLMModel& m) override {
    if (auto st = ValidateLLMModel(m); !st) return st;
    auto key = Seal(m);
    if (!key) return kit::Fail(key.error());
    auto r = conn_->Exec(ctx,
                         "UPDATE llm_models SET name = ?, openai_api_key = ?, openai_model = ?, openai_base_url = ?, "
                         "chat_mode = ?, system_prompt = ?, extra_body = ?, max_steps = ?, context_window = ?, "
                         "updated_at = ? WHERE id = ?",
                         {m.name, *key, m.openai_model, m.openai_base_url, m.chat_mode, m.system_prompt, m.extra_body,
                          m.max_steps, m.context_window, FormatTime(m.updated_at), m.id});
    if (!r) return kit::Fail(Logged(r.error(), "update llm_model {}", m.id));
    // SQLite counts a matched row as changed even when the new values equal the old ones, so zero
    // means only that the id is absent.
    if (r->changes == 0) return kit::Fail(ErrModelNotFound);
    return {};
  }

 private:
  // The key joins the process's secrets whenever a row is written or read,
  // so that no peer can echo it into a log or a store.
  kit::Result<std::string> Seal(const LLMModel& m) {
    // Registered before the box is called, so the key is already known as a secret if sealing
    // fails and the error is logged.
    kit::Secrets().Add(m.openai_api_key);
    auto key = box_->Seal(m.openai_api_key);
    if (!key) return kit::Fail(Logged(key.error(), "protect llm_model {} openai_api_key", m.id));
    return key;
  }

  // scanLLMModel: the twelve columns in table order, the key opened.
  kit::Result<LLMModel> Scan(const Row& row) {
    LLMModel m;
    m.id = row.Text(0);
    m.name = row.Text(1);
    // Held apart from m, whose openai_api_key receives only the opened form.
    std::string stored_key = row.Text(2);
    m.openai_model = row.Text(3);
    m.openai_base_url = row.Text(4);
    m.chat_mode = row.Text(5);
    m.system_prompt = row.Text(6);
    m.extra_body = row.Text(7);
    m.max_steps = row.Int64(8);
    m.context_window = row.Int64(9);
    std::string created = row.Text(10);
    std::string updated = row.Text(11);
    // Also takes a key that was stored in clear and gives it back as it is. The id has been read
    // by now, so a failure can name its row.
    auto key = box_->Open(stored_key);
    if (!key) return kit::Fail(Logged(key.error(), "unprotect llm_model {} openai_api_key", m.id));
    m.openai_api_key = std::move(*key);
    kit::Secrets().Add(m.openai_api_key);
    auto c = ParseTime(created);
    if (!c) return kit::Fail(Logged(c.error(), "parse llm_model created_at {}", kit::Quote(created)));
    auto u = ParseTime(updated);
    if (!u) return kit::Fail(Logged(u.error(), "parse llm_model updated_at {}", kit::Quote(updated)));
    m.created_at = *c;
    m.updated_at = *u;
    return m;
  }

  std::shared_ptr<Conn> conn_;
  std::shared_ptr<internal::secret::Box> box_;
};

}  // namespace

std::shared_ptr<ModelRepository> NewSQLiteModels(std::shared_ptr<Conn> conn,
                                                 std::shared_ptr<internal::secret::Box> box) {
  return std::make_shared<sqliteModels>(std::move(conn), std::move(box));
}

}  // namespace harness::persist
