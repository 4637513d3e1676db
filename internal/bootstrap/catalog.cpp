/*
 * Turns the seed catalogue into a seedCatalog from either of two encodings, JSON text or flat
 * records. ParseCatalog has parseInto walk the six lists through readRows, which wraps each
 * element in a Row, from which the list's lambda pulls typed fields; the first mismatch travels up
 * through CATALOG_TRY and is wrapped and logged. ReadFlatCatalog reads by position, without keys,
 * and asks once at the end whether the bytes were sound. Both fill a local catalogue and return it
 * only on success, so a caller gets no half-read one.
 */
#include "internal/bootstrap/catalog.h"

#include <utility>

#include <fmt/format.h>

#include "kit/flat.h"
#include "kit/json.h"
#include "kit/log.h"

namespace internal::bootstrap {

namespace {

// Members of one catalogue row: absent and null leave the field empty; a
// value of another type refuses the document.
class Row {
 public:
  // Keeps a reference to the element, so a Row must not outlive the document; readRows makes one
  // just for the duration of a read call.
  Row(const kit::JSON& j, std::string where) : j_(j), where_(std::move(where)) {}

  kit::Status Str(const char* key, std::string& out) const {
    const kit::JSON* v = find(key);
    // Returns success without touching out, which leaves the default of the row struct in place.
    if (!v) return {};
    if (!v->is_string()) return mismatch(*v, key, "string");
    out = v->get<std::string>();
    return {};
  }
  kit::Status Bool(const char* key, bool& out) const {
    const kit::JSON* v = find(key);
    if (!v) return {};
    if (!v->is_boolean()) return mismatch(*v, key, "bool");
    out = v->get<bool>();
    return {};
  }
  kit::Status Strs(const char* key, std::vector<std::string>& out) const {
    const kit::JSON* v = find(key);
    if (!v) return {};
    if (!v->is_array()) return mismatch(*v, key, "[]string");
    for (const auto& e : *v) {
      // A null inside the list is refused, although a null list counts as absent. The message then
      // asks for "string", while a value that is no list at all asks for "[]string".
      if (!e.is_string()) return mismatch(e, key, "string");
      out.push_back(e.get<std::string>());
    }
    return {};
  }

 private:
  const kit::JSON* find(const char* key) const {
    auto it = j_.find(key);
    // Folding null into "not there" here is what gives all three getters the same rule.
    return it == j_.end() || it->is_null() ? nullptr : &*it;
  }
  kit::Status mismatch(const kit::JSON& v, const char* key, const char* want) const {
    // For {"tools": [{"enabled": "yes"}]} this reads "json: cannot unmarshal string into field
    // tools.enabled of type bool".
    return kit::Failf("json: cannot unmarshal {} into field {}.{} of type {}", kit::JSONTypeName(v), where_, key,
                      want);
  }

  const kit::JSON& j_;
  std::string where_;
};

// Returns from the function it stands in; inside a lambda that is only the lambda, whose status
// readRows passes on with another use. Commas in a lambda argument do no harm because they sit
// within the parentheses of the readRows call.
#define CATALOG_TRY(expr)                   \
  if (auto st_ = (expr); !st_) {              \
    return kit::Fail(std::move(st_.error())); \
  }

// The rows of one list of the document; absent and null read as none.
template <typename T, typename F>
kit::Status readRows(const kit::JSON& doc, const char* key, std::vector<T>& out, F read) {
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return {};
  if (!it->is_array()) {
    return kit::Failf("json: cannot unmarshal {} into field seedCatalog.{} of type array", kit::JSONTypeName(*it),
                      key);
  }
  for (const auto& e : *it) {
    T row;
    // A null element skips the reading but is still appended, so [null] gives one row with default
    // fields, not an empty list.
    if (!e.is_null()) {
      if (!e.is_object()) {
        return kit::Failf("json: cannot unmarshal {} into field seedCatalog.{} of type object",
                          kit::JSONTypeName(e), key);
      }
      CATALOG_TRY(read(Row(e, key), row));
    }
    out.push_back(std::move(row));
  }
  return {};
}

kit::Status parseInto(const kit::JSON& doc, seedCatalog& c) {
  // The text "null" is a valid document and gives an empty catalogue.
  if (doc.is_null()) return {};
  if (!doc.is_object()) {
    return kit::Failf("json: cannot unmarshal {} into Go value of type seedCatalog", kit::JSONTypeName(doc));
  }
  // The lists are read one after the other and the first fault ends the reading, so a document
  // with several faults reports just one.
  CATALOG_TRY(readRows(doc, "dict", c.dict, [](const Row& r, dictSeed& d) -> kit::Status {
    CATALOG_TRY(r.Str("key", d.key));
    return r.Str("value", d.value);
  }));
  CATALOG_TRY(readRows(doc, "rules", c.rules, [](const Row& r, ruleSeed& d) -> kit::Status {
    CATALOG_TRY(r.Str("id", d.id));
    CATALOG_TRY(r.Str("name", d.name));
    CATALOG_TRY(r.Str("content", d.content));
    return r.Bool("enabled", d.enabled);
  }));
  CATALOG_TRY(readRows(doc, "skills", c.skills, [](const Row& r, skillSeed& d) -> kit::Status {
    CATALOG_TRY(r.Str("id", d.id));
    CATALOG_TRY(r.Str("name", d.name));
    CATALOG_TRY(r.Str("description", d.description));
    CATALOG_TRY(r.Str("content", d.content));
    CATALOG_TRY(r.Str("scope", d.scope));
    return r.Bool("enabled", d.enabled);
  }));
  CATALOG_TRY(readRows(doc, "tools", c.tools, [](const Row& r, toolSeed& d) -> kit::Status {
    CATALOG_TRY(r.Str("name", d.name));
    CATALOG_TRY(r.Bool("enabled", d.enabled));
    return r.Str("permission", d.permission);
  }));
  CATALOG_TRY(readRows(doc, "mcp", c.mcp, [](const Row& r, mcpSeed& d) -> kit::Status {
    CATALOG_TRY(r.Str("id", d.id));
    CATALOG_TRY(r.Str("name", d.name));
    CATALOG_TRY(r.Str("url", d.url));
    CATALOG_TRY(r.Str("transport", d.transport));
    CATALOG_TRY(r.Str("scope", d.scope));
    CATALOG_TRY(r.Str("command", d.command));
    return r.Strs("args", d.args);
  }));
  CATALOG_TRY(readRows(doc, "agents", c.agents, [](const Row& r, agentSeed& d) -> kit::Status {
    CATALOG_TRY(r.Str("id", d.id));
    CATALOG_TRY(r.Str("name", d.name));
    CATALOG_TRY(r.Str("group", d.group));
    CATALOG_TRY(r.Str("description", d.description));
    CATALOG_TRY(r.Strs("capabilities", d.capabilities));
    CATALOG_TRY(r.Str("system_prompt", d.system_prompt));
    CATALOG_TRY(r.Str("model_id", d.model_id));
    CATALOG_TRY(r.Bool("bind_subagent_mcp", d.bind_subagent_mcp));
    CATALOG_TRY(r.Strs("extra_tools", d.extra_tools));
    CATALOG_TRY(r.Str("skill_name", d.skill_name));
    CATALOG_TRY(r.Str("skill_description", d.skill_description));
    return r.Str("skill_content", d.skill_content);
  }));
  return {};
}

}  // namespace

kit::Result<seedCatalog> ParseCatalog(std::string_view json) {
  seedCatalog c;
  auto doc = kit::ParseJSON(json);
  // Joins syntax errors and type mismatches into one status, so both get the same prefix and a
  // single log line.
  kit::Status st = doc ? parseInto(*doc, c) : kit::Status(kit::Fail(doc.error()));
  if (!st) {
    kit::Error err = kit::Wrap(st.error(), "parse bootstrap catalog");
    kit::LogLine(err.message());
    return kit::Fail(err);
  }
  return c;
}

namespace {

template <typename T, typename F>
void flatRows(kit::FlatReader& in, std::vector<T>& out, F read) {
  // The count from the input sizes the list before any row is read, and the rows are then filled
  // in place.
  out.resize(in.Count());
  for (auto& row : out) read(row);
}

}  // namespace

// The order of the build step that writes the records.
kit::Result<seedCatalog> ReadFlatCatalog(std::string_view flat) {
  kit::FlatReader in(flat);
  seedCatalog c;
  // One statement per field, since the order of the reads is the record format. Swapping two
  // strings would put texts under the wrong names without any error.
  flatRows(in, c.dict, [&](dictSeed& d) {
    d.key = in.Str();
    d.value = in.Str();
  });
  flatRows(in, c.rules, [&](ruleSeed& d) {
    d.id = in.Str();
    d.name = in.Str();
    d.content = in.Str();
    d.enabled = in.Bool();
  });
  flatRows(in, c.skills, [&](skillSeed& d) {
    d.id = in.Str();
    d.name = in.Str();
    d.description = in.Str();
    d.content = in.Str();
    d.scope = in.Str();
    d.enabled = in.Bool();
  });
  flatRows(in, c.tools, [&](toolSeed& d) {
    d.name = in.Str();
    d.enabled = in.Bool();
    d.permission = in.Str();
  });
  flatRows(in, c.mcp, [&](mcpSeed& d) {
    d.id = in.Str();
    d.name = in.Str();
    d.url = in.Str();
    d.transport = in.Str();
    d.scope = in.Str();
    d.command = in.Str();
    d.args = in.Strs();
  });
  flatRows(in, c.agents, [&](agentSeed& d) {
    d.id = in.Str();
    d.name = in.Str();
    d.group = in.Str();
    d.description = in.Str();
    d.capabilities = in.Strs();
    d.system_prompt = in.Str();
    d.model_id = in.Str();
    d.bind_subagent_mcp = in.Bool();
    d.extra_tools = in.Strs();
    d.skill_name = in.Str();
    d.skill_description = in.Str();
    d.skill_content = in.Str();
  });
  // Checked once, after all lists, instead of after each read. Whatever the reads returned after a
  // damaged spot is dropped here, and bytes left over count as damage too.
  if (!in.Done()) {
    kit::Error err("read bootstrap catalog: damaged records");
    kit::LogLine(err.message());
    return kit::Fail(err);
  }
  return c;
}

}  // namespace internal::bootstrap
