/*
 * Manages datasources, their categories and the MCP server each datasource may be linked to. A
 * datasource row stores only the server's id; headers, connection state and tools come from the
 * gateway and are joined to the row by linkedOf. Connect, ImportJSON and UpdateJSON all turn their
 * input into a Spec and pass it to connectSpec, which finds or creates the server and then stores
 * its id. Several datasources can share one server, so dropLink counts the users before it deletes
 * one. Rows and servers change in separate calls, and some failure paths undo earlier steps by
 * hand.
 */
#include "app/datasource/service.h"

#include <utf8proc.h>

#include <unordered_map>
#include <utility>

#include "app/store/errors.h"
#include "app/store/search.h"
#include "internal/openbrowser/openbrowser.h"
#include "kit/id.h"
#include "kit/json.h"
#include "kit/jsonkey.h"
#include "kit/log.h"
#include "kit/secretmask.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace app::datasource {

// Disconnect wraps this with the datasource's code, so the message names the datasource while
// callers can still test for this value.
const kit::Error ErrNotConnected(kit::ErrorKind::kInvalid, "datasource is not connected");

namespace {

using store::Datasource;
using store::DatasourceCategory;

// A valid code is pure ASCII, so bytes and characters count the same. The error text in Create
// repeats the limit as 1-32.
constexpr size_t kMaxCodeBytes = 32;

// The code rule: a lower-case ASCII letter, then up to 31 lower-case ASCII
// letters, digits, "_" or "-".
bool validCode(std::string_view code) {
  if (code.empty() || code.size() > kMaxCodeBytes) return false;
  if (code[0] < 'a' || code[0] > 'z') return false;
  for (char c : code) {
    bool ok = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
    if (!ok) return false;
  }
  return true;
}

// The result is a view into the caller's text and must not outlive it. Text made only of dashes
// becomes empty, which validCode then rejects.
std::string_view trimDashes(std::string_view s) {
  while (!s.empty() && s.front() == '-') s.remove_prefix(1);
  while (!s.empty() && s.back() == '-') s.remove_suffix(1);
  return s;
}

// Joins a stored row with what the gateway reports. A default Link yields a view with no headers,
// no tools and Connected false, which is how a datasource without a reachable server is shown.
LinkedDatasource linkedOf(const Datasource& d, const Link& link) {
  LinkedDatasource v;
  v.ID = d.ID;
  v.Code = d.Code;
  v.Name = d.Name;
  v.NameZH = d.NameZH;
  v.Description = d.Description;
  v.CategoryID = d.CategoryID;
  v.CategoryName = d.CategoryName;
  v.MCPURL = d.MCPURL;
  v.MCPServerID = d.MCPServerID;
  v.Headers = link.Headers;
  v.Featured = d.Featured;
  v.SortOrder = d.SortOrder;
  v.Enabled = d.Enabled;
  v.Connected = link.Connected;
  v.Tools = link.Tools;
  v.CreatedAt = store::formatTime(d.CreatedAt);
  v.UpdatedAt = store::formatTime(d.UpdatedAt);
  return v;
}

kit::Error parseError(const kit::Error& cause) { return kit::Wrap(cause, "parse datasource json"); }

// Uses the ordered parser so that the entries of mcpServers keep the document's order, which is
// the order ImportJSON creates them in.
kit::Result<kit::OrderedJSON> decodeDocument(std::string_view document) {
  auto doc = kit::ParseOrderedJSON(document);
  if (!doc) return kit::Fail(parseError(doc.error()));
  return doc;
}

// The trimmed text of a member, "" when it is missing or not text.
std::string textMember(const kit::OrderedJSON& obj, std::string_view key) {
  const auto* v = kit::FindKey(obj, key);
  if (!v || !v->is_string()) return "";
  return std::string(kit::TrimSpace(v->get_ref<const std::string&>()));
}

// A missing or non-text category_id is not an error here but "". ImportJSON refuses that, while
// UpdateJSON falls back to the stored category.
kit::Result<std::string> categoryIDFromJSON(std::string_view document) {
  auto doc = decodeDocument(document);
  if (!doc) return kit::Fail(doc.error());
  return textMember(*doc, "category_id");
}

// Turns one member of mcpServers into a Spec, with the member's key as the server name. The name
// is checked first because the later messages quote it.
kit::Result<Spec> specFromMember(const std::string& raw_name, const kit::OrderedJSON& entry) {
  Spec spec;
  spec.Name = std::string(kit::TrimSpace(raw_name));
  if (spec.Name.empty()) return kit::Fail(kit::Error::Invalid("datasource mcp server name is required"));
  if (!entry.is_object()) {
    return kit::Fail(parseError(kit::Errorf("mcp server {} is not an object", kit::Quote(spec.Name))));
  }
  spec.URL = textMember(entry, "url");
  if (spec.URL.empty()) {
    return kit::Failf(kit::ErrorKind::kInvalid, "datasource mcp server {} url is required", spec.Name);
  }
  std::string type_raw;
  // A type that is not text counts as missing and so selects "http". The raw text is kept apart
  // from the normalized one so that the error can show what was sent: " SSE " is accepted as
  // "sse", and "stdio" is refused as written.
  if (const auto* t = kit::FindKey(entry, "type"); t && t->is_string()) type_raw = t->get<std::string>();
  std::string type = kit::AsciiLower(kit::TrimSpace(type_raw));
  if (type.empty() || type == "http") {
    spec.Transport = "http";
  } else if (type == "sse") {
    spec.Transport = "sse";
  } else {
    return kit::Failf(kit::ErrorKind::kInvalid, "datasource mcp server {} transport {} is not supported", spec.Name,
                      kit::Quote(type_raw));
  }
  // Missing or null headers mean none. A header whose value is not text refuses the whole entry
  // instead of being dropped, and header names are kept exactly as written.
  if (const auto* h = kit::FindKey(entry, "headers"); h && !h->is_null()) {
    if (!h->is_object()) {
      return kit::Fail(parseError(kit::Errorf("mcp server {} headers are not an object", kit::Quote(spec.Name))));
    }
    for (auto it = h->begin(); it != h->end(); ++it) {
      if (!it.value().is_string()) {
        return kit::Fail(parseError(
            kit::Errorf("mcp server {} header {} is not text", kit::Quote(spec.Name), kit::Quote(it.key()))));
      }
      spec.Headers[it.key()] = it.value().get<std::string>();
    }
  }
  return spec;
}

// Checks every entry before returning, so one bad entry refuses the document while nothing has
// been stored yet.
kit::Result<std::vector<Spec>> parseMCPServers(std::string_view document) {
  if (kit::TrimSpace(document).empty()) return kit::Fail(kit::Error::Invalid("datasource json is required"));
  auto doc = decodeDocument(document);
  if (!doc) return kit::Fail(doc.error());
  const auto* servers = kit::FindKey(*doc, "mcpServers");
  if (!servers || servers->is_null()) return kit::Fail(kit::Error::Invalid("datasource json must contain mcpServers"));
  if (!servers->is_object()) return kit::Fail(parseError(kit::Error("mcpServers is not an object")));
  if (servers->empty()) return kit::Fail(kit::Error::Invalid("mcpServers is empty"));
  std::vector<Spec> specs;
  for (auto it = servers->begin(); it != servers->end(); ++it) {
    auto spec = specFromMember(it.key(), it.value());
    if (!spec) return kit::Fail(spec.error());
    specs.push_back(std::move(*spec));
  }
  return specs;
}

// Builds the Spec for a connect by API key from the stored URL. The server name comes from the
// first path segment: the path "/Douyin/mcp/" is trimmed to "Douyin/mcp", whose first segment
// gives "datasource-douyin". A URL without a scheme, host or path segment is refused.
kit::Result<Spec> mcpSpec(std::string_view stored_url, std::string_view authorization) {
  std::string url(kit::TrimSpace(stored_url));
  if (url.empty()) return kit::Fail(kit::Error::Invalid("datasource mcp_url is required"));
  auto parsed = internal::openbrowser::ParseURL(url);
  if (!parsed) return kit::Fail(kit::Wrap(parsed.error(), "datasource mcp_url"));
  if (parsed->scheme.empty() || parsed->host.empty()) {
    return kit::Fail(kit::Error::Invalid("datasource mcp_url must be an absolute URL"));
  }
  std::string_view path = parsed->path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  // Without a further slash find returns npos, and substr then takes the whole path.
  std::string_view segment = path.substr(0, path.find('/'));
  if (segment.empty()) return kit::Fail(kit::Error::Invalid("datasource mcp_url path is required"));
  Spec spec;
  spec.Name = "datasource-" + kit::ToLower(segment);
  spec.URL = url;
  spec.Headers["Authorization"] = std::string(authorization);
  spec.Transport = "http";
  return spec;
}

// The path segment in the name a connect asks for ("datasource-<segment>").
std::string segmentOf(const Spec& spec) {
  constexpr std::string_view prefix = "datasource-";
  return kit::HasPrefix(spec.Name, prefix) ? spec.Name.substr(prefix.size()) : spec.Name;
}

// Builds a row from a Spec, keeping the category, the featured flag and any texts that current
// already has. An empty NameZH falls back to the server name and an empty Description to the URL,
// which satisfies the checks in Create. Enabled becomes true whatever current says. Sort order,
// times and the server id stay unset for the caller to fill.
kit::Result<Datasource> sourceFromSpec(std::string_view id, const Spec& spec, const Datasource& current) {
  auto code = codeFromName(spec.Name);
  if (!code) return kit::Fail(code.error());
  Datasource d;
  d.ID = std::string(id);
  d.Code = std::move(*code);
  d.Name = spec.Name;
  d.NameZH = current.NameZH.empty() ? spec.Name : current.NameZH;
  d.Description = current.Description.empty() ? spec.URL : current.Description;
  d.CategoryID = current.CategoryID;
  d.MCPURL = spec.URL;
  d.Featured = current.Featured;
  d.Enabled = true;
  return d;
}

}  // namespace

// Derives a code from a free name: " My Data.Source_2 " becomes "my-datasource_2", with the space
// turned into a dash and the dot dropped. Letters of every script are kept at first, so a name
// with Chinese letters fails validCode instead of silently losing them.
kit::Result<std::string> codeFromName(std::string_view name) {
  std::string_view trimmed = kit::TrimSpace(name);
  std::string out;
  for (size_t i = 0; i < trimmed.size();) {
    int32_t r = kit::DecodeRune(trimmed, i);
    // Invalid UTF-8 is dropped. DecodeRune has already moved i, which is why the loop has no step
    // of its own.
    if (r < 0) continue;
    switch (utf8proc_category(r)) {
      case UTF8PROC_CATEGORY_LU:
      case UTF8PROC_CATEGORY_LL:
      case UTF8PROC_CATEGORY_LT:
      case UTF8PROC_CATEGORY_LM:
      case UTF8PROC_CATEGORY_LO:
        kit::AppendRune(out, utf8proc_tolower(r));
        continue;
      case UTF8PROC_CATEGORY_ND:
        kit::AppendRune(out, r);
        continue;
      default:
        break;
    }
    if (r == '_' || r == '-') {
      out.push_back(static_cast<char>(r));
    } else if (kit::IsSpace(r)) {
      out.push_back('-');
    }
  }
  std::string_view code = trimDashes(out);
  // The cut can leave a dash at the end, so the text is trimmed again: 31 letters, a space and
  // more text give 32 bytes ending in "-", then 31. A character cut in half does no harm to the
  // result, as validCode refuses its bytes.
  if (code.size() > kMaxCodeBytes) code = trimDashes(code.substr(0, kMaxCodeBytes));
  if (!validCode(code)) {
    return kit::Failf(kit::ErrorKind::kInvalid, "datasource name {} cannot be turned into a code", kit::Quote(name));
  }
  return std::string(code);
}

// The three collaborators are required and reported by name when null. A null clock selects the
// real one, so only callers that need a fixed time have to pass it.
kit::Result<std::shared_ptr<Service>> New(std::shared_ptr<store::DatasourceRepository> sources,
                                          std::shared_ptr<store::CategoryRepository> categories,
                                          std::shared_ptr<Gateway> mcp, std::shared_ptr<const kit::WallClock> clock) {
  if (!sources) return kit::Fail("datasource repository is required");
  if (!categories) return kit::Fail("datasource category repository is required");
  if (!mcp) return kit::Fail("mcp gateway is required");
  return std::shared_ptr<Service>(new Service(std::move(sources), std::move(categories), std::move(mcp),
                                              clock ? std::move(clock) : kit::RealClock()));
}

Service::Service(std::shared_ptr<store::DatasourceRepository> sources,
                 std::shared_ptr<store::CategoryRepository> categories, std::shared_ptr<Gateway> mcp,
                 std::shared_ptr<const kit::WallClock> clock)
    : sources_(std::move(sources)),
      categories_(std::move(categories)),
      mcp_(std::move(mcp)),
      clock_(std::move(clock)) {}

// Fetches all links in one gateway call and matches them by id, instead of one call per
// datasource. A datasource whose server is not in the list is shown as not connected, without an
// error.
kit::Result<std::vector<LinkedDatasource>> Service::ListLinked(const kit::Context& ctx) {
  auto sources = sources_->List(ctx);
  if (!sources) return kit::Fail(sources.error());
  auto links = mcp_->List(ctx);
  if (!links) return kit::Fail(links.error());
  // Keys and pointers refer into *links, which must stay unchanged while the map is in use.
  std::unordered_map<std::string_view, const Link*> by_id;
  for (const auto& l : *links) by_id.emplace(l.ID, &l);
  static const Link kNoLink;
  std::vector<LinkedDatasource> views;
  views.reserve(sources->size());
  for (const auto& d : *sources) {
    auto it = d.MCPServerID.empty() ? by_id.end() : by_id.find(d.MCPServerID);
    views.push_back(linkedOf(d, it == by_id.end() ? kNoLink : *it->second));
  }
  return views;
}

// The single-datasource counterpart of the matching in ListLinked. A stored id whose server is
// gone gives an unconnected view and a log line, so the datasource can still be read; other
// gateway errors are returned.
kit::Result<LinkedDatasource> Service::withLink(const kit::Context& ctx, const Datasource& d) {
  if (d.MCPServerID.empty()) return linkedOf(d, Link{});
  auto link = mcp_->Get(ctx, d.MCPServerID);
  if (link) return linkedOf(d, *link);
  if (!link.error().Is(ErrGatewayServerNotFound)) return kit::Fail(link.error());
  kit::Log("datasource {} mcp {}: {}", d.Code, d.MCPServerID, link.error());
  return linkedOf(d, Link{});
}

kit::Result<LinkedDatasource> Service::GetLinked(const kit::Context& ctx, std::string_view id) {
  auto d = Get(ctx, id);
  if (!d) return kit::Fail(d.error());
  return withLink(ctx, *d);
}

kit::Result<Datasource> Service::Get(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail(kit::Error::Invalid("datasource id is required"));
  return sources_->Get(ctx, id);
}

// Accepts the key with or without its scheme: "abc" becomes "Bearer abc", and "bearer abc" is sent
// as it is. The key, the datasource and its URL are all checked before any server is touched.
kit::Result<LinkedDatasource> Service::Connect(const kit::Context& ctx, std::string_view id, std::string_view api_key) {
  std::string_view key = kit::TrimSpace(api_key);
  if (key.empty()) return kit::Fail(kit::Error::Invalid("api_key is required"));
  std::string authorization =
      key.size() >= 7 && kit::AsciiEqualFold(key.substr(0, 7), "Bearer ") ? std::string(key) : "Bearer " + std::string(key);
  auto d = Get(ctx, id);
  if (!d) return kit::Fail(d.error());
  auto spec = mcpSpec(d->MCPURL, authorization);
  if (!spec) return kit::Fail(spec.error());
  return connectSpec(ctx, *d, std::move(*spec));
}

// Shared last step of connecting. The server is settled first because its id is what gets stored
// on the row.
kit::Result<LinkedDatasource> Service::connectSpec(const kit::Context& ctx, const Datasource& d, Spec spec) {
  if (spec.Transport.empty()) spec.Transport = "http";
  auto link = resolveLink(ctx, d, spec);
  if (!link) return kit::Fail(link.error());
  if (auto st = sources_->SetMCPServerID(ctx, d.ID, link->ID); !st) return kit::Fail(st.error());
  // The view is built from a copy of d with the new id and URL, not read back, so its other fields
  // are those the caller passed in.
  Datasource linked = d;
  linked.MCPServerID = link->ID;
  linked.MCPURL = spec.URL;
  return linkedOf(linked, *link);
}

// Tries three places for a server and takes the first that works. In the first two a not-found
// error only means a stale id and moves on; any other error ends the search, since going on could
// create a second server.
kit::Result<Link> Service::resolveLink(const kit::Context& ctx, const Datasource& d, const Spec& spec) {
  // 1. The datasource's own server.
  if (!d.MCPServerID.empty()) {
    auto link = mcp_->Update(ctx, d.MCPServerID, spec);
    if (link) return link;
    if (!link.error().Is(ErrGatewayServerNotFound)) return kit::Fail(link.error());
  }
  // 2. A server that another datasource with the same endpoint is linked to.
  auto all = sources_->List(ctx);
  if (!all) return kit::Fail(all.error());
  for (const auto& other : *all) {
    // Sharing requires exactly the same URL text. The update gives the shared server this spec's
    // headers, so the other datasources linked to it use them as well.
    if (other.ID == d.ID || other.MCPServerID.empty() || other.MCPURL != d.MCPURL) continue;
    auto link = mcp_->Update(ctx, other.MCPServerID, spec);
    if (link) return link;
    if (!link.error().Is(ErrGatewayServerNotFound)) return kit::Fail(link.error());
  }
  // 3. A server of the requested name, unless a datasource with another endpoint
  // is linked to it: that one's requests and key must stay its own, so this
  // datasource gets a server of its own name.
  auto named = mcp_->GetByName(ctx, spec.Name);
  if (named) {
    bool foreign = false;
    for (const auto& other : *all) {
      // The list from step 2 is used again: one user of this server with a different URL is enough
      // to rule it out.
      if (other.ID != d.ID && other.MCPServerID == named->ID && other.MCPURL != d.MCPURL) foreign = true;
    }
    if (!foreign) return mcp_->Update(ctx, named->ID, spec);
    Spec own = spec;
    // The code is unique among datasources and tells the names apart: for "datasource-douyin" and
    // code "ads" the new server is "datasource-douyin-ads".
    own.Name = "datasource-" + segmentOf(spec) + "-" + d.Code;
    return mcp_->Add(ctx, own);
  }
  if (!named.error().Is(ErrGatewayServerNotFound)) return kit::Fail(named.error());
  return mcp_->Add(ctx, spec);
}

// Unlinks a datasource and deletes its server when nobody else uses it. Both callers make sure
// that d has a server id.
kit::Status Service::dropLink(const kit::Context& ctx, const Datasource& d) {
  // Counted before the link is cleared, so d itself is included: 1 means d is the last user, 2
  // means another datasource still needs the server.
  auto users = sources_->CountByMCPServerID(ctx, d.MCPServerID);
  if (!users) return kit::Fail(users.error());
  if (auto st = sources_->SetMCPServerID(ctx, d.ID, ""); !st) return st;
  if (*users > 1) return {};
  auto del = mcp_->Delete(ctx, d.MCPServerID);
  if (del) return {};
  if (del.error().Is(ErrGatewayServerNotFound)) {
    kit::Log("disconnect datasource {}: mcp {} already gone: {}", d.Code, d.MCPServerID, del.error());
    return {};
  }
  // The delete failed and the server may still exist, so the id is put back and a later attempt
  // can find it. If that fails too, the message holds both errors and the delete error stays the
  // cause.
  if (auto st = sources_->SetMCPServerID(ctx, d.ID, d.MCPServerID); !st) {
    return kit::Fail(kit::Error(
        fmt::format("delete mcp {}: {}; restore link: {}", d.MCPServerID, del.error().message(), st.error().message()),
        {del.error()}));
  }
  return del;
}

kit::Status Service::Disconnect(const kit::Context& ctx, std::string_view id) {
  auto d = Get(ctx, id);
  if (!d) return kit::Fail(d.error());
  if (d->MCPServerID.empty()) return kit::Fail(kit::Wrap(ErrNotConnected, "datasource {}", d->Code));
  return dropLink(ctx, *d);
}

// The link goes first. If dropLink fails the row stays, and with it the record of which server
// belongs to it.
kit::Status Service::Delete(const kit::Context& ctx, std::string_view id) {
  auto d = Get(ctx, id);
  if (!d) return kit::Fail(d.error());
  if (!d->MCPServerID.empty()) {
    if (auto st = dropLink(ctx, *d); !st) return st;
  }
  return sources_->Delete(ctx, d->ID);
}

// An empty id passes, since a category is optional at this level. An unknown one gets an error
// that names the id and can still be tested as category not found.
kit::Status Service::ensureCategoryIfSet(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return {};
  auto c = categories_->Get(ctx, id);
  if (c) return {};
  if (c.error().Is(store::ErrDatasourceCategoryNotFound)) {
    return kit::Fail(kit::Wrap(store::ErrDatasourceCategoryNotFound, "datasource category {}", id));
  }
  return kit::Fail(c.error());
}

// Finding the row named by except_id is no conflict, so an edit may keep its own code. Create
// passes "", which exempts no stored row.
kit::Status Service::ensureCodeFree(const kit::Context& ctx, std::string_view code, std::string_view except_id) {
  auto found = sources_->GetByCode(ctx, code);
  if (!found) {
    if (found.error().Is(store::ErrDatasourceNotFound)) return {};
    return kit::Fail(found.error());
  }
  if (found->ID != except_id) return kit::Failf("datasource code {} already exists", kit::Quote(code));
  return {};
}

// Creates the row, then connects it. The empty current makes sourceFromSpec use its fallbacks for
// the texts.
kit::Result<LinkedDatasource> Service::importOne(const kit::Context& ctx, std::string_view category_id,
                                                 const Spec& spec) {
  Datasource current;
  current.CategoryID = std::string(category_id);
  auto built = sourceFromSpec("", spec, current);
  if (!built) return kit::Fail(built.error());
  auto created = Create(ctx, built->Code, built->Name, built->NameZH, built->Description, built->CategoryID,
                        built->MCPURL, false, true);
  if (!created) return kit::Fail(created.error());
  auto view = connectSpec(ctx, *created, spec);
  if (view) return view;
  // A datasource that could not be connected is not kept. If removing it fails as well, the
  // message joins both errors, with the connect error as the cause.
  if (auto del = sources_->Delete(ctx, created->ID); !del) {
    return kit::Fail(kit::Error(
        fmt::format("{}; rollback source: {}", view.error().message(), del.error().message()), {view.error()}));
  }
  return kit::Fail(view.error());
}

// Imports all entries or reports an error. Category and entries are checked before the first
// write, then the datasources are created one by one.
kit::Result<std::vector<LinkedDatasource>> Service::ImportJSON(const kit::Context& ctx, std::string_view document) {
  auto category_id = categoryIDFromJSON(document);
  if (!category_id) return kit::Fail(category_id.error());
  if (category_id->empty()) return kit::Fail(kit::Error::Invalid("datasource category_id is required"));
  if (auto st = ensureCategoryIfSet(ctx, *category_id); !st) return kit::Fail(st.error());
  auto specs = parseMCPServers(document);
  if (!specs) return kit::Fail(specs.error());

  std::vector<LinkedDatasource> views;
  for (const auto& spec : *specs) {
    auto view = importOne(ctx, *category_id, spec);
    if (view) {
      views.push_back(std::move(*view));
      continue;
    }
    // importOne has cleaned up after the entry that failed; this removes those before it. If the
    // third entry fails, the first and second are deleted, together with servers nobody else uses.
    // A failed delete ends the rollback and is reported with the original error.
    for (const auto& done : views) {
      if (auto del = Delete(ctx, done.ID); !del) {
        return kit::Fail(kit::Error(fmt::format("{}; rollback {}: {}", view.error().message(), done.Code,
                                                del.error().message()),
                                    {view.error()}));
      }
    }
    return kit::Fail(view.error());
  }
  return views;
}

// Replaces a datasource from a document with a single server. The code is derived from the new
// name, so renaming the entry changes the code as well.
kit::Result<LinkedDatasource> Service::UpdateJSON(const kit::Context& ctx, std::string_view id,
                                                  std::string_view document) {
  if (id.empty()) return kit::Fail(kit::Error::Invalid("datasource id is required"));
  auto specs = parseMCPServers(document);
  if (!specs) return kit::Fail(specs.error());
  if (specs->size() != 1) {
    return kit::Fail(kit::Error::Invalid("edit datasource json must contain exactly one mcpServers entry"));
  }
  Spec spec = specs->front();
  auto current = sources_->Get(ctx, id);
  if (!current) return kit::Fail(current.error());

  auto category_id = categoryIDFromJSON(document);
  if (!category_id) return kit::Fail(category_id.error());
  std::string category = category_id->empty() ? current->CategoryID : *category_id;
  if (category.empty()) return kit::Fail(kit::Error::Invalid("datasource category_id is required"));
  if (auto st = ensureCategoryIfSet(ctx, category); !st) return kit::Fail(st.error());

  auto next = sourceFromSpec(current->ID, spec, *current);
  if (!next) return kit::Fail(next.error());
  next->CategoryID = category;
  if (auto st = ensureCodeFree(ctx, next->Code, current->ID); !st) return kit::Fail(st.error());
  // Update receives the whole record, so the fields that sourceFromSpec leaves unset are carried
  // over here. Without MCPServerID, connectSpec would not look at the present server first.
  next->SortOrder = current->SortOrder;
  next->MCPServerID = current->MCPServerID;
  next->CreatedAt = current->CreatedAt;
  next->UpdatedAt = clock_->Now().UTC();

  // Views show header values masked; one sent back in that form keeps the
  // value the linked server has.
  if (!current->MCPServerID.empty()) {
    auto link = mcp_->Get(ctx, current->MCPServerID);
    // This must happen before connectSpec, which sends spec.Headers to the server. Only names
    // present on both sides are compared; a header left out of the document is not brought back.
    // If the server is gone, the values are used as sent.
    if (link) {
      for (auto& [name, value] : spec.Headers) {
        if (auto it = link->Headers.find(name); it != link->Headers.end()) value = kit::KeepMasked(value, it->second);
      }
    } else if (!link.error().Is(ErrGatewayServerNotFound)) {
      return kit::Fail(link.error());
    }
  }

  if (auto st = sources_->Update(ctx, *next); !st) return kit::Fail(st.error());
  auto connected = connectSpec(ctx, *next, spec);
  if (!connected) return kit::Fail(connected.error());
  // Read again from storage because next has no CategoryName, which the view from connectSpec
  // would therefore lack.
  return GetLinked(ctx, current->ID);
}

// Normalizes first and checks afterwards, so " Douyin " is stored as "douyin". Checks on the text
// alone come before the repository lookups, and the id and times are set only when nothing is left
// to refuse.
kit::Result<Datasource> Service::Create(const kit::Context& ctx, std::string_view code, std::string_view name,
                                        std::string_view name_zh, std::string_view description,
                                        std::string_view category_id, std::string_view mcp_url, bool featured,
                                        bool enabled) {
  Datasource d;
  d.Code = kit::ToLower(kit::TrimSpace(code));
  d.Name = std::string(kit::TrimSpace(name));
  d.NameZH = std::string(kit::TrimSpace(name_zh));
  d.Description = std::string(kit::TrimSpace(description));
  d.CategoryID = std::string(kit::TrimSpace(category_id));
  d.MCPURL = std::string(kit::TrimSpace(mcp_url));
  d.Featured = featured;
  d.Enabled = enabled;
  if (d.Code.empty()) return kit::Fail(kit::Error::Invalid("datasource code is required"));
  if (!validCode(d.Code)) {
    return kit::Failf(
        kit::ErrorKind::kInvalid,
        "datasource code {} must be 1-32 chars: start with a letter, then lowercase letters, digits, _ or -",
        kit::Quote(d.Code));
  }
  if (d.Name.empty()) return kit::Fail(kit::Error::Invalid("datasource name is required"));
  if (d.NameZH.empty()) return kit::Fail(kit::Error::Invalid("datasource name_zh is required"));
  if (d.Description.empty()) return kit::Fail(kit::Error::Invalid("datasource description is required"));
  if (d.MCPURL.empty()) return kit::Fail(kit::Error::Invalid("datasource mcp_url is required"));
  if (auto st = ensureCategoryIfSet(ctx, d.CategoryID); !st) return kit::Fail(st.error());
  if (auto st = ensureCodeFree(ctx, d.Code, ""); !st) return kit::Fail(st.error());
  auto order = sources_->NextSortOrder(ctx);
  if (!order) return kit::Fail(order.error());
  d.ID = kit::NewID();
  d.SortOrder = *order;
  d.CreatedAt = clock_->Now().UTC();
  d.UpdatedAt = d.CreatedAt;
  if (auto st = sources_->Create(ctx, d); !st) return kit::Fail(st.error());
  // Returns the row as the repository reads it, not the local copy.
  return sources_->Get(ctx, d.ID);
}

kit::Result<std::vector<DatasourceCategory>> Service::ListCategories(const kit::Context& ctx) {
  return categories_->List(ctx);
}

// Works like ensureCodeFree, for category names: "" exempts nothing, and a category's own id lets
// it keep its name.
kit::Status Service::ensureCategoryNameFree(const kit::Context& ctx, std::string_view name,
                                            std::string_view except_id) {
  auto found = categories_->GetByName(ctx, name);
  if (!found) {
    if (found.error().Is(store::ErrDatasourceCategoryNotFound)) return {};
    return kit::Fail(found.error());
  }
  if (found->ID != except_id) return kit::Failf("datasource category name {} already exists", kit::Quote(name));
  return {};
}

// The trimmed name is both checked and stored, so names that differ only in outer spaces count as
// the same. The new category takes the next sort order and equal creation and update times.
kit::Result<DatasourceCategory> Service::CreateCategory(const kit::Context& ctx, std::string_view name) {
  DatasourceCategory c;
  c.Name = std::string(kit::TrimSpace(name));
  if (c.Name.empty()) return kit::Fail(kit::Error::Invalid("datasource category name is required"));
  if (auto st = ensureCategoryNameFree(ctx, c.Name, ""); !st) return kit::Fail(st.error());
  auto order = categories_->NextSortOrder(ctx);
  if (!order) return kit::Fail(order.error());
  c.ID = kit::NewID();
  c.SortOrder = *order;
  c.CreatedAt = clock_->Now().UTC();
  c.UpdatedAt = c.CreatedAt;
  if (auto st = categories_->Create(ctx, c); !st) return kit::Fail(st.error());
  return c;
}

// Changes only the name and the update time; the other fields go back to storage as they were
// read.
kit::Result<DatasourceCategory> Service::UpdateCategory(const kit::Context& ctx, std::string_view id,
                                                        std::string_view name) {
  if (id.empty()) return kit::Fail(kit::Error::Invalid("datasource category id is required"));
  auto c = categories_->Get(ctx, id);
  if (!c) return kit::Fail(c.error());
  std::string normalized(kit::TrimSpace(name));
  if (normalized.empty()) return kit::Fail(kit::Error::Invalid("datasource category name is required"));
  if (auto st = ensureCategoryNameFree(ctx, normalized, c->ID); !st) return kit::Fail(st.error());
  c->Name = std::move(normalized);
  c->UpdatedAt = clock_->Now().UTC();
  if (auto st = categories_->Update(ctx, *c); !st) return kit::Fail(st.error());
  return c;
}

// Refuses while datasources still belong to the category. The category is read first, so an
// unknown id is reported as such and not as an empty category.
kit::Status Service::DeleteCategory(const kit::Context& ctx, std::string_view id) {
  if (id.empty()) return kit::Fail(kit::Error::Invalid("datasource category id is required"));
  auto c = categories_->Get(ctx, id);
  if (!c) return kit::Fail(c.error());
  auto count = sources_->CountByCategory(ctx, c->ID);
  if (!count) return kit::Fail(count.error());
  if (*count > 0) {
    // The wrapped error lets callers recognize the in-use case, and the message gives the number
    // of datasources left.
    return kit::Fail(kit::Wrap(store::ErrDatasourceCategoryInUse, "datasource category {} still has {} sources", id,
                               *count));
  }
  return categories_->Delete(ctx, c->ID);
}

}  // namespace app::datasource
