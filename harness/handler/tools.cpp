#include "harness/core/tool.h"
#include "harness/handler/capabilities.h"
#include "harness/handler/errors.h"
#include "harness/handler/handler.h"
#include "harness/tool/registry.h"
#include "harness/tool/service.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// A missing name or list of names, an unknown tool and an invalid permission
// are refused input; anything else failed to store.
constexpr ErrorStatus kToolErrors[] = {
    {&tool::ErrUnknownTool, 400},
    {&tool::ErrToolNameRequired, 400},
    {&tool::ErrToolNamesRequired, 400},
    {&core::ErrInvalidPermission, 400},
};

}  // namespace

void Handler::ListTools(Exchange& ex) {
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& t : deps_.tools->List()) out.push_back(tool::ToJSON(t));
  reply(ex, out);
}

void Handler::UpdateToolsBatch(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"names", Field::kStrings}, {"enabled", Field::kBool}});
  if (!body) return fail(ex, 400, body.error());
  std::vector<std::string> names = Strs(*body, "names");
  auto updated = deps_.tools->UpdateEnabled(ex.req.ctx, names, Flag(*body, "enabled"));
  if (!updated) return fail(ex, Lookup(updated.error(), kToolErrors, 500), updated.error());
  // An MCP server keeps the flags of its own tools in its record.
  for (const auto& t : *updated) {
    if (auto st = deps_.mcps->SetToolEnabled(ex.req.ctx, t.Name, t.Enabled); !st) return fail(ex, 500, st.error());
  }
  kit::OrderedJSON items = kit::OrderedJSON::array();
  for (const auto& t : *updated) items.push_back(tool::ToJSON(t));
  reply(ex, kit::OrderedJSON{{"items", std::move(items)}});
}

void Handler::UpdateTool(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"enabled", Field::kBool}, {"permission", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  auto updated = deps_.tools->Update(ex.req.ctx, ex.req.Param("name"), Flag(*body, "enabled"), Str(*body, "permission"));
  if (!updated) return fail(ex, Lookup(updated.error(), kToolErrors, 500), updated.error());
  if (auto st = deps_.mcps->SetToolEnabled(ex.req.ctx, updated->Name, updated->Enabled); !st) {
    return fail(ex, 500, st.error());
  }
  reply(ex, tool::ToJSON(*updated));
}

}  // namespace harness::handler
