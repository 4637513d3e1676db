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

kit::Status migrateDouyinDownloads(const std::shared_ptr<Conn>& db);
kit::Status migrateDouyinDownloadHistory(const std::shared_ptr<Conn>& db);
kit::Status createDouyinAnalysisSplitTables(const std::shared_ptr<Conn>& db);
kit::Status migrateDouyinHotCache(const std::shared_ptr<Conn>& db);
kit::Status migrateDouyinCopies(const std::shared_ptr<Conn>& db);
kit::Status migrateCustomerFind(const std::shared_ptr<Conn>& db);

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
