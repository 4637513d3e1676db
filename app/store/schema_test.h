// Shared by the schema tests of app/store: a table's columns and an index's
// shape in a short text form, read from the file behind the store.
#pragma once

#include <fmt/format.h>

#include <map>
#include <string>

#include "testing/fixtures/rawdb.h"

namespace app::store {

using testing::fixtures::RawDB;

// "name TYPE[ nn][ =default][ pk]" for each column, in table order.
inline std::string TableColumns(RawDB& raw, const std::string& table) {
  // Lets SQLite build each column's text, so that "share_url TEXT NOT NULL DEFAULT ''" reads
  // "share_url TEXT nn =''". The default is tested for NULL first, because || with a NULL would
  // turn the whole text into NULL. "notnull" is quoted since it is also an SQL keyword. The table
  // name is put into the statement as it stands, so it must not contain a single quote.
  auto rows = raw.Column(fmt::format(
      "SELECT name || ' ' || type || CASE WHEN \"notnull\" THEN ' nn' ELSE '' END || "
      "CASE WHEN dflt_value IS NULL THEN '' ELSE ' =' || dflt_value END || CASE WHEN pk THEN ' pk' ELSE '' END "
      "FROM pragma_table_info('{}') ORDER BY cid",
      table));
  std::string out;
  for (const auto& r : rows) out += (out.empty() ? "" : ", ") + r;
  return out;
}

// "[unique ]table(col, col DESC)" of a named index.
inline std::string IndexShape(RawDB& raw, const std::string& index) {
  auto cols = raw.Column(fmt::format(
      "SELECT name || CASE WHEN \"desc\" THEN ' DESC' ELSE '' END FROM pragma_index_xinfo('{}') WHERE key "
      "ORDER BY seqno",
      index));
  // Takes the table from the catalogue and not from the index name, so an index created on the
  // wrong table shows up in the comparison.
  std::string table = raw.Text("SELECT tbl_name FROM sqlite_master WHERE type = 'index' AND name = ?", {index});
  // SQLite itself writes the head of a stored index statement, as CREATE INDEX or CREATE UNIQUE
  // INDEX, so the test does not depend on how the schema spells it. The indexes that SQLite makes
  // for a primary key or a UNIQUE clause have no statement, so this works for indexes made by
  // name.
  bool unique = raw.Text("SELECT sql FROM sqlite_master WHERE name = ?", {index}).starts_with("CREATE UNIQUE");
  // The shape covers uniqueness, table, column order and direction. A collation or the WHERE
  // clause of a partial index is not part of it, so a change there leaves the text the same.
  std::string out = (unique ? "unique " : "") + table + "(";
  for (size_t i = 0; i < cols.size(); ++i) out += (i ? ", " : "") + cols[i];
  return out + ")";
}

// The social data tables of a new app.db, columns in creation order.
inline const std::map<std::string, std::string>& WantSocialTables() {
  // Each value must equal the output of TableColumns character for character, with ", " between
  // columns; the literals of one entry are joined by the compiler, so the blank at the end of a
  // line counts. Defaults appear as SQL text: ='0' is a string and =0 a number. "pk" marks every
  // column of a key, so douyin_works with its two has a combined key. "id TEXT pk" has no "nn"
  // because SQLite reports only a declared NOT NULL. ALTER TABLE ADD COLUMN appends, so a column
  // added that way belongs at the end of its entry.
  static const std::map<std::string, std::string> want = {
      {"douyin_analyses",
       "id TEXT pk, sec_uid TEXT nn, share_url TEXT nn ='', max_cursor TEXT nn ='0', has_more INTEGER nn =0, "
       "selected_aweme_id TEXT nn ='', video_count INTEGER nn =0, core_status TEXT nn ='', fans_status TEXT nn ='', "
       "similar_status TEXT nn ='', trend_status TEXT nn ='', created_at TEXT nn, updated_at TEXT nn"},
      {"douyin_analysis_authors",
       "analysis_id TEXT pk, uid TEXT nn ='', sec_uid TEXT nn, nickname TEXT nn ='', unique_id TEXT nn ='', "
       "avatar TEXT nn ='', cover TEXT nn ='', follower INTEGER nn =0, following INTEGER nn =0, "
       "aweme_count INTEGER nn =0, total_favorited INTEGER nn =0, favoriting_count INTEGER nn =0, "
       "max_follower INTEGER nn =0, signature TEXT nn ='', ip_location TEXT nn ='', user_age INTEGER nn =0, "
       "gender INTEGER nn =0, city TEXT nn ='', province TEXT nn ='', custom_verify TEXT nn ='', "
       "enterprise_verify TEXT nn ='', labels_json TEXT nn ='[]', live_status INTEGER nn =0"},
      {"douyin_analysis_core",
       "analysis_id TEXT nn, kind TEXT nn, name TEXT nn ='', week REAL nn =0, month REAL nn =0, "
       "week_change REAL nn =0, month_change REAL nn =0"},
      {"douyin_analysis_trend",
       "analysis_id TEXT pk, days INTEGER nn =0, new_fans REAL nn =0, new_fans_change REAL nn =0, "
       "new_likes REAL nn =0, new_likes_change REAL nn =0, new_posts REAL nn =0, new_posts_change REAL nn =0, "
       "new_comments REAL nn =0, new_comments_change REAL nn =0, new_shares REAL nn =0, "
       "new_shares_change REAL nn =0, avg_fans REAL nn =0, avg_fans_change REAL nn =0, avg_likes REAL nn =0, "
       "avg_likes_change REAL nn =0, avg_comments REAL nn =0, avg_comments_change REAL nn =0, "
       "avg_shares REAL nn =0, avg_shares_change REAL nn =0"},
      {"douyin_analysis_fans", "analysis_id TEXT nn, chart TEXT nn, name TEXT nn ='', value REAL nn =0"},
      {"douyin_analysis_similar",
       "analysis_id TEXT nn, user_id TEXT nn ='', name TEXT nn ='', avatar TEXT nn ='', followers REAL nn =0, "
       "likes REAL nn =0, works REAL nn =0, first_tag TEXT nn ='', second_tag TEXT nn ='', aweme_url TEXT nn ='', "
       "rank REAL nn =0, sort_order INTEGER nn =0"},
      {"douyin_works",
       "analysis_id TEXT nn pk, aweme_id TEXT nn pk, sort_order INTEGER nn =0, desc_text TEXT nn ='', "
       "cover TEXT nn ='', play_url TEXT nn ='', aweme_type INTEGER nn =0, image_count INTEGER nn =0, "
       "images_json TEXT nn ='[]', create_time INTEGER nn =0, duration INTEGER nn =0, play INTEGER nn =0, "
       "digg INTEGER nn =0, comment INTEGER nn =0, share INTEGER nn =0, collect INTEGER nn =0, "
       "play_fetched INTEGER nn =0, in_details INTEGER nn =0, has_aweme INTEGER nn =0, recommend INTEGER nn =0, "
       "admire INTEGER nn =0, download INTEGER nn =0, danmaku INTEGER nn =0, duration_ms INTEGER nn =0, "
       "width INTEGER nn =0, height INTEGER nn =0, ratio TEXT nn ='', region TEXT nn ='', ip TEXT nn ='', "
       "share_url TEXT nn ='', hashtags_json TEXT nn ='[]', tags_json TEXT nn ='[]', series_name TEXT nn ='', "
       "series_desc TEXT nn ='', series_status TEXT nn ='', episode TEXT nn ='', trend_title TEXT nn ='', "
       "audience_status TEXT nn ='', index_status TEXT nn ='', compare_status TEXT nn =''"},
      {"douyin_work_music",
       "analysis_id TEXT nn pk, aweme_id TEXT nn pk, music_id TEXT nn ='', title TEXT nn ='', author TEXT nn ='', "
       "owner_handle TEXT nn ='', duration INTEGER nn =0, original INTEGER nn =0, cover TEXT nn ='', "
       "play_url TEXT nn ='', user_count INTEGER nn =0, collect_count INTEGER nn =0"},
      {"douyin_work_audience",
       "analysis_id TEXT nn, aweme_id TEXT nn, dim TEXT nn, name TEXT nn ='', value REAL nn =0"},
      {"douyin_work_index_trends",
       "analysis_id TEXT nn, aweme_id TEXT nn, kind TEXT nn, series TEXT nn ='', name TEXT nn ='', value REAL nn =0"},
      {"douyin_work_compare_kpis",
       "analysis_id TEXT nn, aweme_id TEXT nn, kind TEXT nn, name TEXT nn ='', value REAL nn =0, diff REAL nn =0"},
      {"douyin_work_compare_refs",
       "analysis_id TEXT nn, aweme_id TEXT nn, metric TEXT nn, mine REAL nn =0, kind TEXT nn ='', peer TEXT nn ='', "
       "value REAL nn =0"},
      {"douyin_work_compare_trends",
       "analysis_id TEXT nn, aweme_id TEXT nn, kind TEXT nn, series TEXT nn ='', name TEXT nn ='', value REAL nn =0"},
      {"customer_find_tasks",
       "id TEXT pk, mode TEXT nn, keyword TEXT nn, links_json TEXT nn, platforms TEXT nn, target_count INTEGER nn, "
       "target_region TEXT nn ='', status TEXT nn, keywords TEXT nn, found_count INTEGER nn, error TEXT nn, "
       "cursor_json TEXT nn, created_at TEXT nn, updated_at TEXT nn, demand_insight INTEGER nn =0, "
       "keyword_expand INTEGER nn =0, customer_demand TEXT nn ='', max_works_per_keyword INTEGER nn =100, "
       "max_comments_per_work INTEGER nn =500, min_work_comment_count INTEGER nn =3"},
      {"customer_find_leads",
       "id TEXT pk, task_id TEXT nn, platform TEXT nn, user_id TEXT nn, nickname TEXT nn, region TEXT nn, "
       "gender TEXT nn, age TEXT nn, comment_text TEXT nn, comment_at TEXT nn, work_id TEXT nn, "
       "work_title TEXT nn, work_url TEXT nn, content_md5 TEXT nn, found_at TEXT nn, user_url TEXT nn =''"},
      {"douyin_download_settings", "id INTEGER pk, concurrency INTEGER nn, dir TEXT nn ='', updated_at TEXT nn"},
      {"douyin_downloads",
       "id TEXT pk, aweme_id TEXT nn, title TEXT nn, play_url TEXT nn ='', cover_url TEXT nn ='', "
       "kind TEXT nn ='video', images_json TEXT nn ='[]', file_path TEXT nn ='', status TEXT nn, "
       "error TEXT nn ='', bytes_total INTEGER nn =0, bytes_written INTEGER nn =0, sort_order INTEGER nn, "
       "created_at TEXT nn, updated_at TEXT nn"},
      {"douyin_download_history",
       "id TEXT pk, download_id TEXT nn ='', aweme_id TEXT nn, title TEXT nn, cover_url TEXT nn ='', "
       "file_path TEXT nn, downloaded_at TEXT nn"},
      {"douyin_copies",
       "aweme_id TEXT pk, title TEXT nn, file_path TEXT nn, text TEXT nn ='', created_at TEXT nn, updated_at TEXT nn"},
      {"douyin_hot_cache", "cache_key TEXT pk, response_json TEXT nn, http_status INTEGER nn, fetched_at TEXT nn"},
  };
  // The map is built on the first call and shared by later ones, so callers get a reference that
  // stays valid.
  return want;
}

// Their named indexes. customer_find_leads_task serves the lead lists of
// one task; the others are the tables' own.
inline const std::map<std::string, std::string>& WantSocialIndexes() {
  // Each value must equal the output of IndexShape, where column order and DESC count. An ending
  // in id gives rows with equal leading columns a fixed order, as in the list of downloads by
  // status and sort_order. The unique key of the leads leaves out task_id, so it does not tell
  // apart the tasks that found a lead.
  static const std::map<std::string, std::string> want = {
      {"douyin_analyses_updated", "douyin_analyses(updated_at DESC, id)"},
      {"customer_find_leads_dedupe", "unique customer_find_leads(platform, user_id, content_md5)"},
      {"customer_find_leads_found", "customer_find_leads(found_at DESC, id DESC)"},
      {"customer_find_leads_task", "customer_find_leads(task_id, comment_at, id)"},
      {"douyin_downloads_status_sort", "douyin_downloads(status, sort_order, id)"},
      {"douyin_download_history_downloaded_at", "douyin_download_history(downloaded_at DESC, id DESC)"},
      {"douyin_download_history_download_id", "unique douyin_download_history(download_id)"},
      {"douyin_hot_cache_fetched", "douyin_hot_cache(fetched_at DESC)"},
  };
  return want;
}

}  // namespace app::store
