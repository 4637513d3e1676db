#include "harness/handler/general.h"

#include "harness/general/service.h"
#include "harness/handler/route.h"

namespace harness::handler {

using internal::httpx::Exchange;

void General::GetGeneral(Exchange& ex) {
  auto s = general_->Get(ex.req.ctx);
  if (!s) return fail(ex, s.error(), kFailed);
  reply(ex, general::ToJSON(*s));
}

void General::SaveGeneral(Exchange& ex) {
  // The whole group is sent each time: an absent member reads as false or 0.
  auto body = decodeJSON(ex.req, {{"experience_enabled", Field::kBool},
                                  {"experience_read_limit", Field::kInt},
                                  {"agent_open_enabled", Field::kBool},
                                  {"subagent_max_count", Field::kInt}});
  if (!body) return fail(ex, body.error(), kRefused);
  auto s = general_->Save(ex.req.ctx, Flag(*body, "experience_enabled"), Int(*body, "experience_read_limit"),
                          Flag(*body, "agent_open_enabled"), Int(*body, "subagent_max_count"));
  if (!s) return fail(ex, s.error(), kRefused);
  reply(ex, general::ToJSON(*s));
}

internal::httpx::Routes General::Routes(std::shared_ptr<General> h) {
  using internal::httpx::Bind;
  return {
      {"GET", "/general", Bind(h, &General::GetGeneral)},
      {"PUT", "/general", Bind(h, &General::SaveGeneral)},
  };
}

}  // namespace harness::handler
