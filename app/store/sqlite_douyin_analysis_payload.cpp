// The work tables of a saved analysis: one douyin_works row per work with
// its music, audience portrait, index trends and peer comparison beside it.
// A save turns the videos list and the details object into rows; a read
// loads each table once for the analysis and groups its rows by work in
// memory, so its cost does not grow with the number of works.
#include <functional>
#include <unordered_map>

#include <fmt/format.h>

#include "app/store/columns.h"
#include "app/store/douyin_payload.h"
#include "app/store/social_support.h"
#include "kit/json.h"
#include "kit/text.h"

namespace app::store {

// The list is built once and the same reference is returned on later calls. The statements use IF
// NOT EXISTS, so running them again leaves a table that is already there as it is; a column added
// here does not reach such a table. Only the works and music tables have a primary key of analysis
// and work; the others accept repeated rows and keep the order of their entries through the rowid.
const std::vector<const char*>& douyinWorkTables() {
  static const std::vector<const char*> tables = {
      R"sql(CREATE TABLE IF NOT EXISTS douyin_works (
  analysis_id TEXT NOT NULL,
  aweme_id TEXT NOT NULL,
  sort_order INTEGER NOT NULL DEFAULT 0,
  desc_text TEXT NOT NULL DEFAULT '',
  cover TEXT NOT NULL DEFAULT '',
  play_url TEXT NOT NULL DEFAULT '',
  aweme_type INTEGER NOT NULL DEFAULT 0,
  image_count INTEGER NOT NULL DEFAULT 0,
  images_json TEXT NOT NULL DEFAULT '[]',
  create_time INTEGER NOT NULL DEFAULT 0,
  duration INTEGER NOT NULL DEFAULT 0,
  play INTEGER NOT NULL DEFAULT 0,
  digg INTEGER NOT NULL DEFAULT 0,
  comment INTEGER NOT NULL DEFAULT 0,
  share INTEGER NOT NULL DEFAULT 0,
  collect INTEGER NOT NULL DEFAULT 0,
  play_fetched INTEGER NOT NULL DEFAULT 0,
  in_details INTEGER NOT NULL DEFAULT 0,
  has_aweme INTEGER NOT NULL DEFAULT 0,
  recommend INTEGER NOT NULL DEFAULT 0,
  admire INTEGER NOT NULL DEFAULT 0,
  download INTEGER NOT NULL DEFAULT 0,
  danmaku INTEGER NOT NULL DEFAULT 0,
  duration_ms INTEGER NOT NULL DEFAULT 0,
  width INTEGER NOT NULL DEFAULT 0,
  height INTEGER NOT NULL DEFAULT 0,
  ratio TEXT NOT NULL DEFAULT '',
  region TEXT NOT NULL DEFAULT '',
  ip TEXT NOT NULL DEFAULT '',
  share_url TEXT NOT NULL DEFAULT '',
  hashtags_json TEXT NOT NULL DEFAULT '[]',
  tags_json TEXT NOT NULL DEFAULT '[]',
  series_name TEXT NOT NULL DEFAULT '',
  series_desc TEXT NOT NULL DEFAULT '',
  series_status TEXT NOT NULL DEFAULT '',
  episode TEXT NOT NULL DEFAULT '',
  trend_title TEXT NOT NULL DEFAULT '',
  audience_status TEXT NOT NULL DEFAULT '',
  index_status TEXT NOT NULL DEFAULT '',
  compare_status TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (analysis_id, aweme_id)
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS douyin_work_music (
  analysis_id TEXT NOT NULL,
  aweme_id TEXT NOT NULL,
  music_id TEXT NOT NULL DEFAULT '',
  title TEXT NOT NULL DEFAULT '',
  author TEXT NOT NULL DEFAULT '',
  owner_handle TEXT NOT NULL DEFAULT '',
  duration INTEGER NOT NULL DEFAULT 0,
  original INTEGER NOT NULL DEFAULT 0,
  cover TEXT NOT NULL DEFAULT '',
  play_url TEXT NOT NULL DEFAULT '',
  user_count INTEGER NOT NULL DEFAULT 0,
  collect_count INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (analysis_id, aweme_id)
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS douyin_work_audience (
  analysis_id TEXT NOT NULL,
  aweme_id TEXT NOT NULL,
  dim TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  value REAL NOT NULL DEFAULT 0
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS douyin_work_index_trends (
  analysis_id TEXT NOT NULL,
  aweme_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  series TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  value REAL NOT NULL DEFAULT 0
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS douyin_work_compare_kpis (
  analysis_id TEXT NOT NULL,
  aweme_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  value REAL NOT NULL DEFAULT 0,
  diff REAL NOT NULL DEFAULT 0
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS douyin_work_compare_refs (
  analysis_id TEXT NOT NULL,
  aweme_id TEXT NOT NULL,
  metric TEXT NOT NULL,
  mine REAL NOT NULL DEFAULT 0,
  kind TEXT NOT NULL DEFAULT '',
  peer TEXT NOT NULL DEFAULT '',
  value REAL NOT NULL DEFAULT 0
))sql",
      R"sql(CREATE TABLE IF NOT EXISTS douyin_work_compare_trends (
  analysis_id TEXT NOT NULL,
  aweme_id TEXT NOT NULL,
  kind TEXT NOT NULL,
  series TEXT NOT NULL DEFAULT '',
  name TEXT NOT NULL DEFAULT '',
  value REAL NOT NULL DEFAULT 0
))sql",
  };
  return tables;
}

namespace {

// Values are bound by position, so the column names, the placeholders and the value list in
// insertOneWork have to change together. It is a plain INSERT: a work id that the analysis already
// holds fails on the primary key instead of replacing the row.
constexpr const char* kInsertWork =
    "INSERT INTO douyin_works (analysis_id, aweme_id, sort_order, desc_text, cover, play_url, aweme_type, "
    "image_count, images_json, create_time, duration, play, digg, comment, share, collect, play_fetched, in_details, "
    "has_aweme, recommend, admire, download, danmaku, duration_ms, width, height, ratio, region, ip, share_url, "
    "hashtags_json, tags_json, series_name, series_desc, series_status, episode, trend_title, audience_status, "
    "index_status, compare_status) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, "
    "?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertMusic =
    "INSERT INTO douyin_work_music (analysis_id, aweme_id, music_id, title, author, owner_handle, duration, original, "
    "cover, play_url, user_count, collect_count) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertAudience =
    "INSERT INTO douyin_work_audience (analysis_id, aweme_id, dim, name, value) VALUES (?, ?, ?, ?, ?)";
// Has the same columns in the same order as kInsertCompareTrend, which lets insertNamedTrends bind
// one value list to either statement.
constexpr const char* kInsertIndexTrend =
    "INSERT INTO douyin_work_index_trends (analysis_id, aweme_id, kind, series, name, value) "
    "VALUES (?, ?, ?, ?, ?, ?)";
constexpr const char* kInsertCompareTrend =
    "INSERT INTO douyin_work_compare_trends (analysis_id, aweme_id, kind, series, name, value) "
    "VALUES (?, ?, ?, ?, ?, ?)";
// Holds two kinds of figure: "summary" rows with a real diff, and "daily_avg" rows, which have
// none and store 0.
constexpr const char* kInsertCompareKPI =
    "INSERT INTO douyin_work_compare_kpis (analysis_id, aweme_id, kind, name, value, diff) VALUES (?, ?, ?, ?, ?, ?)";
// Stores a comparison panel flat, one row per peer entry, with the panel's metric and own value
// repeated on each row.
constexpr const char* kInsertCompareRef =
    "INSERT INTO douyin_work_compare_refs (analysis_id, aweme_id, metric, mine, kind, peer, value) "
    "VALUES (?, ?, ?, ?, ?, ?, ?)";

// A string of whitespace alone counts as blank. The test trims only for itself: an id with blanks
// around it is stored as it came.
bool isBlank(std::string_view s) { return kit::TrimSpace(s).empty(); }

// '' without the part, "empty" when it says so, else "ready".
template <typename P>
std::string partStatus(bool in_details, const std::optional<P>& part) {
  // The status keeps a part that reported itself empty apart from one that was not there, since
  // neither leaves child rows. On the way back only "empty" is tested; for the other values the
  // rows decide.
  if (!in_details || !part) return "";
  return part->Empty ? "empty" : "ready";
}

// Lets a loop run over a list that may be absent. The result is a reference, either into the
// argument or to one shared empty vector, so nothing is copied and the list passed in must outlive
// the loop.
template <typename T>
const std::vector<T>& entries(const PayloadList<T>& list) {
  static const std::vector<T> none;
  return list ? *list : none;
}

// ---- writing

// One work to store: the listed video and, when the details had an entry
// for it, that detail.
struct plannedWork {
  // For a work known from the details alone this is a copy of the detail's video with the work id
  // filled in, so mergedVideo has an id to return in either case.
  payloadVideo listed;
  bool in_details = false;
  // Means something only while in_details is true; otherwise it is a default value and must not be
  // stored as a detail.
  payloadDetail detail;
};

// The work's video: the detail's own when it names a work, with the gaps
// filled from the listed one; else the listed video.
payloadVideo mergedVideo(const plannedWork& w) {
  // A detail whose video has a blank id is passed over as a whole for the video fields, even if
  // some of them are set. The rest of the detail is still stored by insertOneWork.
  if (!w.in_details || isBlank(w.detail.Video.AwemeID)) return w.listed;
  payloadVideo v = w.detail.Video;
  const payloadVideo& l = w.listed;
  if (v.Cover.empty()) v.Cover = l.Cover;
  if (v.PlayURL.empty()) v.PlayURL = l.PlayURL;
  if (v.Desc.empty()) v.Desc = l.Desc;
  // Zero stands for a missing number here. A detail with duration 0 beside a listed 15 is stored
  // with 15, while a detail with 14 keeps its 14.
  if (v.CreateTime == 0) v.CreateTime = l.CreateTime;
  if (v.Duration == 0) v.Duration = l.Duration;
  if (v.AwemeType == 0) v.AwemeType = l.AwemeType;
  if (v.ImageCount == 0) v.ImageCount = l.ImageCount;
  if (!v.Images || v.Images->empty()) v.Images = l.Images;
  const payloadStats& s = v.Stats;
  // The counters are taken over as a set, only when the five are all zero, so figures of two
  // sources are not mixed. A detail with play 0 and digg 5 keeps its play 0 even if the listed
  // video says 900.
  if (s.Play == 0 && s.Digg == 0 && s.Comment == 0 && s.Share == 0 && s.Collect == 0) v.Stats = l.Stats;
  return v;
}

// Writes one row per point, with the series name repeated on each. A series without points leaves
// no row and so does not come back on a read. The first failure ends the loop; rows already
// written stay in the transaction, which is the caller's to commit or roll back.
kit::Status insertNamedTrends(const kit::Context& ctx, Tx& tx, const char* sql, const std::string& id,
                              const std::string& aweme, const char* kind, const PayloadList<payloadTrend>& trends) {
  for (const auto& series : entries(trends)) {
    for (const auto& p : entries(series.Items)) {
      auto res = tx.Exec(ctx, sql, {id, aweme, kind, series.Name, p.Name, p.Value});
      if (!res) return kit::Fail(Logged(res.error(), "insert douyin trend points"));
    }
  }
  return {};
}

kit::Status insertWorkAudience(const kit::Context& ctx, Tx& tx, const std::string& id, const std::string& aweme,
                               const std::optional<payloadAudience>& audience) {
  // An empty audience needs no rows, because the audience_status column of the work already says
  // so.
  if (!audience || audience->Empty) return {};
  // The names stored as dim are the ones audienceOf compares with; a new dimension needs an entry
  // in both places. The pointers refer into the caller's audience and are used only within this
  // call.
  const std::pair<const char*, const PayloadList<payloadShare>*> dims[] = {
      {"gender", &audience->Gender}, {"age", &audience->Age}, {"province", &audience->Province}};
  for (const auto& [dim, list] : dims) {
    for (const auto& s : entries(*list)) {
      auto res = tx.Exec(ctx, kInsertAudience, {id, aweme, dim, s.Name, s.Value});
      if (!res) return kit::Fail(Logged(res.error(), "insert douyin work audience"));
    }
  }
  return {};
}

kit::Status insertWorkIndexTrends(const kit::Context& ctx, Tx& tx, const std::string& id, const std::string& aweme,
                                  const std::optional<payloadReport>& report) {
  if (!report || report->Empty) return {};
  // "count" and "rate" are the kinds loadAnalysisWorks asks for when it builds the report again.
  // Both go into one table, told apart by this column alone.
  if (auto st = insertNamedTrends(ctx, tx, kInsertIndexTrend, id, aweme, "count", report->Counts); !st) return st;
  return insertNamedTrends(ctx, tx, kInsertIndexTrend, id, aweme, "rate", report->Rates);
}

// Spreads the comparison over three tables: figures into the KPI table, panels into the reference
// table and curves into the trend table. compareOf is the inverse and relies on the kind words
// written here.
kit::Status insertWorkCompare(const kit::Context& ctx, Tx& tx, const std::string& id, const std::string& aweme,
                              const std::optional<payloadCompare>& compare) {
  if (!compare || compare->Empty) return {};
  for (const auto& s : entries(compare->Summary)) {
    auto res = tx.Exec(ctx, kInsertCompareKPI, {id, aweme, "summary", s.Title, s.Value, s.Diff});
    if (!res) return kit::Fail(Logged(res.error(), "insert douyin compare kpi"));
  }
  for (const auto& a : entries(compare->Avgs)) {
    // An average has no difference to store, so 0.0 fills the column; compareOf ignores it for
    // this kind.
    auto res = tx.Exec(ctx, kInsertCompareKPI, {id, aweme, "daily_avg", a.Name, a.Value, 0.0});
    if (!res) return kit::Fail(Logged(res.error(), "insert douyin compare avg"));
  }
  for (const auto& panel : entries(compare->Comparisons)) {
    // A row with an empty kind comes before the entries, so that a panel without any still
    // survives. A panel "Play" with an own value of 120 and no peers is stored as ("Play", 120,
    // '', '', 0) and read back as a panel with empty lists.
    auto head = tx.Exec(ctx, kInsertCompareRef, {id, aweme, panel.Title, panel.Mine, "", "", 0.0});
    if (!head) return kit::Fail(Logged(head.error(), "insert douyin compare ref"));
    for (const auto& e : entries(panel.AvgItems)) {
      auto res = tx.Exec(ctx, kInsertCompareRef, {id, aweme, panel.Title, panel.Mine, "avg", e.Name, e.Value});
      if (!res) return kit::Fail(kit::Wrap(res.error(), "insert douyin compare avg item"));
    }
    for (const auto& e : entries(panel.MaxItems)) {
      auto res = tx.Exec(ctx, kInsertCompareRef, {id, aweme, panel.Title, panel.Mine, "max", e.Name, e.Value});
      if (!res) return kit::Fail(kit::Wrap(res.error(), "insert douyin compare max item"));
    }
    for (const auto& e : entries(panel.VsAvg)) {
      // A ratio shares the value column with the averages and maxima; the kind tells the reader
      // which of them it holds.
      auto res = tx.Exec(ctx, kInsertCompareRef, {id, aweme, panel.Title, panel.Mine, "ratio", e.Name, e.Ratio});
      if (!res) return kit::Fail(kit::Wrap(res.error(), "insert douyin compare ratio"));
    }
  }
  if (auto st = insertNamedTrends(ctx, tx, kInsertCompareTrend, id, aweme, "daily", compare->DailyTrends); !st) {
    return st;
  }
  return insertNamedTrends(ctx, tx, kInsertCompareTrend, id, aweme, "acc", compare->AccTrends);
}

// Stores the work's own row first, then its music and detail parts. The child rows carry the id of
// the merged video, the same one as the work's row, because the read joins them on it. The
// position becomes sort_order.
kit::Status insertOneWork(const kit::Context& ctx, Tx& tx, const std::string& id, int64_t position,
                          const plannedWork& w) {
  const payloadVideo v = mergedVideo(w);
  const payloadDetail& d = w.detail;
  const bool has_aweme = w.in_details && d.Aweme.has_value();
  // Without a full record a default one supplies the values, so the statement keeps its shape;
  // has_aweme = 0 tells the read to disregard those columns.
  const payloadAweme aw = has_aweme ? *d.Aweme : payloadAweme{};
  // The order of these values must follow the column list of kInsertWork exactly. A swap of two
  // values of the same type would be stored without an error.
  auto res = tx.Exec(
      ctx, kInsertWork,
      {id,
       v.AwemeID,
       position,
       v.Desc,
       v.Cover,
       v.PlayURL,
       v.AwemeType,
       v.ImageCount,
       encodePayloadStrings(v.Images),
       v.CreateTime,
       v.Duration,
       v.Stats.Play,
       v.Stats.Digg,
       v.Stats.Comment,
       v.Stats.Share,
       v.Stats.Collect,
       w.in_details && d.PlayFetched ? 1 : 0,
       w.in_details ? 1 : 0,
       has_aweme ? 1 : 0,
       aw.Recommend,
       aw.Admire,
       aw.Download,
       aw.Danmaku,
       aw.DurationMs,
       aw.Width,
       aw.Height,
       aw.Ratio,
       aw.Region,
       aw.IP,
       aw.ShareURL,
       encodePayloadStrings(aw.Hashtags),
       encodePayloadStrings(aw.Tags),
       aw.SeriesName,
       aw.SeriesDesc,
       aw.SeriesStatus,
       aw.Episode,
       aw.TrendTitle,
       partStatus(w.in_details, d.Audience),
       partStatus(w.in_details, d.Index),
       partStatus(w.in_details, d.Compare)});
  // A second work with the same id in this analysis ends here, before any of its child rows are
  // written.
  if (!res) return kit::Fail(Logged(res.error(), "insert douyin work"));
  // Music belongs to the full record, so it needs both that record and a music entry in it. At
  // most one row per work fits the table's key.
  if (has_aweme && aw.Music) {
    const payloadMusic& m = *aw.Music;
    auto mr = tx.Exec(ctx, kInsertMusic,
                      {id, v.AwemeID, m.ID, m.Title, m.Author, m.OwnerHandle, m.Duration, m.Original ? 1 : 0, m.Cover,
                       m.PlayURL, m.UserCount, m.CollectCount});
    if (!mr) return kit::Fail(Logged(mr.error(), "insert douyin work music"));
  }
  // A work that was only listed has no audience, index or comparison to store.
  if (!w.in_details) return {};
  if (auto st = insertWorkAudience(ctx, tx, id, v.AwemeID, d.Audience); !st) return st;
  if (auto st = insertWorkIndexTrends(ctx, tx, id, v.AwemeID, d.Index); !st) return st;
  return insertWorkCompare(ctx, tx, id, v.AwemeID, d.Compare);
}

// ---- reading

struct workRow {
  payloadVideo video;
  bool inDetails = false;
  bool hasAweme = false;
  bool playFetched = false;
  // Hold "", "empty" or "ready" as written by partStatus.
  std::string audienceStatus, indexStatus, compareStatus;
  // Filled from the columns of each row, so hasAweme has to be checked before it is used. Its
  // Music is not set by readWorkRow; loadAnalysisWorks attaches it from the child rows.
  payloadAweme aweme;
};

struct audienceRow {
  std::string dim;
  payloadShare share;
};
// One figure of the comparison; diff carries meaning for the "summary" kind only.
struct kpiRow {
  std::string kind, name;
  double value = 0, diff = 0;
};
// One peer entry of a panel, or with an empty kind the panel alone. The metric is the panel's
// title and mine its own value.
struct refRow {
  std::string metric;
  double mine = 0;
  std::string kind, peer;
  double value = 0;
};
// Kind to its series, each series once, in the order the rows gave them.
using namedTrends = std::map<std::string, std::vector<payloadTrend>>;

// The rows of one table for the analysis; none of its failures is logged.
template <typename OnRow>
kit::Status loadWorkRows(const kit::Context& ctx, Conn& db, std::string_view sql, const std::string& id,
                         std::string_view list_words, std::string_view iterate_words, OnRow&& on_row) {
  // The analysis id is the only value bound, so the statement passed in must have exactly one
  // placeholder.
  return eachRow(ctx, db, sql, {id}, list_words, false, iterate_words, on_row);
}

// Rows ordered by kind, series and name: a series starts where its name
// first occurs within its kind.
kit::Status loadNamedTrends(const kit::Context& ctx, Conn& db, const char* table, const std::string& id,
                            std::unordered_map<std::string, namedTrends>& out) {
  // The table is one of the two trend tables, never the caller's text.
  return loadWorkRows(
      ctx, db,
      fmt::format("SELECT aweme_id, kind, series, name, value FROM {} WHERE analysis_id = ? "
                  "ORDER BY kind, series, name, rowid",
                  table),
      id, "list named trends", "iterate named trends", [&](const Row& r) {
        // The sort does not include the work, so rows of several works may alternate. Each lands
        // in its own work's map, where the rows of one series still follow one another.
        auto& kinds = out[r.Text(0)];
        auto& series = kinds[r.Text(1)];
        std::string name = r.Text(2);
        // Looking at the last series is enough because the sort brings equal names together. Rows
        // (count, A, 1), (count, A, 2), (count, B, 5) give A with two points and B with one.
        // Points come back sorted by their name as text, not in the order they were saved: "10"
        // stands before "9".
        if (series.empty() || series.back().Name != name) series.push_back(payloadTrend{name, std::vector<payloadShare>{}});
        series.back().Items->push_back(payloadShare{r.Text(3), r.Double(4)});
      });
}

// Takes null for a work without trend rows and gives an absent list, not an empty one, when the
// kind has no series. compareOf and loadAnalysisWorks use that absence to decide whether the whole
// part exists.
PayloadList<payloadTrend> trendsOfKind(const namedTrends* kinds, const char* kind) {
  if (kinds == nullptr) return std::nullopt;
  auto it = kinds->find(kind);
  if (it == kinds->end() || it->second.empty()) return std::nullopt;
  return it->second;
}

// Looks up without adding an entry, unlike operator[]. The pointer stays good as long as the entry
// is in the map; null means the work has no rows of that sort.
template <typename M>
const typename M::mapped_type* findRows(const M& m, const std::string& key) {
  auto it = m.find(key);
  return it == m.end() ? nullptr : &it->second;
}

}  // namespace

// Decodes both texts before the first insert, so a text that cannot be read leaves no rows behind.
// It then plans the works in memory, matching details to listed videos, and writes them in one
// pass. Nothing is deleted here: rows of an earlier save of the same works have to be gone
// already, or the primary key stops the save.
kit::Status insertAnalysisWorks(const kit::Context& ctx, Tx& tx, const std::string& id, std::string_view videos_text,
                                std::string_view details_text) {
  auto videos = decodePayloadVideos(videos_text);
  if (!videos) return kit::Fail(Logged(videos.error(), "decode douyin videos"));
  auto details = decodePayloadDetails(details_text);
  if (!details) return kit::Fail(Logged(details.error(), "decode douyin details"));

  std::vector<plannedWork> works;
  works.reserve(videos->size() + details->size());
  // The row id of each planned work, first one only: a second listed work
  // with the same id fails on the primary key below, as it must.
  std::map<std::string, size_t> by_id;
  // Listed works come first and keep their order. Each takes the detail filed under exactly its id
  // and removes it from the map, so what remains afterwards is the details without a listed work.
  for (auto& v : *videos) {
    plannedWork w;
    if (auto it = details->find(v.AwemeID); it != details->end()) {
      w.in_details = true;
      w.detail = std::move(it->second);
      details->erase(it);
    }
    // Moved only now, since the lookup above still needs the id in v.
    w.listed = std::move(v);
    // Registers the id that will be stored, which need not be the listed one: a work listed as "7"
    // whose detail names "8" is stored, and found here, as "8". The index is taken before the
    // push, so it is the slot the work is about to get; emplace leaves an earlier entry alone.
    by_id.emplace(mergedVideo(w).AwemeID, works.size());
    works.push_back(std::move(w));
  }
  // Details of works that are not listed. One whose work id was stored
  // already (a key with stray blanks, a key unlike its awemeId) would break
  // the save on the primary key: it joins that work when the work has no
  // detail yet, else it is left out.
  for (auto& [key, d] : *details) {
    // The id the row would get: the one the detail's video names, or the map key when that is
    // blank.
    std::string aweme = isBlank(d.Video.AwemeID) ? key : d.Video.AwemeID;
    if (auto it = by_id.find(aweme); it != by_id.end()) {
      plannedWork& stored = works[it->second];
      // Joining does not change the id of the planned work. The detail either names this same id
      // or names none, and then the listed video with its id is used. So by_id stays right without
      // an update.
      if (!stored.in_details) {
        stored.in_details = true;
        stored.detail = std::move(d);
      } else {
        // The dropped detail leaves only this log line; the save goes on.
        kit::LogLine(fmt::format("skip douyin detail {}: work {} of analysis {} has a detail already", kit::Quote(key),
                                 kit::Quote(aweme), id));
      }
      continue;
    }
    plannedWork w;
    w.in_details = true;
    // Copied before the detail is moved away below. With the id set on the copy, a detail without
    // one is stored under its key.
    w.listed = d.Video;
    w.listed.AwemeID = aweme;
    w.detail = std::move(d);
    // Registered as well, so that a later detail resolving to the same id takes the branch above
    // instead of being planned twice.
    by_id.emplace(aweme, works.size());
    works.push_back(std::move(w));
  }
  // The index becomes sort_order: listed works in their order, then those known from details
  // alone. The first failure is returned at once and leaves earlier works in the caller's
  // transaction.
  for (size_t i = 0; i < works.size(); ++i) {
    if (auto st = insertOneWork(ctx, tx, id, static_cast<int64_t>(i), works[i]); !st) return st;
  }
  return {};
}

// The columns a stored work is read back with; the reads take their
// positions from this list.
constexpr Columns kWorkColumns{
    "aweme_id",     "desc_text",    "cover",         "play_url",       "aweme_type",      "image_count",
    "images_json",  "create_time",  "duration",      "play",           "digg",            "comment",
    "share",        "collect",      "play_fetched",  "in_details",     "has_aweme",       "recommend",
    "admire",       "download",     "danmaku",       "duration_ms",    "width",           "height",
    "ratio",        "region",       "ip",            "share_url",      "hashtags_json",   "tags_json",
    "series_name",  "series_desc",  "series_status", "episode",        "trend_title",     "audience_status",
    "index_status", "compare_status"};
// The names build the SELECT and also give the positions the values are read from, so the order
// here may change freely. analysis_id is left out because the query already filters on it.
constexpr Columns kMusicColumns{"aweme_id", "music_id", "title",    "author",     "owner_handle", "duration",
                                "original", "cover",    "play_url", "user_count", "collect_count"};

namespace {

// One stored work as read back: the video, its detail flags and statuses.
kit::Result<workRow> readWorkRow(const Row& r) {
  constexpr const auto& k = kWorkColumns;
  workRow w;
  payloadVideo& v = w.video;
  v.AwemeID = r.Text(k["aweme_id"]);
  v.Desc = r.Text(k["desc_text"]);
  v.Cover = r.Text(k["cover"]);
  v.PlayURL = r.Text(k["play_url"]);
  v.AwemeType = r.Int64(k["aweme_type"]);
  v.ImageCount = r.Int64(k["image_count"]);
  std::vector<std::string> images, hashtags, tags;
  // A list that cannot be decoded fails this row and with it the whole read of the analysis; no
  // work is skipped silently.
  if (auto st = decodePayloadStrings(r.Text(k["images_json"]), images); !st) {
    return kit::Fail(kit::Wrap(st.error(), "decode work images"));
  }
  v.Images = std::move(images);
  v.CreateTime = r.Int64(k["create_time"]);
  v.Duration = r.Int64(k["duration"]);
  // Filled by position, so the reads must keep the order of the fields in payloadStats.
  v.Stats = payloadStats{r.Int64(k["play"]), r.Int64(k["digg"]), r.Int64(k["comment"]), r.Int64(k["share"]),
                         r.Int64(k["collect"])};
  w.playFetched = r.Int64(k["play_fetched"]) != 0;
  // A row with play_fetched set counts as having details even if in_details is 0. insertOneWork
  // does not write that combination, but a row that holds it still gets its detail entry.
  w.inDetails = r.Int64(k["in_details"]) != 0 || w.playFetched;
  w.hasAweme = r.Int64(k["has_aweme"]) != 0;
  payloadAweme& aw = w.aweme;
  aw.Recommend = r.Int64(k["recommend"]);
  aw.Admire = r.Int64(k["admire"]);
  aw.Download = r.Int64(k["download"]);
  aw.Danmaku = r.Int64(k["danmaku"]);
  aw.DurationMs = r.Int64(k["duration_ms"]);
  aw.Width = r.Int64(k["width"]);
  aw.Height = r.Int64(k["height"]);
  aw.Ratio = r.Text(k["ratio"]);
  aw.Region = r.Text(k["region"]);
  aw.IP = r.Text(k["ip"]);
  aw.ShareURL = r.Text(k["share_url"]);
  if (auto st = decodePayloadStrings(r.Text(k["hashtags_json"]), hashtags); !st) {
    return kit::Fail(kit::Wrap(st.error(), "decode work hashtags"));
  }
  if (auto st = decodePayloadStrings(r.Text(k["tags_json"]), tags); !st) {
    return kit::Fail(kit::Wrap(st.error(), "decode work tags"));
  }
  aw.Hashtags = std::move(hashtags);
  aw.Tags = std::move(tags);
  aw.SeriesName = r.Text(k["series_name"]);
  aw.SeriesDesc = r.Text(k["series_desc"]);
  aw.SeriesStatus = r.Text(k["series_status"]);
  aw.Episode = r.Text(k["episode"]);
  aw.TrendTitle = r.Text(k["trend_title"]);
  w.audienceStatus = r.Text(k["audience_status"]);
  w.indexStatus = r.Text(k["index_status"]);
  w.compareStatus = r.Text(k["compare_status"]);
  return w;
}

// The child tables of an analysis's works, each read once for the whole
// analysis, in stored order (the trend tables sorted as they are read back),
// by the work's aweme id.
struct workChildren {
  std::unordered_map<std::string, payloadMusic> music;
  std::unordered_map<std::string, std::vector<audienceRow>> audience;
  // Two tables of the same shape, each keyed by work, then by kind.
  std::unordered_map<std::string, namedTrends> index_trends, compare_trends;
  std::unordered_map<std::string, std::vector<kpiRow>> kpis;
  std::unordered_map<std::string, std::vector<refRow>> refs;
};

// The music only when a work holds its full record; the audience, index and
// comparison rows only when a work has details.
kit::Status loadWorkChildren(const kit::Context& ctx, Conn& db, const DouyinAnalysis& a, bool any_aweme,
                             bool any_detail, workChildren& c) {
  // Up to six queries run in this function, whatever the number of works. An analysis with nothing
  // but listed videos needs none of them.
  if (any_aweme) {
    constexpr const auto& k = kMusicColumns;
    auto st = loadWorkRows(ctx, db,
                           fmt::format("SELECT {} FROM douyin_work_music WHERE analysis_id = ?", k.Joined()), a.ID,
                           "scan douyin work music", "scan douyin work music", [&](const Row& r) {
                             payloadMusic m;
                             m.ID = r.Text(k["music_id"]);
                             m.Title = r.Text(k["title"]);
                             m.Author = r.Text(k["author"]);
                             m.OwnerHandle = r.Text(k["owner_handle"]);
                             m.Duration = r.Int64(k["duration"]);
                             m.Original = r.Int64(k["original"]) != 0;
                             m.Cover = r.Text(k["cover"]);
                             m.PlayURL = r.Text(k["play_url"]);
                             m.UserCount = r.Int64(k["user_count"]);
                             m.CollectCount = r.Int64(k["collect_count"]);
                             c.music[r.Text(k["aweme_id"])] = std::move(m);
                           });
    if (!st) return st;
  }
  if (any_detail) {
    auto st = loadWorkRows(
        ctx, db,
        "SELECT aweme_id, dim, name, value FROM douyin_work_audience WHERE analysis_id = ? ORDER BY rowid", a.ID,
        "list work audience", "iterate work audience",
        [&](const Row& r) { c.audience[r.Text(0)].push_back(audienceRow{r.Text(1), payloadShare{r.Text(2), r.Double(3)}}); });
    if (!st) return st;
    // The table name goes into the SQL text, not through a bound value, so it has to stay a
    // literal like this one.
    if (auto s = loadNamedTrends(ctx, db, "douyin_work_index_trends", a.ID, c.index_trends); !s) return s;
    // Read in rowid order, so summaries and averages come back in the order in which
    // insertWorkCompare wrote them.
    st = loadWorkRows(
        ctx, db,
        "SELECT aweme_id, kind, name, value, diff FROM douyin_work_compare_kpis WHERE analysis_id = ? ORDER BY rowid",
        a.ID, "list compare kpis", "iterate compare kpi",
        [&](const Row& r) { c.kpis[r.Text(0)].push_back(kpiRow{r.Text(1), r.Text(2), r.Double(3), r.Double(4)}); });
    if (!st) return st;
    st = loadWorkRows(ctx, db,
                      "SELECT aweme_id, metric, mine, kind, peer, value FROM douyin_work_compare_refs "
                      "WHERE analysis_id = ? ORDER BY rowid",
                      a.ID, "list compare refs", "iterate compare refs", [&](const Row& r) {
                        c.refs[r.Text(0)].push_back(refRow{r.Text(1), r.Double(2), r.Text(3), r.Text(4), r.Double(5)});
                      });
    if (!st) return st;
    if (auto s = loadNamedTrends(ctx, db, "douyin_work_compare_trends", a.ID, c.compare_trends); !s) return s;
  }
  return {};
}

// A work's audience from its rows, each share in the list of its dimension.
payloadAudience audienceOf(const std::vector<audienceRow>& rows) {
  // The three lists exist from the start, which the pushes below rely on. A dimension without rows
  // therefore comes back as an empty list, not as an absent one. A row with another dim is left
  // out.
  payloadAudience au{false, std::vector<payloadShare>{}, std::vector<payloadShare>{}, std::vector<payloadShare>{}};
  for (const auto& row : rows) {
    if (row.dim == "gender") au.Gender->push_back(row.share);
    if (row.dim == "age") au.Age->push_back(row.share);
    if (row.dim == "province") au.Province->push_back(row.share);
  }
  return au;
}

// A work's comparison from its KPI, reference and trend rows; absent when
// none of them holds anything.
std::optional<payloadCompare> compareOf(const workChildren& children, const std::string& aweme_id) {
  payloadCompare c;
  c.Summary.emplace();
  c.Avgs.emplace();
  c.Comparisons.emplace();
  if (auto* rows = findRows(children.kpis, aweme_id)) {
    for (const auto& k : *rows) {
      // Any kind other than "summary" is taken as an average, so a third kind in this table would
      // need its own branch.
      if (k.kind == "summary") {
        c.Summary->push_back(payloadSummary{k.name, k.value, k.diff});
      } else {
        c.Avgs->push_back(payloadShare{k.name, k.value});
      }
    }
  }
  if (auto* rows = findRows(children.refs, aweme_id)) {
    // Maps a metric to its place in Comparisons. An index is kept and not a pointer, because
    // adding a panel can move the vector's elements.
    std::map<std::string, size_t> panel_of;
    for (const auto& r : *rows) {
      // The current size is the place a new panel will get. For the metrics Play, Play, Likes the
      // first row opens panel 0, the second finds it, and the third opens panel 1. Rows with the
      // same metric thus end up in one panel, with the own value of the first.
      auto [it, fresh] = panel_of.emplace(r.metric, c.Comparisons->size());
      if (fresh) {
        c.Comparisons->push_back(payloadComparePanel{r.metric, r.mine, std::vector<payloadShare>{},
                                                     std::vector<payloadShare>{}, std::nullopt});
      }
      payloadComparePanel& p = (*c.Comparisons)[it->second];
      // The row with an empty kind matches none of these branches; opening the panel was its whole
      // purpose.
      if (r.kind == "avg") {
        p.AvgItems->push_back(payloadShare{r.peer, r.value});
      } else if (r.kind == "max") {
        p.MaxItems->push_back(payloadShare{r.peer, r.value});
      } else if (r.kind == "ratio") {
        // The ratios stay absent until the first one turns up, while the average and maximum lists
        // are there from the start.
        if (!p.VsAvg) p.VsAvg.emplace();
        p.VsAvg->push_back(payloadRatio{r.peer, r.value});
      }
    }
  }
  const namedTrends* kinds = findRows(children.compare_trends, aweme_id);
  c.DailyTrends = trendsOfKind(kinds, "daily");
  c.AccTrends = trendsOfKind(kinds, "acc");
  // Has to come before the trends are filled in below: it tells a comparison without data by their
  // absence.
  if (c.Summary->empty() && c.Avgs->empty() && c.Comparisons->empty() && !c.DailyTrends && !c.AccTrends) {
    return std::nullopt;
  }
  if (!c.DailyTrends) c.DailyTrends.emplace();
  if (!c.AccTrends) c.AccTrends.emplace();
  return c;
}

}  // namespace

// Rebuilds the two JSON texts of the analysis named by a.ID. Both are assigned at the very end, so
// a failed read leaves them as they were. An analysis without stored works is no error and gives
// an empty list and an empty map.
kit::Status loadAnalysisWorks(const kit::Context& ctx, Conn& db, DouyinAnalysis& a) {
  std::vector<std::pair<std::string, workRow>> works;
  bool any_detail = false, any_aweme = false;
  {
    // The block ends the use of this result before the child tables are queried on the same
    // connection. The work id in the ORDER BY settles equal positions, so the order is stable.
    auto rows = db.Query(ctx,
                         fmt::format("SELECT {} FROM douyin_works WHERE analysis_id = ? ORDER BY sort_order, aweme_id",
                                     kWorkColumns.Joined()),
                         {a.ID});
    if (!rows) return kit::Fail(Logged(rows.error(), "list douyin works"));
    while (true) {
      auto next = rows->Next();
      if (!next) return kit::Fail(kit::Wrap(next.error(), "iterate douyin works"));
      if (!*next) break;
      auto w = readWorkRow(rows->row());
      if (!w) return kit::Fail(w.error());
      // A full record counts as a detail as well, since such a work gets an entry in the details
      // map below.
      any_detail = any_detail || w->inDetails || w->hasAweme;
      any_aweme = any_aweme || w->hasAweme;
      // Copied out first, because the row is moved on the next line.
      std::string id = w->video.AwemeID;
      works.emplace_back(std::move(id), std::move(*w));
    }
    rows->Close();
  }
  workChildren children;
  if (auto st = loadWorkChildren(ctx, db, a, any_aweme, any_detail, children); !st) return st;

  std::vector<payloadVideo> videos;
  videos.reserve(works.size());
  std::map<std::string, payloadDetail> details;
  for (auto& [aweme_id, w] : works) {
    // Each stored work is listed, including one that was saved from the details alone.
    videos.push_back(w.video);
    if (!w.inDetails && !w.hasAweme) continue;
    payloadDetail d;
    // The stored video is the merged one, so the list and the details now show the same values,
    // even where the saved texts differed.
    d.Video = w.video;
    d.PlayFetched = w.playFetched;
    if (w.hasAweme) {
      d.Aweme = w.aweme;
      if (auto* m = findRows(children.music, aweme_id)) d.Aweme->Music = *m;
    }
    if (w.audienceStatus == "empty") {
      // Only the flag is set and the lists stay absent, which sets this apart from an audience
      // with empty dimensions.
      d.Audience = payloadAudience{.Empty = true};
    } else if (auto* rows = findRows(children.audience, aweme_id)) {
      d.Audience = audienceOf(*rows);
    }
    if (w.indexStatus == "empty") {
      d.Index = payloadReport{.Empty = true};
    } else {
      const namedTrends* kinds = findRows(children.index_trends, aweme_id);
      payloadReport rep{false, trendsOfKind(kinds, "count"), trendsOfKind(kinds, "rate")};
      // With neither kind present the index stays absent, even if its stored status is "ready".
      if (rep.Counts || rep.Rates) d.Index = std::move(rep);
    }
    if (w.compareStatus == "empty") {
      d.Compare = payloadCompare{.Empty = true};
    } else if (auto c = compareOf(children, aweme_id)) {
      d.Compare = std::move(*c);
    }
    // The key is the stored work id, not the key the detail was saved under: a detail filed as " 7
    // " that names work "7" comes back under "7".
    details[aweme_id] = std::move(d);
  }
  a.VideosJSON = encodePayloadText(videos);
  a.DetailsJSON = encodePayloadText(details);
  return {};
}

}  // namespace app::store
