/*
 * Turns HTTP requests for MCP servers into calls on the shared ServerAdmin and its results into
 * JSON answers. A request's context, id and body go in; an error goes back through fail, and an
 * item through the one rendering that list, create, update and scope change share. An update first
 * reads the stored server, because a client that was shown masked secrets sends those masks back,
 * and they must become real values again before the manager stores the document. The handler keeps
 * no state between requests.
 */
#include "harness/handler/mcp.h"

#include "harness/handler/mask.h"
#include "harness/handler/route.h"
#include "harness/tool/mcp/item.h"
#include "harness/view/view.h"
#include "kit/json.h"
#include "kit/jsonkey.h"
#include "kit/log.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

kit::OrderedJSON mcpJSON(const tool::mcp::Item& item) {
  std::vector<view::MCPTool> tools;
  tools.reserve(item.Tools.size());
  for (const auto& t : item.Tools) tools.push_back({t.Name, t.Description, t.Enabled});
  return view::MCPServer(item.Server, item.Connected, tools);
}

// The body with the stored header and environment values put back where
// the client sent their masked forms. A body that is not one server of a
// readable document goes on unchanged, for the manager to refuse.
std::string KeepMaskedValues(const std::string& body, const persist::MCPServer& stored) {
  auto doc = kit::ParseJSON(body);
  if (!doc || !doc->is_object()) return body;
  const kit::JSON* servers = kit::FindKey(*doc, "mcpServers");
  if (!servers || !servers->is_object() || servers->size() != 1) return body;
  // FindKey gives const pointers, but doc is a local that is not const, so writing through them
  // here and below is allowed and changes doc itself.
  kit::JSON& entry = const_cast<kit::JSON&>(servers->begin().value());
  if (!entry.is_object()) return body;
  bool changed = false;
  if (const kit::JSON* h = kit::FindKey(entry, "headers"); h && h->is_object()) {
    kit::JSON& headers = const_cast<kit::JSON&>(*h);
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      auto s = stored.headers.find(it.key());
      // A stored "Bearer secret-1234" is shown as "********1234"; only that mask under the same
      // header name is replaced, and other text goes on as a new value.
      if (it->is_string() && s != stored.headers.end() && IsMaskOf(it->get_ref<const std::string&>(), s->second)) {
        *it = s->second;
        changed = true;
      }
    }
  }
  // Stored env entries are NAME=value strings split at the first '=', so "A=b=c" yields "b=c" for
  // A. No entry gives nullopt, which differs from a stored empty value.
  auto stored_env = [&](std::string_view name) -> std::optional<std::string> {
    for (const auto& e : stored.env) {
      auto eq = e.find('=');
      if (eq != std::string::npos && std::string_view(e).substr(0, eq) == name) return e.substr(eq + 1);
    }
    return std::nullopt;
  };
  if (const kit::JSON* e = kit::FindKey(entry, "env"); e && (e->is_object() || e->is_array())) {
    kit::JSON& env = const_cast<kit::JSON&>(*e);
    if (env.is_object()) {
      for (auto it = env.begin(); it != env.end(); ++it) {
        auto s = stored_env(it.key());
        if (it->is_string() && s && IsMaskOf(it->get_ref<const std::string&>(), *s)) {
          *it = *s;
          changed = true;
        }
      }
    } else {
      for (auto& item : env) {
        if (!item.is_string()) continue;
        const std::string& text = item.get_ref<const std::string&>();
        auto eq = text.find('=');
        if (eq == std::string::npos) continue;
        auto s = stored_env(std::string_view(text).substr(0, eq));
        if (s && IsMaskOf(std::string_view(text).substr(eq + 1), *s)) {
          // "FOO=********" with "bar" stored becomes "FOO=bar". text refers into item, so the new
          // string is built in full before the assignment replaces it.
          item = text.substr(0, eq + 1) + *s;
          changed = true;
        }
      }
    }
  }
  // Without a restored value the client's own bytes go on, not a re-serialised copy.
  return changed ? kit::Dump(*doc, {.escape_html = false}) : body;
}

}  // namespace

void MCPServers::ListMCP(Exchange& ex) {
  auto items = mcps_->List(ex.req.ctx);
  if (!items) return fail(ex, items.error(), kFailed);
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& item : *items) {
    // Left out here, though CreateMCP still answers with a system server it has just made.
    if (item.Server.source == "system") continue;
    out.push_back(mcpJSON(item));
  }
  reply(ex, out);
}

void MCPServers::CreateMCP(Exchange& ex) {
  std::string scope = ex.req.Query("scope").value_or("");
  auto items = mcps_->ImportJSON(ex.req.ctx, ex.req.BodyText(), scope);
  if (!items) return fail(ex, items.error(), kRefused);
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& item : *items) out.push_back(mcpJSON(item));
  reply(ex, kit::OrderedJSON{{"items", std::move(out)}});
}

void MCPServers::UpdateMCP(Exchange& ex) {
  std::string id = ex.req.Param("id");
  // Read before the update for its real secrets; an unknown id therefore fails here, whatever the
  // body holds.
  auto stored = mcps_->Get(ex.req.ctx, id);
  if (!stored) return fail(ex, stored.error(), kRecord);
  auto item = mcps_->UpdateJSON(ex.req.ctx, id, KeepMaskedValues(ex.req.BodyText(), stored->Server));
  if (!item) return fail(ex, item.error(), kRecord);
  reply(ex, mcpJSON(*item));
}

void MCPServers::SetMCPScope(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"scope", Field::kString}});
  if (!body) return fail(ex, body.error(), kRefused);
  auto item = mcps_->SetScope(ex.req.ctx, ex.req.Param("id"), Str(*body, "scope"));
  if (!item) return fail(ex, item.error(), kRecord);
  reply(ex, mcpJSON(*item));
}

void MCPServers::DeleteMCP(Exchange& ex) {
  if (auto st = mcps_->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    return fail(ex, st.error(), kRecord);
  }
  ok(ex);
}

internal::httpx::Routes MCPServers::Routes(std::shared_ptr<MCPServers> h) {
  using internal::httpx::Bind;
  return {
      {"GET", "/mcp", Bind(h, &MCPServers::ListMCP)},
      {"POST", "/mcp", Bind(h, &MCPServers::CreateMCP)},
      {"PUT", "/mcp/:id/scope", Bind(h, &MCPServers::SetMCPScope)},
      {"PUT", "/mcp/:id", Bind(h, &MCPServers::UpdateMCP)},
      {"DELETE", "/mcp/:id", Bind(h, &MCPServers::DeleteMCP)},
  };
}

}  // namespace harness::handler
