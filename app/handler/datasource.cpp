// The datasource catalogue: remote MCP endpoints offered as datasources in
// categories, imported and edited from raw MCP configuration documents and
// connected with the user's API key. Header values are shown masked.
#include "app/datasource/service.h"
#include "app/handler/handler.h"
#include "kit/secretmask.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

kit::OrderedJSON datasourceViewJSON(const datasource::View& v) {
  kit::OrderedJSON headers = kit::OrderedJSON::object();
  for (const auto& [name, value] : v.Headers) headers[name] = kit::MaskSecret(value);
  kit::OrderedJSON tools = kit::OrderedJSON::array();
  for (const auto& t : v.Tools) {
    kit::OrderedJSON tool;
    tool["name"] = t.Name;
    tool["description"] = t.Description;
    tool["enabled"] = t.Enabled;
    tools.push_back(std::move(tool));
  }
  kit::OrderedJSON j;
  j["id"] = v.ID;
  j["code"] = v.Code;
  j["name"] = v.Name;
  j["name_zh"] = v.NameZH;
  j["description"] = v.Description;
  j["category_id"] = v.CategoryID;
  j["category_name"] = v.CategoryName;
  j["mcp_url"] = v.MCPURL;
  j["mcp_server_id"] = v.MCPServerID;
  j["headers"] = std::move(headers);
  j["connected"] = v.Connected;
  j["tools"] = std::move(tools);
  j["featured"] = v.Featured;
  j["sort_order"] = v.SortOrder;
  j["enabled"] = v.Enabled;
  j["created_at"] = v.CreatedAt;
  j["updated_at"] = v.UpdatedAt;
  return j;
}

kit::OrderedJSON datasourceCategoryJSON(const store::DatasourceCategory& c) {
  kit::OrderedJSON j;
  j["id"] = c.ID;
  j["name"] = c.Name;
  j["sort_order"] = c.SortOrder;
  j["created_at"] = formatTime(c.CreatedAt);
  j["updated_at"] = formatTime(c.UpdatedAt);
  return j;
}

}  // namespace

void Handler::ListDatasources(Exchange& ex) {
  auto views = deps_.datasources->ListViews(ex.req.ctx);
  if (!views) {
    fail(ex, 500, views.error());
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& v : *views) out.push_back(datasourceViewJSON(v));
  reply(ex, out);
}

void Handler::CreateDatasource(Exchange& ex) {
  // The document goes to the catalogue as it came; the catalogue reads it.
  auto views = deps_.datasources->ImportJSON(ex.req.ctx, ex.req.BodyText());
  if (!views) {
    fail(ex, statusForApp(views.error()), views.error());
    return;
  }
  kit::OrderedJSON items = kit::OrderedJSON::array();
  for (const auto& v : *views) items.push_back(datasourceViewJSON(v));
  kit::OrderedJSON out;
  out["items"] = std::move(items);
  reply(ex, out);
}

void Handler::UpdateDatasource(Exchange& ex) {
  auto view = deps_.datasources->UpdateJSON(ex.req.ctx, ex.req.Param("id"), ex.req.BodyText());
  if (!view) {
    fail(ex, statusForApp(view.error()), view.error());
    return;
  }
  reply(ex, datasourceViewJSON(*view));
}

void Handler::DeleteDatasource(Exchange& ex) {
  if (auto st = deps_.datasources->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, statusForApp(st.error()), st.error());
    return;
  }
  ok(ex);
}

void Handler::ConnectDatasource(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"api_key", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto view = deps_.datasources->Connect(ex.req.ctx, ex.req.Param("id"), Str(*body, "api_key"));
  if (!view) {
    fail(ex, statusForApp(view.error()), view.error());
    return;
  }
  reply(ex, datasourceViewJSON(*view));
}

void Handler::DisconnectDatasource(Exchange& ex) {
  if (auto st = deps_.datasources->Disconnect(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, statusForApp(st.error()), st.error());
    return;
  }
  ok(ex);
}

void Handler::ListDatasourceCategories(Exchange& ex) {
  auto list = deps_.datasources->ListCategories(ex.req.ctx);
  if (!list) {
    fail(ex, 500, list.error());
    return;
  }
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& c : *list) out.push_back(datasourceCategoryJSON(c));
  reply(ex, out);
}

void Handler::CreateDatasourceCategory(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"name", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto c = deps_.datasources->CreateCategory(ex.req.ctx, Str(*body, "name"));
  if (!c) {
    fail(ex, statusForApp(c.error()), c.error());
    return;
  }
  reply(ex, datasourceCategoryJSON(*c));
}

void Handler::UpdateDatasourceCategory(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"name", Field::kString}});
  if (!body) {
    fail(ex, 400, body.error());
    return;
  }
  auto c = deps_.datasources->UpdateCategory(ex.req.ctx, ex.req.Param("id"), Str(*body, "name"));
  if (!c) {
    fail(ex, statusForApp(c.error()), c.error());
    return;
  }
  reply(ex, datasourceCategoryJSON(*c));
}

void Handler::DeleteDatasourceCategory(Exchange& ex) {
  if (auto st = deps_.datasources->DeleteCategory(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, statusForApp(st.error()), st.error());
    return;
  }
  ok(ex);
}

}  // namespace app::handler
