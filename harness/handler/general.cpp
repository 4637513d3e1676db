/*
 * Reads and saves the general settings as one group, never a single member. A save decodes the
 * body by type, passes the values to the service together with the version the caller last read,
 * if any, and answers with the group the service returns. Bounds are left to the service, and a
 * failed save hands on a way to fetch the current group.
 */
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
  // The optional "version" is the group as the caller read it.
  auto body = decodeJSON(ex.req, {{"experience_enabled", Field::kBool},
                                  {"experience_read_limit", Field::kInt},
                                  {"agent_open_enabled", Field::kBool},
                                  {"subagent_max_count", Field::kInt},
                                  {"version", Field::kObject}});
  if (!body) return fail(ex, body.error(), kRefused);
  // Stays empty when the caller sent no version, which keeps that case apart from a version whose
  // members are all false or 0.
  std::optional<general::Settings> version;
  if (Present(*body, "version")) {
    const kit::JSON& v = (*body)["version"];
    // Members absent from the version read as false or 0 too, so {} stands for {false, 0, false,
    // 0}.
    version = general::Settings{Flag(v, "experience_enabled"), Int(v, "experience_read_limit"),
                                Flag(v, "agent_open_enabled"), Int(v, "subagent_max_count")};
  }
  auto s = general_->Save(ex.req.ctx, Flag(*body, "experience_enabled"), Int(*body, "experience_read_limit"),
                          Flag(*body, "agent_open_enabled"), Int(*body, "subagent_max_count"), version);
  if (!s) {
    // Reads the settings again only if called, so it gives the group as it stands after the
    // failure. It captures by reference and is valid only until this function returns.
    return failSave(ex, s.error(), kRefusedSave, [&]() -> kit::Result<kit::OrderedJSON> {
      auto now = general_->Get(ex.req.ctx);
      if (!now) return kit::Fail(now.error());
      return general::ToJSON(*now);
    });
  }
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
