// Private to the agent store: what its SQLite repositories share (the
// connection, the secret box, logging, time texts, LIKE escaping) and the
// constructors of the repositories the engine hands out. Not for other
// packages.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/persist/engine.h"
#include "internal/secret/box.h"
#include "internal/sqlite/conn.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/log.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::persist {

using internal::sqlite::Args;
using internal::sqlite::Conn;
using internal::sqlite::Row;
using internal::sqlite::Tx;

// Where a repository's statements run: on the shared connection, each write
// its own commit, or inside a transaction that a caller holds open, whose
// writes reach disk together when it commits. A Target on a transaction is
// valid only while that transaction is open.
class Target {
 public:
  Target(std::shared_ptr<Conn> conn) : conn_(std::move(conn)) {}  // NOLINT: implicit on purpose
  explicit Target(Tx& tx) : tx_(&tx) {}

  // The connection, or nullptr inside a transaction.
  const std::shared_ptr<Conn>& conn() const { return conn_; }
  bool InTx() const { return tx_ != nullptr; }

  kit::Result<internal::sqlite::ExecResult> Exec(const kit::Context& ctx, std::string_view sql, const Args& args = {}) {
    return tx_ != nullptr ? tx_->Exec(ctx, sql, args) : conn_->Exec(ctx, sql, args);
  }
  kit::Result<internal::sqlite::Rows> Query(const kit::Context& ctx, std::string_view sql, const Args& args = {}) {
    return tx_ != nullptr ? tx_->Query(ctx, sql, args) : conn_->Query(ctx, sql, args);
  }
  template <typename Fn>
  kit::Status QueryRow(const kit::Context& ctx, std::string_view sql, const Args& args, Fn&& fn) {
    return tx_ != nullptr ? tx_->QueryRow(ctx, sql, args, std::forward<Fn>(fn))
                          : conn_->QueryRow(ctx, sql, args, std::forward<Fn>(fn));
  }

 private:
  std::shared_ptr<Conn> conn_;
  Tx* tx_ = nullptr;
};

// A store failure: logged once as "<context>: <cause>" and returned with the
// same text, the cause kept attached.
template <typename... A>
kit::Error Logged(const kit::Error& cause, fmt::format_string<A...> f, A&&... args) {
  kit::Error err = kit::Wrap(cause, f, std::forward<A>(args)...);
  kit::LogLine(err.message());
  return err;
}

// Runs fn on one transaction of db: db's own when it is one, else a new one
// that commits when fn succeeds and rolls back when it (or the commit) fails.
// fn's error is returned as it is; begin and commit failures are logged with
// "begin <what> transaction" and "commit <what> transaction".
template <typename Fn>
kit::Status InOneTx(const Target& db, const kit::Context& ctx, std::string_view what, Fn&& fn) {
  if (db.InTx()) return fn(db);
  auto tx = db.conn()->Begin(ctx);
  if (!tx) return kit::Fail(Logged(tx.error(), "begin {} transaction", what));
  if (auto st = fn(Target(*tx)); !st) {
    (void)tx->Rollback();
    return st;
  }
  if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit {} transaction", what));
  return {};
}

// The CreateAll of a repository whose Create writes one row through a Target:
// every row created by a Repo on one transaction of db, all or none, the
// index of the failing row (or rows.size()) left in failed_row when given.
template <typename Repo, typename Item>
kit::Status CreateAllInOneTx(const Target& db, const kit::Context& ctx, std::string_view what,
                             const std::vector<Item>& rows, size_t* failed_row) {
  size_t done = 0;
  auto st = InOneTx(db, ctx, what, [&](const Target& tx) -> kit::Status {
    Repo in_tx(tx);
    for (; done < rows.size(); ++done) {
      if (auto made = in_tx.Create(ctx, rows[done]); !made) return made;
    }
    return {};
  });
  if (!st && failed_row) *failed_row = done;
  return st;
}

// The stored form of a time: UTC, RFC 3339, trailing zeros of the fraction
// dropped, "Z".
inline std::string FormatTime(const kit::Time& t) { return kit::FormatStored(t); }
inline kit::Result<kit::Time> ParseTime(std::string_view s) { return kit::ParseRFC3339(s); }

// A fixed-width key of a stored time text that sorts in time order: the
// seconds part and the fraction padded to nine digits. Stored times drop
// trailing zeros, so their own text does not sort in time order within a
// second ("05.5Z" < "05Z"). TimeKeySQL is the same key as an SQL expression
// over a column holding stored times.
std::string TimeKey(const kit::Time& t);
std::string TimeKeySQL(std::string_view column);

// Every backslash, "%" and "_" escaped with a backslash, for LIKE ... ESCAPE '\'.
std::string EscapeLike(std::string_view s);
// "?,?,?" for n parameters (no spaces).
std::string SQLInArgs(size_t n);
// 32 lower-case hexadecimal characters from 16 secure random bytes.
kit::Result<std::string> NewPersistID();

// Runs every migration in order; the first failing step's error ends it.
// Seeded rows are stamped now.
kit::Status Migrate(const std::shared_ptr<Conn>& conn, const kit::Time& now);

std::shared_ptr<SettingsRepository> NewSQLiteSettings(std::shared_ptr<Conn> conn);
std::shared_ptr<DictRepository> NewSQLiteDict(std::shared_ptr<Conn> conn);
std::shared_ptr<ModelRepository> NewSQLiteModels(std::shared_ptr<Conn> conn,
                                                 std::shared_ptr<internal::secret::Box> box);
std::shared_ptr<ExperienceRepository> NewSQLiteExperiences(std::shared_ptr<Conn> conn);
std::shared_ptr<AgentProfileRepository> NewSQLiteAgentProfiles(Target db, std::shared_ptr<internal::secret::Box> box);
std::shared_ptr<MCPRepository> NewSQLiteMCP(Target db, std::shared_ptr<internal::secret::Box> box);
std::shared_ptr<HistoryRepository> NewSQLiteHistory(std::shared_ptr<Conn> conn);
std::shared_ptr<SessionCategoryRepository> NewSQLiteSessionCategories(std::shared_ptr<Conn> conn);
std::shared_ptr<RuleRepository> NewSQLiteRules(Target db);
std::shared_ptr<PreviewRepository> NewSQLitePreviews(std::shared_ptr<Conn> conn,
                                                     std::shared_ptr<const kit::WallClock> clock = kit::RealClock());
std::shared_ptr<ScheduledTaskRepository> NewSQLiteScheduledTasks(std::shared_ptr<Conn> conn);
std::shared_ptr<SkillRepository> NewSQLiteSkills(Target db);
std::shared_ptr<ToolPrefRepository> NewSQLiteToolPrefs(std::shared_ptr<Conn> conn);
std::shared_ptr<WorkspaceTrashRepository> NewSQLiteWorkspaceTrash(
    std::shared_ptr<Conn> conn, std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

}  // namespace harness::persist
