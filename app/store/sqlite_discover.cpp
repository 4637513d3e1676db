// sqliteDiscover: followed accounts with their seeded built-ins, and the
// day-keyed hot lists, news and follow posts, each replaced whole.
#include <fmt/format.h>

#include "app/store/content_support.h"
#include "app/store/discover.h"

namespace app::store {

// Stores followed accounts and the content gathered for each day in four SQLite tables.
// migrateDiscover creates the tables and then seeds the follows, so it must run before a
// repository from NewSQLiteDiscover is used. Reads pair a shared column list with a scan function
// that takes the columns by position. Content arrives in batches: a Replace method checks the
// batch in memory, then deletes the old slice and inserts the new one in a single transaction, so
// a failed insert leaves the old slice standing. Days pass through normalizeDiscoverDay first,
// which lets plain text comparison stand for date comparison. No foreign key ties posts to
// follows, so DeleteFollow and ReplaceFollowPosts keep that link themselves.
const kit::Error ErrDiscoverFollowNotFound(kit::ErrorKind::kNotFound, "discover follow not found");
// Returned when a follow's id, or its platform and handle together, is already taken; the table's
// unique constraints decide this, not a lookup beforehand.
const kit::Error ErrDiscoverFollowExists(kit::ErrorKind::kConflict, "discover follow already exists");
const kit::Error ErrDiscoverHotNotFound(kit::ErrorKind::kNotFound, "discover hot not found");
const kit::Error ErrDiscoverNewsNotFound(kit::ErrorKind::kNotFound, "discover news not found");
const kit::Error ErrDiscoverFollowPostNotFound(kit::ErrorKind::kNotFound, "discover follow post not found");

// The list is built once, on the first call, and the returned reference stays valid for the rest
// of the program. The ids are fixed texts so that seeding again recognises its own rows. Handles
// keep their leading @, and a lookup by handle has to include it.
const std::vector<DiscoverSeedFollow>& DiscoverSeedFollows() {
  // Public accounts of institutions: space agencies, public broadcasters,
  // museums and standards and public bodies.
  static const std::vector<DiscoverSeedFollow> seeds = {
      {"follow-x-nasa", "x", "@NASA", "NASA", "NA", "https://x.com/NASA"},
      {"follow-x-esa", "x", "@esa", "European Space Agency", "ES", "https://x.com/esa"},
      {"follow-x-bbcworld", "x", "@BBCWorld", "BBC News (World)", "BB", "https://x.com/BBCWorld"},
      {"follow-x-nhkworld", "x", "@NHKWORLD", "NHK WORLD-JAPAN", "NH", "https://x.com/NHKWORLD"},
      {"follow-x-nws", "x", "@NWS", "National Weather Service", "NW", "https://x.com/NWS"},
      {"follow-x-metmuseum", "x", "@metmuseum", "The Metropolitan Museum of Art", "MM", "https://x.com/metmuseum"},
      {"follow-x-britishmuseum", "x", "@britishmuseum", "British Museum", "BM", "https://x.com/britishmuseum"},
      {"follow-x-smithsonian", "x", "@Smithsonian", "Smithsonian", "SM", "https://x.com/Smithsonian"},
      {"follow-x-who", "x", "@WHO", "World Health Organization", "WH", "https://x.com/WHO"},
      {"follow-x-un", "x", "@UN", "United Nations", "UN", "https://x.com/UN"},
      {"follow-x-w3c", "x", "@w3c", "W3C", "WC", "https://x.com/w3c"},
      {"follow-x-nist", "x", "@NIST", "NIST", "NI", "https://x.com/NIST"},
      {"follow-ig-nasa", "instagram", "@nasa", "NASA", "NA", "https://www.instagram.com/nasa/"},
      {"follow-ig-europeanspaceagency", "instagram", "@europeanspaceagency", "European Space Agency", "ES",
       "https://www.instagram.com/europeanspaceagency/"},
      {"follow-ig-metmuseum", "instagram", "@metmuseum", "The Metropolitan Museum of Art", "MM",
       "https://www.instagram.com/metmuseum/"},
      {"follow-ig-britishmuseum", "instagram", "@britishmuseum", "British Museum", "BM",
       "https://www.instagram.com/britishmuseum/"},
      {"follow-ig-museelouvre", "instagram", "@museelouvre", "Musée du Louvre", "ML",
       "https://www.instagram.com/museelouvre/"},
      {"follow-ig-smithsonian", "instagram", "@smithsonian", "Smithsonian", "SM",
       "https://www.instagram.com/smithsonian/"},
      {"follow-ig-bbcnews", "instagram", "@bbcnews", "BBC News", "BB", "https://www.instagram.com/bbcnews/"},
      {"follow-ig-who", "instagram", "@who", "World Health Organization", "WH", "https://www.instagram.com/who/"},
  };
  return seeds;
}

// Trims the text and accepts a real calendar date of exactly ten characters: " 2024-02-29 " gives
// "2024-02-29", while "2023-02-29" is refused because that February has 28 days. The fixed width
// with leading zeros makes text order equal date order, which ListDays sorts by, and gives each
// day one spelling, which the day = ? queries and the batch checks compare against.
kit::Result<std::string> normalizeDiscoverDay(std::string_view day) {
  std::string_view d = kit::TrimSpace(day);
  if (d.empty()) return kit::Fail("discover day is required");
  // Wraps the reason together with the quoted input, so every refusal below reports the day that
  // caused it.
  auto refuse = [&](std::string_view why) -> kit::Result<std::string> {
    return kit::Fail(Logged(kit::Error(std::string(why)), "parse discover day {}", kit::Quote(d)));
  };
  // Does no bounds check of its own, so the caller must know that from + n lies within d.
  auto digits = [&](size_t from, size_t n) {
    for (size_t i = from; i < from + n; ++i) {
      if (d[i] < '0' || d[i] > '9') return false;
    }
    return true;
  };
  // The length test stands first because || stops at the first true part: a shorter text never
  // reaches d[4], d[7] or the digit checks. "2024-2-9" has eight characters and is refused here.
  // Once this passes, the std::stoi calls below see two to four digits, so they can neither throw
  // nor overflow.
  if (d.size() != 10 || d[4] != '-' || d[7] != '-' || !digits(0, 4) || !digits(5, 2) || !digits(8, 2)) {
    return refuse("not a date of the form YYYY-MM-DD");
  }
  int year = std::stoi(std::string(d.substr(0, 4)));
  int month = std::stoi(std::string(d.substr(5, 2)));
  int dom = std::stoi(std::string(d.substr(8, 2)));
  // Must come before the table lookup: month 00 would index kDiscoverMonthDays at -1 and month 13
  // at 12, both outside the array.
  if (month < 1 || month > 12) return refuse("month out of range");
  static constexpr int kDiscoverMonthDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  // 2024 is a leap year because 4 divides it, 1900 is not because 100 divides it, and 2000 is
  // again because 400 divides it.
  bool leap = (year % 4 == 0 && year % 100 != 0) || year % 400 == 0;
  // For February 2024 this is 28 + 1 = 29; in other months leap has no effect.
  int last = kDiscoverMonthDays[month - 1] + (month == 2 && leap ? 1 : 0);
  if (dom < 1 || dom > last) return refuse("day out of range");
  return std::string(d);
}

namespace {

// Each index comes after the table it needs, so the order of the entries matters. IF NOT EXISTS
// makes a repeated run harmless to existing data, but also means that an edited column list does
// not alter a table already there. The unique index on platform and handle is what CreateFollow
// and UpdateFollow rely on to detect duplicates. The hots index continues with rank and id, the
// order in which ListHots returns the rows of one platform. follow_id is plain text without a
// reference to discover_follows.
constexpr const char* kDiscoverSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS discover_follows (
  id TEXT PRIMARY KEY,
  platform TEXT NOT NULL,
  handle TEXT NOT NULL,
  display_name TEXT NOT NULL,
  avatar TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  external_id TEXT NOT NULL DEFAULT '',
  last_post_at TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    "CREATE UNIQUE INDEX IF NOT EXISTS discover_follows_platform_handle ON discover_follows (platform, handle)",
    R"sql(CREATE TABLE IF NOT EXISTS discover_hots (
  id TEXT PRIMARY KEY,
  day TEXT NOT NULL,
  platform TEXT NOT NULL,
  rank INTEGER NOT NULL,
  title TEXT NOT NULL,
  heat TEXT NOT NULL DEFAULT '',
  summary TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  source_ref TEXT NOT NULL DEFAULT '',
  fetched_at TEXT NOT NULL,
  created_at TEXT NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS discover_hots_day_platform ON discover_hots (day, platform, rank, id)",
    R"sql(CREATE TABLE IF NOT EXISTS discover_news (
  id TEXT PRIMARY KEY,
  day TEXT NOT NULL,
  source TEXT NOT NULL,
  region TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL,
  summary TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  cover TEXT NOT NULL DEFAULT '',
  published_at TEXT NOT NULL DEFAULT '',
  source_ref TEXT NOT NULL DEFAULT '',
  fetched_at TEXT NOT NULL,
  created_at TEXT NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS discover_news_day ON discover_news (day, published_at, id)",
    R"sql(CREATE TABLE IF NOT EXISTS discover_follow_posts (
  id TEXT PRIMARY KEY,
  day TEXT NOT NULL,
  follow_id TEXT NOT NULL,
  text TEXT NOT NULL,
  media_hint TEXT NOT NULL DEFAULT '',
  url TEXT NOT NULL DEFAULT '',
  likes TEXT NOT NULL DEFAULT '',
  published_at TEXT NOT NULL DEFAULT '',
  source_ref TEXT NOT NULL DEFAULT '',
  fetched_at TEXT NOT NULL,
  created_at TEXT NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS discover_follow_posts_day ON discover_follow_posts (day, follow_id, published_at, id)",
    "CREATE INDEX IF NOT EXISTS discover_follow_posts_follow ON discover_follow_posts (follow_id, published_at, id)",
};

// Used twice: scanDiscoverFollow reads the ten columns by position, and CreateFollow uses the same
// text as its insert list. A change here has to be carried into the placeholders, the bound values
// and the scan.
constexpr const char* kDiscoverFollowColumns =
    "id, platform, handle, display_name, avatar, url, external_id, last_post_at, created_at, updated_at";
// The same double use: eleven columns, read by scanDiscoverHot and inserted by ReplaceHots.
constexpr const char* kDiscoverHotColumns =
    "id, day, platform, rank, title, heat, summary, url, source_ref, fetched_at, created_at";
// Twelve columns, read by scanDiscoverNews and inserted by ReplaceNews in this order.
constexpr const char* kDiscoverNewsColumns =
    "id, day, source, region, title, summary, url, cover, published_at, source_ref, fetched_at, created_at";
// The p. prefix is needed because ListFollowPosts joins discover_follows, which also has id, url
// and created_at. Queries using this list must alias the posts table as p. An INSERT cannot take
// prefixed names, so ReplaceFollowPosts spells out its own list, which has to be kept in step.
constexpr const char* kDiscoverPostColumns =
    "p.id, p.day, p.follow_id, p.text, p.media_hint, p.url, p.likes, p.published_at, p.source_ref, p.fetched_at, "
    "p.created_at";

kit::Result<DiscoverFollow> scanDiscoverFollow(const Row& row) {
  DiscoverFollow f;
  f.ID = row.Text(0);
  f.Platform = row.Text(1);
  f.Handle = row.Text(2);
  f.DisplayName = row.Text(3);
  f.Avatar = row.Text(4);
  f.URL = row.Text(5);
  f.ExternalID = row.Text(6);
  // Seeded rows hold '' here, so this column goes through the optional parser, while the two row
  // stamps must hold a time.
  auto l = parseOptionalContentTime(row.Text(7), "discover follow last_post_at");
  if (!l) return kit::Fail(l.error());
  auto c = parseContentTime(row.Text(8), "discover follow created_at");
  if (!c) return kit::Fail(c.error());
  auto u = parseContentTime(row.Text(9), "discover follow updated_at");
  if (!u) return kit::Fail(u.error());
  f.LastPostAt = *l;
  f.CreatedAt = *c;
  f.UpdatedAt = *u;
  return f;
}

// Heat stays text as stored; Rank is the one numeric column. fetched_at is written with formatTime
// and read with the optional parser, created_at with contentTime and the strict one, and these
// pairs have to stay matched.
kit::Result<DiscoverHot> scanDiscoverHot(const Row& row) {
  DiscoverHot h;
  h.ID = row.Text(0);
  h.Day = row.Text(1);
  h.Platform = row.Text(2);
  h.Rank = row.Int64(3);
  h.Title = row.Text(4);
  h.Heat = row.Text(5);
  h.Summary = row.Text(6);
  h.URL = row.Text(7);
  h.SourceRef = row.Text(8);
  auto f = parseOptionalContentTime(row.Text(9), "discover hot fetched_at");
  if (!f) return kit::Fail(f.error());
  auto c = parseContentTime(row.Text(10), "discover hot created_at");
  if (!c) return kit::Fail(c.error());
  h.FetchedAt = *f;
  h.CreatedAt = *c;
  return h;
}

// Of the three times, published_at and fetched_at go through the optional parser and created_at
// through the strict one. The first that does not parse fails the row.
kit::Result<DiscoverNews> scanDiscoverNews(const Row& row) {
  DiscoverNews n;
  n.ID = row.Text(0);
  n.Day = row.Text(1);
  n.Source = row.Text(2);
  n.Region = row.Text(3);
  n.Title = row.Text(4);
  n.Summary = row.Text(5);
  n.URL = row.Text(6);
  n.Cover = row.Text(7);
  auto p = parseOptionalContentTime(row.Text(8), "discover news published_at");
  if (!p) return kit::Fail(p.error());
  n.SourceRef = row.Text(9);
  auto f = parseOptionalContentTime(row.Text(10), "discover news fetched_at");
  if (!f) return kit::Fail(f.error());
  auto c = parseContentTime(row.Text(11), "discover news created_at");
  if (!c) return kit::Fail(c.error());
  n.PublishedAt = *p;
  n.FetchedAt = *f;
  n.CreatedAt = *c;
  return n;
}

// Serves both ListFollowPosts and GetFollowPost, which select the same columns. Nothing of the
// followed account is included, so a caller wanting its name has to look up FollowID.
kit::Result<DiscoverFollowPost> scanDiscoverFollowPost(const Row& row) {
  DiscoverFollowPost p;
  p.ID = row.Text(0);
  p.Day = row.Text(1);
  p.FollowID = row.Text(2);
  p.Text = row.Text(3);
  p.MediaHint = row.Text(4);
  p.URL = row.Text(5);
  p.Likes = row.Text(6);
  auto pub = parseOptionalContentTime(row.Text(7), "discover follow post published_at");
  if (!pub) return kit::Fail(pub.error());
  p.SourceRef = row.Text(8);
  auto f = parseOptionalContentTime(row.Text(9), "discover follow post fetched_at");
  if (!f) return kit::Fail(f.error());
  auto c = parseContentTime(row.Text(10), "discover follow post created_at");
  if (!c) return kit::Fail(c.error());
  p.PublishedAt = *pub;
  p.FetchedAt = *f;
  p.CreatedAt = *c;
  return p;
}

// A table name cannot be bound to a placeholder, so ListDays puts this result straight into its
// SQL. The match is exact, and "follow" means the posts table, not discover_follows.
kit::Result<std::string> discoverTableForKind(std::string_view kind) {
  if (kind == "hot") return std::string("discover_hots");
  if (kind == "news") return std::string("discover_news");
  if (kind == "follow") return std::string("discover_follow_posts");
  return kit::Failf("unknown discover kind {}", kit::Quote(kind));
}

// Returns nothing, so the callers go on to report the error that led to the rollback. The label is
// passed as an argument because it can contain an id with braces in it.
void rollbackDiscover(Tx& tx, const std::string& label) { RollbackLogged(tx, "rollback {}", label); }

// OR IGNORE skips a seed whose id is present, and also one whose platform and handle are already
// followed under another id, so edits to existing rows survive. A seeded follow that was deleted
// is inserted again on the next run. Each insert stands alone, so a failure keeps the seeds before
// it.
kit::Status seedDiscoverFollows(const std::shared_ptr<Conn>& db, const kit::Time& at) {
  // The seeds of one run share this stamp, so ListFollows orders them among themselves by id.
  std::string now = contentTime(at);
  for (const auto& s : DiscoverSeedFollows()) {
    auto res = db->Exec(kit::Context::Background(),
                        "INSERT OR IGNORE INTO discover_follows (id, platform, handle, display_name, avatar, url, "
                        "external_id, last_post_at, created_at, updated_at) VALUES (?, ?, ?, ?, ?, ?, '', '', ?, ?)",
                        {s.id, s.platform, s.handle, s.display_name, s.avatar, s.url, now, now});
    if (!res) return kit::Fail(Logged(res.error(), "seed discover follow {}", s.id));
  }
  return {};
}

// The connection is the only state, so each call reads the database afresh. DeleteFollow and the
// three Replace methods need several statements and open a transaction; the other methods run a
// single one.
class sqliteDiscover final : public DiscoverRepository {
 public:
  explicit sqliteDiscover(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  // ---- follows

  kit::Result<std::vector<DiscoverFollow>> ListFollows(const kit::Context& ctx) override {
    // Newest first, with id to settle equal creation times, which occur whenever several seeds are
    // inserted together.
    auto rows = db_->Query(ctx, fmt::format("SELECT {} FROM discover_follows ORDER BY created_at DESC, id DESC",
                                            kDiscoverFollowColumns));
    if (!rows) return kit::Fail(Logged(rows.error(), "list discover follows"));
    return collectContentRows<DiscoverFollow>(std::move(*rows), scanDiscoverFollow, "iterate discover follows");
  }

  kit::Result<DiscoverFollow> GetFollow(const kit::Context& ctx, std::string_view id) override {
    return readOne<DiscoverFollow>(ctx, fmt::format("SELECT {} FROM discover_follows WHERE id = ?",
                                                    kDiscoverFollowColumns),
                                   {id}, scanDiscoverFollow, "scan discover follow", ErrDiscoverFollowNotFound);
  }

  // Both parts must match exactly, including the @ of the handle. The unique index allows one row
  // at most.
  kit::Result<DiscoverFollow> GetFollowByPlatformHandle(const kit::Context& ctx, std::string_view platform,
                                                        std::string_view handle) override {
    return readOne<DiscoverFollow>(
        ctx, fmt::format("SELECT {} FROM discover_follows WHERE platform = ? AND handle = ?", kDiscoverFollowColumns),
        {platform, handle}, scanDiscoverFollow, "scan discover follow", ErrDiscoverFollowNotFound);
  }

  kit::Status CreateFollow(const kit::Context& ctx, const DiscoverFollow& f) override {
    // The ten values follow kDiscoverFollowColumns. LastPostAt takes formatTime where the row
    // stamps take contentTime, matching the optional and strict parsers in scanDiscoverFollow.
    auto res = db_->Exec(ctx,
                         fmt::format("INSERT INTO discover_follows ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                     kDiscoverFollowColumns),
                         {f.ID, f.Platform, f.Handle, f.DisplayName, f.Avatar, f.URL, f.ExternalID,
                          formatTime(f.LastPostAt), contentTime(f.CreatedAt), contentTime(f.UpdatedAt)});
    if (!res) {
      // Tested before Logged, so an ordinary duplicate becomes the conflict error and is not
      // reported as a database failure. Leaving the decision to the insert also means two callers
      // adding the same account cannot both succeed.
      if (isUniqueViolation(res.error())) return kit::Fail(ErrDiscoverFollowExists);
      return kit::Fail(Logged(res.error(), "create discover follow"));
    }
    return {};
  }

  // created_at is not written, so f.CreatedAt has no effect. Changing platform or handle to a pair
  // held by another follow gives ErrDiscoverFollowExists.
  kit::Status UpdateFollow(const kit::Context& ctx, const DiscoverFollow& f) override {
    auto res = db_->Exec(ctx,
                         "UPDATE discover_follows SET platform = ?, handle = ?, display_name = ?, avatar = ?, url = ?, "
                         "external_id = ?, last_post_at = ?, updated_at = ? WHERE id = ?",
                         {f.Platform, f.Handle, f.DisplayName, f.Avatar, f.URL, f.ExternalID,
                          formatTime(f.LastPostAt), contentTime(f.UpdatedAt), f.ID});
    if (!res) {
      if (isUniqueViolation(res.error())) return kit::Fail(ErrDiscoverFollowExists);
      return kit::Fail(Logged(res.error(), "update discover follow {}", f.ID));
    }
    // A matched row counts as changed even if its values stay the same, so zero means the id does
    // not exist.
    if (res->changes == 0) return kit::Fail(ErrDiscoverFollowNotFound);
    return {};
  }

  // Removes the follow and its posts of every day as one unit: either both deletes are committed
  // or neither is.
  kit::Status DeleteFollow(const kit::Context& ctx, std::string_view id) override {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin delete discover follow {}", id));
    // The rollback labels are built with +, which needs an owned string because a string_view
    // cannot be joined to a literal that way.
    std::string sid(id);
    // The schema has no cascade, so the posts must be deleted explicitly. Left behind, they would
    // vanish from ListFollowPosts, whose join needs the follow, yet still appear in ListDays.
    auto posts = tx->Exec(ctx, "DELETE FROM discover_follow_posts WHERE follow_id = ?", {id});
    if (!posts) {
      rollbackDiscover(*tx, "delete discover follow posts " + sid);
      return kit::Fail(Logged(posts.error(), "delete discover follow posts {}", id));
    }
    auto f = tx->Exec(ctx, "DELETE FROM discover_follows WHERE id = ?", {id});
    if (!f) {
      rollbackDiscover(*tx, "delete discover follow " + sid);
      return kit::Fail(Logged(f.error(), "delete discover follow {}", id));
    }
    // The posts were deleted before it was known whether the follow exists. Rolling back restores
    // any posts stored under this id, so a not-found result changes nothing.
    if (f->changes == 0) {
      rollbackDiscover(*tx, "delete missing discover follow " + sid);
      return kit::Fail(ErrDiscoverFollowNotFound);
    }
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit delete discover follow {}", id));
    return {};
  }

  // ---- days and lists

  kit::Result<std::vector<std::string>> ListDays(const kit::Context& ctx, std::string_view kind) override {
    // An unknown kind ends the call here, before any SQL is built.
    auto table = discoverTableForKind(kind);
    if (!table) return kit::Fail(table.error());
    // The table name comes from the fixed list above, never from the caller.
    auto rows = db_->Query(ctx, fmt::format("SELECT DISTINCT day FROM {} ORDER BY day DESC", *table));
    if (!rows) return kit::Fail(Logged(rows.error(), "list discover days {}", kind));
    return collectContentRows<std::string>(
        std::move(*rows), [](const Row& row) -> kit::Result<std::string> { return row.Text(0); },
        fmt::format("iterate discover days {}", kind));
  }

  kit::Result<std::vector<DiscoverHot>> ListHots(const kit::Context& ctx, const DiscoverHotFilter& filter) override {
    // The day is required and is normalized before the query, so a padded day still finds its
    // rows. An unreadable day is an error, whereas a valid day without rows goes on as an ordinary
    // query.
    auto day = normalizeDiscoverDay(filter.Day);
    if (!day) return kit::Fail(day.error());
    std::string sql = fmt::format("SELECT {} FROM discover_hots WHERE day = ?", kDiscoverHotColumns);
    Args args{*day};
    // An empty platform means all platforms. The clause and its argument are added together so
    // that the placeholders and args stay in the same order.
    if (!filter.Platform.empty()) {
      sql += " AND platform = ?";
      args.emplace_back(filter.Platform);
    }
    // Nothing in the schema makes rank unique within a platform, so id settles equal ranks and
    // keeps the order stable.
    sql += " ORDER BY platform ASC, rank ASC, id ASC";
    auto rows = db_->Query(ctx, sql, args);
    if (!rows) return kit::Fail(Logged(rows.error(), "list discover hots {}", *day));
    return collectContentRows<DiscoverHot>(std::move(*rows), scanDiscoverHot,
                                           fmt::format("iterate discover hots {}", *day));
  }

  // An empty Region lists the news of all regions for the day.
  kit::Result<std::vector<DiscoverNews>> ListNews(const kit::Context& ctx, const DiscoverNewsFilter& filter) override {
    auto day = normalizeDiscoverDay(filter.Day);
    if (!day) return kit::Fail(day.error());
    std::string sql = fmt::format("SELECT {} FROM discover_news WHERE day = ?", kDiscoverNewsColumns);
    Args args{*day};
    if (!filter.Region.empty()) {
      sql += " AND region = ?";
      args.emplace_back(filter.Region);
    }
    // published_at is compared as text, so rows holding '' there come last in this descending
    // order.
    sql += " ORDER BY published_at DESC, id DESC";
    auto rows = db_->Query(ctx, sql, args);
    if (!rows) return kit::Fail(Logged(rows.error(), "list discover news {}", *day));
    return collectContentRows<DiscoverNews>(std::move(*rows), scanDiscoverNews,
                                            fmt::format("iterate discover news {}", *day));
  }

  kit::Result<std::vector<DiscoverFollowPost>> ListFollowPosts(const kit::Context& ctx,
                                                               const DiscoverFollowPostFilter& filter) override {
    auto day = normalizeDiscoverDay(filter.Day);
    if (!day) return kit::Fail(day.error());
    // The join is there for the platform filter, since a post row stores just its follow_id. Being
    // an inner join, it also drops posts whose follow does not exist.
    std::string sql = fmt::format(
        "SELECT {} FROM discover_follow_posts p JOIN discover_follows f ON f.id = p.follow_id WHERE p.day = ?",
        kDiscoverPostColumns);
    Args args{*day};
    // Each filter is optional and both may apply. With both set the placeholders are day,
    // follow_id, platform, and args is filled in that same order.
    if (!filter.FollowID.empty()) {
      sql += " AND p.follow_id = ?";
      args.emplace_back(filter.FollowID);
    }
    if (!filter.Platform.empty()) {
      sql += " AND f.platform = ?";
      args.emplace_back(filter.Platform);
    }
    sql += " ORDER BY p.published_at DESC, p.id DESC";
    auto rows = db_->Query(ctx, sql, args);
    if (!rows) return kit::Fail(Logged(rows.error(), "list discover follow posts {}", *day));
    return collectContentRows<DiscoverFollowPost>(std::move(*rows), scanDiscoverFollowPost,
                                                  fmt::format("iterate discover follow posts {}", *day));
  }

  kit::Result<DiscoverHot> GetHot(const kit::Context& ctx, std::string_view id) override {
    return readOne<DiscoverHot>(ctx, fmt::format("SELECT {} FROM discover_hots WHERE id = ?", kDiscoverHotColumns),
                                {id}, scanDiscoverHot, "scan discover hot", ErrDiscoverHotNotFound);
  }

  kit::Result<DiscoverNews> GetNews(const kit::Context& ctx, std::string_view id) override {
    return readOne<DiscoverNews>(ctx, fmt::format("SELECT {} FROM discover_news WHERE id = ?", kDiscoverNewsColumns),
                                 {id}, scanDiscoverNews, "scan discover news", ErrDiscoverNewsNotFound);
  }

  // Reads the post without joining its follow, unlike ListFollowPosts. The alias p is still needed
  // because kDiscoverPostColumns carries the prefix.
  kit::Result<DiscoverFollowPost> GetFollowPost(const kit::Context& ctx, std::string_view id) override {
    return readOne<DiscoverFollowPost>(
        ctx, fmt::format("SELECT {} FROM discover_follow_posts p WHERE p.id = ?", kDiscoverPostColumns), {id},
        scanDiscoverFollowPost, "scan discover follow post", ErrDiscoverFollowPostNotFound);
  }

  // ---- replacements

  kit::Status ReplaceHots(const kit::Context& ctx, std::string_view day_arg, std::string_view platform_arg,
                          const std::vector<DiscoverHot>& hots) override {
    // Replaces the hot list of one day and one platform and leaves other platforms of that day
    // alone. An empty hots vector is valid and clears the slice.
    auto day = normalizeDiscoverDay(day_arg);
    if (!day) return kit::Fail(day.error());
    std::string platform(kit::TrimSpace(platform_arg));
    if (platform.empty()) return kit::Fail("discover hot platform is required");
    // The whole batch is checked before the transaction begins, so a mismatch costs no database
    // work. An item from another slice would be inserted outside the range deleted below, and
    // replacing this slice again would not remove it. Items are compared with the normalized
    // values: spaces around day_arg are forgiven, but spaces in an item's own Day are not. The
    // reported index starts at 0.
    for (size_t i = 0; i < hots.size(); ++i) {
      if (hots[i].Day != *day) {
        return kit::Failf("discover hot {} day {} does not match {}", i, kit::Quote(hots[i].Day), kit::Quote(*day));
      }
      if (hots[i].Platform != platform) {
        return kit::Failf("discover hot {} platform {} does not match {}", i, kit::Quote(hots[i].Platform),
                          kit::Quote(platform));
      }
    }
    // Used in messages only, for example "2024-05-01/x".
    std::string key = *day + "/" + platform;
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin replace discover hots {}", key));
    // The delete must run before the inserts, because the new rows may reuse ids of the old ones
    // and id is the primary key.
    auto del = tx->Exec(ctx, "DELETE FROM discover_hots WHERE day = ? AND platform = ?", {*day, platform});
    if (!del) {
      rollbackDiscover(*tx, "replace discover hots " + key);
      return kit::Fail(Logged(del.error(), "delete discover hots {}", key));
    }
    for (const auto& h : hots) {
      auto ins = tx->Exec(ctx,
                          fmt::format("INSERT INTO discover_hots ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                      kDiscoverHotColumns),
                          {h.ID, h.Day, h.Platform, h.Rank, h.Title, h.Heat, h.Summary, h.URL, h.SourceRef,
                           formatTime(h.FetchedAt), contentTime(h.CreatedAt)});
      // One failing row, such as an id repeated within the batch, rolls back everything including
      // the delete, so the previous list remains.
      if (!ins) {
        rollbackDiscover(*tx, "insert discover hot " + h.ID);
        return kit::Fail(Logged(ins.error(), "insert discover hot {}", h.ID));
      }
    }
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit replace discover hots {}", key));
    return {};
  }

  // The slice is the whole day across all regions. A batch holding the news of a single region
  // therefore removes the other regions of that day, and an empty batch clears the day.
  kit::Status ReplaceNews(const kit::Context& ctx, std::string_view day_arg,
                          const std::vector<DiscoverNews>& news) override {
    auto day = normalizeDiscoverDay(day_arg);
    if (!day) return kit::Fail(day.error());
    // Run before the transaction so that an item for another day stops the call while the stored
    // news is untouched.
    for (size_t i = 0; i < news.size(); ++i) {
      if (news[i].Day != *day) {
        return kit::Failf("discover news {} day {} does not match {}", i, kit::Quote(news[i].Day), kit::Quote(*day));
      }
    }
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin replace discover news {}", *day));
    auto del = tx->Exec(ctx, "DELETE FROM discover_news WHERE day = ?", {*day});
    if (!del) {
      rollbackDiscover(*tx, "replace discover news " + *day);
      return kit::Fail(Logged(del.error(), "delete discover news {}", *day));
    }
    // The twelve values follow kDiscoverNewsColumns, with SourceRef between the two optional
    // times.
    for (const auto& n : news) {
      auto ins = tx->Exec(ctx,
                          fmt::format("INSERT INTO discover_news ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                                      kDiscoverNewsColumns),
                          {n.ID, n.Day, n.Source, n.Region, n.Title, n.Summary, n.URL, n.Cover,
                           formatTime(n.PublishedAt), n.SourceRef, formatTime(n.FetchedAt), contentTime(n.CreatedAt)});
      if (!ins) {
        rollbackDiscover(*tx, "insert discover news " + n.ID);
        return kit::Fail(Logged(ins.error(), "insert discover news {}", n.ID));
      }
    }
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit replace discover news {}", *day));
    return {};
  }

  // Replaces the posts of one follow on one day; its other days and the other follows keep theirs.
  // The follow must exist even when posts is empty and the call would only clear the slice.
  kit::Status ReplaceFollowPosts(const kit::Context& ctx, std::string_view day_arg, std::string_view follow_arg,
                                 const std::vector<DiscoverFollowPost>& posts) override {
    auto day = normalizeDiscoverDay(day_arg);
    if (!day) return kit::Fail(day.error());
    std::string follow(kit::TrimSpace(follow_arg));
    if (follow.empty()) return kit::Fail("discover follow id is required");
    // Both keys of each post must equal the normalized day and the trimmed follow id, since the
    // delete below covers just that pair.
    for (size_t i = 0; i < posts.size(); ++i) {
      if (posts[i].Day != *day) {
        return kit::Failf("discover follow post {} day {} does not match {}", i, kit::Quote(posts[i].Day),
                          kit::Quote(*day));
      }
      if (posts[i].FollowID != follow) {
        return kit::Failf("discover follow post {} follow {} does not match {}", i, kit::Quote(posts[i].FollowID),
                          kit::Quote(follow));
      }
    }
    std::string key = *day + "/" + follow;
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin replace discover follow posts {}", key));
    // With no foreign key, this lookup is what prevents posts for an unknown follow. It runs
    // inside the transaction, together with the writes that depend on it. The callback does
    // nothing because the existence of the row is the whole answer.
    auto found = tx->QueryRow(ctx, "SELECT id FROM discover_follows WHERE id = ?", {follow},
                              [](const Row&) -> kit::Status { return {}; });
    if (!found) {
      // ErrNoRows is the ordinary answer for an unknown id and becomes the not-found error; any
      // other error is a failed lookup and is logged. Both paths must end the transaction first.
      if (found.error() == ErrNoRows) {
        rollbackDiscover(*tx, "replace discover follow posts missing " + follow);
        return kit::Fail(ErrDiscoverFollowNotFound);
      }
      rollbackDiscover(*tx, "lookup discover follow " + follow);
      return kit::Fail(Logged(found.error(), "lookup discover follow {}", follow));
    }
    auto del = tx->Exec(ctx, "DELETE FROM discover_follow_posts WHERE day = ? AND follow_id = ?", {*day, follow});
    if (!del) {
      rollbackDiscover(*tx, "replace discover follow posts " + key);
      return kit::Fail(Logged(del.error(), "delete discover follow posts {}", key));
    }
    // The column list is written out here because kDiscoverPostColumns has prefixed names. The
    // eleven values have to follow this list.
    for (const auto& p : posts) {
      auto ins = tx->Exec(ctx,
                          "INSERT INTO discover_follow_posts (id, day, follow_id, text, media_hint, url, likes, "
                          "published_at, source_ref, fetched_at, created_at) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)",
                          {p.ID, p.Day, p.FollowID, p.Text, p.MediaHint, p.URL, p.Likes, formatTime(p.PublishedAt),
                           p.SourceRef, formatTime(p.FetchedAt), contentTime(p.CreatedAt)});
      if (!ins) {
        rollbackDiscover(*tx, "insert discover follow post " + p.ID);
        return kit::Fail(Logged(ins.error(), "insert discover follow post {}", p.ID));
      }
    }
    // Until the commit succeeds, neither the delete nor the inserts are permanent, so success is
    // reported only after it.
    if (auto st = tx->Commit(); !st) {
      return kit::Fail(Logged(st.error(), "commit replace discover follow posts {}", key));
    }
    return {};
  }

 private:
  // Shared by the single-record getters, each passing its own not_found error so that callers can
  // tell which kind of record was absent.
  template <typename T, typename Scan>
  kit::Result<T> readOne(const kit::Context& ctx, const std::string& sql, const Args& args, Scan&& scan,
                         std::string_view scan_words, const kit::Error& not_found) {
    // Handed to queryContentRow by pointer so that a row which was found but could not be turned
    // into a record can be told from a failed query.
    bool scan_failed = false;
    auto v = queryContentRow<T>(*db_, ctx, sql, args, scan, &scan_failed);
    if (v) return v;
    // The order sorts the failures: no row becomes not_found, a scan error is returned unchanged,
    // and whatever remains is logged. scan_words therefore labels the remaining query failures,
    // not the scan errors.
    if (v.error() == ErrNoRows) return kit::Fail(not_found);
    if (scan_failed) return kit::Fail(v.error());
    return kit::Fail(Logged(v.error(), "{}", scan_words));
  }

  // Shared ownership keeps the connection alive for as long as the repository exists.
  std::shared_ptr<Conn> db_;
};

}  // namespace

// The schema has to come first because seeding inserts into discover_follows, and a schema failure
// returns before any seed is tried. at stamps the seeds inserted by this run; rows already present
// keep their times.
kit::Status migrateDiscover(const std::shared_ptr<Conn>& db, const kit::Time& at) {
  if (auto st = runContentSchema(db, kDiscoverSchema, "migrate discover"); !st) return st;
  return seedDiscoverFollows(db, at);
}

// Runs no SQL itself, so the tables must already have been created by migrateDiscover.
std::shared_ptr<DiscoverRepository> NewSQLiteDiscover(std::shared_ptr<Conn> db) {
  return std::make_shared<sqliteDiscover>(std::move(db));
}

}  // namespace app::store
