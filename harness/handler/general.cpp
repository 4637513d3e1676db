#include "harness/general/service.h"
#include "harness/handler/handler.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Handler::GetGeneral(Exchange& ex) {
  auto s = deps_.general->Get(ex.req.ctx);
  if (!s) return fail(ex, 500, s.error());
  reply(ex, general::ToJSON(*s));
}

void Handler::SaveGeneral(Exchange& ex) {
  // The whole group is sent each time: an absent member reads as false or 0.
  auto body = decodeJSON(ex.req, {{"experience_enabled", Field::kBool},
                                  {"experience_read_limit", Field::kInt},
                                  {"agent_open_enabled", Field::kBool},
                                  {"subagent_max_count", Field::kInt}});
  if (!body) return fail(ex, 400, body.error());
  auto s = deps_.general->Save(ex.req.ctx, Flag(*body, "experience_enabled"), Int(*body, "experience_read_limit"),
                          Flag(*body, "agent_open_enabled"), Int(*body, "subagent_max_count"));
  if (!s) return fail(ex, 400, s.error());
  reply(ex, general::ToJSON(*s));
}

}  // namespace harness::handler
