// The workspace database app.db: one SQLite file behind one connection, its
// migrations, and the repositories over it. Open gives the Store; each
// accessor builds a new repository over the same connection, valid (and safe
// to share between threads) until Close. Every statement of every repository
// runs on that one connection, one after another; an open transaction makes
// all others wait.
#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sqlite/conn.h"
#include "kit/clock.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

class ArchiveRepository;
class BriefingRepository;
class CategoryRepository;
class CustomerFindRepository;
class DatasourceRepository;
class DiscoverRepository;
class DouyinAnalysisRepository;
class DouyinDownloadRepository;
class DouyinHotCacheRepository;
class GraphRepository;
struct KnowledgeRepositories;
struct KanbanRepositories;
class NoteRepository;
class PlanRepository;
class ProfileRepository;

// The storage driver; "" stands for "sqlite", the only one.
using Kind = std::string;

class Store {
 public:
  explicit Store(std::shared_ptr<internal::sqlite::Conn> db,
                 std::shared_ptr<const kit::WallClock> clock = kit::RealClock())
      : db_(std::move(db)), clock_(clock ? std::move(clock) : kit::RealClock()) {}

  std::shared_ptr<DatasourceRepository> Datasources();
  std::shared_ptr<CategoryRepository> Categories();
  std::shared_ptr<ArchiveRepository> Archive();
  KnowledgeRepositories Knowledge();
  std::shared_ptr<NoteRepository> Notes();
  std::shared_ptr<PlanRepository> Plans();
  std::shared_ptr<ProfileRepository> Profiles();
  KanbanRepositories Kanban();
  std::shared_ptr<BriefingRepository> Briefings();
  std::shared_ptr<GraphRepository> Graph();
  std::shared_ptr<DiscoverRepository> Discover();
  std::shared_ptr<DouyinAnalysisRepository> DouyinAnalyses();
  std::shared_ptr<DouyinDownloadRepository> DouyinDownloads();
  std::shared_ptr<DouyinHotCacheRepository> DouyinHotCache();
  std::shared_ptr<CustomerFindRepository> CustomerFind();
  // The handle itself, for the repositories that other packages keep in
  // app.db.
  const std::shared_ptr<internal::sqlite::Conn>& DB() const { return db_; }

  // "close appstore sqlite: <cause>" on failure (also logged). Closing twice
  // does nothing.
  kit::Status Close();

 private:
  std::shared_ptr<internal::sqlite::Conn> db_;
  std::shared_ptr<const kit::WallClock> clock_;  // handed to the repositories that stamp rows
};

// One step of the fixed migration order. A step whose feature has not landed
// yet has no run function and is skipped; its place stays. A step that seeds
// rows stamps them with the time of the opening it is given.
struct Migration {
  int step = 0;
  std::string name;
  std::function<kit::Status(const std::shared_ptr<internal::sqlite::Conn>&, const kit::Time& now)> run;
};

// The seventeen steps, in the order they run at every opening.
const std::vector<Migration>& Migrations();

// Opens app.db: an empty dsn fails with "database DSN is required", an empty
// kind is "sqlite", any other kind "unknown appstore driver: <kind>". The
// folder of the file is created, the pragmas set and every migration run; the
// first failing migration's error is returned as it is, with the handle
// closed and the tables of the earlier steps kept.
struct OpenOptions {
  // The prepared empty app.db (internal/sqlite/image.h) that a missing file
  // starts as, before the migrations run.
  std::span<const unsigned char> empty_image;
  // The clock of the seeded rows and of the repositories that stamp rows;
  // the real one when null.
  std::shared_ptr<const kit::WallClock> clock;
};
kit::Result<std::shared_ptr<Store>> Open(std::string_view kind, std::string_view dsn,
                                         const OpenOptions& options = {});
// Open with another migration table (tests).
kit::Result<std::shared_ptr<Store>> OpenWithMigrations(std::string_view kind, std::string_view dsn,
                                                       const std::vector<Migration>& migrations,
                                                       const OpenOptions& options = {});

}  // namespace app::store
