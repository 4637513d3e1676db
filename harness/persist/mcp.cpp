// sqliteMCP: configured MCP servers. Header values and env values are sealed
// at rest; a value without the seal marker is read as legacy clear text.
#include "harness/persist/mcp.h"

#include "harness/persist/store.h"
#include "kit/json.h"

namespace harness::persist {

namespace {

using internal::secret::Box;
using internal::sqlite::ErrNoRows;

// Keeps configured MCP servers in the mcp_servers table and turns rows back into MCPServer values.
// Create and Update run NormalizeMCP, ValidateMCP and EncodeMCPLists before any SQL, so bad input
// or a failed seal leaves the table as it was. Reads meet in Scan, which decodes the JSON columns,
// opens the sealed values and parses the times; Get and GetByName reach it through GetWhere, List
// calls it per row. The column order here is shared by the SELECTs, the INSERT's bound values and
// Scan's numeric indexes, so the three must change together.
constexpr const char* kServerColumns =
    "id, name, command, args_json, env_json, url, headers_json, transport, scope, source, connected, tools_json, "
    "created_at, updated_at";

// normalizeMCP: lists and maps are always present in C++; an empty scope is
// "global".
void NormalizeMCP(MCPServer& s) {
  // Must run before ValidateMCP, which would refuse the empty scope. Scan calls it as well, so a
  // row stored with a blank scope reads as "global".
  if (s.scope.empty()) s.scope = "global";
}

// Stops at the first failed check, so the order decides which message a caller sees. A placeholder
// that List makes for a refused row can't be written back: its command and url are empty, so some
// check here fails for whatever transport it has.
kit::Status ValidateMCP(const MCPServer& s) {
  if (s.id.empty()) return kit::Fail("mcp id is required");
  if (s.name.empty()) return kit::Fail("mcp name is required");
  if (s.transport.empty()) return kit::Fail("mcp transport is required");
  if (s.scope != "global" && s.scope != "subagent") {
    return kit::Failf("mcp scope must be {} or {}", kit::Quote("global"), kit::Quote("subagent"));
  }
  if (s.source != "app" && s.source != "system") return kit::Failf("mcp source must be {} or {}", "app", "system");
  // The transport decides which field is needed: a "stdio" server may have a blank url, and an
  // "http" or "sse" server a blank command.
  if (s.transport == "stdio") {
    if (s.command.empty()) return kit::Fail("mcp command is required");
  } else if (s.transport == "http" || s.transport == "sse") {
    if (s.url.empty()) return kit::Fail("mcp url is required");
  } else {
    return kit::Failf("mcp transport {} is not supported", kit::Quote(s.transport));
  }
  if (s.created_at.IsZero()) return kit::Fail("mcp created_at is required");
  if (s.updated_at.IsZero()) return kit::Fail("mcp updated_at is required");
  return {};
}

// An env entry "NAME=value" is stored with its value sealed, so the name stays
// readable; an entry without "=" is sealed whole.
kit::Result<std::string> SealEnv(Box& box, const std::string& entry) {
  // Splits at the first "=", so a value may hold more of them: "A=b=c" gives eq = 1, keeps "A="
  // readable and seals "b=c". "A=" still has its empty value passed to Seal.
  size_t eq = entry.find('=');
  if (eq == std::string::npos) return box.Seal(entry);
  auto v = box.Seal(std::string_view(entry).substr(eq + 1));
  if (!v) return v;
  return entry.substr(0, eq + 1) + *v;
}

kit::Result<std::string> OpenEnv(Box& box, const std::string& entry) {
  // The whole-entry check comes first because the sealed form of an entry without "=" must not be
  // split, even if its text held one. Otherwise the part after the first "=" goes to Open: for a
  // legacy "TOKEN=abc" eq is 5 and Open gets "abc", which has no marker and reads as clear text.
  if (Box::IsSealed(entry)) return box.Open(entry);
  size_t eq = entry.find('=');
  if (eq == std::string::npos) return entry;
  auto v = box.Open(std::string_view(entry).substr(eq + 1));
  if (!v) return v;
  return entry.substr(0, eq + 1) + *v;
}

// JSON texts for args_json, env_json, headers_json and tools_json, ready to bind. The env and
// header values inside are already sealed; args and tools are in clear.
struct EncodedMCP {
  std::string args, env, headers, tools;
};

// Builds the four texts for both Create and Update, so the two write the same format. The first
// failure ends it, and the caller then returns before touching the database.
kit::Result<EncodedMCP> EncodeMCPLists(Box& box, const MCPServer& s) {
  EncodedMCP out;
  kit::JSON args = kit::JSON::array();
  for (const auto& a : s.args) args.push_back(a);
  out.args = kit::Dump(args);

  kit::JSON env = kit::JSON::array();
  for (const auto& e : s.env) {
    auto sealed = SealEnv(box, e);
    if (!sealed) return kit::Fail(Logged(sealed.error(), "marshal mcp env"));
    env.push_back(*sealed);
  }
  out.env = kit::Dump(env);

  kit::JSON headers = kit::JSON::object();
  // Header names stay readable as the object's keys; just the values are sealed.
  for (const auto& [name, value] : s.headers) {
    auto sealed = box.Seal(value);
    if (!sealed) return kit::Fail(Logged(sealed.error(), "marshal mcp headers"));
    headers[name] = *sealed;
  }
  out.headers = kit::Dump(headers);

  kit::OrderedJSON tools = kit::OrderedJSON::array();
  for (const auto& t : s.tools) {
    kit::OrderedJSON o = kit::OrderedJSON::object();
    o["name"] = t.name;
    if (!t.remote_name.empty()) o["remote_name"] = t.remote_name;
    o["description"] = t.description;
    // The schema arrives as text but is stored as nested JSON, not as a quoted string, so it has
    // to parse. One tool with malformed parameters fails the whole write. DecodeTools dumps it
    // back to text, so spacing may differ from what was given.
    if (!t.parameters.empty()) {
      auto params = kit::ParseOrderedJSON(t.parameters);
      if (!params) return kit::Fail(Logged(params.error(), "marshal mcp tools"));
      o["parameters"] = std::move(*params);
    }
    o["enabled"] = t.enabled;
    tools.push_back(std::move(o));
  }
  out.tools = kit::Dump(tools);
  return out;
}

// A JSON column that must hold an array of texts; "null" is an empty list.
kit::Result<std::vector<std::string>> DecodeTexts(const std::string& text) {
  auto v = kit::ParseJSON(text);
  if (!v) return kit::Fail(v.error());
  std::vector<std::string> out;
  // Null is accepted for the column as a whole; a null element inside the array is refused below
  // as not being a string.
  if (v->is_null()) return out;
  if (!v->is_array()) return kit::Failf("cannot decode {} into a list of texts", kit::JSONTypeName(*v));
  for (const auto& el : *v) {
    if (!el.is_string()) return kit::Failf("cannot decode {} into a text", kit::JSONTypeName(el));
    out.push_back(el.get<std::string>());
  }
  return out;
}

// Returns the values as stored, still sealed; Scan opens them afterwards.
kit::Result<std::map<std::string, std::string>> DecodeHeaders(const std::string& text) {
  auto v = kit::ParseJSON(text);
  if (!v) return kit::Fail(v.error());
  std::map<std::string, std::string> out;
  if (v->is_null()) return out;
  if (!v->is_object()) return kit::Failf("cannot decode {} into a map of texts", kit::JSONTypeName(*v));
  for (const auto& [k, el] : v->items()) {
    if (!el.is_string()) return kit::Failf("cannot decode {} into a text", kit::JSONTypeName(el));
    out[k] = el.get<std::string>();
  }
  return out;
}

// Reads what EncodeMCPLists wrote. Absent or null fields keep the MCPTool defaults, so a tool
// without "enabled" reads as disabled, while a known text field of the wrong type fails the whole
// list.
kit::Result<std::vector<MCPTool>> DecodeTools(const std::string& text) {
  auto v = kit::ParseOrderedJSON(text);
  if (!v) return kit::Fail(v.error());
  std::vector<MCPTool> out;
  if (v->is_null()) return out;
  if (!v->is_array()) return kit::Failf("cannot decode {} into a list of tools", kit::JSONTypeName(*v));
  for (const auto& el : *v) {
    if (!el.is_object()) return kit::Failf("cannot decode {} into a tool", kit::JSONTypeName(el));
    MCPTool t;
    for (const auto& [k, f] : el.items()) {
      if (k == "parameters") {
        // Any non-null JSON value is turned back into text here; its shape is not checked.
        if (!f.is_null()) t.parameters = kit::Dump(f);
        continue;
      }
      if (k == "enabled") {
        if (!f.is_boolean() && !f.is_null()) return kit::Failf("cannot decode {} into tool.enabled", kit::JSONTypeName(f));
        t.enabled = f.is_boolean() && f.get<bool>();
        continue;
      }
      // Picks the text member this key fills, or nullptr for an unknown key. The null test comes
      // before the type test, so an unknown key is skipped whatever type its value has.
      std::string* field = k == "name" ? &t.name : k == "remote_name" ? &t.remote_name
                           : k == "description" ? &t.description : nullptr;
      if (field == nullptr || f.is_null()) continue;
      if (!f.is_string()) return kit::Failf("cannot decode {} into tool.{}", kit::JSONTypeName(f), k);
      *field = f.get<std::string>();
    }
    out.push_back(std::move(t));
  }
  return out;
}

// Holds no state between calls beyond the database target and the shared Box. The same Box seals
// on write and opens on read.
class sqliteMCP final : public MCPRepository {
 public:
  sqliteMCP(Target db, std::shared_ptr<Box> box) : db_(std::move(db)), box_(std::move(box)) {}

  kit::Status Create(const kit::Context& ctx, const MCPServer& in) override {
    MCPServer s = in;
    NormalizeMCP(s);
    if (auto st = ValidateMCP(s); !st) return st;
    auto enc = EncodeMCPLists(*box_, s);
    if (!enc) return kit::Fail(enc.error());
    // The fourteen bound values must follow kServerColumns in order; connected is stored as 1 or
    // 0.
    auto r = db_.Exec(
        ctx, fmt::format("INSERT INTO mcp_servers ({}) VALUES (?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?, ?)", kServerColumns),
        {s.id, s.name, s.command, enc->args, enc->env, s.url, enc->headers, s.transport, s.scope, s.source,
         s.connected ? 1 : 0, enc->tools, FormatTime(s.created_at), FormatTime(s.updated_at)});
    if (!r) return kit::Fail(Logged(r.error(), "create mcp server"));
    return {};
  }

  kit::Status Delete(const kit::Context& ctx, std::string_view id) override {
    auto r = db_.Exec(ctx, "DELETE FROM mcp_servers WHERE id = ?", {id});
    if (!r) return kit::Fail(Logged(r.error(), "delete mcp server {}", id));
    // A DELETE that matches nothing succeeds in SQLite, so the change count is what reveals an
    // unknown id.
    if (r->changes == 0) return kit::Fail(ErrMCPServerNotFound);
    return {};
  }

  kit::Result<MCPServer> Get(const kit::Context& ctx, std::string_view id) override {
    auto s = GetWhere(ctx, "id", id);
    // Not found is passed on unchanged so callers can compare it with ErrMCPServerNotFound; other
    // errors go through Logged with the id.
    if (!s && !(s.error() == ErrMCPServerNotFound)) return kit::Fail(Logged(s.error(), "get mcp server {}", id));
    return s;
  }

  kit::Result<MCPServer> GetByName(const kit::Context& ctx, std::string_view name) override {
    auto s = GetWhere(ctx, "name", name);
    if (!s && !(s.error() == ErrMCPServerNotFound)) {
      return kit::Fail(Logged(s.error(), "get mcp server by name {}", name));
    }
    return s;
  }

  kit::Result<std::vector<MCPServer>> List(const kit::Context& ctx) override {
    auto rows = db_.Query(ctx, fmt::format("SELECT {} FROM mcp_servers ORDER BY updated_at DESC", kServerColumns));
    if (!rows) return kit::Fail(Logged(rows.error(), "list mcp servers"));
    std::vector<MCPServer> out;
    while (true) {
      auto next = rows->Next();
      // A failure to step the query ends the listing with an error, unlike a row that steps but
      // can't be scanned, which is kept as a refused entry.
      if (!next) return kit::Fail(Logged(next.error(), "iterate mcp servers"));
      if (!*next) break;
      auto s = Scan(rows->row());
      if (!s) {
        // One row that does not read keeps its place in the list, and the
        // others still list (and connect).
        MCPServer refused;
        // The cursor is still on the failed row, so its plain columns can be read again. The
        // indexes are Scan's: 0 id, 1 name, 7 transport, 8 scope, 9 source.
        refused.id = rows->row().Text(0);
        refused.name = rows->row().Text(1);
        refused.transport = rows->row().Text(7);
        refused.scope = rows->row().Text(8);
        refused.source = rows->row().Text(9);
        refused.refused = kit::Refusal{refused.id, s.error()};
        out.push_back(std::move(refused));
        continue;
      }
      out.push_back(std::move(*s));
    }
    return out;
  }

  // Replaces every stored field except id and created_at. ValidateMCP still demands a non-zero
  // created_at, so callers should pass a server they have read and then changed.
  kit::Status Update(const kit::Context& ctx, const MCPServer& in) override {
    MCPServer s = in;
    NormalizeMCP(s);
    if (auto st = ValidateMCP(s); !st) return st;
    auto enc = EncodeMCPLists(*box_, s);
    if (!enc) return kit::Fail(enc.error());
    auto r = db_.Exec(ctx,
                      "UPDATE mcp_servers SET name = ?, command = ?, args_json = ?, env_json = ?, url = ?, "
                      "headers_json = ?, transport = ?, scope = ?, source = ?, connected = ?, tools_json = ?, "
                      "updated_at = ? WHERE id = ?",
                      {s.name, s.command, enc->args, enc->env, s.url, enc->headers, s.transport, s.scope, s.source,
                       s.connected ? 1 : 0, enc->tools, FormatTime(s.updated_at), s.id});
    if (!r) return kit::Fail(Logged(r.error(), "update mcp server {}", s.id));
    // SQLite counts matched rows even when the new values equal the old ones, so zero means that
    // no row has this id.
    if (r->changes == 0) return kit::Fail(ErrMCPServerNotFound);
    return {};
  }

 private:
  // column is "id" or "name", never input.
  kit::Result<MCPServer> GetWhere(const kit::Context& ctx, std::string_view column, std::string_view value) {
    MCPServer s;
    // The column name is formatted into the SQL because a placeholder can bind a value but not an
    // identifier; the value itself is bound. The callback fills s, which is read after QueryRow
    // succeeds.
    auto st = db_.QueryRow(ctx, fmt::format("SELECT {} FROM mcp_servers WHERE {} = ?", kServerColumns, column), {value},
                           [&](const Row& row) -> kit::Status {
                             auto r = Scan(row);
                             if (!r) return kit::Fail(r.error());
                             s = std::move(*r);
                             return {};
                           });
    if (!st) {
      if (st.error() == ErrNoRows) return kit::Fail(ErrMCPServerNotFound);
      return kit::Fail(st.error());
    }
    return s;
  }

  // scanMCP: the fourteen columns in table order, JSON decoded and secrets
  // opened, then normalised.
  kit::Result<MCPServer> Scan(const Row& row) {
    MCPServer s;
    s.id = row.Text(0);
    s.name = row.Text(1);
    s.command = row.Text(2);
    std::string args = row.Text(3);
    std::string env = row.Text(4);
    s.url = row.Text(5);
    std::string headers = row.Text(6);
    s.transport = row.Text(7);
    s.scope = row.Text(8);
    s.source = row.Text(9);
    int64_t connected = row.Int64(10);
    std::string tools = row.Text(11);
    std::string created = row.Text(12);
    std::string updated = row.Text(13);

    auto a = DecodeTexts(args);
    if (!a) return kit::Fail(Logged(a.error(), "unmarshal mcp args"));
    auto e = DecodeTexts(env);
    if (!e) return kit::Fail(Logged(e.error(), "unmarshal mcp env"));
    // Opened in place, so the entries keep their order. One that can't be opened fails the row,
    // and no server with partly opened secrets is returned.
    for (auto& entry : *e) {
      auto opened = OpenEnv(*box_, entry);
      if (!opened) return kit::Fail(Logged(opened.error(), "unmarshal mcp env"));
      entry = std::move(*opened);
    }
    auto h = DecodeHeaders(headers);
    if (!h) return kit::Fail(Logged(h.error(), "unmarshal mcp headers"));
    for (auto& [name, value] : *h) {
      auto opened = box_->Open(value);
      if (!opened) return kit::Fail(Logged(opened.error(), "unmarshal mcp headers"));
      value = std::move(*opened);
    }
    auto t = DecodeTools(tools);
    if (!t) return kit::Fail(Logged(t.error(), "unmarshal mcp tools"));
    s.args = std::move(*a);
    s.env = std::move(*e);
    s.headers = std::move(*h);
    s.tools = std::move(*t);
    NormalizeMCP(s);
    s.connected = connected != 0;
    // An unreadable time fails the row just as a bad list does; the message quotes the stored
    // text.
    auto c = ParseTime(created);
    if (!c) return kit::Fail(Logged(c.error(), "parse mcp created_at {}", kit::Quote(created)));
    auto u = ParseTime(updated);
    if (!u) return kit::Fail(Logged(u.error(), "parse mcp updated_at {}", kit::Quote(updated)));
    s.created_at = *c;
    s.updated_at = *u;
    return s;
  }

  Target db_;
  std::shared_ptr<Box> box_;
};

}  // namespace

// box must not be null: Create, Update and Scan dereference it without a check.
std::shared_ptr<MCPRepository> NewSQLiteMCP(Target db, std::shared_ptr<internal::secret::Box> box) {
  return std::make_shared<sqliteMCP>(std::move(db), std::move(box));
}

}  // namespace harness::persist
