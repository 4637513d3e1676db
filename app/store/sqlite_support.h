// Private to app/store: what its SQLite repositories share (the connection
// types, logged failures, id batches) and the migrations that the opener
// runs. Not for other packages.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "internal/sqlite/conn.h"
#include "kit/error.h"
#include "kit/log.h"
#include "kit/timefmt.h"

namespace app::store {

using internal::sqlite::Args;
using internal::sqlite::Conn;
using internal::sqlite::ErrNoRows;
using internal::sqlite::Row;
using internal::sqlite::Rows;
using internal::sqlite::Tx;

// A store failure: logged once as "<context>: <cause>" and returned with the
// same text, the cause kept attached.
template <typename... A>
kit::Error Logged(const kit::Error& cause, fmt::format_string<A...> f, A&&... args) {
  kit::Error err = kit::Wrap(cause, f, std::forward<A>(args)...);
  kit::LogLine(err.message());
  return err;
}

// Rolls tx back; a failure is only logged, with the given words and the
// cause (as "<words>: <cause>").
template <typename... A>
void RollbackLogged(Tx& tx, fmt::format_string<A...> f, A&&... args) {
  if (auto st = tx.Rollback(); !st) (void)Logged(st.error(), f, std::forward<A>(args)...);
}

// One row of the query read with scan (Row -> Result<T>). A row that scan
// cannot read fails with scan's error as it is, no row with not_found, and
// any other failure is logged and returned as "<words>: <cause>".
template <typename T, typename Scan, typename... A>
kit::Result<T> queryRecord(Conn& db, const kit::Context& ctx, std::string_view sql, const Args& args, Scan&& scan,
                           const kit::Error& not_found, fmt::format_string<A...> f, A&&... words) {
  T value{};
  std::optional<kit::Error> read_err;
  auto st = db.QueryRow(ctx, sql, args, [&](const Row& row) -> kit::Status {
    auto v = scan(row);
    if (!v) return kit::Fail(*(read_err = v.error()));
    value = std::move(*v);
    return {};
  });
  if (!st) {
    if (read_err) return kit::Fail(*read_err);
    if (st.error() == ErrNoRows) return kit::Fail(not_found);
    return kit::Fail(Logged(st.error(), f, std::forward<A>(words)...));
  }
  return value;
}

// The created_at and updated_at columns at first and first + 1, read in
// that order; a text that does not parse fails as "<label> created_at" or
// "<label> updated_at" says.
kit::Status scanStamps(const Row& row, int first, std::string_view label, kit::Time& created, kit::Time& updated);

// Id lists longer than this are split over several statements, well below
// SQLite's limit on parameters per statement; the statement cache keeps the
// one full-batch text.
inline constexpr size_t kStoreIDBatch = 1000;

// "?,?,?" for n parameters.
std::string StorePlaceholders(size_t n);

// Runs query, whose "{}" stands for an IN list of ids, once per batch of the
// distinct ids (in the order they first occur), and hands every row to
// on_row. A failed statement is logged and returned as "list <what>: ...",
// a failed step as "iterate <what>: ...". Rows of one id all come from its
// batch, so the query's ORDER BY holds within each id.
kit::Status QueryByIDBatches(const kit::Context& ctx, Conn& db, const std::vector<std::string>& ids,
                             std::string_view query, std::string_view what,
                             const std::function<kit::Status(const Row&)>& on_row);

// The byte-exact subtree of a path: the path itself and every path below it.
// "/" + 1 is "0", so the range holds exactly the paths that begin with the
// path and "/", whatever their case (LIKE would fold ASCII case). Binds the
// path as ?1.
inline constexpr const char* kSubtreeCondition = "(rel_path = ?1 OR (rel_path >= ?1 || '/' AND rel_path < ?1 || '0'))";
// Only the rows below the path, not the path itself.
inline constexpr const char* kBelowCondition = "(rel_path >= ?1 || '/' AND rel_path < ?1 || '0')";

// Migrations of the steps this package fills.
kit::Status migrateDatasourceCatalog(const std::shared_ptr<Conn>& db, const kit::Time& at);
kit::Status migrateArchive(const std::shared_ptr<Conn>& db);
kit::Status migrateKnowledge(const std::shared_ptr<Conn>& db);

}  // namespace app::store
