// Experience routes: list, create, read, change and delete.
#include "harness/handler/experiences.h"

#include "harness/experience/service.h"
#include "harness/handler/route.h"
#include "harness/view/view.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// Shared by reading and updating, so both answer a missing record alike. Through kRecord a missing
// experience becomes 404, while a failed store stays 400.
void replyExperience(Exchange& ex, const kit::Result<persist::Experience>& e) {
  if (!e) return fail(ex, e.error(), kRecord);
  reply(ex, view::Experience(*e));
}

// Shared by create and update, so both refuse the same wrong types: a numeric title fails as
// "decode json: ..." with 400. The list's backing array lives as long as this namespace-scope
// constant.
const std::initializer_list<FieldSpec> kExperienceBody = {
    {"title", Field::kString}, {"content", Field::kString}, {"enabled", Field::kBool}};

}  // namespace

void Experiences::ListExperiences(Exchange& ex) {
  auto all = experiences_->List(ex.req.ctx);
  // No single record is asked for, so a failure here is the store's and answers 500.
  if (!all) return fail(ex, all.error(), kFailed);
  // Made an array up front, so that no experiences answer as [] and not as null.
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& e : *all) out.push_back(view::Experience(e));
  reply(ex, out);
}

void Experiences::CreateExperience(Exchange& ex) {
  auto body = decodeJSON(ex.req, kExperienceBody);
  if (!body) return fail(ex, body.error(), kRefused);
  // An absent "enabled" reads as false, so a new experience is off unless the caller turns it on.
  auto e = experiences_->Create(ex.req.ctx, Str(*body, "title"), Str(*body, "content"), Flag(*body, "enabled"));
  if (!e) return fail(ex, e.error(), kRefused);
  reply(ex, view::Experience(*e));
}

void Experiences::GetExperience(Exchange& ex) {
  replyExperience(ex, experiences_->Get(ex.req.ctx, ex.req.Param("id")));
}

void Experiences::UpdateExperience(Exchange& ex) {
  auto body = decodeJSON(ex.req, kExperienceBody);
  if (!body) return fail(ex, body.error(), kRefused);
  // Replaces all three values: leaving out "enabled" switches an enabled experience off.
  replyExperience(ex, experiences_->Update(ex.req.ctx, ex.req.Param("id"), Str(*body, "title"),
                                           Str(*body, "content"), Flag(*body, "enabled")));
}

void Experiences::DeleteExperience(Exchange& ex) {
  // Deleting the same id twice answers 404 the second time.
  if (auto st = experiences_->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    return fail(ex, st.error(), kRecord);
  }
  ok(ex);
}

// The name after the colon must stay "id", since the handlers read the parameter by that name.
internal::httpx::Routes Experiences::Routes(std::shared_ptr<Experiences> h) {
  using internal::httpx::Bind;
  return {
      {"GET", "/experiences", Bind(h, &Experiences::ListExperiences)},
      {"POST", "/experiences", Bind(h, &Experiences::CreateExperience)},
      {"GET", "/experiences/:id", Bind(h, &Experiences::GetExperience)},
      {"PUT", "/experiences/:id", Bind(h, &Experiences::UpdateExperience)},
      {"DELETE", "/experiences/:id", Bind(h, &Experiences::DeleteExperience)},
  };
}

}  // namespace harness::handler
