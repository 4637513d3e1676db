// Instance category routes: the category tree (list, create, rename,
// colour, move, delete) and filing one instance in a category.
#include "harness/handler/categories.h"

#include <string>
#include <vector>

#include "harness/core/codec.h"
#include "harness/handler/route.h"
#include "harness/history/service.h"
#include "harness/persist/history.h"
#include "harness/runtime/runtime.h"
#include "harness/view/view.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// Common ending of the create, rename, colour and move routes. A service error goes out as
// kRefused; otherwise the answer is the category as the service returned it, not as the request
// spelled it.
void replyCategory(Exchange& ex, const kit::Result<persist::SessionCategory>& c) {
  if (!c) return fail(ex, c.error(), kRefused);
  reply(ex, view::SessionCategory(*c));
}

}  // namespace

// The tree goes out as a flat array in the order ListCategories gave. This request has no body and
// no id to refuse, so a service error is answered as kFailed here, unlike in the other routes.
void Categories::ListSessionCategories(Exchange& ex) {
  auto all = history_->ListCategories(ex.req.ctx);
  if (!all) return fail(ex, all.error(), kFailed);
  // Starting from an explicit array makes an empty tree answer [] rather than null.
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& c : *all) out.push_back(view::SessionCategory(c));
  reply(ex, out);
}

// The handler checks only that the body decodes. Whether the parent, title and colour are
// acceptable is left to CreateCategory, whose error is passed on by replyCategory.
void Categories::CreateSessionCategory(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}, {"title", Field::kString}, {"color", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  replyCategory(ex, history_->CreateCategory(ex.req.ctx, Str(*body, "parent_id"), Str(*body, "title"),
                                             Str(*body, "color")));
}

void Categories::UpdateSessionCategory(Exchange& ex) {
  // Only the title changes here; parent and colour have their own routes.
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}, {"title", Field::kString}, {"color", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  // The id comes from the path and only title is read from the body, so a body cannot point the
  // rename at another category.
  replyCategory(ex, history_->RenameCategory(ex.req.ctx, ex.req.Param("id"), Str(*body, "title")));
}

void Categories::SetSessionCategoryColor(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"color", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  replyCategory(ex, history_->SetCategoryColor(ex.req.ctx, ex.req.Param("id"), Str(*body, "color")));
}

void Categories::MoveSessionCategory(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"parent_id", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  replyCategory(ex, history_->MoveCategory(ex.req.ctx, ex.req.Param("id"), Str(*body, "parent_id")));
}

void Categories::DeleteSessionCategory(Exchange& ex) {
  auto removal = history_->DeleteCategory(ex.req.ctx, ex.req.Param("id"));
  // Returning here keeps the runtime untouched when the deletion is refused, so live instances
  // change category only after the stored deletion succeeded.
  if (!removal) return fail(ex, removal.error(), kRefused);
  // The live instances follow their stored rows into the parent category.
  runtime_->Details().RememberCategories(removal->session_ids, removal->parent_id);
  // The answer tells the client which sessions moved and where to. Sessions a and b moved to
  // parent p give ok true, parent_id "p" and session_ids ["a","b"].
  kit::OrderedJSON ids = kit::OrderedJSON::array();
  for (const auto& id : removal->session_ids) ids.push_back(id);
  kit::OrderedJSON out = kit::OrderedJSON::object();
  out["ok"] = true;
  out["parent_id"] = removal->parent_id;
  out["session_ids"] = std::move(ids);
  reply(ex, out);
}

// Filing goes through the runtime's details rather than history_, and the answer is the updated
// instance, not a category.
void Categories::SetInstanceCategory(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"category_id", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  auto inst = runtime_->Details().SetCategory(ex.req.Param("id"), Str(*body, "category_id"));
  if (!inst) return fail(ex, inst.error(), kRefused);
  reply(ex, core::ToJSON(*inst));
}

// Handlers read the path value with Param("id"), so the :id in a pattern and that name must change
// together. Patterns may repeat as long as the method differs, as with PATCH and DELETE.
internal::httpx::Routes Categories::Routes(std::shared_ptr<Categories> h) {
  using internal::httpx::Bind;
  return {
      {"PUT", "/instances/:id/category", Bind(h, &Categories::SetInstanceCategory)},
      {"GET", "/session-categories", Bind(h, &Categories::ListSessionCategories)},
      {"POST", "/session-categories", Bind(h, &Categories::CreateSessionCategory)},
      {"PATCH", "/session-categories/:id", Bind(h, &Categories::UpdateSessionCategory)},
      {"PUT", "/session-categories/:id/color", Bind(h, &Categories::SetSessionCategoryColor)},
      {"POST", "/session-categories/:id/move", Bind(h, &Categories::MoveSessionCategory)},
      {"DELETE", "/session-categories/:id", Bind(h, &Categories::DeleteSessionCategory)},
  };
}

}  // namespace harness::handler
