// Social data storage benchmark (not a test): saving and reading a Douyin
// analysis of 200 works with full details, reading it with 1 and with 20
// analyses stored, and a task's lead page with its count at 100,000 leads
// over 50 tasks, each through the repositories of app/store and, side by
// side, the same SQL run by the sqlite3 shell on the same file.
// Run on a release build:
//   social_bench [runs=5]
//   social_bench --fill <app.db> <analyses> <leads>   (a filled store for server_bench)
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "app/store/customer_find.h"
#include "app/store/douyin_analysis.h"
#include "app/store/store.h"
#include "bench/storebench.h"
#include "internal/sqlite/conn.h"
#include "kit/json.h"
#include "kit/timefmt.h"

namespace {

namespace fs = std::filesystem;
using storebench::Check;
using storebench::Figures;
using storebench::Measure;
using storebench::Report;
using storebench::Shell;

// BigAnalysis builds this many works and AnalysisFigures prints the number, but the author's
// awemeCount and the report labels spell out 200 themselves, so a change here has to be carried
// over to them.
constexpr int kWorks = 200;

// Names are the prefix plus an index, so they differ within one list: Shares("peer", 3) gives
// peer0 = 0.5, peer1 = 1.5 and peer2 = 2.5.
kit::OrderedJSON Shares(const std::string& prefix, int n) {
  kit::OrderedJSON list = kit::OrderedJSON::array();
  for (int i = 0; i < n; ++i) list.push_back({{"name", fmt::format("{}{}", prefix, i)}, {"value", 0.5 + i}});
  return list;
}

// n series of 30 daily points.
kit::OrderedJSON Series(const std::string& prefix, int n) {
  kit::OrderedJSON list = kit::OrderedJSON::array();
  for (int s = 0; s < n; ++s) {
    kit::OrderedJSON items = kit::OrderedJSON::array();
    // The day is padded to two digits so that sorting the names as text gives date order, which
    // the trend queries in GetStatements rely on. Adding s keeps the series apart: day 10 is 15.0
    // in series 0 and 17.0 in series 2.
    for (int d = 1; d <= 30; ++d) items.push_back({{"name", fmt::format("2024-03-{:02}", d)}, {"value", d * 1.5 + s}});
    list.push_back({{"name", fmt::format("{}{}", prefix, s)}, {"items", items}});
  }
  return list;
}

// An analysis as the Douyin service writes it: every part present, 200
// works each with a full detail (aweme with music, audience, index trends
// and the peer comparison): about 420 rows per work.
app::store::DouyinAnalysis BigAnalysis(const std::string& id) {
  // The parts are built as JSON trees and dumped to text, because the analysis carries them as
  // JSON strings. Apart from the timestamps the content depends on id alone, so repeated runs
  // store the same data.
  app::store::DouyinAnalysis a;
  a.ID = id;
  a.SecUID = "sec-" + id;
  a.ShareURL = "https://v.douyin.com/" + id;
  a.AuthorJSON = kit::Dump(kit::OrderedJSON{{"uid", "1001"},      {"secUid", a.SecUID}, {"nickname", "茶山小店"},
                                            {"follower", 123456}, {"awemeCount", 200},  {"labels", {"茶", "杭州"}}});
  kit::OrderedJSON kpis = kit::OrderedJSON::array(), chart = kit::OrderedJSON::array();
  for (int i = 0; i < 8; ++i) {
    kpis.push_back({{"name", fmt::format("k{}", i)}, {"week", i}, {"month", i * 4}, {"weekChange", 0.1}, {"monthChange", 0.2}});
  }
  for (int i = 0; i < 30; ++i) chart.push_back({{"name", fmt::format("d{}", i)}, {"week", i}, {"month", i}});
  a.CoreJSON = kit::Dump(kit::OrderedJSON{{"kpis", kpis}, {"chart", chart}});
  a.TrendCompareJSON = R"({"days":30,"newFans":120,"newFansChange":0.3,"avgLikes":88})";
  kit::OrderedJSON fans = kit::OrderedJSON::object();
  for (const char* c : {"gender", "age", "province", "city", "cityLabel", "devicePrice", "deviceBrand", "firstTag",
                        "secondTag", "genderTgi", "ageTgi", "provinceTgi", "cityTgi", "cityLabelTgi",
                        "devicePriceTgi", "deviceBrandTgi", "firstTagTgi", "secondTagTgi"}) {
    // 18 charts of 10 shares each make 180 fan entries for the analysis.
    fans[c] = Shares(c, 10);
  }
  a.FansJSON = kit::Dump(fans);
  kit::OrderedJSON similar = kit::OrderedJSON::array();
  for (int i = 0; i < 20; ++i) {
    similar.push_back({{"userId", fmt::format("s{}", i)}, {"name", "同行"}, {"followers", 1000 * i}, {"rank", i}});
  }
  a.SimilarJSON = kit::Dump(kit::OrderedJSON{{"list", similar}});
  kit::OrderedJSON videos = kit::OrderedJSON::array(), details = kit::OrderedJSON::object();
  for (int w = 0; w < kWorks; ++w) {
    // "73" and 17 padded digits give a fixed 19-character id, so work 5 is 7300000000000000005.
    // The ids depend on w alone and therefore recur in every analysis; rows of different analyses
    // are told apart by analysis_id.
    std::string aweme = fmt::format("73{:017}", w);
    kit::OrderedJSON video = {{"awemeId", aweme},
                              {"desc", fmt::format("第{}期：西湖龙井的三种泡法 #茶 #杭州", w)},
                              {"cover", "https://p3.douyinpic.com/cover/" + aweme + ".jpeg"},
                              {"playUrl", "https://v26.douyinvod.com/" + aweme + ".mp4"},
                              {"awemeType", 0},
                              {"createTime", 1709280000 + w},
                              {"duration", 35000},
                              {"stats", {{"play", 1000 + w}, {"digg", 50}, {"comment", 7}, {"share", 3}, {"collect", 9}}}};
    // The same video object goes into the list here and into the work's detail below, so both hold
    // the same id and counts.
    videos.push_back(video);
    kit::OrderedJSON panels = kit::OrderedJSON::array();
    for (int p = 0; p < 3; ++p) {
      kit::OrderedJSON ratios = kit::OrderedJSON::array();
      // The names match those of Shares("peer", 3) below, so the averages, maxima and ratios of a
      // panel speak of the same three peers.
      for (int r = 0; r < 3; ++r) ratios.push_back({{"name", fmt::format("peer{}", r)}, {"ratio", 1.1 * r}});
      panels.push_back({{"title", fmt::format("metric{}", p)},
                        {"mine", 10 + p},
                        {"avgItems", Shares("peer", 3)},
                        {"maxItems", Shares("peer", 3)},
                        {"vsAvg", ratios}});
    }
    kit::OrderedJSON summary = kit::OrderedJSON::array();
    for (int i = 0; i < 4; ++i) summary.push_back({{"title", fmt::format("t{}", i)}, {"value", i}, {"diff", -i}});
    // The detail is keyed by the awemeId of its video. Counting one row per named value, a work
    // has 180 index points, 180 compare points, 27 panel values, 18 audience shares, 4 summary
    // entries and 4 averages, plus the work and its music: 415.
    details[aweme] = {
        {"video", video},
        {"playFetched", true},
        {"aweme",
         {{"recommend", 1}, {"download", 1}, {"durationMs", 35000}, {"width", 1080}, {"height", 1920},
          {"ratio", "9:16"}, {"region", "CN"}, {"ip", "浙江"}, {"shareUrl", "https://www.iesdouyin.com/share/" + aweme},
          {"hashtags", {"#茶", "#杭州", "#龙井"}}, {"tags", {"美食", "生活"}},
          {"music", {{"id", "m" + aweme}, {"title", "原声"}, {"author", "茶山小店"}, {"duration", 35}, {"original", true}}}}},
        {"audience", {{"gender", Shares("g", 2)}, {"age", Shares("a", 6)}, {"province", Shares("p", 10)}}},
        {"index", {{"counts", Series("c", 3)}, {"rates", Series("r", 3)}}},
        {"compare",
         {{"summary", summary}, {"comparisons", panels}, {"dailyTrends", Series("d", 3)}, {"accTrends", Series("acc", 3)},
          {"avgs", Shares("avg", 4)}}}};
  }
  a.VideosJSON = kit::Dump(videos);
  a.DetailsJSON = kit::Dump(details);
  a.VideoCount = kWorks;
  a.CreatedAt = kit::Now();
  a.UpdatedAt = a.CreatedAt;
  return a;
}

// The order matters: the tables of a work's parts stand before douyin_works, and the tables of the
// analysis itself come last. SaveStatements deletes in this order and inserts in the reverse, so a
// work's row is there before the rows of its parts.
constexpr const char* kChildTables[] = {
    "douyin_work_compare_trends", "douyin_work_compare_refs", "douyin_work_compare_kpis", "douyin_work_index_trends",
    "douyin_work_audience",       "douyin_work_music",        "douyin_works",             "douyin_analysis_similar",
    "douyin_analysis_fans",       "douyin_analysis_core",     "douyin_analysis_trend",    "douyin_analysis_authors"};

// The statements a Get of id runs, as literal SQL.
std::vector<std::string> GetStatements(const std::string& id) {
  // Thirteen queries: one for the header row and one for each table in kChildTables. A child table
  // added there needs a query here too, or the shell does less work than the repository it is
  // compared with.
  std::vector<std::string> s = {
      "SELECT * FROM douyin_analyses WHERE id = '{}'",
      "SELECT * FROM douyin_analysis_authors WHERE analysis_id = '{}'",
      "SELECT kind, name, week, month, week_change, month_change FROM douyin_analysis_core WHERE analysis_id = '{}' "
      "ORDER BY rowid",
      "SELECT * FROM douyin_analysis_trend WHERE analysis_id = '{}'",
      "SELECT chart, name, value FROM douyin_analysis_fans WHERE analysis_id = '{}' ORDER BY rowid",
      "SELECT * FROM douyin_analysis_similar WHERE analysis_id = '{}' ORDER BY sort_order, rank",
      "SELECT * FROM douyin_works WHERE analysis_id = '{}' ORDER BY sort_order, aweme_id",
      "SELECT * FROM douyin_work_music WHERE analysis_id = '{}'",
      "SELECT aweme_id, dim, name, value FROM douyin_work_audience WHERE analysis_id = '{}' ORDER BY rowid",
      "SELECT aweme_id, kind, series, name, value FROM douyin_work_index_trends WHERE analysis_id = '{}' "
      "ORDER BY kind, series, name, rowid",
      "SELECT aweme_id, kind, name, value, diff FROM douyin_work_compare_kpis WHERE analysis_id = '{}' ORDER BY rowid",
      "SELECT aweme_id, metric, mine, kind, peer, value FROM douyin_work_compare_refs WHERE analysis_id = '{}' "
      "ORDER BY rowid",
      "SELECT aweme_id, kind, series, name, value FROM douyin_work_compare_trends WHERE analysis_id = '{}' "
      "ORDER BY kind, series, name, rowid"};
  // fmt::runtime is needed because the format string is not a compile-time constant. Each query
  // must hold exactly the one pair of braces, and id goes in as it stands, so it must not contain
  // a single quote.
  for (auto& q : s) q = fmt::format(fmt::runtime(q), id);
  return s;
}

// The statements of an Update of id as the shell would run them: the
// twelve deletes, the header update and every row of the analysis written
// back with a literal INSERT, in one transaction.
std::vector<std::string> SaveStatements(internal::sqlite::Conn& db, const std::string& id) {
  // The rows are read from the live database, so the analysis must already be stored. The result
  // is plain text and stays usable after db is closed.
  kit::Context ctx = kit::Context::Background();
  std::vector<std::string> out = {"BEGIN"};
  for (const char* t : kChildTables) out.push_back(fmt::format("DELETE FROM {} WHERE analysis_id = '{}'", t, id));
  // Setting the column to itself still makes SQLite write the header row, yet leaves its value
  // alone, so the script can be run again and again with the same outcome.
  out.push_back(fmt::format("UPDATE douyin_analyses SET updated_at = updated_at WHERE id = '{}'", id));
  // Walking the list backwards writes the analysis tables first, then the works, then their parts.
  for (auto it = std::rbegin(kChildTables); it != std::rend(kChildTables); ++it) {
    // A table name cannot be a bound parameter, so it is formatted in, while id is bound. Reading
    // in rowid order makes the INSERTs keep the stored order, on which the queries with ORDER BY
    // rowid depend.
    auto rows = db.Query(ctx, fmt::format("SELECT * FROM {} WHERE analysis_id = ? ORDER BY rowid", *it), {id});
    if (!rows) Check(kit::Fail(rows.error()), "read rows");
    while (*rows->Next()) {
      const auto& r = rows->row();
      std::string values;
      for (int c = 0; c < r.Columns(); ++c) {
        std::string v = r.Text(c);
        std::string quoted;
        // A single quote inside a value is doubled, as an SQL literal requires: it's becomes
        // it''s.
        for (char ch : v) quoted += ch == '\'' ? std::string("''") : std::string(1, ch);
        // Numbers are quoted as well, for example '35000'. SQLite's column affinity turns such
        // text back into a number where the column has a numeric type.
        values += fmt::format("{}'{}'", c ? ", " : "", quoted);
      }
      // No column list is needed, since SELECT * returns the values in the table's own column
      // order, the order INSERT expects.
      out.push_back(fmt::format("INSERT INTO {} VALUES ({})", *it, values));
    }
  }
  out.push_back("COMMIT");
  return out;
}

// The steps depend on each other: time the creates, remove their rows, store a00 as the single
// analysis, time it, capture its SQL, close the store for the shell, then reopen and grow the file
// to 20 analyses.
void AnalysisFigures(const std::string& dir, int runs) {
  std::string dsn = dir + "/analyses.db";
  auto s = app::store::Open("sqlite", dsn);
  if (!s) Check(kit::Fail(s.error()), "open");
  auto repo = (*s)->DouyinAnalyses();
  kit::Context ctx = kit::Context::Background();
  app::store::DouyinAnalysis a = BigAnalysis("a00");
  std::printf("analysis: %d works, videos %.0f KiB, details %.0f KiB of JSON\n", kWorks, a.VideosJSON.size() / 1024.0,
              a.DetailsJSON.size() / 1024.0);

  // Measure calls the function once more than runs, for the warm-up, so 5 runs create c00 to c05.
  // The counter gives each call a fresh ID and SecUID and tells the cleanup how many to delete.
  int created = 0;
  Figures create = Measure(runs, [&] {
    app::store::DouyinAnalysis c = a;
    c.ID = fmt::format("c{:02}", created);
    c.SecUID = "sec-" + c.ID;
    ++created;
    Check(repo->Create(ctx, c), "create");
    return size_t{1};
  });
  // Without these deletes the later "1 stored" figures would be taken with the created analyses
  // still in the file.
  for (int i = 0; i < created; ++i) Check(repo->Delete(ctx, fmt::format("c{:02}", i)), "delete");
  Check(repo->Create(ctx, a), "create a00");
  Figures update = Measure(runs, [&] {
    Check(repo->Update(ctx, a), "update");
    return size_t{1};
  });
  // The sum covers the seven per-work tables without a filter. It counts one analysis only because
  // a00 is the only one stored at this point.
  auto rows = (*s)->DB()->Query(ctx, "SELECT (SELECT COUNT(*) FROM douyin_works) + (SELECT COUNT(*) FROM "
                                     "douyin_work_audience) + (SELECT COUNT(*) FROM douyin_work_index_trends) + "
                                     "(SELECT COUNT(*) FROM douyin_work_compare_kpis) + (SELECT COUNT(*) FROM "
                                     "douyin_work_compare_refs) + (SELECT COUNT(*) FROM douyin_work_compare_trends) + "
                                     "(SELECT COUNT(*) FROM douyin_work_music)");
  size_t work_rows = 0;
  // If the query fails or gives no row, work_rows stays 0 and the benchmark goes on; only the
  // printed row count is affected.
  if (rows && *rows->Next()) work_rows = static_cast<size_t>(rows->row().Int64(0));
  if (rows) rows->Close();
  // Replaces the 1 that the callbacks returned just to satisfy Measure.
  update.rows = create.rows = work_rows;
  // Captured while the store is open and a00 is in place. The script touches a00 alone, so it
  // serves again once 20 analyses are stored.
  std::vector<std::string> save_sql = SaveStatements(*(*s)->DB(), "a00");
  // repo is captured by reference, so after the reopen below the same lambda reads through the new
  // store.
  auto get = [&] {
    auto g = repo->Get(ctx, "a00");
    if (!g) Check(kit::Fail(g.error()), "get");
    // Uses the result that was read: if both JSON texts came back empty, the report would show 0
    // rows.
    return g->VideosJSON.size() + g->DetailsJSON.size() > 0 ? work_rows : 0;
  };
  Figures get1 = Measure(runs, get);
  // The store is closed first so that the shell has the file to itself and its times include no
  // waiting on this connection.
  Check((*s)->Close(), "close");
  Figures shell_save = Shell(dsn, runs, save_sql);
  Figures shell_get1 = Shell(dsn, runs, GetStatements("a00"));
  // Create and Update share one shell figure, that of the script which deletes and rewrites a00.
  Report("Create analysis (200 works, full details)", create, shell_save);
  Report("Update analysis (200 works, full details)", update, shell_save);
  Report("Get analysis, 1 stored", get1, shell_get1);

  s = app::store::Open("sqlite", dsn);
  if (!s) Check(kit::Fail(s.error()), "reopen");
  repo = (*s)->DouyinAnalyses();
  // Starts at 1 because a00 is already there: 19 more make 20.
  for (int i = 1; i < 20; ++i) {
    app::store::DouyinAnalysis o = a;
    o.ID = fmt::format("a{:02}", i);
    o.SecUID = "sec-" + o.ID;
    Check(repo->Create(ctx, o), "create more");
  }
  Figures get20 = Measure(runs, get);
  // Still rewrites a00 only, so any difference from the earlier update figure comes from the
  // larger file.
  Figures update20 = Measure(runs, [&] {
    Check(repo->Update(ctx, a), "update");
    return work_rows;
  });
  Check((*s)->Close(), "close");
  Report("Get analysis, 20 stored", get20, Shell(dsn, runs, GetStatements("a00")));
  Report("Update analysis, 20 stored", update20, Shell(dsn, runs, save_sql));
}

// n leads spread over `tasks` task ids ("t00", "t01", ...), written in one
// transaction.
void InsertLeads(app::store::Store& s, int n, int tasks) {
  kit::Context ctx = kit::Context::Background();
  auto tx = s.DB()->Begin(ctx);
  if (!tx) Check(kit::Fail(tx.error()), "begin");
  for (int i = 0; i < n; ++i) {
    // Lead i belongs to task i % tasks, so with 50 tasks lead 57 goes to t07. Every seventh lead,
    // starting with lead 0, gets the second region, which makes 14,286 of 100,000. Comment times
    // lie i seconds ahead of now, so a higher i means a newer comment.
    auto res = tx->Exec(ctx,
                        "INSERT INTO customer_find_leads (id, task_id, platform, user_id, user_url, nickname, "
                        "region, gender, age, comment_text, comment_at, work_id, work_title, work_url, content_md5, "
                        "found_at) VALUES (?, ?, 'douyin', ?, '', ?, ?, '', '', ?, ?, ?, ?, ?, ?, ?)",
                        {fmt::format("{:032x}", i), fmt::format("t{:02}", i % tasks), fmt::format("u{}", i),
                         fmt::format("用户{}", i), i % 7 ? "浙江杭州" : "上海", fmt::format("想买点好茶 {}", i),
                         kit::FormatStored(kit::Now().Add(std::chrono::seconds(i))), fmt::format("w{}", i % 900),
                         "西湖龙井的三种泡法", "https://www.douyin.com/video/1", fmt::format("{:032x}", i * 7919),
                         kit::FormatStored(kit::Now())});
    if (!res) Check(kit::Fail(res.error()), "insert lead");
  }
  // One commit for all rows spares a commit per lead, which would dominate the setup time.
  Check(tx->Commit(), "commit");
}

void LeadFigures(const std::string& dir, int runs) {
  std::string dsn = dir + "/leads.db";
  auto s = app::store::Open("sqlite", dsn);
  if (!s) Check(kit::Fail(s.error()), "open");
  kit::Context ctx = kit::Context::Background();
  // The setup writes in one transaction; InsertLead's own cost is not
  // what is measured here.
  InsertLeads(**s, 100000, 50);
  auto repo = (*s)->CustomerFind();
  // 100,000 leads over 50 tasks give t07 2,000 leads, or 40 pages of 50.
  app::store::CustomerFindFilter page{.TaskID = "t07", .Limit = 50, .Offset = 0};
  // Times the page and its count together, as one lead view needs both. It returns the total that
  // matches the filter, so the report shows 2000 rows for a task rather than the 50 listed.
  auto list_and_count = [&](const app::store::CustomerFindFilter& f) {
    auto list = repo->ListLeads(ctx, f);
    if (!list) Check(kit::Fail(list.error()), "list leads");
    auto n = repo->CountLeads(ctx, f);
    if (!n) Check(kit::Fail(n.error()), "count leads");
    return static_cast<size_t>(*n);
  };
  Figures task_page = Measure(runs, [&] { return list_and_count(page); });
  // Skipping 1900 leads passes over 38 pages, which makes this page 39, close to the task's end.
  app::store::CustomerFindFilter late{.TaskID = "t07", .Limit = 50, .Offset = 1900};
  Figures task_late = Measure(runs, [&] { return list_and_count(late); });
  // With no TaskID the filter reaches across all tasks, so the task index cannot narrow the
  // search.
  app::store::CustomerFindFilter region{.Region = "上海", .Limit = 50};
  Figures region_page = Measure(runs, [&] { return list_and_count(region); });
  const std::string cols =
      "id, task_id, platform, user_id, user_url, nickname, region, gender, age, comment_text, comment_at, work_id, "
      "work_title, work_url, content_md5, found_at";
  // Sorting by id after comment_at settles ties, so pages have a fixed order. Selected columns,
  // order and limit must stay in step with ListLeads for the comparison to be fair.
  std::vector<std::string> task_sql = {
      fmt::format("SELECT {} FROM customer_find_leads WHERE task_id = 't07' ORDER BY comment_at DESC, id DESC "
                  "LIMIT 50 OFFSET 0",
                  cols),
      "SELECT COUNT(*) FROM customer_find_leads WHERE task_id = 't07'"};
  std::vector<std::string> late_sql = task_sql;
  // 8 is the length of "OFFSET 0". The text must be present in the first query, since
  // std::string::replace throws when find returns npos. The count query has no offset and stays as
  // it is.
  late_sql[0].replace(late_sql[0].find("OFFSET 0"), 8, "OFFSET 1900");
  std::vector<std::string> region_sql = {
      fmt::format("SELECT {} FROM customer_find_leads WHERE region LIKE '%上海%' ESCAPE '\\' ORDER BY comment_at "
                  "DESC, id DESC LIMIT 50 OFFSET 0",
                  cols),
      "SELECT COUNT(*) FROM customer_find_leads WHERE region LIKE '%上海%' ESCAPE '\\'"};
  // The same page without the task index, for the record.
  auto drop = (*s)->DB()->ExecScript(ctx, "DROP INDEX customer_find_leads_task");
  Check(drop, "drop index");
  // Comes after the other three measurements, which need the index that was just dropped.
  Figures no_index = Measure(runs, [&] { return list_and_count(page); });
  Check((*s)->Close(), "close");
  // Has to run before the store is opened again, while the file is still without the index.
  Figures shell_no_index = Shell(dsn, runs, task_sql);
  auto again = app::store::Open("sqlite", dsn);  // puts the index back
  if (!again) Check(kit::Fail(again.error()), "reopen");
  Check((*again)->Close(), "close");
  // These shell runs start after the reopen, so they have the task index just as the store had
  // when it was timed.
  Report("ListLeads+CountLeads task page 1 (100k/50)", task_page, Shell(dsn, runs, task_sql));
  Report("ListLeads+CountLeads task page 39 (100k/50)", task_late, Shell(dsn, runs, late_sql));
  Report("ListLeads+CountLeads region (full scan)", region_page, Shell(dsn, runs, region_sql));
  Report("ListLeads+CountLeads task, no task index", no_index, shell_no_index);
}

// A filled workspace database for server_bench: `analyses` analyses of
// 200 works with full details, and `leads` leads over 50 finished
// customer-finding tasks.
int Fill(const std::string& dsn, int analyses, int leads) {
  auto s = app::store::Open("sqlite", dsn);
  if (!s) Check(kit::Fail(s.error()), "open");
  kit::Context ctx = kit::Context::Background();
  auto repo = (*s)->DouyinAnalyses();
  // Built once and reused, as building the JSON is the same work each time. Only ID and SecUID
  // change per analysis.
  app::store::DouyinAnalysis a = BigAnalysis("a00");
  for (int i = 0; i < analyses; ++i) {
    a.ID = fmt::format("a{:02}", i);
    a.SecUID = "sec-" + a.ID;
    Check(repo->Create(ctx, a), "create analysis");
  }
  const int kTasks = 50;
  for (int i = 0; i < kTasks; ++i) {
    app::store::CustomerFindTask t;
    // Must match the task ids InsertLeads writes, t00 to t49, or the leads would belong to no
    // task.
    t.ID = fmt::format("t{:02}", i);
    t.Mode = "keyword";
    t.Keyword = "龙井";
    t.LinksJSON = "[]";
    t.Platforms = "[\"douyin\"]";
    // Integer division: 100,000 leads give 2000, which equals what InsertLeads puts in each task
    // when leads is a multiple of 50.
    t.TargetCount = leads / kTasks;
    t.Status = "done";
    t.Keywords = "[\"龙井\"]";
    t.FoundCount = leads / kTasks;
    t.CursorJSON = "{}";
    t.CreatedAt = t.UpdatedAt = kit::Now();
    Check((*s)->CustomerFind()->CreateTask(ctx, t), "create task");
  }
  InsertLeads(**s, leads, kTasks);
  Check((*s)->Close(), "close");
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  // Fill mode needs exactly three values after the flag; with any other count the first argument
  // is read as the number of runs.
  if (argc == 5 && std::string(argv[1]) == "--fill") return Fill(argv[2], std::atoi(argv[3]), std::atoi(argv[4]));
  // std::atoi gives 0 for text that is no number. Measure then does its warm-up alone and the
  // medians come out as 0.
  int runs = argc > 1 ? std::atoi(argv[1]) : 5;
  // The process id keeps benchmarks running at the same time out of each other's files.
  fs::path dir = fs::temp_directory_path() / fmt::format("social_bench_{}", ::getpid());
  fs::create_directories(dir);
  AnalysisFigures(dir.string(), runs);
  LeadFigures(dir.string(), runs);
  // Reached only when every step succeeded: a failed Check exits the process, and the directory
  // with its databases stays behind.
  fs::remove_all(dir);
  return 0;
}
