#include "harness/handler/errors.h"
#include "harness/handler/handler.h"
#include "harness/handler/mask.h"
#include "harness/persist/errors.h"
#include "harness/tool/mcp/item.h"
#include "kit/json.h"
#include "kit/jsonkey.h"
#include "kit/log.h"
#include "kit/timefmt.h"

namespace harness::handler {

using internal::httpx::Exchange;

kit::Error Empty<MCPManager>::missing() { return persist::ErrMCPServerNotFound; }

namespace {

// A server that is not stored is not found; any other failure is bad input.
constexpr ErrorStatus kMCPErrors[] = {
    {&persist::ErrMCPServerNotFound, 404},
};

int MCPStatus(const kit::Error& err) { return Lookup(err, kMCPErrors, 400); }

// "NAME=value" with the value masked; an entry without "=" unchanged.
std::string MaskEnvEntry(const std::string& entry) {
  auto eq = entry.find('=');
  if (eq == std::string::npos) return entry;
  return entry.substr(0, eq + 1) + MaskSecret(std::string_view(entry).substr(eq + 1));
}

kit::OrderedJSON mcpJSON(const tool::mcp::Item& item) {
  const persist::MCPServer& s = item.Server;
  kit::OrderedJSON env = kit::OrderedJSON::array();
  for (const auto& e : s.env) env.push_back(MaskEnvEntry(e));
  kit::OrderedJSON headers = kit::OrderedJSON::object();
  for (const auto& [k, v] : s.headers) headers[k] = MaskSecret(v);
  kit::OrderedJSON tools = kit::OrderedJSON::array();
  for (const auto& t : item.Tools) {
    tools.push_back({{"name", t.Name}, {"description", t.Description}, {"enabled", t.Enabled}});
  }
  return kit::OrderedJSON{{"id", s.id},
                          {"name", s.name},
                          {"command", s.command},
                          {"args", s.args},
                          {"env", std::move(env)},
                          {"url", s.url},
                          {"headers", std::move(headers)},
                          {"transport", s.transport},
                          {"scope", s.scope.empty() ? std::string(tool::mcp::kScopeGlobal) : s.scope},
                          {"source", s.source},
                          {"connected", item.Connected},
                          {"tools", std::move(tools)},
                          {"created_at", kit::FormatRFC3339Nano(s.created_at)},
                          {"updated_at", kit::FormatRFC3339Nano(s.updated_at)}};
}

// The body with the stored header and environment values put back where
// the client sent their masked forms. A body that is not one server of a
// readable document goes on unchanged, for the manager to refuse.
std::string KeepMaskedValues(const std::string& body, const persist::MCPServer& stored) {
  auto doc = kit::ParseJSON(body);
  if (!doc || !doc->is_object()) return body;
  const kit::JSON* servers = kit::FindKey(*doc, "mcpServers");
  if (!servers || !servers->is_object() || servers->size() != 1) return body;
  kit::JSON& entry = const_cast<kit::JSON&>(servers->begin().value());
  if (!entry.is_object()) return body;
  bool changed = false;
  if (const kit::JSON* h = kit::FindKey(entry, "headers"); h && h->is_object()) {
    kit::JSON& headers = const_cast<kit::JSON&>(*h);
    for (auto it = headers.begin(); it != headers.end(); ++it) {
      auto s = stored.headers.find(it.key());
      if (it->is_string() && s != stored.headers.end() && IsMaskOf(it->get_ref<const std::string&>(), s->second)) {
        *it = s->second;
        changed = true;
      }
    }
  }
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
          item = text.substr(0, eq + 1) + *s;
          changed = true;
        }
      }
    }
  }
  return changed ? kit::Dump(*doc, {.escape_html = false}) : body;
}

}  // namespace

void Handler::ListMCP(Exchange& ex) {
  auto items = deps_.mcps->List(ex.req.ctx);
  if (!items) return fail(ex, 500, items.error());
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& item : *items) {
    if (item.Server.source == "system") continue;
    out.push_back(mcpJSON(item));
  }
  reply(ex, out);
}

void Handler::CreateMCP(Exchange& ex) {
  std::string scope = ex.req.Query("scope").value_or("");
  auto items = deps_.mcps->ImportJSON(ex.req.ctx, ex.req.BodyText(), scope);
  if (!items) return fail(ex, 400, items.error());
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& item : *items) out.push_back(mcpJSON(item));
  reply(ex, kit::OrderedJSON{{"items", std::move(out)}});
}

void Handler::UpdateMCP(Exchange& ex) {
  std::string id = ex.req.Param("id");
  auto stored = deps_.mcps->Get(ex.req.ctx, id);
  if (!stored) return fail(ex, MCPStatus(stored.error()), stored.error());
  auto item = deps_.mcps->UpdateJSON(ex.req.ctx, id, KeepMaskedValues(ex.req.BodyText(), stored->Server));
  if (!item) return fail(ex, MCPStatus(item.error()), item.error());
  reply(ex, mcpJSON(*item));
}

void Handler::SetMCPScope(Exchange& ex) {
  auto body = decodeJSON(ex.req, {{"scope", Field::kString}});
  if (!body) return fail(ex, 400, body.error());
  auto item = deps_.mcps->SetScope(ex.req.ctx, ex.req.Param("id"), Str(*body, "scope"));
  if (!item) return fail(ex, MCPStatus(item.error()), item.error());
  reply(ex, mcpJSON(*item));
}

void Handler::DeleteMCP(Exchange& ex) {
  if (auto st = deps_.mcps->Delete(ex.req.ctx, ex.req.Param("id")); !st) {
    return fail(ex, MCPStatus(st.error()), st.error());
  }
  ok(ex);
}

}  // namespace harness::handler
