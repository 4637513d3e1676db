// sqliteBriefings: briefings and their items; every write is one
// transaction.
#include <fmt/format.h>

#include "app/store/briefing.h"
#include "app/store/content_support.h"

namespace app::store {

// Takes the place of ErrNoRows in readOne and DeleteByDay, so callers can tell a missing briefing
// from a failed read. It is returned without being logged as a failure.
const kit::Error ErrBriefingNotFound(kit::ErrorKind::kNotFound, "briefing not found");
// What Create and Replace return when inserting the briefing row breaks a unique constraint.
const kit::Error ErrBriefingExists(kit::ErrorKind::kConflict, "briefing for this day already exists");

namespace {

constexpr const char* kBriefingTable[] = {
    R"sql(CREATE TABLE IF NOT EXISTS briefings (
  id TEXT PRIMARY KEY,
  day TEXT NOT NULL,
  generated_at TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
};
// briefing_id is a plain column without a foreign key, so nothing cascades: whoever removes a
// briefing or swaps its items must delete the rows here as well.
constexpr const char* kBriefingItemTable[] = {
    R"sql(CREATE TABLE IF NOT EXISTS briefing_items (
  id TEXT PRIMARY KEY,
  briefing_id TEXT NOT NULL,
  body TEXT NOT NULL,
  sort_order INTEGER NOT NULL,
  created_at TEXT NOT NULL
))sql",
};
// The unique index is what holds the rule of one briefing per day; Create relies on it instead of
// looking first. The second index has the columns of the item query in readOne in the same order,
// so SQLite can find a briefing's items and return them sorted without a separate sort.
constexpr const char* kBriefingIndexes[] = {
    "CREATE UNIQUE INDEX IF NOT EXISTS briefings_day ON briefings (day)",
    "CREATE INDEX IF NOT EXISTS briefing_items_briefing ON briefing_items (briefing_id, sort_order, id)",
};

// The order is a contract: scanBriefing reads these columns by position and insertRow binds five
// values in the same order. Change all three together.
constexpr const char* kBriefingColumns = "id, day, generated_at, created_at, updated_at";

// Expects the columns in kBriefingColumns order. The first time that does not parse fails the
// whole row, with the column named in the error. Items stays empty here; readOne fills it.
kit::Result<Briefing> scanBriefing(const Row& row) {
  Briefing b;
  b.ID = row.Text(0);
  b.Day = row.Text(1);
  auto g = parseContentTime(row.Text(2), "briefing generated_at");
  if (!g) return kit::Fail(g.error());
  auto c = parseContentTime(row.Text(3), "briefing created_at");
  if (!c) return kit::Fail(c.error());
  auto u = parseContentTime(row.Text(4), "briefing updated_at");
  if (!u) return kit::Fail(u.error());
  b.GeneratedAt = *g;
  b.CreatedAt = *c;
  b.UpdatedAt = *u;
  return b;
}

// Reads by position from the column list written out in readOne, so the two must change together.
kit::Result<BriefingItem> scanBriefingItem(const Row& row) {
  BriefingItem it;
  it.ID = row.Text(0);
  it.BriefingID = row.Text(1);
  it.Body = row.Text(2);
  it.SortOrder = row.Int64(3);
  auto c = parseContentTime(row.Text(4), "briefing item created_at");
  if (!c) return kit::Fail(c.error());
  it.CreatedAt = *c;
  return it;
}

// Returns nothing, so a caller goes on to report the error that made it roll back, not the outcome
// of the rollback.
void rollbackBriefing(Tx& tx, const std::string& step) { RollbackLogged(tx, "rollback {}", step); }

// Inserts the items under briefing_id; the first failure is logged and
// returned as "<words> <item id>: <cause>".
kit::Status insertBriefingItems(const kit::Context& ctx, Tx& tx, std::string_view briefing_id,
                                const std::vector<BriefingItem>& items, std::string_view words) {
  // Rows go under the briefing_id argument and it.BriefingID is ignored: in Replace the stored
  // briefing may have another id than the one passed in. An empty list runs no statement and
  // succeeds.
  for (const auto& it : items) {
    auto res = tx.Exec(ctx,
                       "INSERT INTO briefing_items (id, briefing_id, body, sort_order, created_at) "
                       "VALUES (?, ?, ?, ?, ?)",
                       {it.ID, briefing_id, it.Body, it.SortOrder, contentTime(it.CreatedAt)});
    // Leaves the transaction open with the earlier items in it; both callers roll back on failure.
    // The error is already logged here, so they return it as it is.
    if (!res) return kit::Fail(Logged(res.error(), "{} {}", words, it.ID));
  }
  return {};
}

// Each write opens its own transaction, because a briefing and its items live in two tables and
// must change together.
class sqliteBriefings final : public BriefingRepository {
 public:
  explicit sqliteBriefings(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  kit::Result<Briefing> GetByDay(const kit::Context& ctx, std::string_view day) override {
    return readOne(ctx, fmt::format("SELECT {} FROM briefings WHERE day = ?", kBriefingColumns), {day});
  }

  // The latest briefing is the one with the greatest day, not the one generated last. day is TEXT,
  // so the order is that of strings and follows the calendar only if days are written in a form
  // that sorts that way.
  kit::Result<Briefing> Latest(const kit::Context& ctx) override {
    return readOne(ctx,
                   fmt::format("SELECT {} FROM briefings ORDER BY day DESC, generated_at DESC, id DESC LIMIT 1",
                               kBriefingColumns),
                   {});
  }

  kit::Result<std::vector<std::string>> ListDays(const kit::Context& ctx) override {
    auto rows = db_->Query(ctx, "SELECT day FROM briefings ORDER BY day DESC, id DESC");
    if (!rows) return kit::Fail(Logged(rows.error(), "list briefing days"));
    return collectContentRows<std::string>(
        std::move(*rows), [](const Row& row) -> kit::Result<std::string> { return row.Text(0); },
        "iterate briefing days");
  }

  // Only adds: a day that already has a briefing gives ErrBriefingExists and leaves the stored one
  // untouched. Use Replace to overwrite.
  kit::Status Create(const kit::Context& ctx, const Briefing& b) override {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin create briefing"));
    auto res = insertRow(ctx, *tx, b);
    if (!res) {
      (void)tx->Rollback();
      // A conflict is an expected answer, so it is returned without a log line; other causes are
      // logged.
      if (isUniqueViolation(res.error())) return kit::Fail(ErrBriefingExists);
      return kit::Fail(Logged(res.error(), "create briefing"));
    }
    if (auto st = insertBriefingItems(ctx, *tx, b.ID, b.Items, "create briefing item"); !st) {
      (void)tx->Rollback();
      return st;
    }
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit create briefing"));
    return {};
  }

  // Swaps the content of a day's briefing, or creates it if the day has none. The lookup and the
  // writes share one transaction, so a failure midway brings the old items back.
  kit::Status Replace(const kit::Context& ctx, const Briefing& b) override {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin replace briefing {}", b.Day));
    std::string target;
    auto found = tx->QueryRow(ctx, "SELECT id FROM briefings WHERE day = ?", {b.Day}, [&](const Row& row) -> kit::Status {
      target = row.Text(0);
      return {};
    });
    // No row for the day is not a failure here: the briefing is inserted under its own id, and
    // target then points the item insert below at it.
    if (!found && found.error() == ErrNoRows) {
      auto res = insertRow(ctx, *tx, b);
      if (!res) {
        rollbackBriefing(*tx, "insert briefing " + b.Day);
        if (isUniqueViolation(res.error())) return kit::Fail(ErrBriefingExists);
        return kit::Fail(Logged(res.error(), "insert briefing {}", b.Day));
      }
      target = b.ID;
    } else if (!found) {
      rollbackBriefing(*tx, "lookup briefing " + b.Day);
      return kit::Fail(Logged(found.error(), "lookup briefing {}", b.Day));
    } else {
      // Only the two times change. The stored id and created_at stay, and b.ID and b.CreatedAt are
      // not used on this path. If the day is stored under id A and b comes with id B, the row
      // remains A and the new items are filed under A.
      auto upd = tx->Exec(ctx, "UPDATE briefings SET generated_at = ?, updated_at = ? WHERE id = ?",
                          {contentTime(b.GeneratedAt), contentTime(b.UpdatedAt), target});
      if (!upd) {
        rollbackBriefing(*tx, "update briefing " + target);
        return kit::Fail(Logged(upd.error(), "update briefing {}", target));
      }
      // The old items must go before the new ones are inserted: an item sent again with the same
      // id would otherwise clash with the primary key.
      auto del = tx->Exec(ctx, "DELETE FROM briefing_items WHERE briefing_id = ?", {target});
      if (!del) {
        rollbackBriefing(*tx, "delete briefing items " + target);
        return kit::Fail(Logged(del.error(), "delete briefing items {}", target));
      }
    }
    // Both paths meet here. With three old items and two new ones, the day ends up with exactly
    // the two.
    if (auto st = insertBriefingItems(ctx, *tx, target, b.Items, "insert briefing item"); !st) {
      rollbackBriefing(*tx, "replace briefing items " + target);
      return st;
    }
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit replace briefing {}", b.Day));
    return {};
  }

  // Looks up the id first, because the items know their briefing by id and not by day.
  kit::Status DeleteByDay(const kit::Context& ctx, std::string_view day) override {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin delete briefing {}", day));
    std::string id;
    auto found = tx->QueryRow(ctx, "SELECT id FROM briefings WHERE day = ?", {day}, [&](const Row& row) -> kit::Status {
      id = row.Text(0);
      return {};
    });
    if (!found) {
      // Nothing has been written yet, but the transaction is open and has to be ended before
      // returning.
      if (found.error() == ErrNoRows) {
        rollbackBriefing(*tx, fmt::format("delete missing briefing {}", day));
        return kit::Fail(ErrBriefingNotFound);
      }
      rollbackBriefing(*tx, fmt::format("lookup briefing for delete {}", day));
      return kit::Fail(Logged(found.error(), "lookup briefing {}", day));
    }
    auto items = tx->Exec(ctx, "DELETE FROM briefing_items WHERE briefing_id = ?", {id});
    if (!items) {
      rollbackBriefing(*tx, "delete briefing items " + id);
      return kit::Fail(Logged(items.error(), "delete briefing items {}", id));
    }
    auto row = tx->Exec(ctx, "DELETE FROM briefings WHERE id = ?", {id});
    if (!row) {
      rollbackBriefing(*tx, "delete briefing " + id);
      return kit::Fail(Logged(row.error(), "delete briefing {}", id));
    }
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit delete briefing {}", day));
    return {};
  }

 private:
  // Returns the raw result so that the caller can test for a unique violation before logging. It
  // is static and takes the transaction, so it cannot write past it through db_.
  static kit::Result<internal::sqlite::ExecResult> insertRow(const kit::Context& ctx, Tx& tx, const Briefing& b) {
    return tx.Exec(ctx, fmt::format("INSERT INTO briefings ({}) VALUES (?, ?, ?, ?, ?)", kBriefingColumns),
                   {b.ID, b.Day, contentTime(b.GeneratedAt), contentTime(b.CreatedAt), contentTime(b.UpdatedAt)});
  }

  // One briefing row, then its items: the row's read ends before the items
  // are asked for.
  kit::Result<Briefing> readOne(const kit::Context& ctx, const std::string& sql, const Args& args) {
    // Tells a row that was found but did not parse from a query that failed; only the latter is
    // logged and wrapped here.
    bool scan_failed = false;
    auto b = queryContentRow<Briefing>(*db_, ctx, sql, args, scanBriefing, &scan_failed);
    if (!b) {
      if (b.error() == ErrNoRows) return kit::Fail(ErrBriefingNotFound);
      if (scan_failed) return kit::Fail(b.error());
      return kit::Fail(Logged(b.error(), "scan briefing"));
    }
    // Items with the same sort_order are ordered by id, so repeated reads give the same sequence.
    auto rows = db_->Query(ctx,
                           "SELECT id, briefing_id, body, sort_order, created_at FROM briefing_items "
                           "WHERE briefing_id = ? ORDER BY sort_order ASC, id ASC",
                           {b->ID});
    if (!rows) return kit::Fail(Logged(rows.error(), "list briefing items {}", b->ID));
    auto items = collectContentRows<BriefingItem>(std::move(*rows), scanBriefingItem,
                                                  fmt::format("iterate briefing items {}", b->ID));
    if (!items) return kit::Fail(items.error());
    b->Items = std::move(*items);
    return b;
  }

  std::shared_ptr<Conn> db_;
};

}  // namespace

// The tables come before the indexes, which need them to exist, and the first failure stops the
// run. The statements use IF NOT EXISTS, so running this on a migrated database changes nothing.
kit::Status migrateBriefings(const std::shared_ptr<Conn>& db) {
  if (auto st = runContentSchema(db, kBriefingTable, "migrate briefings"); !st) return st;
  if (auto st = runContentSchema(db, kBriefingItemTable, "migrate briefing items"); !st) return st;
  return runContentSchema(db, kBriefingIndexes, "migrate briefing indexes");
}

std::shared_ptr<BriefingRepository> NewSQLiteBriefings(std::shared_ptr<Conn> db) {
  return std::make_shared<sqliteBriefings>(std::move(db));
}

}  // namespace app::store
