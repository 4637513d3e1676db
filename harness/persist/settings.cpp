// sqliteSettings and sqliteDict: the settings row and the key-value
// dictionary of agent.db.
#include "harness/persist/settings.h"

#include "harness/persist/product_prompt.h"
#include "harness/persist/store.h"

namespace harness::persist {

namespace {

using internal::sqlite::ErrNoRows;

// Two small repositories over one shared connection: the settings, kept in a single row with id 1,
// and a dictionary with one row per key. Both write with an upsert, so callers need not know
// whether the row exists. Both refuse a zero time on writing and parse the stored text on reading.
// A missing row becomes a dedicated error value that callers can compare against, and it is not
// logged.
class sqliteSettings final : public SettingsRepository {
 public:
  explicit sqliteSettings(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  kit::Result<Settings> Get(const kit::Context& ctx) override {
    // Filled by the row callback and used after it returns; the time stays text until then so that
    // a parse failure gets its own log message.
    std::string model_id, updated;
    auto st = conn_->QueryRow(ctx, "SELECT default_model_id, updated_at FROM app_settings WHERE id = 1", {},
                              [&](const Row& r) -> kit::Status {
                                model_id = r.Text(0);
                                updated = r.Text(1);
                                return {};
                              });
    if (!st) {
      if (st.error() == ErrNoRows) return kit::Fail(ErrSettingsNotFound);
      return kit::Fail(Logged(st.error(), "get settings"));
    }
    auto t = ParseTime(updated);
    if (!t) return kit::Fail(Logged(t.error(), "parse settings updated_at {}", kit::Quote(updated)));
    return Settings{std::move(model_id), *t};
  }

  // A first save with model m1 inserts row 1 with the fixed values and the current
  // ProductPrompt(). A later save with m2 conflicts on id 1 and changes only the model and the
  // time, so the stored prompt stays even if ProductPrompt() now returns other text. An empty
  // model id is accepted and means no default.
  kit::Status Save(const kit::Context& ctx, const Settings& s) override {
    if (s.updated_at.IsZero()) return kit::Fail("updated_at is required");
    // The legacy columns are written once, when the row is first made.
    auto r = conn_->Exec(ctx,
                         "INSERT INTO app_settings (id, openai_api_key, openai_model, openai_base_url, chat_mode, "
                         "system_prompt, extra_body, max_steps, default_model_id, updated_at) "
                         "VALUES (1, '', '', '', 'responses', ?, '{}', 150, ?, ?) "
                         "ON CONFLICT(id) DO UPDATE SET default_model_id = excluded.default_model_id, "
                         "updated_at = excluded.updated_at",
                         {ProductPrompt(), s.default_model_id, FormatTime(s.updated_at)});
    if (!r) return kit::Fail(Logged(r.error(), "save settings"));
    return {};
  }

 private:
  std::shared_ptr<Conn> conn_;
};

class sqliteDict final : public DictRepository {
 public:
  explicit sqliteDict(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  // An empty key is refused before any query, so a bad call is not mistaken for an absent key.
  kit::Result<DictEntry> Get(const kit::Context& ctx, std::string_view key) override {
    if (key.empty()) return kit::Fail("dict key is required");
    DictEntry e;
    std::string updated;
    auto st = conn_->QueryRow(ctx, "SELECT key, value, updated_at FROM app_dict WHERE key = ?", {key},
                              [&](const Row& r) -> kit::Status {
                                e.key = r.Text(0);
                                e.value = r.Text(1);
                                updated = r.Text(2);
                                return {};
                              });
    if (!st) {
      if (st.error() == ErrNoRows) return kit::Fail(ErrDictKeyNotFound);
      return kit::Fail(Logged(st.error(), "get dict {}", key));
    }
    auto t = ParseTime(updated);
    if (!t) return kit::Fail(Logged(t.error(), "parse dict updated_at {}", kit::Quote(updated)));
    // Set only once the text has parsed, so an entry is never returned without its time.
    e.updated_at = *t;
    return e;
  }

  // Only the key and the time are required; an empty value is stored like any other. ON
  // CONFLICT(key) relies on key being unique in app_dict, and it makes insert or replace one
  // atomic statement with no read beforehand.
  kit::Status Set(const kit::Context& ctx, const DictEntry& e) override {
    if (e.key.empty()) return kit::Fail("dict key is required");
    if (e.updated_at.IsZero()) return kit::Fail("dict updated_at is required");
    auto r = conn_->Exec(ctx,
                         "INSERT INTO app_dict (key, value, updated_at) VALUES (?, ?, ?) "
                         "ON CONFLICT(key) DO UPDATE SET value = excluded.value, updated_at = excluded.updated_at",
                         {e.key, e.value, FormatTime(e.updated_at)});
    if (!r) return kit::Fail(Logged(r.error(), "set dict {}", e.key));
    return {};
  }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace

// The repository shares ownership of the connection, so the connection lives at least as long as
// the repository does.
std::shared_ptr<SettingsRepository> NewSQLiteSettings(std::shared_ptr<Conn> conn) {
  return std::make_shared<sqliteSettings>(std::move(conn));
}
std::shared_ptr<DictRepository> NewSQLiteDict(std::shared_ptr<Conn> conn) {
  return std::make_shared<sqliteDict>(std::move(conn));
}

}  // namespace harness::persist
