// Experience and rule routes: five each, to list, create, read, change and
// delete the records.
#include "harness/handler/errors.h"
#include "harness/handler/handler.h"
#include "harness/persist/errors.h"
#include "kit/timefmt.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

constexpr ErrorStatus kExperienceErrors[] = {{&persist::ErrExperienceNotFound, 404}};
constexpr ErrorStatus kRuleErrors[] = {{&persist::ErrRuleNotFound, 404}};

kit::OrderedJSON experienceJSON(const persist::Experience& e) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["id"] = e.id;
  j["title"] = e.title;
  j["content"] = e.content;
  j["enabled"] = e.enabled;
  j["created_at"] = kit::FormatStored(e.created_at);
  j["updated_at"] = kit::FormatStored(e.updated_at);
  return j;
}

kit::OrderedJSON ruleJSON(const persist::Rule& r) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["id"] = r.id;
  j["name"] = r.name;
  j["content"] = r.content;
  j["enabled"] = r.enabled;
  j["source"] = r.source;
  j["created_at"] = kit::FormatStored(r.created_at);
  j["updated_at"] = kit::FormatStored(r.updated_at);
  return j;
}

void replyExperience(Exchange& ex, const kit::Result<persist::Experience>& e) {
  if (!e) return fail(ex, Lookup(e.error(), kExperienceErrors, 400), e.error());
  reply(ex, experienceJSON(*e));
}

void replyRule(Exchange& ex, const kit::Result<persist::Rule>& r) {
  if (!r) return fail(ex, Lookup(r.error(), kRuleErrors, 400), r.error());
  reply(ex, ruleJSON(*r));
}

const std::initializer_list<FieldSpec> kExperienceBody = {
    {"title", Field::kString}, {"content", Field::kString}, {"enabled", Field::kBool}};
const std::initializer_list<FieldSpec> kRuleBody = {
    {"name", Field::kString}, {"content", Field::kString}, {"enabled", Field::kBool}};

}  // namespace

void Handler::ListExperiences(Exchange& ex) {
  auto all = deps_.experiences->List(ex.req.ctx);
  if (!all) return fail(ex, 500, all.error());
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& e : *all) out.push_back(experienceJSON(e));
  reply(ex, out);
}

void Handler::CreateExperience(Exchange& ex) {
  auto body = decodeJSON(ex.req, kExperienceBody);
  if (!body) return fail(ex, 400, body.error());
  auto e = deps_.experiences->Create(ex.req.ctx, Str(*body, "title"), Str(*body, "content"), Flag(*body, "enabled"));
  if (!e) return fail(ex, 400, e.error());
  reply(ex, experienceJSON(*e));
}

void Handler::GetExperience(Exchange& ex) {
  replyExperience(ex, deps_.experiences->Get(ex.req.ctx, ex.req.Param("id")));
}

void Handler::UpdateExperience(Exchange& ex) {
  auto body = decodeJSON(ex.req, kExperienceBody);
  if (!body) return fail(ex, 400, body.error());
  replyExperience(ex, deps_.experiences->Update(ex.req.ctx, ex.req.Param("id"), Str(*body, "title"),
                                                Str(*body, "content"), Flag(*body, "enabled")));
}

void Handler::DeleteExperience(Exchange& ex) {
  if (auto st = deps_.experiences->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    return fail(ex, Lookup(st.error(), kExperienceErrors, 400), st.error());
  }
  ok(ex);
}

void Handler::ListRules(Exchange& ex) {
  auto all = deps_.rules->List(ex.req.ctx);
  if (!all) return fail(ex, 500, all.error());
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& r : *all) {
    if (r.source == "system") continue;
    out.push_back(ruleJSON(r));
  }
  reply(ex, out);
}

void Handler::CreateRule(Exchange& ex) {
  auto body = decodeJSON(ex.req, kRuleBody);
  if (!body) return fail(ex, 400, body.error());
  auto r = deps_.rules->Create(ex.req.ctx, Str(*body, "name"), Str(*body, "content"), Flag(*body, "enabled"));
  if (!r) return fail(ex, 400, r.error());
  reply(ex, ruleJSON(*r));
}

void Handler::GetRule(Exchange& ex) { replyRule(ex, deps_.rules->Get(ex.req.ctx, ex.req.Param("id"))); }

void Handler::UpdateRule(Exchange& ex) {
  auto body = decodeJSON(ex.req, kRuleBody);
  if (!body) return fail(ex, 400, body.error());
  replyRule(ex, deps_.rules->Update(ex.req.ctx, ex.req.Param("id"), Str(*body, "name"), Str(*body, "content"),
                                    Flag(*body, "enabled")));
}

void Handler::DeleteRule(Exchange& ex) {
  if (auto st = deps_.rules->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    return fail(ex, Lookup(st.error(), kRuleErrors, 400), st.error());
  }
  ok(ex);
}

}  // namespace harness::handler
