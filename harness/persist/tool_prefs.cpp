// sqliteToolPrefs: the user's choices per agent tool. tool_group is the one
// nullable column: NULL is "no group", the empty text an empty group.
#include "harness/persist/tool_prefs.h"

#include "harness/persist/store.h"

namespace harness::persist {

namespace {

// The three insert methods run these checks before any SQL, so a rejected row never reaches the
// database. An empty description or group is accepted.
kit::Status ValidateToolPref(const ToolPref& p) {
  if (p.name.empty()) return kit::Fail("tool name is required");
  if (p.permission.empty()) return kit::Fail("tool permission is required");
  if (p.updated_at.IsZero()) return kit::Fail("updated_at is required");
  return {};
}

// The order here must match the column list of the INSERT statements below, which bind these
// values by position. With group_set false the group is bound as NULL whatever p.group holds; with
// group_set true and an empty p.group, the empty text is stored.
Args ToolPrefArgs(const ToolPref& p) {
  return {p.name,
          p.enabled ? 1 : 0,
          p.permission,
          p.description,
          p.group_set ? std::optional<std::string>(p.group) : std::nullopt,
          FormatTime(p.updated_at)};
}

class sqliteToolPrefs final : public ToolPrefRepository {
 public:
  explicit sqliteToolPrefs(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}

  kit::Result<std::vector<ToolPref>> List(const kit::Context& ctx) override {
    auto rows = conn_->Query(
        ctx, "SELECT name, enabled, permission, description, tool_group, updated_at FROM tool_prefs ORDER BY name");
    if (!rows) return kit::Fail(Logged(rows.error(), "list tool prefs"));
    std::vector<ToolPref> out;
    // Next has three outcomes: an error, false at the end of the rows, or true with a row ready to
    // read. An error part way drops the rows gathered so far, so the caller gets the complete list
    // or a failure, not a shortened list.
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(Logged(next.error(), "iterate tool prefs"));
      if (!*next) break;
      const Row& row = rows->row();
      ToolPref p;
      p.name = row.Text(0);
      p.enabled = row.Int64(1) != 0;
      p.permission = row.Text(2);
      p.description = row.Text(3);
      // Reverses ToolPrefArgs: NULL leaves group_set false, while a stored empty text sets it with
      // an empty group.
      if (auto g = row.NullableText(4)) {
        p.group_set = true;
        p.group = std::move(*g);
      }
      // Kept in a variable so that the log can quote the stored text when it does not parse. One
      // unreadable time fails the whole list.
      std::string updated = row.Text(5);
      auto t = ParseTime(updated);
      if (!t) return kit::Fail(Logged(t.error(), "parse tool pref updated_at {}", kit::Quote(updated)));
      p.updated_at = *t;
      out.push_back(std::move(p));
    }
    return out;
  }

  kit::Status Save(const kit::Context& ctx, const ToolPref& p) override {
    if (auto st = ValidateToolPref(p); !st) return st;
    // "excluded" is the row that was offered for insertion, so an existing row takes all its new
    // values, including a NULL group that clears a stored one. The conflict clause needs a unique
    // key on name.
    auto r = conn_->Exec(ctx,
                         "INSERT INTO tool_prefs (name, enabled, permission, description, tool_group, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(name) DO UPDATE SET enabled = excluded.enabled, "
                         "permission = excluded.permission, description = excluded.description, "
                         "tool_group = excluded.tool_group, updated_at = excluded.updated_at",
                         ToolPrefArgs(p));
    if (!r) return kit::Fail(Logged(r.error(), "save tool pref {}", p.name));
    return {};
  }

  kit::Status InsertIfAbsent(const kit::Context& ctx, const ToolPref& p) override {
    if (auto st = ValidateToolPref(p); !st) return st;
    // A row that already has the name is left untouched and the call still succeeds, so the caller
    // cannot tell from the status whether anything was inserted.
    auto r = conn_->Exec(ctx,
                         "INSERT INTO tool_prefs (name, enabled, permission, description, tool_group, updated_at) "
                         "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(name) DO NOTHING",
                         ToolPrefArgs(p));
    if (!r) return kit::Fail(Logged(r.error(), "insert tool pref {}", p.name));
    return {};
  }

  kit::Status InsertManyIfAbsent(const kit::Context& ctx, const std::vector<ToolPref>& rows) override {
    if (rows.empty()) return {};
    // The whole batch is checked before the transaction opens, so an invalid last row fails the
    // call with nothing written.
    for (const auto& p : rows) {
      if (auto st = ValidateToolPref(p); !st) return st;
    }
    auto tx = conn_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin tool prefs transaction"));
    // If a name occurs twice in the batch, the first row wins, because the second meets the row
    // just inserted and does nothing.
    for (const auto& p : rows) {
      auto r = tx->Exec(ctx,
                        "INSERT INTO tool_prefs (name, enabled, permission, description, tool_group, updated_at) "
                        "VALUES (?, ?, ?, ?, ?, ?) ON CONFLICT(name) DO NOTHING",
                        ToolPrefArgs(p));
      if (!r) {
        (void)tx->Rollback();
        return kit::Fail(Logged(r.error(), "insert tool pref {}", p.name));
      }
    }
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit tool prefs transaction"));
    return {};
  }

  kit::Status Delete(const kit::Context& ctx, std::string_view name) override {
    if (name.empty()) return kit::Fail("tool name is required");
    // The count of deleted rows is not looked at, which is why an unknown name succeeds.
    auto r = conn_->Exec(ctx, "DELETE FROM tool_prefs WHERE name = ?", {name});
    if (!r) return kit::Fail(Logged(r.error(), "delete tool pref {}", name));
    return {};
  }

 private:
  std::shared_ptr<Conn> conn_;
};

}  // namespace

std::shared_ptr<ToolPrefRepository> NewSQLiteToolPrefs(std::shared_ptr<Conn> conn) {
  return std::make_shared<sqliteToolPrefs>(std::move(conn));
}

}  // namespace harness::persist
