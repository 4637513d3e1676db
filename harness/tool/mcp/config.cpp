/*
 * Turns a pasted JSON document of servers into ServerSpec values, and checks finished specs.
 * ParseCursorJSON first decodes the members of mcpServers with ReadServer into CursorServer
 * values, then specFromCursor trims and checks each one and picks its outcome: a direct connection
 * read from mcp-remote arguments, a URL connection, or a command to launch. Decoding runs over the
 * whole document before that second pass, so a wrong type in the last server is reported ahead of
 * a missing command in the first. An error ends the parse and gains context on its way up. No
 * state is kept between calls.
 */
#include "harness/tool/mcp/config.h"

#include <optional>

#include "kit/json.h"
#include "kit/jsonkey.h"
#include "kit/text.h"

namespace harness::tool::mcp {

namespace {

std::string SpecTrim(std::string_view s) { return std::string(kit::TrimSpace(s)); }

// The members of one server entry, read leniently.
struct CursorServer {
  std::string command;
  std::vector<std::string> args;
  std::optional<kit::JSON> env;  // kept raw: read per entry, so its errors name the server
  std::string url;
  // Still as written, so "SSE " is possible here; specFromCursor passes it through
  // normalizeTransport.
  std::string type;
  std::map<std::string, std::string> headers;
};

// The path in where names the offending member: a number inside the args of server a is reported
// against mcpServers.a.args, wanted type string.
kit::Error SpecDecodeError(std::string_view where, std::string_view want, const kit::JSON& got) {
  return kit::Errorf("json: cannot unmarshal {} into {} of type {}", kit::JSONTypeName(got), where, want);
}

// A missing key and an explicit null both succeed and leave out as it was. Only a value of another
// type is an error.
kit::Status ReadString(const kit::JSON& entry, std::string_view key, std::string_view where, std::string& out) {
  const kit::JSON* v = kit::FindKey(entry, key);
  if (!v || v->is_null()) return {};
  if (!v->is_string()) return kit::Fail(SpecDecodeError(where, "string", *v));
  out = v->get<std::string>();
  return {};
}

// A null entry gives an empty CursorServer, which specFromCursor later refuses because it has no
// command. Members with other keys are not looked at, so they cause no error.
kit::Result<CursorServer> ReadServer(const kit::JSON& entry, const std::string& name) {
  CursorServer s;
  if (entry.is_null()) return s;
  std::string where = "mcpServers." + name;
  if (!entry.is_object()) return kit::Fail(SpecDecodeError(where, "object", entry));
  if (auto st = ReadString(entry, "command", where + ".command", s.command); !st) return kit::Fail(st.error());
  if (auto st = ReadString(entry, "url", where + ".url", s.url); !st) return kit::Fail(st.error());
  if (auto st = ReadString(entry, "type", where + ".type", s.type); !st) return kit::Fail(st.error());
  // Null counts as absent. One element that is not a string refuses the entry; it is not skipped.
  if (const kit::JSON* a = kit::FindKey(entry, "args"); a && !a->is_null()) {
    if (!a->is_array()) return kit::Fail(SpecDecodeError(where + ".args", "[]string", *a));
    for (const auto& e : *a) {
      if (!e.is_string()) return kit::Fail(SpecDecodeError(where + ".args", "string", e));
      s.args.push_back(e.get<std::string>());
    }
  }
  if (const kit::JSON* h = kit::FindKey(entry, "headers"); h && !h->is_null()) {
    if (!h->is_object()) return kit::Fail(SpecDecodeError(where + ".headers", "map[string]string", *h));
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!it->is_string()) return kit::Fail(SpecDecodeError(where + ".headers", "string", *it));
      s.headers[it.key()] = it->get<std::string>();
    }
  }
  // A null env is copied as well, and parseEnv treats it like a missing one.
  if (const kit::JSON* e = kit::FindKey(entry, "env")) s.env = *e;
  return s;
}

// Takes two shapes: {"K":"v"} becomes "K=v", while ["RAW","B=2"] is kept as it stands, with no
// check for an equals sign. Missing, null and empty values give an empty list. All values are
// checked before the first is added, so {"A":"1","B":2} falls through to the error at the end.
kit::Result<std::vector<std::string>> parseEnv(const std::optional<kit::JSON>& raw) {
  std::vector<std::string> out;
  if (!raw || raw->is_null()) return out;
  const kit::JSON& env = *raw;
  if (env.is_object()) {
    bool strings = true;
    for (const auto& v : env) strings = strings && v.is_string();
    if (strings) {
      for (auto it = env.begin(); it != env.end(); ++it) {
        // Trimming serves only this test; the key goes into the entry with its spaces.
        if (kit::TrimSpace(it.key()).empty()) return kit::Fail("env key is required");
        out.push_back(it.key() + "=" + it->get<std::string>());
      }
      return out;
    }
  } else if (env.is_array()) {
    bool strings = true;
    for (const auto& v : env) strings = strings && v.is_string();
    if (strings) {
      for (const auto& v : env) out.push_back(v.get<std::string>());
      return out;
    }
  }
  return kit::Fail("must be an object or string array");
}

kit::Result<std::pair<std::string, std::string>> splitHeader(std::string_view text) {
  // Only the first colon splits, so "Authorization: Bearer a:b" keeps "Bearer a:b" as its value.
  auto colon = text.find(':');
  if (colon == std::string_view::npos) return kit::Fail("must be \"Name: value\"");
  std::string name = SpecTrim(text.substr(0, colon));
  std::string value = SpecTrim(text.substr(colon + 1));
  if (name.empty()) return kit::Fail("name is required");
  if (value.empty()) return kit::Fail("value is required");
  return std::pair{name, value};
}

kit::Result<ServerSpec> parseMCPRemote(const std::string& name, const std::string& command,
                                       const std::vector<std::string>& args,
                                       const std::map<std::string, std::string>& headers) {
  size_t first = 0;
  if (!isMCPRemotePackage(command)) {
    while (first < args.size() && !isMCPRemotePackage(args[first])) ++first;
    ++first;  // the launcher's arguments and the package itself
  }
  // The entry's own headers go in first, so a --header of the same name replaces the value. The
  // transport stays http unless a --transport argument changes it.
  ServerSpec spec{.Name = name, .Headers = headers, .Transport = kTransportHTTP};
  auto header = [&](std::string_view text) -> kit::Status {
    auto h = splitHeader(text);
    if (!h) return kit::Fail(kit::Wrap(h.error(), "mcp server {} mcp-remote header", name));
    spec.Headers[h->first] = h->second;
    return {};
  };
  // The second parameter is what the message shows: the bare value in the two-argument form, the
  // whole argument for --transport=stdio. A blank value passes normalizeTransport, so it has to be
  // refused here along with stdio.
  auto transport = [&](std::string_view value, std::string_view quoted) -> kit::Status {
    auto t = normalizeTransport(value);
    if (!t) return kit::Fail(kit::Wrap(t.error(), "mcp server {} mcp-remote", name));
    if (t->empty() || *t == kTransportStdio) {
      return kit::Failf("mcp server {} mcp-remote transport {} is not supported", name, kit::Quote(quoted));
    }
    spec.Transport = *t;
    return {};
  };
  for (size_t i = first; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (a == "--header" || a == "-H") {
      if (i + 1 >= args.size()) return kit::Failf("mcp server {} mcp-remote {} is missing value", name, a);
      if (auto st = header(args[++i]); !st) return kit::Fail(st.error());
    } else if (kit::HasPrefix(a, "--header=")) {
      // 9 is the length of "--header=", as 12 is that of "--transport=" below.
      if (auto st = header(std::string_view(a).substr(9)); !st) return kit::Fail(st.error());
    } else if (a == "--transport") {
      if (i + 1 >= args.size()) return kit::Failf("mcp server {} mcp-remote --transport is missing value", name);
      ++i;
      if (auto st = transport(args[i], args[i]); !st) return kit::Fail(st.error());
    } else if (kit::HasPrefix(a, "--transport=")) {
      if (auto st = transport(std::string_view(a).substr(12), a); !st) return kit::Fail(st.error());
    } else if (kit::HasPrefix(a, "http://") || kit::HasPrefix(a, "https://")) {
      if (!spec.URL.empty()) return kit::Failf("mcp server {} mcp-remote has multiple urls", name);
      spec.URL = a;
    }
  }
  if (spec.URL.empty()) return kit::Failf("mcp server {} mcp-remote url is required", name);
  return spec;
}

kit::Result<ServerSpec> specFromCursor(std::string_view raw_name, const CursorServer& entry) {
  std::string name = SpecTrim(raw_name);
  if (name.empty()) return kit::Fail("mcp server name is required");
  auto env = parseEnv(entry.env);
  if (!env) return kit::Fail(kit::Wrap(env.error(), "mcp server {} env", name));
  std::string command = SpecTrim(entry.command);
  std::string url = SpecTrim(entry.url);
  // Checked before the mcp-remote branch, so an unsupported type refuses such an entry too,
  // although only the branches after it use the value.
  auto transport = normalizeTransport(entry.type);
  if (!transport) return kit::Fail(kit::Wrap(transport.error(), "mcp server {}", name));
  // The entry's url takes no part in this branch; the URL must come from the arguments.
  if (looksLikeMCPRemote(command, entry.args)) {
    auto spec = parseMCPRemote(name, command, entry.args, entry.headers);
    if (!spec) return spec;
    spec->Env = *env;
    return spec;
  }
  // With a url, Command and Args stay empty in the result. A blank type becomes http, and sse
  // stays sse.
  if (!url.empty()) {
    if (*transport == kTransportStdio) return kit::Failf("mcp server {} cannot mix url with stdio transport", name);
    return ServerSpec{.Name = name,
                      .Env = *env,
                      .URL = url,
                      .Headers = entry.headers,
                      .Transport = transport->empty() ? std::string(kTransportHTTP) : *transport};
  }
  // There is no url from here on, so only stdio or a blank type may go on to the command.
  if (*transport == kTransportHTTP || *transport == kTransportSSE) {
    return kit::Failf("mcp server {} url is required for transport {}", name, *transport);
  }
  if (command.empty()) return kit::Failf("mcp server {} command is required", name);
  return ServerSpec{.Name = name, .Command = command, .Args = entry.args, .Env = *env, .Transport = kTransportStdio};
}

}  // namespace

// Blank text succeeds as an empty string, which leaves the default to the caller.
// "Streamable-HTTP" is lowered and becomes "http"; the error quotes the text as it was given.
kit::Result<std::string> normalizeTransport(std::string_view text) {
  std::string t = kit::ToLower(kit::TrimSpace(text));
  if (t.empty() || t == kTransportStdio || t == kTransportSSE) return t;
  if (t == "http" || t == "streamable" || t == "streamablehttp" || t == "streamable-http" || t == "streamable_http") {
    return std::string(kTransportHTTP);
  }
  return kit::Failf("transport {} is not supported", kit::Quote(text));
}

bool isMCPRemotePackage(std::string_view word) {
  std::string_view w = kit::TrimSpace(word);
  while (!w.empty() && (w.back() == '/' || w.back() == '\\')) w.remove_suffix(1);
  if (w.empty()) return false;
  if (auto sep = w.find_last_of("/\\"); sep != std::string_view::npos) w.remove_prefix(sep + 1);
  // The search starts at index 1, so a leading @ is not read as the start of a version and
  // "@mcp-remote" does not match.
  if (auto at = w.find('@', 1); at != std::string_view::npos) w = w.substr(0, at);
  return w == "mcp-remote";
}

bool looksLikeMCPRemote(std::string_view command, const std::vector<std::string>& args) {
  if (isMCPRemotePackage(command)) return true;
  for (const auto& a : args) {
    if (isMCPRemotePackage(a)) return true;
  }
  return false;
}

kit::Result<std::vector<ServerSpec>> ParseCursorJSON(std::string_view document) {
  if (kit::TrimSpace(document).empty()) return kit::Fail("mcp json is required");
  auto doc = kit::ParseJSON(document);
  if (!doc) return kit::Fail(kit::Wrap(doc.error(), "parse mcp json"));
  // A null document passes this check and is refused below as one without mcpServers.
  if (!doc->is_object() && !doc->is_null()) {
    return kit::Fail(kit::Wrap(SpecDecodeError("document", "object", *doc), "parse mcp json"));
  }
  const kit::JSON* servers = kit::FindKey(*doc, "mcpServers");
  if (!servers || servers->is_null()) return kit::Fail("mcp json must contain mcpServers");
  if (!servers->is_object()) {
    return kit::Fail(kit::Wrap(SpecDecodeError("mcpServers", "object", *servers), "parse mcp json"));
  }
  if (servers->empty()) return kit::Fail("mcpServers is empty");
  // Decoding comes first: a member of the wrong type fails the whole document.
  std::vector<std::pair<std::string, CursorServer>> entries;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    auto entry = ReadServer(*it, it.key());
    if (!entry) return kit::Fail(kit::Wrap(entry.error(), "parse mcp json"));
    entries.emplace_back(it.key(), std::move(*entry));
  }
  std::vector<ServerSpec> out;
  for (const auto& [name, entry] : entries) {
    auto spec = specFromCursor(name, entry);
    if (!spec) return kit::Fail(spec.error());
    out.push_back(std::move(*spec));
  }
  return out;
}

// Expects a normalized spec: Transport is compared exactly, so "HTTP" is refused here though
// normalizeTransport accepts it. A filled field that belongs to the other kind of transport is not
// an error.
kit::Status validateSpec(const ServerSpec& spec) {
  if (spec.Name.empty()) return kit::Fail("mcp server name is required");
  if (spec.Transport.empty()) return kit::Failf("mcp server {} transport is required", spec.Name);
  if (spec.Transport == kTransportHTTP || spec.Transport == kTransportSSE) {
    if (spec.URL.empty()) return kit::Failf("mcp server {} url is required", spec.Name);
    return {};
  }
  if (spec.Transport == kTransportStdio) {
    if (spec.Command.empty()) return kit::Failf("mcp server {} command is required", spec.Name);
    return {};
  }
  return kit::Failf("mcp server {} transport {} is not supported", spec.Name, kit::Quote(spec.Transport));
}

}  // namespace harness::tool::mcp
