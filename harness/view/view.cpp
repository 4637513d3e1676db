/*
 * Turns stored records into ordered JSON objects, with one builder for each kind of record. Most
 * builders copy field by field and cannot report an error; Model and Models return a Result
 * because the stored extra body has to be parsed first. API keys, header values and the values of
 * environment entries go through kit::MaskSecret on the way out. Times become text here, in the
 * stored format for all records but MCP servers. The key names are what readers of the JSON depend
 * on, so a renamed struct field must not change them.
 */
#include "harness/view/view.h"

#include <string>
#include <vector>

#include "harness/persist/values.h"
#include "internal/httpapi/listing.h"
#include "kit/secretmask.h"
#include "kit/timefmt.h"

namespace harness::view {

kit::OrderedJSON Experience(const persist::Experience& e) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = e.id;
  v["title"] = e.title;
  v["content"] = e.content;
  v["enabled"] = e.enabled;
  v["created_at"] = kit::FormatStored(e.created_at);
  v["updated_at"] = kit::FormatStored(e.updated_at);
  return v;
}

kit::OrderedJSON Rule(const persist::Rule& r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = r.id;
  v["name"] = r.name;
  v["content"] = r.content;
  v["enabled"] = r.enabled;
  v["source"] = r.source;
  v["created_at"] = kit::FormatStored(r.created_at);
  v["updated_at"] = kit::FormatStored(r.updated_at);
  return v;
}

// The four list fields go through one helper, so that readers find an array under each of those
// keys whatever the record holds.
kit::OrderedJSON AgentProfile(const persist::AgentProfile& p) {
  // An absent list becomes an empty one, giving [] and not null.
  auto list = [](const persist::StringList& l) { return l ? *l : std::vector<std::string>{}; };
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = p.id;
  v["name"] = p.name;
  v["description"] = p.description;
  v["capabilities"] = list(p.capabilities);
  v["model_id"] = p.model_id;
  v["system_prompt"] = p.system_prompt;
  v["enabled"] = p.enabled;
  v["source"] = p.source;
  v["tool_names"] = list(p.tool_names);
  v["skill_ids"] = list(p.skill_ids);
  v["mcp_ids"] = list(p.mcp_ids);
  v["created_at"] = kit::FormatStored(p.created_at);
  v["updated_at"] = kit::FormatStored(p.updated_at);
  return v;
}

kit::OrderedJSON SessionCategory(const persist::SessionCategory& c) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = c.id;
  v["parent_id"] = c.parent_id;
  v["title"] = c.title;
  v["color"] = c.color;
  v["created_at"] = kit::FormatStored(c.created_at);
  v["updated_at"] = kit::FormatStored(c.updated_at);
  return v;
}

kit::OrderedJSON PreviewItem(const persist::PreviewItem& p) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = p.id;
  v["instance_id"] = p.instance_id;
  v["path"] = p.path;
  v["title"] = p.title;
  v["created_at"] = kit::FormatStored(p.created_at);
  v["updated_at"] = kit::FormatStored(p.updated_at);
  return v;
}

// Both parsing steps come before the object is built, so a bad extra body gives an error and no
// partial view.
kit::Result<kit::OrderedJSON> Model(const persist::LLMModel& m) {
  // The stored value is checked and brought to text first, then that text is parsed again as
  // ordered JSON. This way "extra_body" appears as nested JSON and not as a quoted string.
  auto extra = persist::ParseExtraBody(m.extra_body);
  if (!extra) return kit::Fail(extra.error());
  auto object = kit::ParseOrderedJSON(extra->text);
  if (!object) return kit::Fail(object.error());
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = m.id;
  v["name"] = m.name;
  // The only field of the model that is masked; the full key must not be put into the view.
  v["openai_api_key"] = kit::MaskSecret(m.openai_api_key);
  v["openai_model"] = m.openai_model;
  v["openai_base_url"] = m.openai_base_url;
  v["chat_mode"] = m.chat_mode;
  v["system_prompt"] = m.system_prompt;
  v["extra_body"] = std::move(*object);
  v["max_steps"] = m.max_steps;
  v["context_window"] = m.context_window;
  v["created_at"] = kit::FormatStored(m.created_at);
  v["updated_at"] = kit::FormatStored(m.updated_at);
  return v;
}

// One model that cannot be shown fails the whole list with that model's error, so a caller never
// gets a list with a silent gap. No models give an empty array.
kit::Result<kit::OrderedJSON> Models(const std::vector<persist::LLMModel>& models) {
  kit::OrderedJSON out = kit::OrderedJSON::array();
  for (const auto& m : models) {
    auto v = Model(m);
    if (!v) return v;
    out.push_back(std::move(*v));
  }
  return out;
}

kit::OrderedJSON HistorySession(const persist::HistorySession& s) {
  // Empty names are dropped: "Read", "", "Shell" gives ["Read", "Shell"]. The "tool_count" below
  // is copied from the record and is not the length of this array.
  kit::OrderedJSON tools = kit::OrderedJSON::array();
  for (const auto& name : s.tool_names) {
    if (!name.empty()) tools.push_back(name);
  }
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["instance_id"] = s.instance_id;
  v["parent_id"] = s.parent_id;
  v["title"] = s.title;
  v["status"] = s.status;
  v["model_id"] = s.model_id;
  v["model"] = s.model;
  v["workspace"] = s.workspace;
  v["depth"] = s.depth;
  // The key is "role" although the field is agent_role.
  v["role"] = s.agent_role;
  v["label"] = s.label;
  v["message_count"] = s.message_count;
  v["tool_count"] = s.tool_count;
  v["step_count"] = s.step_count;
  v["tool_names"] = std::move(tools);
  v["snippet"] = s.snippet;
  v["category_id"] = s.category_id;
  v["created_at"] = kit::FormatStored(s.created_at);
  v["updated_at"] = kit::FormatStored(s.updated_at);
  return v;
}

// All keys are written whatever the kind of the record, so a reader finds the same set in each.
// Values such as the arguments and the request are passed on as the record holds them, without the
// parsing that Model does for its extra body.
kit::OrderedJSON HistoryRecord(const persist::HistoryRecord& r) {
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = r.id;
  v["instance_id"] = r.instance_id;
  v["kind"] = r.kind;
  v["role"] = r.role;
  v["content"] = r.content;
  v["tool_name"] = r.tool_name;
  v["tool_call_id"] = r.tool_call_id;
  v["arguments"] = r.arguments;
  v["output"] = r.output;
  v["is_error"] = r.is_error;
  v["model"] = r.model;
  v["step"] = r.step;
  v["input_tokens"] = r.input_tokens;
  v["output_tokens"] = r.output_tokens;
  v["cached_tokens"] = r.cached_tokens;
  v["duration_ms"] = r.duration_ms;
  v["stop_reason"] = r.stop_reason;
  v["status"] = r.status;
  v["error"] = r.error;
  v["request_json"] = r.request_json;
  v["created_at"] = kit::FormatStored(r.created_at);
  return v;
}

namespace {

// An environment entry "NAME=value" with its value masked.
std::string MaskEnvEntry(const std::string& entry) {
  // Splits at the first '=', so a value may hold more of them: "OPTS=a=b" keeps "OPTS=" and masks
  // "a=b" as a whole. An entry without '=' has no value part and comes back unchanged.
  auto eq = entry.find('=');
  if (eq == std::string::npos) return entry;
  return entry.substr(0, eq + 1) + kit::MaskSecret(std::string_view(entry).substr(eq + 1));
}

}  // namespace

// The file list and the refusal come from the caller, as they are not taken from the stored
// record.
kit::OrderedJSON Skill(const persist::Skill& s, const std::vector<std::string>& files,
                       const std::optional<kit::Refusal>& refused) {
  kit::OrderedJSON j = kit::OrderedJSON::object();
  j["id"] = s.id;
  j["name"] = s.name;
  j["description"] = s.description;
  j["content"] = s.content;
  j["path"] = s.path;
  j["scope"] = s.scope;
  j["source"] = s.source;
  j["enabled"] = s.enabled;
  j["files"] = files;
  j["created_at"] = kit::FormatStored(s.created_at);
  j["updated_at"] = kit::FormatStored(s.updated_at);
  // The key exists only for a refused skill, so its presence is itself the signal; it is not
  // written as null.
  if (refused) j["refused"] = internal::httpapi::RefusalJSON(*refused);
  return j;
}

// Joins the stored settings with the live state, which the caller supplies as the connected flag
// and the tools.
kit::OrderedJSON MCPServer(const persist::MCPServer& s, bool connected, const std::vector<MCPTool>& tools) {
  kit::OrderedJSON env = kit::OrderedJSON::array();
  // The names of the variables stay readable, so a user can see which are set.
  for (const auto& e : s.env) env.push_back(MaskEnvEntry(e));
  kit::OrderedJSON headers = kit::OrderedJSON::object();
  // Header names are kept as keys and only their values are masked.
  for (const auto& [k, v] : s.headers) headers[k] = kit::MaskSecret(v);
  // Stays an empty array when the caller passes no tools.
  kit::OrderedJSON listed = kit::OrderedJSON::array();
  for (const auto& t : tools) {
    listed.push_back({{"name", t.name}, {"description", t.description}, {"enabled", t.enabled}});
  }
  // An empty stored scope is shown as the global one, so readers need no rule of their own for it.
  // The arrays and the header object built above are moved in and must not be used afterwards.
  // Times are written in RFC 3339 form with fractions of a second, unlike in the other views.
  kit::OrderedJSON j{{"id", s.id},
                     {"name", s.name},
                     {"command", s.command},
                     {"args", s.args},
                     {"env", std::move(env)},
                     {"url", s.url},
                     {"headers", std::move(headers)},
                     {"transport", s.transport},
                     {"scope", s.scope.empty() ? std::string(persist::kMCPScopeGlobal) : s.scope},
                     {"source", s.source},
                     {"connected", connected},
                     {"tools", std::move(listed)},
                     {"created_at", kit::FormatRFC3339Nano(s.created_at)},
                     {"updated_at", kit::FormatRFC3339Nano(s.updated_at)}};
  // Added after the fixed keys because it is optional: a server that was not refused has no such
  // key.
  if (s.refused) j["refused"] = internal::httpapi::RefusalJSON(*s.refused);
  return j;
}

}  // namespace harness::view
