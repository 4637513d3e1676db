// Instance routes: thin calls into the instance manager. A message is
// accepted with 202 and its run goes on in the background; its progress
// reaches the web UI over the live socket only.
#include "harness/handler/instances.h"

#include <algorithm>
#include <cstdint>
#include <limits>

#include "harness/core/codec.h"
#include "harness/handler/route.h"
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
  // A missing limit goes to the parser as empty text and is refused there like "abc", so a caller
  // has to name a limit; there is no default.
  std::string_view text = raw ? std::string_view(*raw) : std::string_view();
  auto v = kit::ParseInt(text);
  if (!v) return kit::Fail(v.error());
  // The clamp works on the 64-bit value, before the cast. With a 32-bit int, 99999999999 becomes
  // 2147483647, where a bare cast would wrap it to 1215752191. A large negative stays negative, so
  // the manager's check for a limit above zero still refuses it.
  return static_cast<int>(
      std::clamp<int64_t>(*v, std::numeric_limits<int>::min(), std::numeric_limits<int>::max()));
}

// Starts from an explicit array so that an empty list goes out as [] and not as null.
kit::OrderedJSON Items(const std::vector<core::SnapshotInstance>& list) {
  kit::OrderedJSON arr = kit::OrderedJSON::array();
  for (const auto& item : list) arr.push_back(core::ToJSON(item));
  return arr;
}

// The same body as a plain ok, under status 202: the message was taken, and nothing is said about
// how its run ends.
void Accepted(Exchange& ex) { ex.JSON(Code::kAccepted, "{\"ok\":true}"); }

}  // namespace

// Any of the three fields may be left out. The manager then fills in its own folder for the
// workspace, a default title and a model; an unknown model_id is refused.
void Instances::CreateInstance(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"workspace", Field::kString}, {"title", Field::kString}, {"model_id", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  auto inst = runtime_->Create(Str(*body, "workspace"), Str(*body, "title"), Str(*body, "model_id"));
  if (!inst) return fail(ex, inst.error(), kRefused);
  reply(ex, core::ToJSON(*inst));
}

// Two kinds of bad limit read differently. Text that does not parse gets the "limit: " prefix
// here, while a number such as 0 parses and is refused by the manager in its own words.
void Instances::ListInstances(Exchange& ex) {
  auto limit = ParseLimit(ex.req.Query("limit"));
  if (!limit) return fail(ex, kit::Wrap(limit.error(), "limit"), kRefused);
  auto list = runtime_->List(*limit);
  if (!list) return fail(ex, list.error(), kRefused);
  reply(ex, Items(*list));
}

// The one route here that answers a failed lookup with 404. The others report an unknown id as a
// refusal, status 400.
void Instances::GetInstance(Exchange& ex) {
  auto snap = runtime_->Get(ex.req.Param("id"));
  if (!snap) return fail(ex, snap.error(), kMissing);
  reply(ex, core::ToJSON(*snap));
}

void Instances::RenameInstance(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"title", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  auto inst = runtime_->Details().Rename(ex.req.Param("id"), Str(*body, "title"));
  if (!inst) return fail(ex, inst.error(), kRefused);
  reply(ex, core::ToJSON(*inst));
}

// The manager forgets the instance before its stored rows go. In the other order a run still in
// progress could store its row again after the delete. If the second step fails, the instance is
// already gone from the manager but rows may remain; the request can be repeated, since an id that
// names nothing is no error.
void Instances::DeleteInstance(Exchange& ex) {
  std::string id = ex.req.Param("id");
  if (id.empty()) return fail(ex, kit::Error::Invalid("instance id is required"));
  std::vector<std::string> ids{id};
  if (auto st = runtime_->Forget(ids); !st) return fail(ex, st.error(), kRefused);
  if (auto st = history_->Delete(ex.req.ctx, ids); !st) return fail(ex, st.error(), kFailed);
  ok(ex);
}

// Only what Send refuses up front, such as empty content or an instance that is already running,
// can reach this answer. Content is passed on untrimmed, so a message of blanks is accepted.
void Instances::SendMessage(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"content", Field::kString},
                                  {"model_id", Field::kString},
                                  {"ui_page", Field::kString},
                                  {"ui_path", Field::kString},
                                  {"ui_detail", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  auto st = runtime_->Send(ex.req.Param("id"), {.content = Str(*body, "content"),
                                                .model_id = Str(*body, "model_id"),
                                                .ui_page = Str(*body, "ui_page"),
                                                .ui_path = Str(*body, "ui_path"),
                                                .ui_detail = Str(*body, "ui_detail")});
  if (!st) return fail(ex, st.error(), kRefused);
  Accepted(ex);
}

void Instances::SetInstanceColor(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"color", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  auto inst = runtime_->Details().SetColor(ex.req.Param("id"), Str(*body, "color"));
  if (!inst) return fail(ex, inst.error(), kRefused);
  reply(ex, core::ToJSON(*inst));
}

void Instances::SetInstanceWorkspace(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"workspace", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  auto inst = runtime_->Details().SetWorkspace(ex.req.Param("id"), Str(*body, "workspace"));
  if (!inst) return fail(ex, inst.error(), kRefused);
  reply(ex, core::ToJSON(*inst));
}

void Instances::Cancel(Exchange& ex) {
  if (auto st = runtime_->Cancel(ex.req.Param("id")); !st) return fail(ex, st.error(), kRefused);
  ok(ex);
}

// Flags left out count as false, so a body with only call_id is a rejection. Which flags may go
// together is checked by the manager: skip excludes the other two, and permanent needs approved.
void Instances::Approve(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"call_id", Field::kString},
                                  {"approved", Field::kBool},
                                  {"permanent", Field::kBool},
                                  {"skip", Field::kBool}});
  if (!body) return fail(ex, body.error(), kRefused);
  // An approved call runs its tool here; the answer waits for it.
  auto st = runtime_->Approve(ex.req.Param("id"), Str(*body, "call_id"), Flag(*body, "approved"),
                              Flag(*body, "permanent"), Flag(*body, "skip"));
  if (!st) return fail(ex, st.error(), kRefused);
  ok(ex);
}

void Instances::Answer(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"answers", Field::kStringMap}, {"skip", Field::kBool}, {"confirmed", Field::kBool}});
  if (!body) return fail(ex, body.error(), kRefused);
  // Stays empty when the body has neither answers nor confirmed, so the manager can tell "nothing
  // sent" from an empty map.
  std::optional<std::map<std::string, std::string>> answers;
  if (Present(*body, "answers")) answers = StrMap(*body, "answers");
  // The manager takes answers as a map of text, so confirmed travels as one more entry:
  // {"answers":{"q1":"red"},"confirmed":true} becomes q1=red, confirmed=true. It replaces an
  // answer of the same name. Presence is tested, not the value, so a lone confirmed=false still
  // counts as an answer.
  if (Present(*body, "confirmed")) {
    if (!answers) answers.emplace();
    (*answers)["confirmed"] = Flag(*body, "confirmed") ? "true" : "false";
  }
  // The pointer refers to a local map and is valid for this call only.
  auto st = runtime_->Answer(ex.req.Param("id"), answers ? &*answers : nullptr, Flag(*body, "skip"));
  if (!st) return fail(ex, st.error(), kRefused);
  ok(ex);
}

// The ":id" in these patterns is the name the handlers pass to Param; renaming it means changing
// both.
internal::httpx::Routes Instances::Routes(std::shared_ptr<Instances> h) {
  using internal::httpx::Bind;
  return {
      {"POST", "/instances", Bind(h, &Instances::CreateInstance)},
      {"GET", "/instances", Bind(h, &Instances::ListInstances)},
      {"GET", "/instances/:id", Bind(h, &Instances::GetInstance)},
      {"PATCH", "/instances/:id", Bind(h, &Instances::RenameInstance)},
      {"DELETE", "/instances/:id", Bind(h, &Instances::DeleteInstance)},
      {"POST", "/instances/:id/messages", Bind(h, &Instances::SendMessage)},
      {"PUT", "/instances/:id/color", Bind(h, &Instances::SetInstanceColor)},
      {"PUT", "/instances/:id/workspace", Bind(h, &Instances::SetInstanceWorkspace)},
      {"POST", "/instances/:id/cancel", Bind(h, &Instances::Cancel)},
      {"POST", "/instances/:id/approve", Bind(h, &Instances::Approve)},
      {"POST", "/instances/:id/answers", Bind(h, &Instances::Answer)},
  };
}

}  // namespace harness::handler
