// Rule routes: list, create, read, change and delete.
#include "harness/handler/rules.h"

#include "harness/handler/route.h"
#include "harness/rule/service.h"
#include "harness/view/view.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// Answers the rule routes by turning each request into a call on the shared rule service and its
// result into JSON. Create and update first decode the body against one field list, so a body that
// fails to decode never reaches the service. A handler returns at its first failure, which keeps
// it to a single reply, and names the kind of failure (kFailed, kRecord, kRefused or kRecordSave)
// for the reply helper. Routes ties paths to handlers and shares ownership of the object with
// them.
void replyRule(Exchange& ex, const kit::Result<persist::Rule>& r) {
  if (!r) return fail(ex, r.error(), kRecord);
  reply(ex, view::Rule(*r));
}

// Create and update share this list, so version is a known field in both, though only update reads
// it.
const std::initializer_list<FieldSpec> kRuleBody = {
    {"name", Field::kString}, {"content", Field::kString}, {"enabled", Field::kBool}, {"version", Field::kString}};

}  // namespace

void Rules::ListRules(Exchange& ex) {
  auto all = rules_->List(ex.req.ctx);
  if (!all) return fail(ex, all.error(), kFailed);
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& r : *all) {
    // Rules with source "system" are left out; if no others exist the answer is an empty array.
    if (r.source == "system") continue;
    out.push_back(view::Rule(r));
  }
  reply(ex, out);
}

void Rules::CreateRule(Exchange& ex) {
  auto body = decodeJSON(ex.req, kRuleBody);
  if (!body) return fail(ex, body.error(), kRefused);
  auto r = rules_->Create(ex.req.ctx, Str(*body, "name"), Str(*body, "content"), Flag(*body, "enabled"));
  if (!r) return fail(ex, r.error(), kRefused);
  reply(ex, view::Rule(*r));
}

void Rules::GetRule(Exchange& ex) { replyRule(ex, rules_->Get(ex.req.ctx, ex.req.Param("id"))); }

void Rules::UpdateRule(Exchange& ex) {
  auto body = decodeJSON(ex.req, kRuleBody);
  if (!body) return fail(ex, body.error(), kRefused);
  // The version is read before the service is called, so a body with an unusable one leaves the
  // rule untouched.
  auto version = internal::httpapi::Version(*body);
  if (!version) return fail(ex, version.error(), kRefused);
  auto r = rules_->Update(ex.req.ctx, ex.req.Param("id"), Str(*body, "name"), Str(*body, "content"),
                          Flag(*body, "enabled"), *version);
  if (!r) {
    // The callback reads the rule again as it is stored now, for use in answering the failed save.
    // It captures locals by reference, so it must not outlive this handler.
    return failSave(ex, r.error(), kRecordSave, [&]() -> kit::Result<kit::OrderedJSON> {
      auto now = rules_->Get(ex.req.ctx, ex.req.Param("id"));
      if (!now) return kit::Fail(now.error());
      return view::Rule(*now);
    });
  }
  reply(ex, view::Rule(*r));
}

void Rules::DeleteRule(Exchange& ex) {
  if (auto st = rules_->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    return fail(ex, st.error(), kRecord);
  }
  ok(ex);
}

internal::httpx::Routes Rules::Routes(std::shared_ptr<Rules> h) {
  using internal::httpx::Bind;
  return {
      {"GET", "/rules", Bind(h, &Rules::ListRules)},
      {"POST", "/rules", Bind(h, &Rules::CreateRule)},
      {"GET", "/rules/:id", Bind(h, &Rules::GetRule)},
      {"PUT", "/rules/:id", Bind(h, &Rules::UpdateRule)},
      {"DELETE", "/rules/:id", Bind(h, &Rules::DeleteRule)},
  };
}

}  // namespace harness::handler
