#include "app/store/store.h"

#include "app/store/archive.h"
#include "app/store/briefing.h"
#include "app/store/content_support.h"
#include "app/store/customer_find.h"
#include "app/store/datasource.h"
#include "app/store/discover.h"
#include "app/store/douyin_analysis.h"
#include "app/store/douyin_downloads.h"
#include "app/store/graph.h"
#include "app/store/kanban.h"
#include "app/store/knowledge.h"
#include "app/store/notes.h"
#include "app/store/plans.h"
#include "app/store/profile.h"
#include "app/store/social_support.h"
#include "app/store/sqlite_support.h"

namespace app::store {

kit::Result<std::shared_ptr<Store>> openSQLite(std::string_view dsn, const std::vector<Migration>& migrations,
                                               const OpenOptions& options);

std::shared_ptr<DatasourceRepository> Store::Datasources() { return NewSQLiteDatasources(db_); }
std::shared_ptr<CategoryRepository> Store::Categories() { return NewSQLiteCategories(db_); }
std::shared_ptr<ArchiveRepository> Store::Archives() { return NewSQLiteArchives(db_); }
KnowledgeRepositories Store::Knowledge() { return NewSQLiteKnowledge(db_); }
std::shared_ptr<NoteRepository> Store::Notes() { return NewSQLiteNotes(db_); }
std::shared_ptr<PlanRepository> Store::Plans() { return NewSQLitePlans(db_); }
std::shared_ptr<ProfileRepository> Store::Profiles() { return NewSQLiteProfiles(db_); }
KanbanRepositories Store::Kanban() { return NewSQLiteKanban(db_); }
std::shared_ptr<BriefingRepository> Store::Briefings() { return NewSQLiteBriefings(db_); }
std::shared_ptr<GraphRepository> Store::Graph() { return NewSQLiteGraph(db_); }
std::shared_ptr<DiscoverRepository> Store::Discover() { return NewSQLiteDiscover(db_); }
std::shared_ptr<DouyinAnalysisRepository> Store::DouyinAnalyses() { return NewSQLiteDouyinAnalyses(db_); }
std::shared_ptr<DouyinDownloadRepository> Store::DouyinDownloads() { return NewSQLiteDouyinDownloads(db_); }
std::shared_ptr<DouyinHotCacheRepository> Store::DouyinHotCache() { return NewSQLiteDouyinHotCache(db_); }
std::shared_ptr<CustomerFindRepository> Store::CustomerFind() { return NewSQLiteCustomerFind(db_); }

kit::Status Store::Close() {
  if (auto st = db_->Close(); !st) return kit::Fail(Logged(st.error(), "close appstore sqlite"));
  return {};
}

const std::vector<Migration>& Migrations() {
  // The order is fixed: each feature fills its own slot, and none moves.
  static const std::vector<Migration> steps = {
      {1, "migrateDatasourceCatalog", migrateDatasourceCatalog},
      {2, "migrateArchive", migrateArchive},
      {3, "migrateNotes", migrateNotes},
      {4, "migrateLeads", migrateLeads},
      {5, "migrateProfile", migrateProfile},
      {6, "migratePlans", migratePlans},
      {7, "migrateKanban", migrateKanban},
      {8, "migrateKnowledge", migrateKnowledge},
      {9, "migrateGraph", migrateGraph},
      {10, "migrateDiscover", migrateDiscover},
      {11, "migrateBriefings", migrateBriefings},
      {12, "migrateDouyinDownloads", migrateDouyinDownloads},
      {13, "migrateDouyinDownloadHistory", migrateDouyinDownloadHistory},
      {14, "createDouyinAnalysisSplitTables", createDouyinAnalysisSplitTables},
      {15, "migrateDouyinHotCache", migrateDouyinHotCache},
      {16, "migrateDouyinCopies", migrateDouyinCopies},
      {17, "migrateCustomerFind", migrateCustomerFind},
  };
  return steps;
}

kit::Result<std::shared_ptr<Store>> Open(std::string_view kind, std::string_view dsn, const OpenOptions& options) {
  return OpenWithMigrations(kind, dsn, Migrations(), options);
}

kit::Result<std::shared_ptr<Store>> OpenWithMigrations(std::string_view kind, std::string_view dsn,
                                                       const std::vector<Migration>& migrations,
                                                       const OpenOptions& options) {
  if (dsn.empty()) return kit::Fail("database DSN is required");
  std::string k = kind.empty() ? std::string("sqlite") : std::string(kind);
  if (k == "sqlite") return openSQLite(dsn, migrations, options);
  return kit::Failf("unknown appstore driver: {}", k);
}

}  // namespace app::store
