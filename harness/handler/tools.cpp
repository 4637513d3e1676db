#include "harness/core/tool.h"
#include "harness/handler/capabilities.h"
#include "harness/handler/handler.h"
#include "harness/tool/registry.h"
#include "harness/tool/service.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// An unknown tool or permission is refused input; anything else failed to
// store.
int ToolStatus(const kit::Error& err, std::string_view permission) {
  if (kit::Is(err, tool::ErrUnknownTool) || !core::ParsePermission(permission)) return 400;
  return 500;
}

}  // namespace

void Handler::ListTools(Exchange& ex) {
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& t : tools_->List()) out.push_back(tool::ToJSON(t));
  reply(ex, out);
}

void Handler::UpdateToolsBatch(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"names", Field::kStrings}, {"enabled", Field::kBool}});
  if (!body) return fail(ex, 400, body.error());
  std::vector<std::string> names = Strs(*body, "names");
  auto updated = tools_->UpdateEnabled(ex.req.ctx, names, Flag(*body, "enabled"));
  if (!updated) {
    // Each name keeps its current (valid) permission, so only an empty list,
    // an empty name or an unknown name is a refusal.
    bool refused = names.empty() || kit::Is(updated.error(), tool::ErrUnknownTool) ||
                   kit::Is(updated.error(), tool::ErrToolNameRequired);
    int status = refused ? 400 : 500;
    return fail(ex, status, updated.error());
  }
  // An MCP server keeps the flags of its own tools in its record.
  for (const auto& t : *updated) {
    if (auto st = mcps_->SetToolEnabled(ex.req.ctx, t.Name, t.Enabled); !st) return fail(ex, 500, st.error());
  }
  kit::OrderedJSON items = kit::OrderedJSON::array();
  for (const auto& t : *updated) items.push_back(tool::ToJSON(t));
  reply(ex, kit::OrderedJSON{{"items", std::move(items)}});
}

void Handler::UpdateTool(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"enabled", Field::kBool}, {"permission", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  std::string permission = Str(*body, "permission");
  auto updated = tools_->Update(ex.req.ctx, ex.req.Param("name"), Flag(*body, "enabled"), permission);
  if (!updated) return fail(ex, ToolStatus(updated.error(), permission), updated.error());
  if (auto st = mcps_->SetToolEnabled(ex.req.ctx, updated->Name, updated->Enabled); !st) {
    return fail(ex, 500, st.error());
  }
  reply(ex, tool::ToJSON(*updated));
}

}  // namespace harness::handler
