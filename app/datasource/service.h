// The datasource catalogue: remote MCP endpoints offered as datasources in
// categories. Connecting a datasource makes its endpoint an MCP server of the
// manager, reached only through the Gateway. The Service keeps no state of
// its own and takes no lock: every operation is a sequence of repository and
// gateway calls, safe to call from any thread.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/datasource/gateway.h"
#include "app/store/datasource.h"
#include "kit/clock.h"
#include "kit/context.h"
#include "kit/error.h"

namespace app::datasource {

extern const kit::Error ErrNotConnected;  // "datasource is not connected"

// A datasource with its link state, as the workspace API renders it. Times
// are the stored time text.
struct LinkedDatasource {
  std::string ID;
  std::string Code;
  std::string Name;
  std::string NameZH;
  std::string Description;
  std::string CategoryID;
  std::string CategoryName;
  std::string MCPURL;
  std::string MCPServerID;
  std::map<std::string, std::string> Headers;
  bool Featured = false;
  int64_t SortOrder = 0;
  bool Enabled = false;
  bool Connected = false;
  std::vector<ToolInfo> Tools;
  std::string CreatedAt;
  std::string UpdatedAt;
};

class Service;

kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<store::DatasourceRepository> sources,
                                          std::shared_ptr<store::CategoryRepository> categories,
                                          std::shared_ptr<Gateway> mcp,
                                          std::shared_ptr<const kit::WallClock> clock = kit::RealClock());

class Service {
 public:
  kit::Result<std::vector<LinkedDatasource>> ListLinked(const kit::Context& ctx);
  kit::Result<LinkedDatasource> GetLinked(const kit::Context& ctx, std::string_view id);
  kit::Result<store::Datasource> Get(const kit::Context& ctx, std::string_view id);
  kit::Result<LinkedDatasource> Connect(const kit::Context& ctx, std::string_view id, std::string_view api_key);
  kit::Status Disconnect(const kit::Context& ctx, std::string_view id);
  kit::Status Delete(const kit::Context& ctx, std::string_view id);
  // Creates and connects one datasource per mcpServers entry, all or nothing.
  kit::Result<std::vector<LinkedDatasource>> ImportJSON(const kit::Context& ctx, std::string_view document);
  // Replaces a datasource from a document with exactly one entry, then
  // reconnects it; a failed reconnect leaves the stored changes.
  kit::Result<LinkedDatasource> UpdateJSON(const kit::Context& ctx, std::string_view id, std::string_view document);
  kit::Result<store::Datasource> Create(const kit::Context& ctx, std::string_view code, std::string_view name,
                                        std::string_view name_zh, std::string_view description,
                                        std::string_view category_id, std::string_view mcp_url, bool featured,
                                        bool enabled);

  kit::Result<std::vector<store::DatasourceCategory>> ListCategories(const kit::Context& ctx);
  kit::Result<store::DatasourceCategory> CreateCategory(const kit::Context& ctx, std::string_view name);
  kit::Result<store::DatasourceCategory> UpdateCategory(const kit::Context& ctx, std::string_view id,
                                                        std::string_view name);
  kit::Status DeleteCategory(const kit::Context& ctx, std::string_view id);

 private:
  friend kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<store::DatasourceRepository>,
                                                   std::shared_ptr<store::CategoryRepository>,
                                                   std::shared_ptr<Gateway>, std::shared_ptr<const kit::WallClock>);
  Service(std::shared_ptr<store::DatasourceRepository> sources, std::shared_ptr<store::CategoryRepository> categories,
          std::shared_ptr<Gateway> mcp, std::shared_ptr<const kit::WallClock> clock);

  kit::Result<LinkedDatasource> withLink(const kit::Context& ctx, const store::Datasource& d);
  kit::Result<LinkedDatasource> connectSpec(const kit::Context& ctx, const store::Datasource& d, Spec spec);
  kit::Result<Link> resolveLink(const kit::Context& ctx, const store::Datasource& d, const Spec& spec);
  kit::Status dropLink(const kit::Context& ctx, const store::Datasource& d);
  kit::Result<LinkedDatasource> importOne(const kit::Context& ctx, std::string_view category_id, const Spec& spec);
  kit::Status ensureCategoryIfSet(const kit::Context& ctx, std::string_view id);
  kit::Status ensureCodeFree(const kit::Context& ctx, std::string_view code, std::string_view except_id);
  kit::Status ensureCategoryNameFree(const kit::Context& ctx, std::string_view name, std::string_view except_id);

  std::shared_ptr<store::DatasourceRepository> sources_;
  std::shared_ptr<store::CategoryRepository> categories_;
  std::shared_ptr<Gateway> mcp_;
  std::shared_ptr<const kit::WallClock> clock_;  // stamps the rows
};

// The code of a datasource named name: letters lowered, digits, "_" and "-"
// kept, white space as "-", the rest dropped, at most 32 bytes.
kit::Result<std::string> codeFromName(std::string_view name);

}  // namespace app::datasource
