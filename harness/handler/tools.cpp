/*
 * Answers the tool list and changes tool preferences, one by one or as a batch. A change goes to
 * the tool service first, and what that returns is then handed to the MCP server admin, so a
 * change the service refuses never reaches the admin. The two steps are not undone together: when
 * the admin fails, the client gets an error while the preference stays changed.
 */
#include "harness/handler/tools.h"

#include "harness/handler/route.h"
#include "harness/tool/mcp/item.h"
#include "harness/tool/registry.h"
#include "harness/tool/service.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Tools::ListTools(Exchange& ex) {
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& t : tools_->List()) out.push_back(tool::ToJSON(t));
  reply(ex, out);
}

void Tools::UpdateToolsBatch(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"names", Field::kStrings}, {"enabled", Field::kBool}});
  if (!body) return fail(ex, body.error(), kRefused);
  std::vector<std::string> names = Strs(*body, "names");
  auto updated = tools_->UpdateEnabled(ex.req.ctx, names, Flag(*body, "enabled"));
  if (!updated) return fail(ex, updated.error(), kToolStatuses);
  // An MCP server keeps the flags of its own tools in its record.
  for (const auto& t : *updated) {
    // The first failure ends the loop, so later tools are not handed on, though the service has
    // already changed the whole batch.
    if (auto st = mcps_->SetToolEnabled(ex.req.ctx, t.Name, t.Enabled); !st) return fail(ex, st.error(), kFailed);
  }
  kit::OrderedJSON items = kit::OrderedJSON::array();
  for (const auto& t : *updated) items.push_back(tool::ToJSON(t));
  reply(ex, kit::OrderedJSON{{"items", std::move(items)}});
}

void Tools::UpdateTool(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"enabled", Field::kBool}, {"permission", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  // Both fields are passed on even when absent: {"permission":"auto"} alone also switches the tool
  // off.
  auto updated = tools_->Update(ex.req.ctx, ex.req.Param("name"), Flag(*body, "enabled"), Str(*body, "permission"));
  if (!updated) return fail(ex, updated.error(), kToolStatuses);
  // Takes the name and flag from the service's answer, not from the request.
  if (auto st = mcps_->SetToolEnabled(ex.req.ctx, updated->Name, updated->Enabled); !st) {
    return fail(ex, st.error(), kFailed);
  }
  reply(ex, tool::ToJSON(*updated));
}

internal::httpx::Routes Tools::Routes(std::shared_ptr<Tools> h) {
  using internal::httpx::Bind;
  return {
      {"GET", "/tools", Bind(h, &Tools::ListTools)},
      {"PUT", "/tools/batch", Bind(h, &Tools::UpdateToolsBatch)},
      {"PUT", "/tools/:name", Bind(h, &Tools::UpdateTool)},
  };
}

}  // namespace harness::handler
