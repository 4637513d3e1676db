// sqliteProfiles: the row "default" of user_profiles, seeded once, and its
// items.
#include "app/store/content_support.h"
#include "app/store/profile.h"

namespace app::store {

// Stores a single user profile in SQLite as one header row under a fixed id and a list of items in
// a second table. migrateProfile creates both tables and seeds the row, and it must have run
// first, because Get, Update and Clear answer ErrUserProfileNotFound when the row is missing. The
// two writes that need several statements, ReplaceItems and Clear, run in a transaction, so a
// failure part way leaves the earlier data in place.
const kit::Error ErrUserProfileNotFound(kit::ErrorKind::kNotFound, "user profile not found");
const kit::Error ErrUserProfileHasData(kit::ErrorKind::kConflict, "user profile already has data");

namespace {

constexpr const char* kProfileID = "default";

// Each statement has IF NOT EXISTS because the migration runs at every opening. No foreign key
// ties items to their profile, so deleting items is up to the repository's own statements. An
// item's id is the key of the whole table, not just within one profile.
constexpr const char* kProfileSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS user_profiles (
  id TEXT PRIMARY KEY,
  display_name TEXT NOT NULL,
  summary TEXT NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS user_profile_items (
  id TEXT PRIMARY KEY,
  profile_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  title TEXT NOT NULL,
  content TEXT NOT NULL,
  source TEXT NOT NULL,
  source_ref TEXT NOT NULL DEFAULT '',
  enabled INTEGER NOT NULL,
  sort_order INTEGER NOT NULL,
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS user_profile_items_kind ON user_profile_items (profile_id, kind, sort_order)",
};

// Reads columns by position, so the numbers 0 to 9 must follow the select list in Get. A time that
// does not parse fails the row.
kit::Result<UserProfileItem> scanProfileItem(const Row& row) {
  UserProfileItem it;
  it.ID = row.Text(0);
  it.Kind = row.Text(1);
  it.Title = row.Text(2);
  it.Content = row.Text(3);
  it.Source = row.Text(4);
  it.SourceRef = row.Text(5);
  // The column holds 1 or 0 as ReplaceItems writes it; any other nonzero number also reads as
  // enabled.
  it.Enabled = row.Int64(6) != 0;
  it.SortOrder = row.Int64(7);
  auto c = parseContentTime(row.Text(8), "profile item created_at");
  if (!c) return kit::Fail(c.error());
  auto u = parseContentTime(row.Text(9), "profile item updated_at");
  if (!u) return kit::Fail(u.error());
  it.CreatedAt = *c;
  it.UpdatedAt = *u;
  return it;
}

class sqliteProfiles final : public ProfileRepository {
 public:
  sqliteProfiles(std::shared_ptr<Conn> db, std::shared_ptr<const kit::WallClock> clock)
      : db_(std::move(db)), clock_(std::move(clock)) {}

  kit::Result<UserProfile> Get(const kit::Context& ctx) override {
    UserProfile p;
    // The times leave the row callback as text and are parsed after it, so a bad time returns
    // parseContentTime's own error and is not reported as a failed query.
    std::string created, updated;
    auto st = db_->QueryRow(ctx,
                            "SELECT id, display_name, summary, created_at, updated_at FROM user_profiles WHERE id = ?",
                            {kProfileID}, [&](const Row& row) -> kit::Status {
                              p.ID = row.Text(0);
                              p.DisplayName = row.Text(1);
                              p.Summary = row.Text(2);
                              created = row.Text(3);
                              updated = row.Text(4);
                              return {};
                            });
    if (!st) {
      // A missing row is an expected answer, so it is mapped to the not-found error without being
      // logged.
      if (st.error() == ErrNoRows) return kit::Fail(ErrUserProfileNotFound);
      (void)Logged(st.error(), "scan user profile");
      // The caller gets the bare cause here; the words "scan user profile" go to the log only.
      return kit::Fail(st.error());
    }
    auto c = parseContentTime(created, "user profile created_at");
    if (!c) return kit::Fail(c.error());
    auto u = parseContentTime(updated, "user profile updated_at");
    if (!u) return kit::Fail(u.error());
    p.CreatedAt = *c;
    p.UpdatedAt = *u;
    // The id comes last in the sort to make the order total: two items with sort_order 1 and the
    // same created_at still come back in the same order each time.
    auto rows = db_->Query(ctx,
                           "SELECT id, kind, title, content, source, source_ref, enabled, sort_order, created_at, "
                           "updated_at FROM user_profile_items WHERE profile_id = ? "
                           "ORDER BY sort_order ASC, created_at ASC, id ASC",
                           {kProfileID});
    if (!rows) return kit::Fail(Logged(rows.error(), "list profile items"));
    auto items = collectContentRows<UserProfileItem>(std::move(*rows), scanProfileItem, "iterate profile items");
    if (!items) return kit::Fail(items.error());
    p.Items = std::move(*items);
    return p;
  }

  // Writes the two texts and the caller's UpdatedAt. The ID, CreatedAt and Items in profile are
  // ignored; items change through ReplaceItems.
  kit::Status Update(const kit::Context& ctx, const UserProfile& profile) override {
    auto res = db_->Exec(ctx, "UPDATE user_profiles SET display_name = ?, summary = ?, updated_at = ? WHERE id = ?",
                         {profile.DisplayName, profile.Summary, contentTime(profile.UpdatedAt), kProfileID});
    if (!res) return kit::Fail(Logged(res.error(), "update user profile"));
    // SQLite counts a matched row as changed even when its values stay equal, so zero means that
    // the row does not exist.
    if (res->changes == 0) return kit::Fail(ErrUserProfileNotFound);
    return {};
  }

  // Swaps the whole list: an empty vector leaves no items, and two items with the same ID break
  // the primary key, which rolls back to the old list. The header row is neither checked nor
  // stamped.
  kit::Status ReplaceItems(const kit::Context& ctx, const std::vector<UserProfileItem>& items) override {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin replace profile items"));
    // Every failure after Begin must leave through here, or the transaction would stay open. A
    // rollback that fails is logged, and the first error is still the one returned.
    auto fail = [&](kit::Error err) -> kit::Status {
      RollbackLogged(*tx, "rollback replace profile items");
      return kit::Fail(std::move(err));
    };
    // The old rows go first so that an item kept under its old id does not collide with itself on
    // insert.
    auto del = tx->Exec(ctx, "DELETE FROM user_profile_items WHERE profile_id = ?", {kProfileID});
    if (!del) return fail(Logged(del.error(), "delete profile items"));
    for (const auto& it : items) {
      auto ins = tx->Exec(ctx,
                          "INSERT INTO user_profile_items (id, profile_id, kind, title, content, source, source_ref, "
                          "enabled, sort_order, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {it.ID, kProfileID, it.Kind, it.Title, it.Content, it.Source, it.SourceRef,
                           it.Enabled ? 1 : 0, it.SortOrder, contentTime(it.CreatedAt), contentTime(it.UpdatedAt)});
      if (!ins) return fail(Logged(ins.error(), "insert profile item {}", it.ID));
    }
    // SQLite can leave a transaction open when its commit fails, for example when busy, so this
    // path rolls back too.
    if (auto st = tx->Commit(); !st) return fail(Logged(st.error(), "commit replace profile items"));
    return {};
  }

  // Blanks the row instead of deleting it, so a later Get still succeeds, with empty texts, no
  // items and the original created_at.
  kit::Status Clear(const kit::Context& ctx) override {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin clear user profile"));
    auto fail = [&](kit::Error err) -> kit::Status {
      RollbackLogged(*tx, "rollback clear user profile");
      return kit::Fail(std::move(err));
    };
    std::string now = contentTime(clock_->Now());
    auto upd = tx->Exec(ctx, "UPDATE user_profiles SET display_name = '', summary = '', updated_at = ? WHERE id = ?",
                        {now, kProfileID});
    if (!upd) return fail(Logged(upd.error(), "clear user profile"));
    // Checked before the items are touched: without a header row nothing is deleted.
    if (upd->changes == 0) return fail(ErrUserProfileNotFound);
    auto del = tx->Exec(ctx, "DELETE FROM user_profile_items WHERE profile_id = ?", {kProfileID});
    if (!del) return fail(Logged(del.error(), "clear profile items"));
    if (auto st = tx->Commit(); !st) return fail(Logged(st.error(), "commit clear user profile"));
    return {};
  }

 private:
  std::shared_ptr<Conn> db_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the row
};

}  // namespace

kit::Status migrateProfile(const std::shared_ptr<Conn>& db, const kit::Time& at) {
  if (auto st = runContentSchema(db, kProfileSchema, "migrate user profile"); !st) return st;
  std::string now = contentTime(at);
  // OR IGNORE makes the seed harmless at later openings: the existing "default" row conflicts on
  // its key and keeps its texts and both times.
  auto res = db->Exec(kit::Context::Background(),
                      "INSERT OR IGNORE INTO user_profiles (id, display_name, summary, created_at, updated_at) "
                      "VALUES (?, '', '', ?, ?)",
                      {kProfileID, now, now});
  if (!res) return kit::Fail(Logged(res.error(), "seed user profile"));
  return {};
}

std::shared_ptr<ProfileRepository> NewSQLiteProfiles(std::shared_ptr<Conn> db,
                                                     std::shared_ptr<const kit::WallClock> clock) {
  // Clear calls the clock without a check, so a null one is replaced here.
  return std::make_shared<sqliteProfiles>(std::move(db), clock ? std::move(clock) : kit::RealClock());
}

}  // namespace app::store
