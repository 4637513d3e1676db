/*
 * Opens the application database and hands out the repositories that work on it. Open supplies the
 * standard migration table to OpenWithMigrations, which checks the arguments and leaves the real
 * opening to openSQLite. The resulting Store passes its one connection to every repository it
 * builds, and its clock to some. The feature headers are included here because the Store's header
 * only forward-declares their types.
 */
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

namespace {

// A step that seeds nothing, in the table's shape.
template <kit::Status (*Step)(const std::shared_ptr<internal::sqlite::Conn>&)>
kit::Status unstamped(const std::shared_ptr<internal::sqlite::Conn>& db, const kit::Time&) {
  // Step is a template argument, so each use becomes a plain function with the signature of
  // Migration::run. The opening time is dropped.
  return Step(db);
}

}  // namespace

// Called only after OpenWithMigrations has found dsn nonempty and the kind to be "sqlite". It has
// external linkage, so it stands outside the unnamed namespace.
kit::Result<std::shared_ptr<Store>> openSQLite(std::string_view dsn, const std::vector<Migration>& migrations,
                                               const OpenOptions& options);

// Datasources, Archive and Profiles also receive the store's clock; the other accessors pass the
// connection alone.
std::shared_ptr<DatasourceRepository> Store::Datasources() { return NewSQLiteDatasources(db_, clock_); }
std::shared_ptr<CategoryRepository> Store::Categories() { return NewSQLiteCategories(db_); }
std::shared_ptr<ArchiveRepository> Store::Archive() { return NewSQLiteArchive(db_, clock_); }
KnowledgeRepositories Store::Knowledge() { return NewSQLiteKnowledge(db_); }
std::shared_ptr<NoteRepository> Store::Notes() { return NewSQLiteNotes(db_); }
std::shared_ptr<PlanRepository> Store::Plans() { return NewSQLitePlans(db_); }
// The repository shares ownership of the connection object, so that object may outlive the Store,
// but Close ends its use for both.
std::shared_ptr<ProfileRepository> Store::Profiles() { return NewSQLiteProfiles(db_, clock_); }
KanbanRepositories Store::Kanban() { return NewSQLiteKanban(db_); }
std::shared_ptr<BriefingRepository> Store::Briefings() { return NewSQLiteBriefings(db_); }
std::shared_ptr<GraphRepository> Store::Graph() { return NewSQLiteGraph(db_); }
std::shared_ptr<DiscoverRepository> Store::Discover() { return NewSQLiteDiscover(db_); }
std::shared_ptr<DouyinAnalysisRepository> Store::DouyinAnalyses() { return NewSQLiteDouyinAnalyses(db_); }
std::shared_ptr<DouyinDownloadRepository> Store::DouyinDownloads() { return NewSQLiteDouyinDownloads(db_); }
std::shared_ptr<DouyinHotCacheRepository> Store::DouyinHotCache() { return NewSQLiteDouyinHotCache(db_); }
std::shared_ptr<CustomerFindRepository> Store::CustomerFind() { return NewSQLiteCustomerFind(db_); }

// Closes the connection that all repositories share, including those handed out earlier. The
// pointer is kept, so a second call reaches the connection's own Close again.
kit::Status Store::Close() {
  if (auto st = db_->Close(); !st) return kit::Fail(Logged(st.error(), "close appstore sqlite"));
  return {};
}

// Built once, on the first call, and returned by reference; a caller that wants other steps has to
// copy the vector.
const std::vector<Migration>& Migrations() {
  // The order is fixed: each feature fills its own slot, and none moves.
  static const std::vector<Migration> steps = {
      {1, "migrateDatasourceCatalog", migrateDatasourceCatalog},
      {2, "migrateArchive", unstamped<migrateArchive>},
      {3, "migrateNotes", unstamped<migrateNotes>},
      {4, "migrateLeads", unstamped<migrateLeads>},
      {5, "migrateProfile", migrateProfile},
      {6, "migratePlans", unstamped<migratePlans>},
      {7, "migrateKanban", unstamped<migrateKanban>},
      {8, "migrateKnowledge", unstamped<migrateKnowledge>},
      {9, "migrateGraph", unstamped<migrateGraph>},
      {10, "migrateDiscover", migrateDiscover},
      {11, "migrateBriefings", unstamped<migrateBriefings>},
      {12, "migrateDouyinDownloads", migrateDouyinDownloads},
      {13, "migrateDouyinDownloadHistory", unstamped<migrateDouyinDownloadHistory>},
      {14, "createDouyinAnalysisSplitTables", unstamped<createDouyinAnalysisSplitTables>},
      {15, "migrateDouyinHotCache", unstamped<migrateDouyinHotCache>},
      {16, "migrateDouyinCopies", unstamped<migrateDouyinCopies>},
      {17, "migrateCustomerFind", unstamped<migrateCustomerFind>},
  };
  return steps;
}

kit::Result<std::shared_ptr<Store>> Open(std::string_view kind, std::string_view dsn, const OpenOptions& options) {
  return OpenWithMigrations(kind, dsn, Migrations(), options);
}

// The dsn is checked before the kind, so "postgres" with an empty dsn reports the missing DSN and
// not the unknown driver.
kit::Result<std::shared_ptr<Store>> OpenWithMigrations(std::string_view kind, std::string_view dsn,
                                                       const std::vector<Migration>& migrations,
                                                       const OpenOptions& options) {
  if (dsn.empty()) return kit::Fail("database DSN is required");
  std::string k = kind.empty() ? std::string("sqlite") : std::string(kind);
  // The comparison is exact: "SQLite" does not match and fails below, before any file is touched.
  if (k == "sqlite") return openSQLite(dsn, migrations, options);
  return kit::Failf("unknown appstore driver: {}", k);
}

}  // namespace app::store
