// The storage of the datasource catalogue in app.db: categories (six seeded
// at every opening) and datasources, the remote MCP endpoints they group.
// Every method is one statement on the shared connection; the catalogue
// service makes the sequences. Safe to call from any thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/sqlite/conn.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::store {

// Names are unique byte for byte, so "Tech" and "tech" can stand side by side. Datasources refer
// to a category by ID and read the name from its row, so a rename shows in them without being
// written again.
struct DatasourceCategory {
  std::string ID;
  std::string Name;
  int64_t SortOrder = 0;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

struct Datasource {
  std::string ID;
  // Unique among datasources; creating a second row with a taken code fails.
  std::string Code;
  std::string Name;
  std::string NameZH;
  std::string Description;
  // Not checked against the category table: an unknown id is stored as given, and CategoryName
  // then reads as "".
  std::string CategoryID;
  std::string CategoryName;  // read from the category row; never written
  std::string MCPURL;
  std::string MCPServerID;  // "" when not connected
  bool Featured = false;
  int64_t SortOrder = 0;
  bool Enabled = false;
  kit::Time CreatedAt;
  kit::Time UpdatedAt;
};

class CategoryRepository {
 public:
  virtual ~CategoryRepository() = default;
  virtual kit::Result<std::vector<DatasourceCategory>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<DatasourceCategory> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<DatasourceCategory> GetByName(const kit::Context& ctx, std::string_view name) = 0;
  virtual kit::Status Create(const kit::Context& ctx, const DatasourceCategory& c) = 0;
  // The row is found by c.ID. c.CreatedAt is ignored, so the stored creation time survives.
  virtual kit::Status Update(const kit::Context& ctx, const DatasourceCategory& c) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<int64_t> NextSortOrder(const kit::Context& ctx) = 0;
};

class DatasourceRepository {
 public:
  virtual ~DatasourceRepository() = default;
  virtual kit::Result<std::vector<Datasource>> List(const kit::Context& ctx) = 0;
  virtual kit::Result<Datasource> Get(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<Datasource> GetByCode(const kit::Context& ctx, std::string_view code) = 0;
  virtual kit::Status Create(const kit::Context& ctx, const Datasource& d) = 0;
  // d.MCPServerID and d.CreatedAt are ignored; an existing link changes through SetMCPServerID.
  virtual kit::Status Update(const kit::Context& ctx, const Datasource& d) = 0;
  virtual kit::Status Delete(const kit::Context& ctx, std::string_view id) = 0;
  virtual kit::Result<int64_t> NextSortOrder(const kit::Context& ctx) = 0;
  // "" clears the link, while an empty id is refused. UpdatedAt is stamped here, since the caller
  // passes no time.
  virtual kit::Status SetMCPServerID(const kit::Context& ctx, std::string_view id, std::string_view mcp_server_id) = 0;
  // An empty mcp_server_id is an error, because "" marks datasources that are not connected.
  virtual kit::Result<int64_t> CountByMCPServerID(const kit::Context& ctx, std::string_view mcp_server_id) = 0;
  virtual kit::Result<int64_t> CountByCategory(const kit::Context& ctx, std::string_view category_id) = 0;
};

std::shared_ptr<CategoryRepository> NewSQLiteCategories(std::shared_ptr<internal::sqlite::Conn> db);
// The clock supplies the UpdatedAt that SetMCPServerID writes; Create and Update take their times
// from the record.
std::shared_ptr<DatasourceRepository> NewSQLiteDatasources(std::shared_ptr<internal::sqlite::Conn> db,
                                                           std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

}  // namespace app::store
