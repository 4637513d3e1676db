// sqliteDouyinAnalyses: the header of a saved analysis and its five
// account-level parts (author, core metrics, trend comparison, fan
// portrait, similar accounts). The works and details go through the work
// tables of sqlite_douyin_analysis_payload.cpp at the end of every save and
// every full read.
#include <cmath>
#include <limits>

#include <fmt/format.h>

#include "app/store/columns.h"
#include "app/store/content_support.h"
#include "app/store/douyin_analysis.h"
#include "app/store/douyin_payload.h"
#include "app/store/search.h"
#include "app/store/social_support.h"
#include "kit/json.h"

namespace app::store {

// Returned by Update and Delete when their statement changes no row, and by Get and GetBySecUID
// when the header query finds none. Callers compare against this value, so those paths return it
// as it is, without wrapping it in a log message.
const kit::Error ErrDouyinAnalysisNotFound(kit::ErrorKind::kNotFound, "douyin analysis not found");

namespace {

// Each statement has IF NOT EXISTS, so the list can run again on a database that has the tables;
// it also means that a column added here does not reach a table that already exists. The UNIQUE on
// sec_uid allows one analysis per account. The author and trend tables are keyed by analysis_id
// and hold at most one row per analysis, while core, fans and similar hold many. No foreign keys
// tie the parts to the header, so removing their rows is left to deleteAnalysisChildren.
constexpr const char* kDouyinAnalysisSchema[] = {
    R"sql(CREATE TABLE IF NOT EXISTS douyin_analyses (
  id TEXT PRIMARY KEY,
  sec_uid TEXT NOT NULL UNIQUE,
  share_url TEXT NOT NULL DEFAULT '',
  max_cursor TEXT NOT NULL DEFAULT '0',
  has_more INTEGER NOT NULL DEFAULT 0,
  selected_aweme_id TEXT NOT NULL DEFAULT '',
  video_count INTEGER NOT NULL DEFAULT 0,
  core_status TEXT NOT NULL DEFAULT '',
  fans_status TEXT NOT NULL DEFAULT '',
  similar_status TEXT NOT NULL DEFAULT '',
  trend_status TEXT NOT NULL DEFAULT '',
  created_at TEXT NOT NULL,
  updated_at TEXT NOT NULL
))sql",
    "CREATE INDEX IF NOT EXISTS douyin_analyses_updated ON douyin_analyses (updated_at DESC, id)",
    R"sql(CREATE TABLE IF NOT EXISTS douyin_analysis_authors (
  analysis_id TEXT PRIMARY KEY,
  uid TEXT NOT NULL DEFAULT '',
  sec_uid TEXT NOT NULL,
  nickname TEXT NOT NULL DEFAULT '',
  unique_id TEXT NOT NULL DEFAULT '',
  avatar TEXT NOT NULL DEFAULT '',
  cover TEXT NOT NULL DEFAULT '',
  follower INTEGER NOT NULL DEFAULT 0,
  following INTEGER NOT NULL DEFAULT 0,
  aweme_count INTEGER NOT NULL DEFAULT 0,
  total_favorited INTEGER NOT NULL DEFAULT 0,
  favoriting_count INTEGER NOT NULL DEFAULT 0,
  max_follower INTEGER NOT NULL DEFAULT 0,
  signature TEXT NOT NULL DEFAULT '',
  ip_location TEXT NOT NULL DEFAULT '',
  user_age INTEGER NOT NULL DEFAULT 0,
  gender INTEGER NOT NULL DEFAULT 0,
  city TEXT NOT NULL DEFAULT '',
  province TEXT NOT NULL DEFAULT '',
  custom_verify TEXT NOT NULL DEFAULT '',
  enterprise_verify TEXT NOT NULL DEFAULT '',
  labels_json TEXT NOT NULL DEFAULT '[]',
  live_status INTEGER NOT NULL DEFAULT 0
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS douyin_analysis_core (
  analysis_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  week REAL NOT NULL DEFAULT 0,
  month REAL NOT NULL DEFAULT 0,
  week_change REAL NOT NULL DEFAULT 0,
  month_change REAL NOT NULL DEFAULT 0
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS douyin_analysis_trend (
  analysis_id TEXT PRIMARY KEY,
  days INTEGER NOT NULL DEFAULT 0,
  new_fans REAL NOT NULL DEFAULT 0,
  new_fans_change REAL NOT NULL DEFAULT 0,
  new_likes REAL NOT NULL DEFAULT 0,
  new_likes_change REAL NOT NULL DEFAULT 0,
  new_posts REAL NOT NULL DEFAULT 0,
  new_posts_change REAL NOT NULL DEFAULT 0,
  new_comments REAL NOT NULL DEFAULT 0,
  new_comments_change REAL NOT NULL DEFAULT 0,
  new_shares REAL NOT NULL DEFAULT 0,
  new_shares_change REAL NOT NULL DEFAULT 0,
  avg_fans REAL NOT NULL DEFAULT 0,
  avg_fans_change REAL NOT NULL DEFAULT 0,
  avg_likes REAL NOT NULL DEFAULT 0,
  avg_likes_change REAL NOT NULL DEFAULT 0,
  avg_comments REAL NOT NULL DEFAULT 0,
  avg_comments_change REAL NOT NULL DEFAULT 0,
  avg_shares REAL NOT NULL DEFAULT 0,
  avg_shares_change REAL NOT NULL DEFAULT 0
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS douyin_analysis_fans (
  analysis_id TEXT NOT NULL,
  chart TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  value REAL NOT NULL DEFAULT 0
))sql",
    R"sql(CREATE TABLE IF NOT EXISTS douyin_analysis_similar (
  analysis_id TEXT NOT NULL,
  user_id TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  avatar TEXT NOT NULL DEFAULT '',
  followers REAL NOT NULL DEFAULT 0,
  likes REAL NOT NULL DEFAULT 0,
  works REAL NOT NULL DEFAULT 0,
  first_tag TEXT NOT NULL DEFAULT '',
  second_tag TEXT NOT NULL DEFAULT '',
  aweme_url TEXT NOT NULL DEFAULT '',
  rank REAL NOT NULL DEFAULT 0,
  sort_order INTEGER NOT NULL DEFAULT 0
))sql",
};

// The columns each part is read with, the reads taking their positions from
// the same lists; the header and the author are written with theirs too.
constexpr Columns kAnalysisHeader{"id",          "sec_uid",        "share_url",   "max_cursor",   "has_more",
                                  "selected_aweme_id", "video_count", "core_status", "fans_status",
                                  "similar_status", "trend_status", "created_at", "updated_at"};
// analysis_id is left out because the reads filter on it and the insert adds it in front. The
// insert binds its values by position: a column moved or added here needs the same change in
// insertAnalysisAuthor, whereas the read looks columns up by name.
constexpr Columns kAnalysisAuthor{"uid",          "sec_uid",         "nickname",      "unique_id",    "avatar",
                                  "cover",        "follower",        "following",     "aweme_count",  "total_favorited",
                                  "favoriting_count", "max_follower", "signature",    "ip_location",  "user_age",
                                  "gender",       "city",            "province",      "custom_verify", "enterprise_verify",
                                  "labels_json",  "live_status"};
// Used for reading only. insertAnalysisCore spells out its own column list, so a new column has to
// be added in both places.
constexpr Columns kAnalysisCore{"kind", "name", "week", "month", "week_change", "month_change"};
// Also builds the insert of the trend row, whose 19 values must follow this order: the days first,
// then each figure directly followed by its change.
constexpr Columns kAnalysisTrend{"days",         "new_fans",         "new_fans_change",    "new_likes",
                                 "new_likes_change", "new_posts",    "new_posts_change",   "new_comments",
                                 "new_comments_change", "new_shares", "new_shares_change", "avg_fans",
                                 "avg_fans_change", "avg_likes",     "avg_likes_change",   "avg_comments",
                                 "avg_comments_change", "avg_shares", "avg_shares_change"};
// For reading only; the insert of the fan shares names its columns itself.
constexpr Columns kAnalysisFans{"chart", "name", "value"};
// sort_order is missing on purpose: the read uses it in ORDER BY but does not hand it back, since
// the position in the list already carries it.
constexpr Columns kAnalysisSimilar{"user_id",  "name",       "avatar",    "followers", "likes",
                                   "works",    "first_tag",  "second_tag", "aweme_url", "rank"};

// The 18 fan charts every stored fans part reads back with.
constexpr const char* kDefaultFanCharts[] = {
    "gender",   "age",        "province",    "city",           "cityLabel",      "devicePrice",
    "deviceBrand", "firstTag", "secondTag",  "genderTgi",      "ageTgi",         "provinceTgi",
    "cityTgi",  "cityLabelTgi", "devicePriceTgi", "deviceBrandTgi", "firstTagTgi", "secondTagTgi"};

// Children first among the work tables, the author last.
constexpr const char* kAnalysisChildTables[] = {
    "douyin_work_compare_trends", "douyin_work_compare_refs", "douyin_work_compare_kpis",
    "douyin_work_index_trends",   "douyin_work_audience",     "douyin_work_music",
    "douyin_works",               "douyin_analysis_similar",  "douyin_analysis_fans",
    "douyin_analysis_core",       "douyin_analysis_trend",    "douyin_analysis_authors"};

// The placeholder of an optional part that is not read from its rows.
std::string placeholderPart(const std::string& status) { return status == "empty" ? R"({"empty":true})" : "null"; }

// Fills only the header fields and the four statuses. The JSON parts are left for the caller:
// getBy runs the load functions, which consult these statuses, and List puts placeholders in. Any
// nonzero has_more reads as true.
kit::Result<DouyinAnalysis> scanDouyinAnalysisHeader(const Row& row) {
  constexpr const auto& k = kAnalysisHeader;
  DouyinAnalysis a;
  a.ID = row.Text(k["id"]);
  a.SecUID = row.Text(k["sec_uid"]);
  a.ShareURL = row.Text(k["share_url"]);
  a.MaxCursor = row.Text(k["max_cursor"]);
  a.HasMore = row.Int64(k["has_more"]) != 0;
  a.SelectedAwemeID = row.Text(k["selected_aweme_id"]);
  a.VideoCount = row.Int64(k["video_count"]);
  a.coreStatus = row.Text(k["core_status"]);
  a.fansStatus = row.Text(k["fans_status"]);
  a.similarStatus = row.Text(k["similar_status"]);
  a.trendStatus = row.Text(k["trend_status"]);
  // A time that does not parse fails the whole header instead of giving a default; the label
  // passed along tells which of the two columns was at fault.
  auto c = parseRequiredTime(row.Text(k["created_at"]), "douyin analysis created_at");
  if (!c) return kit::Fail(c.error());
  auto u = parseRequiredTime(row.Text(k["updated_at"]), "douyin analysis updated_at");
  if (!u) return kit::Fail(u.error());
  a.CreatedAt = *c;
  a.UpdatedAt = *u;
  return a;
}

// ---- writing the account-level parts

kit::Status insertAnalysisAuthor(const kit::Context& ctx, Tx& tx, const std::string& id, std::string_view text) {
  payloadAuthor au;
  if (auto st = decodePayloadAuthor(text, au); !st) return kit::Fail(Logged(st.error(), "decode douyin author"));
  // The labels share one text column instead of having a table of their own; loadAnalysisAuthor
  // turns them back with decodePayloadStrings.
  std::string labels = encodePayloadStrings(au.Labels);
  // The values after the analysis id in the order of the author's columns.
  auto res = tx.Exec(ctx,
                     fmt::format("INSERT INTO douyin_analysis_authors (analysis_id, {}) VALUES (?, {})",
                                 kAnalysisAuthor.Joined(), kAnalysisAuthor.Placeholders()),
                     {id, au.UID, au.SecUID, au.Nickname, au.UniqueID, au.Avatar, au.Cover, au.Follower, au.Following,
                      au.AwemeCount, au.TotalFavorited, au.FavoritingCount, au.MaxFollower, au.Signature, au.IPLocation,
                      au.UserAge, au.Gender, au.City, au.Province, au.CustomVerify, au.EnterpriseVerify, labels,
                      au.LiveStatus});
  if (!res) return kit::Fail(Logged(res.error(), "insert douyin author"));
  return {};
}

// Stores two lists in one table, told apart by the kind column: "kpi" for the metrics and "chart"
// for the bars. Rows are inserted in list order, which the read relies on when it sorts by rowid.
kit::Status insertAnalysisCore(const kit::Context& ctx, Tx& tx, const std::string& id, std::string_view text) {
  payloadCore core;
  if (auto st = decodePayloadCore(text, core); !st) return kit::Fail(Logged(st.error(), "decode douyin core"));
  constexpr const char* kInsert =
      "INSERT INTO douyin_analysis_core (analysis_id, kind, name, week, month, week_change, month_change) "
      "VALUES (?, ?, ?, ?, ?, ?, ?)";
  // A list that is absent counts as empty and writes no rows. The read therefore gives [] for it,
  // and the difference between absent and empty is not kept.
  for (const auto& k : core.KPIs.value_or(std::vector<payloadCoreKPI>{})) {
    auto res = tx.Exec(ctx, kInsert, {id, "kpi", k.Name, k.Week, k.Month, k.WeekChange, k.MonthChange});
    if (!res) return kit::Fail(Logged(res.error(), "insert douyin core kpi"));
  }
  for (const auto& b : core.Chart.value_or(std::vector<payloadCoreBar>{})) {
    // A bar has no change figures, so zeros fill the two columns; the read leaves them out for
    // rows of this kind.
    auto res = tx.Exec(ctx, kInsert, {id, "chart", b.Name, b.Week, b.Month, 0.0, 0.0});
    if (!res) return kit::Fail(Logged(res.error(), "insert douyin core chart"));
  }
  return {};
}

// days truncated toward zero; beyond the range of an integer it saturates.
int64_t truncateDays(double d) {
  // NaN fails both comparisons below and would reach the cast, which is undefined for a value that
  // an int64_t cannot hold.
  if (std::isnan(d)) return 0;
  // The bound is 2^63, one above the largest int64_t, since that largest value has no exact
  // double. The test has to be >= because 2^63 itself is already out of range for the cast.
  if (d >= 9.2233720368547758e18) return std::numeric_limits<int64_t>::max();
  // -2^63 is exactly the smallest int64_t, so at the bound itself this gives the same result as
  // the cast would; anything lower is held there.
  if (d <= -9.2233720368547758e18) return std::numeric_limits<int64_t>::min();
  // The cast drops the fraction toward zero: 7.9 becomes 7 and -7.9 becomes -7.
  return static_cast<int64_t>(d);
}

// Writes the single trend row of an analysis. The days go into an INTEGER column through
// truncateDays, so a fraction is lost on the way: 7.9 is saved as 7 and reads back as 7.0. A
// second row for the same analysis would break the primary key.
kit::Status insertAnalysisTrend(const kit::Context& ctx, Tx& tx, const std::string& id, std::string_view text) {
  payloadTrendCompare t;
  if (auto st = decodePayloadTrend(text, t); !st) return kit::Fail(Logged(st.error(), "decode douyin trend"));
  // The values after the analysis id in the order of the trend's columns.
  auto res = tx.Exec(
      ctx,
      fmt::format("INSERT INTO douyin_analysis_trend (analysis_id, {}) VALUES (?, {})", kAnalysisTrend.Joined(),
                  kAnalysisTrend.Placeholders()),
      {id, truncateDays(t.Days), t.NewFans, t.NewFansChange, t.NewLikes, t.NewLikesChange, t.NewPosts,
       t.NewPostsChange, t.NewComments, t.NewCommentsChange, t.NewShares, t.NewSharesChange, t.AvgFans,
       t.AvgFansChange, t.AvgLikes, t.AvgLikesChange, t.AvgComments, t.AvgCommentsChange, t.AvgShares,
       t.AvgSharesChange});
  if (!res) return kit::Fail(Logged(res.error(), "insert douyin trend"));
  return {};
}

// Flattens the map of charts into one row per share, with the chart's name repeated on each. A
// chart without shares leaves no trace in the table; it reads back as an empty list only if it is
// among kDefaultFanCharts, otherwise it is gone.
kit::Status insertAnalysisFans(const kit::Context& ctx, Tx& tx, const std::string& id, std::string_view text) {
  payloadFans fans;
  if (auto st = decodePayloadFans(text, fans); !st) return kit::Fail(Logged(st.error(), "decode douyin fans"));
  for (const auto& [chart, shares] : fans) {
    // "empty" is the key of the marker object {"empty":true}, not a chart, and a chart whose list
    // is absent has nothing to iterate; dereferencing it would be undefined.
    if (chart == "empty" || !shares) continue;
    for (const auto& s : *shares) {
      auto res = tx.Exec(ctx, "INSERT INTO douyin_analysis_fans (analysis_id, chart, name, value) VALUES (?, ?, ?, ?)",
                         {id, chart, s.Name, s.Value});
      if (!res) return kit::Fail(Logged(res.error(), "insert douyin fans"));
    }
  }
  return {};
}

// Writes one row per account. The position in the list is saved as well, so the order survives
// whatever the rank values are.
kit::Status insertAnalysisSimilar(const kit::Context& ctx, Tx& tx, const std::string& id, std::string_view text) {
  payloadSimilarList sim;
  if (auto st = decodePayloadSimilar(text, sim); !st) return kit::Fail(Logged(st.error(), "decode douyin similar"));
  // An absent list is not an error: no rows are written, and a part saved as ready then reads back
  // with an empty list.
  if (!sim.List) return {};
  for (size_t i = 0; i < sim.List->size(); ++i) {
    const auto& s = (*sim.List)[i];
    // The index goes into sort_order, 0 for the first account, and is the first sort key of the
    // read.
    auto res = tx.Exec(ctx,
                       "INSERT INTO douyin_analysis_similar (analysis_id, user_id, name, avatar, followers, likes, "
                       "works, first_tag, second_tag, aweme_url, rank, sort_order) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, "
                       "?, ?, ?)",
                       {id, s.UserID, s.Name, s.Avatar, s.Followers, s.Likes, s.Works, s.FirstTag, s.SecondTag,
                        s.AwemeURL, s.Rank, static_cast<int64_t>(i)});
    if (!res) return kit::Fail(Logged(res.error(), "insert douyin similar"));
  }
  return {};
}

// Empties the account-level and work tables for one analysis, inside the caller's transaction.
// Tables without matching rows are normal, so the change count is not looked at. A failure stops
// the loop, and the caller's rollback brings back what was already deleted. A new child table has
// to join kAnalysisChildTables, or its rows would outlive an update or a delete.
kit::Status deleteAnalysisChildren(const kit::Context& ctx, Tx& tx, const std::string& id) {
  for (const char* table : kAnalysisChildTables) {
    // The table names come from the fixed list above.
    auto res = tx.Exec(ctx, fmt::format("DELETE FROM {} WHERE analysis_id = ?", table), {id});
    if (!res) return kit::Fail(Logged(res.error(), "delete douyin analysis child"));
  }
  return {};
}

// ---- reading the account-level parts (each drains its rows before it returns)

kit::Status loadAnalysisAuthor(const kit::Context& ctx, Conn& db, DouyinAnalysis& a) {
  payloadAuthor au;
  std::string labels;
  constexpr const auto& k = kAnalysisAuthor;
  auto st = db.QueryRow(ctx,
                        fmt::format("SELECT {} FROM douyin_analysis_authors WHERE analysis_id = ?", k.Joined()),
                        {a.ID}, [&](const Row& r) -> kit::Status {
                          au.UID = r.Text(k["uid"]);
                          au.SecUID = r.Text(k["sec_uid"]);
                          au.Nickname = r.Text(k["nickname"]);
                          au.UniqueID = r.Text(k["unique_id"]);
                          au.Avatar = r.Text(k["avatar"]);
                          au.Cover = r.Text(k["cover"]);
                          au.Follower = r.Int64(k["follower"]);
                          au.Following = r.Int64(k["following"]);
                          au.AwemeCount = r.Int64(k["aweme_count"]);
                          au.TotalFavorited = r.Int64(k["total_favorited"]);
                          au.FavoritingCount = r.Int64(k["favoriting_count"]);
                          au.MaxFollower = r.Int64(k["max_follower"]);
                          au.Signature = r.Text(k["signature"]);
                          au.IPLocation = r.Text(k["ip_location"]);
                          au.UserAge = r.Int64(k["user_age"]);
                          au.Gender = r.Int64(k["gender"]);
                          au.City = r.Text(k["city"]);
                          au.Province = r.Text(k["province"]);
                          au.CustomVerify = r.Text(k["custom_verify"]);
                          au.EnterpriseVerify = r.Text(k["enterprise_verify"]);
                          labels = r.Text(k["labels_json"]);
                          au.LiveStatus = r.Int64(k["live_status"]);
                          return {};
                        });
  if (!st) {
    // A header without an author is inconsistent data, so it gets its own message with the
    // analysis id and not ErrDouyinAnalysisNotFound, which would tell the caller that the analysis
    // does not exist.
    if (st.error() == ErrNoRows) return kit::Failf("douyin author missing analysis_id={}", a.ID);
    return kit::Fail(Logged(st.error(), "scan douyin author"));
  }
  std::vector<std::string> list;
  // The labels are decoded after the query has ended, so that broken label text is logged as a
  // decoding failure and not as a failed row scan.
  if (auto d = decodePayloadStrings(labels, list); !d) {
    return kit::Fail(Logged(d.error(), "decode douyin author labels"));
  }
  au.Labels = std::move(list);
  a.AuthorJSON = kit::Dump(encodePayload(au));
  return {};
}

// Reads every row of a part's query; a failed query is logged as
// "list <what>", a failed step returned as "iterate <what>".
template <typename OnRow>
kit::Status readPartRows(const kit::Context& ctx, Conn& db, std::string_view sql, const Args& args,
                         std::string_view what, OnRow&& on_row) {
  return eachRow(ctx, db, sql, args, fmt::format("list {}", what), true, fmt::format("iterate {}", what), on_row);
}

// Queries the rows only when the status is "ready", the one case in which a save wrote them.
// Otherwise the status alone decides the text: "empty" gives {"empty":true}, any other value gives
// null.
kit::Status loadAnalysisCore(const kit::Context& ctx, Conn& db, DouyinAnalysis& a) {
  if (a.coreStatus != "ready") {
    a.CoreJSON = placeholderPart(a.coreStatus);
    return {};
  }
  constexpr const auto& k = kAnalysisCore;
  // Both start as arrays so that a ready part without rows gives [] for each list and not null.
  kit::OrderedJSON kpis = kit::OrderedJSON::array(), chart = kit::OrderedJSON::array();
  // One query serves both lists. Sorting by rowid returns the rows in the order they were
  // inserted, and splitting them by kind keeps that order within each list.
  auto st = readPartRows(ctx, db,
                         fmt::format("SELECT {} FROM douyin_analysis_core WHERE analysis_id = ? ORDER BY rowid",
                                     k.Joined()),
                         {a.ID}, "douyin core", [&](const Row& r) {
                           // Only "kpi" is tested, so a row of any other kind would land in the
                           // chart.
                           if (r.Text(k["kind"]) == "kpi") {
                             kpis.push_back(kit::OrderedJSON{{"name", r.Text(k["name"])},
                                                            {"week", r.Double(k["week"])},
                                                            {"month", r.Double(k["month"])},
                                                            {"weekChange", r.Double(k["week_change"])},
                                                            {"monthChange", r.Double(k["month_change"])}});
                           } else {
                             chart.push_back(kit::OrderedJSON{{"name", r.Text(k["name"])},
                                                             {"week", r.Double(k["week"])},
                                                             {"month", r.Double(k["month"])}});
                           }
                         });
  if (!st) return st;
  // The object keeps insertion order, so the text has kpis before chart.
  kit::OrderedJSON out = kit::OrderedJSON::object();
  out["kpis"] = std::move(kpis);
  out["chart"] = std::move(chart);
  a.CoreJSON = kit::Dump(out);
  return {};
}

// Reads the single trend row when the status is "ready" and uses the placeholder otherwise.
kit::Status loadAnalysisTrend(const kit::Context& ctx, Conn& db, DouyinAnalysis& a) {
  if (a.trendStatus != "ready") {
    a.TrendCompareJSON = placeholderPart(a.trendStatus);
    return {};
  }
  constexpr const auto& k = kAnalysisTrend;
  payloadTrendCompare t;
  auto st = db.QueryRow(
      ctx, fmt::format("SELECT {} FROM douyin_analysis_trend WHERE analysis_id = ?", k.Joined()), {a.ID},
      [&](const Row& r) -> kit::Status {
        // The column is an integer while the payload field is a double, hence the conversion back.
        t.Days = static_cast<double>(r.Int64(k["days"]));
        t.NewFans = r.Double(k["new_fans"]);
        t.NewFansChange = r.Double(k["new_fans_change"]);
        t.NewLikes = r.Double(k["new_likes"]);
        t.NewLikesChange = r.Double(k["new_likes_change"]);
        t.NewPosts = r.Double(k["new_posts"]);
        t.NewPostsChange = r.Double(k["new_posts_change"]);
        t.NewComments = r.Double(k["new_comments"]);
        t.NewCommentsChange = r.Double(k["new_comments_change"]);
        t.NewShares = r.Double(k["new_shares"]);
        t.NewSharesChange = r.Double(k["new_shares_change"]);
        t.AvgFans = r.Double(k["avg_fans"]);
        t.AvgFansChange = r.Double(k["avg_fans_change"]);
        t.AvgLikes = r.Double(k["avg_likes"]);
        t.AvgLikesChange = r.Double(k["avg_likes_change"]);
        t.AvgComments = r.Double(k["avg_comments"]);
        t.AvgCommentsChange = r.Double(k["avg_comments_change"]);
        t.AvgShares = r.Double(k["avg_shares"]);
        t.AvgSharesChange = r.Double(k["avg_shares_change"]);
        return {};
      });
  if (!st) {
    // Unlike the author, a ready trend without its row is tolerated and read as null, so the rest
    // of the analysis can still be loaded.
    if (st.error() == ErrNoRows) {
      a.TrendCompareJSON = "null";
      return {};
    }
    return kit::Fail(Logged(st.error(), "scan douyin trend"));
  }
  a.TrendCompareJSON = kit::Dump(encodePayload(t));
  return {};
}

// Regroups the share rows by chart. The result holds every default chart even if the save had
// fewer: a part saved with shares for "gender" only comes back with 18 charts, 17 of them empty.
kit::Status loadAnalysisFans(const kit::Context& ctx, Conn& db, DouyinAnalysis& a) {
  if (a.fansStatus != "ready") {
    a.FansJSON = placeholderPart(a.fansStatus);
    return {};
  }
  payloadFans fans;
  // Gives each default chart an empty list before the query, so that charts without rows appear as
  // empty and are not absent.
  for (const char* c : kDefaultFanCharts) fans[c].emplace();
  constexpr const auto& k = kAnalysisFans;
  auto st = readPartRows(
      ctx, db, fmt::format("SELECT {} FROM douyin_analysis_fans WHERE analysis_id = ? ORDER BY rowid", k.Joined()),
      {a.ID}, "douyin fans", [&](const Row& r) {
        auto& list = fans[r.Text(k["chart"])];
        // A stored chart outside the defaults is created by the lookup with no list yet, and
        // pushing to it would be undefined. The test matters as much as the emplace, which would
        // otherwise throw away the shares collected so far.
        if (!list) list.emplace();
        list->push_back(payloadShare{r.Text(k["name"]), r.Double(k["value"])});
      });
  if (!st) return st;
  a.FansJSON = kit::Dump(encodePayload(fans));
  return {};
}

// Restores the list of accounts when the status is "ready", in the order it was saved, with rank
// only breaking ties in sort_order.
kit::Status loadAnalysisSimilar(const kit::Context& ctx, Conn& db, DouyinAnalysis& a) {
  if (a.similarStatus != "ready") {
    a.SimilarJSON = placeholderPart(a.similarStatus);
    return {};
  }
  payloadSimilarList sim;
  // Makes the list present before the rows arrive: the callback pushes through the optional, and a
  // ready part without rows then gives an empty list.
  sim.List.emplace();
  constexpr const auto& k = kAnalysisSimilar;
  auto st = readPartRows(ctx, db,
                         fmt::format("SELECT {} FROM douyin_analysis_similar WHERE analysis_id = ? "
                                     "ORDER BY sort_order, rank",
                                     k.Joined()),
                         {a.ID}, "douyin similar", [&](const Row& r) {
                           payloadSimilar s;
                           s.UserID = r.Text(k["user_id"]);
                           s.Name = r.Text(k["name"]);
                           s.Avatar = r.Text(k["avatar"]);
                           s.Followers = r.Double(k["followers"]);
                           s.Likes = r.Double(k["likes"]);
                           s.Works = r.Double(k["works"]);
                           s.FirstTag = r.Text(k["first_tag"]);
                           s.SecondTag = r.Text(k["second_tag"]);
                           s.AwemeURL = r.Text(k["aweme_url"]);
                           s.Rank = r.Double(k["rank"]);
                           sim.List->push_back(std::move(s));
                         });
  if (!st) return st;
  a.SimilarJSON = kit::Dump(encodePayload(sim));
  return {};
}

// Each write runs in one transaction covering the header and all its child rows, so a failed step
// leaves the previous state in place. Get and GetBySecUID assemble the complete analysis; List
// returns a lighter form with only the author loaded.
class sqliteDouyinAnalyses final : public DouyinAnalysisRepository {
 public:
  explicit sqliteDouyinAnalyses(std::shared_ptr<Conn> db) : db_(std::move(db)) {}

  // An id or sec_uid that is already stored fails the header's INSERT, and with it the whole save.
  kit::Status Create(const kit::Context& ctx, const DouyinAnalysis& a) override { return persist(ctx, a, true); }
  // Replaces the child rows completely instead of merging them, so the analysis passed in has to
  // be complete. sec_uid and created_at keep their stored values, whatever the argument holds.
  kit::Status Update(const kit::Context& ctx, const DouyinAnalysis& a) override { return persist(ctx, a, false); }

  kit::Status Delete(const kit::Context& ctx, std::string_view id_arg) override {
    std::string id(id_arg);
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin delete douyin analysis"));
    // Ends the transaction before handing back the error that caused it, so the caller sees the
    // original cause and not the outcome of the rollback.
    auto fail = [&](kit::Error err) -> kit::Status {
      RollbackLogged(*tx, "rollback delete douyin analysis {}", id);
      return kit::Fail(std::move(err));
    };
    if (auto st = deleteAnalysisChildren(ctx, *tx, id); !st) return fail(st.error());
    auto res = tx->Exec(ctx, "DELETE FROM douyin_analyses WHERE id = ?", {id});
    if (!res) return fail(Logged(res.error(), "delete douyin analysis"));
    // Whether the analysis exists is known only from the header's change count, after the child
    // tables were cleared; the rollback covers those deletes too.
    if (res->changes == 0) return fail(ErrDouyinAnalysisNotFound);
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit delete douyin analysis"));
    return {};
  }

  kit::Result<DouyinAnalysis> Get(const kit::Context& ctx, std::string_view id) override {
    return getBy(ctx, "id", id);
  }
  kit::Result<DouyinAnalysis> GetBySecUID(const kit::Context& ctx, std::string_view sec_uid) override {
    return getBy(ctx, "sec_uid", sec_uid);
  }

  // Lists the newest update first, with the id as tie-breaker so that equal times have a fixed
  // order. The cost is one query for the headers plus one per analysis for its author.
  kit::Result<std::vector<DouyinAnalysis>> List(const kit::Context& ctx) override {
    auto rows = db_->Query(
        ctx, fmt::format("SELECT {} FROM douyin_analyses ORDER BY updated_at DESC, id DESC", kAnalysisHeader.Joined()));
    if (!rows) return kit::Fail(Logged(rows.error(), "list douyin analyses"));
    // Collects all headers before the loop below, so the header query is finished when the author
    // queries start on the same connection.
    auto headers = collectContentRows<DouyinAnalysis>(std::move(*rows), scanDouyinAnalysisHeader,
                                                      "iterate douyin analyses");
    if (!headers) return kit::Fail(headers.error());
    std::vector<DouyinAnalysis> out = std::move(*headers);
    for (auto& a : out) {
      if (auto st = loadAnalysisAuthor(ctx, *db_, a); !st) return kit::Fail(st.error());
      // Works and details are not read here, and these fixed values say nothing about what is
      // stored. A listed item is no input for Update, which would delete the stored works and save
      // from the empty list.
      a.VideosJSON = "[]";
      a.DetailsJSON = "{}";
      // A part that is "ready" shows as null here, because placeholderPart only knows the "empty"
      // case; its content comes from Get.
      a.CoreJSON = placeholderPart(a.coreStatus);
      a.FansJSON = placeholderPart(a.fansStatus);
      a.SimilarJSON = placeholderPart(a.similarStatus);
      a.TrendCompareJSON = placeholderPart(a.trendStatus);
    }
    return out;
  }

 private:
  // Shared frame of Create and Update: begins the transaction, lets persistAnalysisTx do the work,
  // then commits, or rolls back and returns the error of the failed step.
  kit::Status persist(const kit::Context& ctx, const DouyinAnalysis& a, bool create) {
    auto tx = db_->Begin(ctx);
    if (!tx) return kit::Fail(Logged(tx.error(), "begin douyin analysis tx"));
    if (auto st = persistAnalysisTx(ctx, *tx, a, create); !st) {
      RollbackLogged(*tx, "rollback douyin analysis {}", a.ID);
      return st;
    }
    if (auto st = tx->Commit(); !st) return kit::Fail(Logged(st.error(), "commit douyin analysis"));
    return {};
  }

  // Writes the header first, then the parts, then the works. For an update the header statement
  // also serves as the check that the analysis exists, before any child row is touched.
  static kit::Status persistAnalysisTx(const kit::Context& ctx, Tx& tx, const DouyinAnalysis& a, bool create) {
    // The statuses are worked out from the JSON being saved, not taken from the status fields of
    // the argument, so the stored status matches the part written beside it.
    std::string core = payloadStatus(a.CoreJSON);
    std::string fans = payloadStatus(a.FansJSON);
    std::string similar = payloadStatus(a.SimilarJSON);
    std::string trend = payloadStatus(a.TrendCompareJSON);
    if (create) {
      auto res = tx.Exec(ctx,
                         fmt::format("INSERT INTO douyin_analyses ({}) VALUES ({})", kAnalysisHeader.Joined(),
                                     kAnalysisHeader.Placeholders()),
                         {a.ID, a.SecUID, a.ShareURL, a.MaxCursor, a.HasMore ? 1 : 0, a.SelectedAwemeID, a.VideoCount,
                          core, fans, similar, trend, formatTime(a.CreatedAt), formatTime(a.UpdatedAt)});
      if (!res) return kit::Fail(Logged(res.error(), "create douyin analysis"));
    } else {
      // The SET list leaves out sec_uid and created_at: the account and the creation time of an
      // analysis stay as first saved.
      auto res = tx.Exec(ctx,
                         "UPDATE douyin_analyses SET share_url = ?, max_cursor = ?, has_more = ?, selected_aweme_id = ?, "
                         "video_count = ?, core_status = ?, fans_status = ?, similar_status = ?, trend_status = ?, "
                         "updated_at = ? WHERE id = ?",
                         {a.ShareURL, a.MaxCursor, a.HasMore ? 1 : 0, a.SelectedAwemeID, a.VideoCount, core, fans,
                          similar, trend, formatTime(a.UpdatedAt), a.ID});
      if (!res) return kit::Fail(Logged(res.error(), "update douyin analysis"));
      // SQLite counts a matched row as changed even if its values stay the same, so zero means
      // that no row has this id.
      if (res->changes == 0) return kit::Fail(ErrDouyinAnalysisNotFound);
      // Has to come before the inserts: the old author and trend rows would collide on their
      // primary keys, and the old core, fans and similar rows would remain next to the new ones.
      if (auto st = deleteAnalysisChildren(ctx, tx, a.ID); !st) return st;
    }
    if (auto st = insertAnalysisAuthor(ctx, tx, a.ID, a.AuthorJSON); !st) return st;
    // An optional part gets rows only when it is "ready"; for the others the status in the header
    // is all that is kept, and the load functions rebuild the placeholder from it.
    if (core == "ready") {
      if (auto st = insertAnalysisCore(ctx, tx, a.ID, a.CoreJSON); !st) return st;
    }
    if (trend == "ready") {
      if (auto st = insertAnalysisTrend(ctx, tx, a.ID, a.TrendCompareJSON); !st) return st;
    }
    if (fans == "ready") {
      if (auto st = insertAnalysisFans(ctx, tx, a.ID, a.FansJSON); !st) return st;
    }
    if (similar == "ready") {
      if (auto st = insertAnalysisSimilar(ctx, tx, a.ID, a.SimilarJSON); !st) return st;
    }
    return insertAnalysisWorks(ctx, tx, a.ID, a.VideosJSON, a.DetailsJSON);
  }

  // Common path of Get and GetBySecUID: finds the header by one unique column, then completes it
  // part by part. If any part fails to load, the error is returned and no partial analysis.
  kit::Result<DouyinAnalysis> getBy(const kit::Context& ctx, std::string_view column, std::string_view value) {
    // The column is "id" or "sec_uid", never the caller's text.
    bool scan_failed = false;
    auto header = queryContentRow<DouyinAnalysis>(
        *db_, ctx, fmt::format("SELECT {} FROM douyin_analyses WHERE {} = ?", kAnalysisHeader.Joined(), column), {value},
        scanDouyinAnalysisHeader, &scan_failed);
    if (!header) {
      // Tells a row that was found but could not be converted, such as one with a bad time, from a
      // failed query. The former is returned unchanged, while the latter is logged below.
      if (scan_failed) return kit::Fail(header.error());
      if (header.error() == ErrNoRows) return kit::Fail(ErrDouyinAnalysisNotFound);
      return kit::Fail(Logged(header.error(), "scan douyin analysis"));
    }
    DouyinAnalysis a = std::move(*header);
    // The loaders have the same signature, so they can run in a loop. Each takes the id and, where
    // it has one, its status from the header in a, which is why the header must be read first.
    for (auto load : {loadAnalysisAuthor, loadAnalysisCore, loadAnalysisTrend, loadAnalysisFans, loadAnalysisSimilar,
                      loadAnalysisWorks}) {
      if (auto ls = load(ctx, *db_, a); !ls) return kit::Fail(ls.error());
    }
    return a;
  }

  std::shared_ptr<Conn> db_;
};

}  // namespace

// Creates the account-level tables and then the work tables. Both sets must exist before the
// repository is used, since every save and full read touches the two. It runs under a background
// context, not tied to a request, and stops at the first failure, with the tables made so far left
// in place; a later run passes over them.
kit::Status createDouyinAnalysisSplitTables(const std::shared_ptr<Conn>& db) {
  const kit::Context bg = kit::Context::Background();
  for (const char* sql : kDouyinAnalysisSchema) {
    if (auto st = db->ExecScript(bg, sql); !st) return kit::Fail(Logged(st.error(), "create douyin analysis table"));
  }
  for (const char* sql : douyinWorkTables()) {
    if (auto st = db->ExecScript(bg, sql); !st) return kit::Fail(Logged(st.error(), "create douyin analysis table"));
  }
  return {};
}

// Only wraps the connection, sharing its ownership; it creates no tables, so
// createDouyinAnalysisSplitTables has to have run on the database before the first call.
std::shared_ptr<DouyinAnalysisRepository> NewSQLiteDouyinAnalyses(std::shared_ptr<Conn> db) {
  return std::make_shared<sqliteDouyinAnalyses>(std::move(db));
}

}  // namespace app::store
