// Instance category routes: the category tree (list, create, rename,
// colour, move, delete) and filing one instance in a category.
#include <string>
#include <vector>

#include "harness/core/codec.h"
#include "harness/handler/handler.h"
#include "harness/history/service.h"
#include "harness/persist/history.h"
#include "harness/runtime/runtime.h"
#include "kit/timefmt.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// Answers the category routes by passing decoded bodies to the history service, which holds the
// category tree, and writing categories back in one JSON form. Creating, renaming, colouring and
// moving share a single reply path. Two routes also involve the runtime, which holds the live
// instances: deleting a category updates them after storage has changed, and filing an instance
// goes through the runtime itself. Failures answer 400, except for a failed list, which answers
// 500.
kit::OrderedJSON categoryJSON(const persist::SessionCategory& c) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["id"] = c.id;
  j["parent_id"] = c.parent_id;
  j["title"] = c.title;
  j["color"] = c.color;
  j["created_at"] = kit::FormatStored(c.created_at);
  j["updated_at"] = kit::FormatStored(c.updated_at);
  return j;
}

// Takes the service's result directly, so handlers can pass the call in place. An unknown id
// answers 400 here, not 404.
void replyCategory(Exchange& ex, const kit::Result<persist::SessionCategory>& c) {
  if (!c) return fail(ex, 400, c.error());
  reply(ex, categoryJSON(*c));
}

}  // namespace

void Handler::ListSessionCategories(Exchange& ex) {
  auto all = deps_.history->ListCategories(ex.req.ctx);
  // The request has no body or id that could be refused, so a failure here counts as the server's.
  if (!all) return fail(ex, 500, all.error());
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& c : *all) out.push_back(categoryJSON(c));
  reply(ex, out);
}

void Handler::CreateSessionCategory(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}, {"title", Field::kString}, {"color", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  replyCategory(ex, deps_.history->CreateCategory(ex.req.ctx, Str(*body, "parent_id"), Str(*body, "title"),
                                             Str(*body, "color")));
}

void Handler::UpdateSessionCategory(Exchange& ex) {
  // Only the title changes here; parent and colour have their own routes.
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}, {"title", Field::kString}, {"color", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  // parent_id and color may stand in the body, so a client can send back a whole category, but
  // their values are dropped.
  replyCategory(ex, deps_.history->RenameCategory(ex.req.ctx, ex.req.Param("id"), Str(*body, "title")));
}

void Handler::SetSessionCategoryColor(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"color", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  // An absent colour reads as empty text, which clears the mark.
  replyCategory(ex, deps_.history->SetCategoryColor(ex.req.ctx, ex.req.Param("id"), Str(*body, "color")));
}

void Handler::MoveSessionCategory(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  // An empty parent_id moves the category to the top level. The service refuses a move that would
  // form a cycle.
  replyCategory(ex, deps_.history->MoveCategory(ex.req.ctx, ex.req.Param("id"), Str(*body, "parent_id")));
}

void Handler::DeleteSessionCategory(Exchange& ex) {
  // The result names the instances that were moved and the parent that took them; both are needed
  // below. On failure the handler returns before the live instances are touched.
  auto removal = deps_.history->DeleteCategory(ex.req.ctx, ex.req.Param("id"));
  if (!removal) return fail(ex, 400, removal.error());
  // The live instances follow their stored rows into the parent category.
  deps_.runtime->RememberCategories(removal->session_ids, removal->parent_id);
  // Starting from an explicit array makes a category without instances answer [] and not null.
  kit::OrderedJSON ids = kit::OrderedJSON::array();
  for (const auto& id : removal->session_ids) ids.push_back(id);
  kit::OrderedJSON out = kit::OrderedJSON::object();
  out["ok"] = true;
  out["parent_id"] = removal->parent_id;
  out["session_ids"] = std::move(ids);
  reply(ex, out);
}

void Handler::SetInstanceCategory(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"category_id", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  // Goes through the runtime, not history, because the live instance and its stored row must both
  // change. Empty text takes the instance out of its category.
  auto inst = deps_.runtime->SetCategory(ex.req.Param("id"), Str(*body, "category_id"));
  if (!inst) return fail(ex, 400, inst.error());
  reply(ex, core::ToJSON(*inst));
}

}  // namespace harness::handler
