// The datasource catalogue: remote MCP endpoints offered as datasources in
// categories, imported and edited from raw MCP configuration documents and
// connected with the user's API key. Header values are shown masked.
#include "app/datasource/service.h"
#include "app/handler/features.h"
#include "app/handler/http.h"
#include "app/view/datasource.h"
#include "app/view/view.h"

namespace app::handler {

using internal::httpx::Exchange;

namespace {

// Offers the datasource catalogue and its categories over HTTP through one shared
// datasource::Service. The handlers keep no state of their own: they pass the request context with
// the path id, the raw body or a decoded field to the service, then answer a view of the result,
// or a plain ok where there is nothing to show. The status map follows the source of a failure:
// kFailed for the two lists, kRefused for a body that does not decode, and kAppStatuses for errors
// of the service's other calls.
class DatasourceHandler {
 public:
  explicit DatasourceHandler(std::shared_ptr<datasource::Service> datasources) : datasources_(std::move(datasources)) {}

  void ListDatasources(Exchange& ex);           // GET /datasources
  void CreateDatasource(Exchange& ex);          // POST /datasources
  void UpdateDatasource(Exchange& ex);          // PUT /datasources/:id
  void DeleteDatasource(Exchange& ex);          // DELETE /datasources/:id
  void ConnectDatasource(Exchange& ex);         // POST /datasources/:id/connect
  void DisconnectDatasource(Exchange& ex);      // POST /datasources/:id/disconnect
  void ListDatasourceCategories(Exchange& ex);  // GET /datasource-categories
  void CreateDatasourceCategory(Exchange& ex);  // POST /datasource-categories
  void UpdateDatasourceCategory(Exchange& ex);  // PUT /datasource-categories/:id
  void DeleteDatasourceCategory(Exchange& ex);  // DELETE /datasource-categories/:id

 private:
  // Used by the handlers without a null check, so DatasourceRoutes must be given a real service.
  std::shared_ptr<datasource::Service> datasources_;
};

}  // namespace

void DatasourceHandler::ListDatasources(Exchange& ex) {
  auto views = datasources_->ListLinked(ex.req.ctx);
  if (!views) {
    // The caller supplies nothing that could be refused here, so the lists use kFailed and not the
    // kAppStatuses map of the other calls.
    fail(ex, views.error(), kFailed);
    return;
  }
  // Starts as an array so that an empty catalogue answers []. The array is the whole answer,
  // whereas CreateDatasource puts its array under "items".
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& v : *views) out.push_back(view::Datasource(v));
  reply(ex, out);
}

// One document can bring in several datasources, so the answer is a list under "items" even when
// only one was imported.
void DatasourceHandler::CreateDatasource(Exchange& ex) {
  // The document goes to the catalogue as it came; the catalogue reads it.
  auto views = datasources_->ImportJSON(ex.req.ctx, ex.req.BodyText());
  if (!views) {
    fail(ex, views.error(), kAppStatuses);
    return;
  }
  kit::OrderedJSON items = kit::OrderedJSON::array();
  for (const auto& v : *views) items.push_back(view::Datasource(v));
  kit::OrderedJSON out;
  // Moves the array to avoid copying it; items must not be used after this.
  out["items"] = std::move(items);
  reply(ex, out);
}

// Like the import, this hands the body over unparsed, so there is no decoding step with kRefused:
// a malformed document also comes back as an error of the service. The id in the path selects the
// entry, and the answer is that single datasource, not a list.
void DatasourceHandler::UpdateDatasource(Exchange& ex) {
  auto view = datasources_->UpdateJSON(ex.req.ctx, ex.req.Param("id"), ex.req.BodyText());
  if (!view) {
    fail(ex, view.error(), kAppStatuses);
    return;
  }
  reply(ex, view::Datasource(*view));
}

// The service's result holds only success or an error, so success is answered with ok and no view.
void DatasourceHandler::DeleteDatasource(Exchange& ex) {
  if (auto st = datasources_->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, st.error(), kAppStatuses);
    return;
  }
  ok(ex);
}

// Decodes the body before calling the service, so a request that does not decode leaves the
// datasource as it was.
void DatasourceHandler::ConnectDatasource(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"api_key", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  // The key goes on exactly as sent, with no trimming and no test for an empty one; such rules are
  // left to Connect.
  auto view = datasources_->Connect(ex.req.ctx, ex.req.Param("id"), Str(*body, "api_key"));
  if (!view) {
    fail(ex, view.error(), kAppStatuses);
    return;
  }
  reply(ex, view::Datasource(*view));
}

// Needs only the id and reads no body. Unlike ConnectDatasource it answers ok and not the
// datasource, so a client that wants the new state has to list again.
void DatasourceHandler::DisconnectDatasource(Exchange& ex) {
  if (auto st = datasources_->Disconnect(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, st.error(), kAppStatuses);
    return;
  }
  ok(ex);
}

void DatasourceHandler::ListDatasourceCategories(Exchange& ex) {
  auto list = datasources_->ListCategories(ex.req.ctx);
  if (!list) {
    fail(ex, list.error(), kFailed);
    return;
  }
  // An array from the start, so having no categories answers [] and not null.
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& c : *list) out.push_back(view::DatasourceCategory(c));
  reply(ex, out);
}

// The name is not checked here. A blank name or one already taken decodes well and is refused by
// the service, which kAppStatuses turns into 400.
void DatasourceHandler::CreateDatasourceCategory(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"name", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto c = datasources_->CreateCategory(ex.req.ctx, Str(*body, "name"));
  if (!c) {
    fail(ex, c.error(), kAppStatuses);
    return;
  }
  reply(ex, view::DatasourceCategory(*c));
}

// The body is decoded before the id is looked up, so a bad body is refused even when the id is
// unknown. With a good body, an unknown id is answered as 404.
void DatasourceHandler::UpdateDatasourceCategory(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"name", Field::kString}});
  if (!body) {
    fail(ex, body.error(), kRefused);
    return;
  }
  auto c = datasources_->UpdateCategory(ex.req.ctx, ex.req.Param("id"), Str(*body, "name"));
  if (!c) {
    fail(ex, c.error(), kAppStatuses);
    return;
  }
  reply(ex, view::DatasourceCategory(*c));
}

// Deleting an unknown id is answered as 404 and not as a silent success.
void DatasourceHandler::DeleteDatasourceCategory(Exchange& ex) {
  if (auto st = datasources_->DeleteCategory(ex.req.ctx, ex.req.Param("id")); !st) {
    fail(ex, st.error(), kAppStatuses);
    return;
  }
  ok(ex);
}

internal::httpx::Routes DatasourceRoutes(std::shared_ptr<datasource::Service> datasources) {
  using internal::httpx::Bind;
  // One handler serves all ten rows; the literal paths and the ":id" name must agree with the
  // Param("id") calls above.
  auto h = std::make_shared<DatasourceHandler>(datasources);
  return {
      {"GET", "/datasources", Bind(h, &DatasourceHandler::ListDatasources)},
      {"POST", "/datasources", Bind(h, &DatasourceHandler::CreateDatasource)},
      {"PUT", "/datasources/:id", Bind(h, &DatasourceHandler::UpdateDatasource)},
      {"DELETE", "/datasources/:id", Bind(h, &DatasourceHandler::DeleteDatasource)},
      {"POST", "/datasources/:id/connect", Bind(h, &DatasourceHandler::ConnectDatasource)},
      {"POST", "/datasources/:id/disconnect", Bind(h, &DatasourceHandler::DisconnectDatasource)},
      {"GET", "/datasource-categories", Bind(h, &DatasourceHandler::ListDatasourceCategories)},
      {"POST", "/datasource-categories", Bind(h, &DatasourceHandler::CreateDatasourceCategory)},
      {"PUT", "/datasource-categories/:id", Bind(h, &DatasourceHandler::UpdateDatasourceCategory)},
      {"DELETE", "/datasource-categories/:id", Bind(h, &DatasourceHandler::DeleteDatasourceCategory)},
  };
}

}  // namespace app::handler
