/*
 * Builds the JSON view of one linked datasource, preparing the masked headers and the tool list
 * first and then moving them into an ordered object, whose keys come out in the order assigned.
 */
#include "app/view/datasource.h"

#include "kit/secretmask.h"

namespace app::view {

kit::OrderedJSON Datasource(const datasource::LinkedDatasource& d) {
  kit::OrderedJSON headers = kit::OrderedJSON::object();
  // Header names stay readable; only values are masked. A repeated name would keep its last value.
  for (const auto& [name, value] : d.Headers) headers[name] = kit::MaskSecret(value);
  // Starts as an array, so a datasource without tools gives [] and not null.
  kit::OrderedJSON tools = kit::OrderedJSON::array();
  for (const auto& t : d.Tools) {
    kit::OrderedJSON tool = kit::OrderedJSON::object();
    tool["name"] = t.Name;
    tool["description"] = t.Description;
    tool["enabled"] = t.Enabled;
    tools.push_back(std::move(tool));
  }
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = d.ID;
  v["code"] = d.Code;
  v["name"] = d.Name;
  v["name_zh"] = d.NameZH;
  v["description"] = d.Description;
  v["category_id"] = d.CategoryID;
  v["category_name"] = d.CategoryName;
  v["mcp_url"] = d.MCPURL;
  v["mcp_server_id"] = d.MCPServerID;
  v["headers"] = std::move(headers);
  v["connected"] = d.Connected;
  v["tools"] = std::move(tools);
  v["featured"] = d.Featured;
  v["sort_order"] = d.SortOrder;
  v["enabled"] = d.Enabled;
  v["created_at"] = d.CreatedAt;
  v["updated_at"] = d.UpdatedAt;
  return v;
}

}  // namespace app::view
