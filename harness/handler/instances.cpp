// Instance routes: thin calls into the instance manager. A message is
// accepted with 202 and its run goes on in the background; its progress
// reaches the web UI over the live socket only.
#include <algorithm>
#include <cstdint>
#include <limits>

#include "harness/core/codec.h"
#include "harness/handler/handler.h"
#include "harness/history/service.h"
#include "harness/runtime/runtime.h"
#include "kit/strconv.h"
#include "kit/text.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// A decimal integer of the query, with an optional sign. Any 64-bit value
// is a valid limit: one beyond what a list can hold cuts nothing, so it is
// held at the largest int rather than refused.
kit::Result<int> ParseLimit(const std::optional<std::string>& raw) {
  std::string_view text = raw ? std::string_view(*raw) : std::string_view();
  auto v = kit::ParseInt(text);
  if (!v) return kit::Fail(v.error());
  return static_cast<int>(
      std::clamp<int64_t>(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

kit::OrderedJSON Items(const std::vector<core::SnapshotInstance>& list) {
  kit::OrderedJSON arr = kit::OrderedJSON::array();
  for (const auto& item : list) arr.push_back(core::ToJSON(item));
  return arr;
}

void Accepted(Exchange& ex) { ex.JSON(202, "{\"ok\":true}"); }

}  // namespace

void Handler::CreateInstance(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"workspace", Field::kString}, {"title", Field::kString}, {"model_id", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  auto inst = deps_.runtime->Create(Str(*body, "workspace"), Str(*body, "title"), Str(*body, "model_id"));
  if (!inst) return fail(ex, 400, inst.error());
  reply(ex, core::ToJSON(*inst));
}

void Handler::ListInstances(Exchange& ex) {
  auto limit = ParseLimit(ex.req.Query("limit"));
  if (!limit) return fail(ex, 400, kit::Wrap(limit.error(), "limit"));
  auto list = deps_.runtime->List(*limit);
  if (!list) return fail(ex, 400, list.error());
  reply(ex, Items(*list));
}

void Handler::GetInstance(Exchange& ex) {
  auto snap = deps_.runtime->Get(ex.req.Param("id"));
  if (!snap) return fail(ex, 404, snap.error());
  reply(ex, core::ToJSON(*snap));
}

void Handler::RenameInstance(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"title", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  auto inst = deps_.runtime->Rename(ex.req.Param("id"), Str(*body, "title"));
  if (!inst) return fail(ex, 400, inst.error());
  reply(ex, core::ToJSON(*inst));
}

void Handler::DeleteInstance(Exchange& ex) {
  std::string id = ex.req.Param("id");
  if (id.empty()) return fail(ex, 400, kit::Error("instance id is required"));
  std::vector<std::string> ids{id};
  if (auto st = deps_.runtime->Forget(ids); !st) return fail(ex, 400, st.error());
  if (auto st = deps_.history->Delete(ex.req.ctx, ids); !st) return fail(ex, 500, st.error());
  ok(ex);
}

void Handler::SendMessage(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"content", Field::kString},
                                  {"model_id", Field::kString},
                                  {"ui_page", Field::kString},
                                  {"ui_path", Field::kString},
                                  {"ui_detail", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  auto st = deps_.runtime->Send(ex.req.Param("id"), Str(*body, "content"), Str(*body, "model_id"), Str(*body, "ui_page"),
                           Str(*body, "ui_path"), Str(*body, "ui_detail"));
  if (!st) return fail(ex, 400, st.error());
  Accepted(ex);
}

void Handler::SetInstanceColor(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"color", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  auto inst = deps_.runtime->SetColor(ex.req.Param("id"), Str(*body, "color"));
  if (!inst) return fail(ex, 400, inst.error());
  reply(ex, core::ToJSON(*inst));
}

void Handler::SetInstanceWorkspace(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"workspace", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  auto inst = deps_.runtime->SetWorkspace(ex.req.Param("id"), Str(*body, "workspace"));
  if (!inst) return fail(ex, 400, inst.error());
  reply(ex, core::ToJSON(*inst));
}

void Handler::Cancel(Exchange& ex) {
  if (auto st = deps_.runtime->Cancel(ex.req.Param("id")); !st) return fail(ex, 400, st.error());
  ok(ex);
}

void Handler::Approve(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"call_id", Field::kString},
                                  {"approved", Field::kBool},
                                  {"permanent", Field::kBool},
                                  {"skip", Field::kBool}});
  if (!body) return fail(ex, 400, body.error());
  // An approved call runs its tool here; the answer waits for it.
  auto st = deps_.runtime->Approve(ex.req.Param("id"), Str(*body, "call_id"), Flag(*body, "approved"),
                              Flag(*body, "permanent"), Flag(*body, "skip"));
  if (!st) return fail(ex, 400, st.error());
  ok(ex);
}

void Handler::Answer(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"answers", Field::kStringMap}, {"skip", Field::kBool}, {"confirmed", Field::kBool}});
  if (!body) return fail(ex, 400, body.error());
  std::optional<std::map<std::string, std::string>> answers;
  if (Present(*body, "answers")) answers = StrMap(*body, "answers");
  if (Present(*body, "confirmed")) {
    if (!answers) answers.emplace();
    (*answers)["confirmed"] = Flag(*body, "confirmed") ? "true" : "false";
  }
  auto st = deps_.runtime->Answer(ex.req.Param("id"), answers ? &*answers : nullptr, Flag(*body, "skip"));
  if (!st) return fail(ex, 400, st.error());
  ok(ex);
}

}  // namespace harness::handler
