// Private to app/store: the migrations of the social data stores (Douyin
// analyses, downloads, copies and the hot-list cache, customer finding),
// which the opener runs at their fixed steps. Each creates only what is
// missing.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/store/douyin_analysis.h"
#include "app/store/sqlite_support.h"

namespace app::store {

kit::Status migrateDouyinDownloads(const std::shared_ptr<Conn>& db, const kit::Time& at);
kit::Status migrateDouyinDownloadHistory(const std::shared_ptr<Conn>& db);
kit::Status createDouyinAnalysisSplitTables(const std::shared_ptr<Conn>& db);
kit::Status migrateDouyinHotCache(const std::shared_ptr<Conn>& db);
kit::Status migrateDouyinCopies(const std::shared_ptr<Conn>& db);
kit::Status migrateCustomerFind(const std::shared_ptr<Conn>& db);

// Runs the query and hands every row to on_row, reading to the end before
// it returns. A failed query is returned as "<list words>: <cause>" (and
// logged when log_list), a failed step as "<iterate words>: <cause>".
template <typename OnRow>
kit::Status eachRow(const kit::Context& ctx, Conn& db, std::string_view sql, const Args& args,
                    std::string_view list_words, bool log_list, std::string_view iterate_words, OnRow&& on_row) {
  auto rows = db.Query(ctx, sql, args);
  if (!rows) {
    return kit::Fail(log_list ? Logged(rows.error(), "{}", list_words) : kit::Wrap(rows.error(), "{}", list_words));
  }
  while (true) {
    auto next = rows->Next();
    if (!next) return kit::Fail(kit::Wrap(next.error(), "{}", iterate_words));
    if (!*next) break;
    on_row(rows->row());
  }
  rows->Close();
  return {};
}

// The seven work tables of an analysis, in creation order.
const std::vector<const char*>& douyinWorkTables();
// Writes every work row and work child row of the analysis from its videos
// and details texts, on the save's transaction (whose rollback undoes a
// failure).
kit::Status insertAnalysisWorks(const kit::Context& ctx, Tx& tx, const std::string& id, std::string_view videos,
                                std::string_view details);
// Rebuilds VideosJSON and DetailsJSON of a from its rows: one query per
// work table, grouped by work in memory.
kit::Status loadAnalysisWorks(const kit::Context& ctx, Conn& db, DouyinAnalysis& a);

}  // namespace app::store
