/*
 * Routes requests through one tree per HTTP method, with a level for each path segment.
 * RouteGroup::Handle adds the group's prefix and handlers and passes the route to Engine::Handle,
 * which stores the chain in the tree. Serve runs the guards, looks the path up and starts the
 * chain found; failing that, it tries a trailing-slash redirect and then the no-route chain. An
 * exchange is given a pointer to a stored chain and no lock is taken here, so routes must be in
 * place before requests are served.
 */
#include "internal/httpx/engine.h"

#include <fmt/format.h>

#include <algorithm>
#include <tuple>

namespace internal::httpx {

// One position in a path. It can end a route, lead on to literals or a parameter, and hold a
// catch-all, all at once. The flags, not the chains, say whether a route is there. std::less<>
// lets literals be searched by string_view without building a string.
struct Engine::Node {
  std::map<std::string, std::unique_ptr<Node>, std::less<>> literals;
  std::string param_name;
  std::unique_ptr<Node> param;
  std::string catch_all_name;
  std::vector<HandlerFunc> catch_all;
  bool has_catch_all = false;
  std::vector<HandlerFunc> handlers;
  bool terminal = false;
  bool on_reader = false;
  bool catch_all_on_reader = false;
};

namespace {

// Empty segments are kept: "/a/b/" gives "a", "b" and "", and "/" gives a single "". A path with a
// trailing slash is therefore a different route from the one without.
std::vector<std::string_view> Segments(std::string_view path) {
  std::vector<std::string_view> out;
  if (!path.empty() && path.front() == '/') path.remove_prefix(1);
  size_t i = 0;
  for (;;) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) {
      out.push_back(path.substr(i));
      break;
    }
    out.push_back(path.substr(i, j - i));
    i = j + 1;
  }
  return out;
}

// Literal first, then the parameter, then the catch-all; a failed literal
// branch falls back to the others.
// With params null, only finds the route and says where it runs.
bool MatchNode(const Engine::Node* n, const std::vector<std::string_view>& segs, size_t i,
               std::vector<std::pair<std::string, std::string>>* params, const std::vector<HandlerFunc>** chain,
               bool* on_reader) {
  if (i == segs.size()) {
    if (n->terminal) {
      *chain = &n->handlers;
      if (on_reader) *on_reader = n->on_reader;
      return true;
    }
    return false;
  }
  std::string_view seg = segs[i];
  // With routes "/a/b/c" and "/a/:id/d", the path "/a/b/d" goes down the literal "b", fails at
  // "d", and returns here to match with id as "b".
  if (auto it = n->literals.find(seg); it != n->literals.end()) {
    if (MatchNode(it->second.get(), segs, i + 1, params, chain, on_reader)) return true;
  }
  // An empty segment never fills a parameter, so "/users/" does not match "/users/:id".
  if (n->param && !seg.empty()) {
    if (params) params->emplace_back(n->param_name, std::string(seg));
    if (MatchNode(n->param.get(), segs, i + 1, params, chain, on_reader)) return true;
    // Deeper calls have already removed what they added when they fail, so the last entry is this
    // level's own.
    if (params) params->pop_back();
  }
  if (n->has_catch_all) {
    if (params) {
      std::string rest;
      for (size_t k = i; k < segs.size(); ++k) {
        rest += '/';
        rest.append(segs[k]);
      }
      params->emplace_back(n->catch_all_name, rest);
    }
    *chain = &n->catch_all;
    if (on_reader) *on_reader = n->catch_all_on_reader;
    return true;
  }
  return false;
}

// Appends the routes under n, whose path so far is prefix.
void CollectRoutes(const Engine::Node* n, const std::string& method, const std::string& prefix,
                   std::vector<Engine::RouteEntry>* out) {
  // The route "/" is stored as an empty literal under the root, so it comes out as "/" again.
  if (n->terminal) out->push_back({method, prefix});
  for (const auto& [seg, child] : n->literals) CollectRoutes(child.get(), method, prefix + "/" + seg, out);
  if (n->param) CollectRoutes(n->param.get(), method, prefix + "/:" + n->param_name, out);
  if (n->has_catch_all) out->push_back({method, prefix + "/*" + n->catch_all_name});
}

}  // namespace

Engine::Engine() = default;
Engine::~Engine() = default;

// Copies global_ as it stands at this call and ends the chain with h. Calling it again replaces
// the earlier chain.
void Engine::NoRoute(HandlerFunc h) {
  no_route_ = global_;
  no_route_.push_back(std::move(h));
}

RouteGroup& Engine::Group(std::string prefix) {
  // Each group is its own heap object, so the reference returned stays valid when more groups are
  // added.
  groups_.push_back(std::unique_ptr<RouteGroup>(new RouteGroup(this, std::move(prefix), global_)));
  return *groups_.back();
}

kit::Status RouteGroup::Handle(std::string_view method, std::string_view path, HandlerFunc h, Runs runs) {
  std::vector<HandlerFunc> chain = handlers_;
  chain.push_back(std::move(h));
  std::string full = prefix_;
  // In a group with prefix "/api", the path "/" registers "/api" and not "/api/". With an empty
  // prefix the slash is kept, as Engine::Handle refuses an empty path.
  if (path != "/" || full.empty()) full.append(path);
  return engine_->Handle(method, full, std::move(chain), runs);
}

kit::Status Engine::Handle(std::string_view method, std::string_view path, std::vector<HandlerFunc> chain,
                           Runs runs) {
  if (path.empty() || path.front() != '/') return kit::Failf("route {} {}: path must begin with /", method, path);
  auto& root = trees_[std::string(method)];
  if (!root) root = std::make_unique<Node>();
  Node* n = root.get();
  auto segs = Segments(path);
  for (size_t i = 0; i < segs.size(); ++i) {
    std::string_view seg = segs[i];
    if (!seg.empty() && seg.front() == '*') {
      // A catch-all takes everything that is left, so a segment after it could never be reached.
      if (i + 1 != segs.size()) return kit::Failf("route {} {}: catch-all must be last", method, path);
      if (n->has_catch_all) return kit::Failf("route {} {}: already registered", method, path);
      n->has_catch_all = true;
      n->catch_all_name = std::string(seg.substr(1));
      n->catch_all = std::move(chain);
      n->catch_all_on_reader = runs == Runs::kOnReader;
      return {};
    }
    if (!seg.empty() && seg.front() == ':') {
      std::string name(seg.substr(1));
      // A node has a single parameter child with a single name, so "/users/:id" and
      // "/users/:name/posts" cannot both be registered for one method.
      if (!n->param) {
        n->param = std::make_unique<Node>();
        n->param_name = name;
      } else if (n->param_name != name) {
        return kit::Failf("route {} {}: parameter :{} conflicts with :{}", method, path, name, n->param_name);
      }
      n = n->param.get();
      continue;
    }
    auto& child = n->literals[std::string(seg)];
    if (!child) child = std::make_unique<Node>();
    n = child.get();
  }
  // Only the same method and path clash; another method has its own tree.
  if (n->terminal) return kit::Failf("route {} {}: already registered", method, path);
  n->terminal = true;
  n->handlers = std::move(chain);
  n->on_reader = runs == Runs::kOnReader;
  return {};
}

// With req null this only tells whether a route exists. Parameters are collected aside and copied
// into the request after a match, so a failed lookup leaves it unchanged; if a route uses a name
// twice, the later segment wins.
bool Engine::Match(std::string_view method, std::string_view path, Request* req,
                   const std::vector<HandlerFunc>** chain) const {
  auto it = trees_.find(method);
  if (it == trees_.end()) return false;
  std::vector<std::pair<std::string, std::string>> params;
  if (!MatchNode(it->second.get(), Segments(path), 0, req ? &params : nullptr, chain, nullptr)) return false;
  if (req) {
    for (auto& [k, v] : params) req->params[k] = std::move(v);
  }
  return true;
}

// Walks the tree just as Match does, so the answer belongs to the route that Serve would pick. A
// path without a route gives false, even if Serve would redirect it.
bool Engine::RunsOnReader(std::string_view method, std::string_view path) const {
  auto it = trees_.find(method);
  if (it == trees_.end()) return false;
  const std::vector<HandlerFunc>* chain = nullptr;
  bool on_reader = false;
  return MatchNode(it->second.get(), Segments(path), 0, nullptr, &chain, &on_reader) && on_reader;
}

std::vector<Engine::RouteEntry> Engine::Table() const {
  std::vector<RouteEntry> out;
  for (const auto& [method, root] : trees_) CollectRoutes(root.get(), method, "", &out);
  // Sorted by method and then path, so the listing does not depend on how the tree is walked.
  std::sort(out.begin(), out.end(),
            [](const RouteEntry& a, const RouteEntry& b) { return std::tie(a.method, a.path) < std::tie(b.method, b.path); });
  return out;
}

void Engine::Serve(Exchange& ex) const {
  for (const auto& g : guards_) {
    // Nothing more is done with the exchange once a guard returns false, not even the no-route
    // chain.
    if (!g(ex)) return;
  }
  Request& req = ex.req;
  const std::vector<HandlerFunc>* chain = nullptr;
  if (Match(req.method, req.path, &req, &chain)) {
    ex.SetChain(chain);
    ex.Next();
    return;
  }
  // Trailing-slash redirect, before any middleware.
  if (req.path != "/") {
    std::string alt = req.path;
    // The two strings are changed in step: alt is what gets matched, raw is what the client is
    // sent to. With only "/things" registered, "/things/?x=1" redirects to "/things?x=1".
    std::string raw = req.raw_path;
    if (alt.size() > 1 && alt.back() == '/') {
      alt.pop_back();
      if (!raw.empty() && raw.back() == '/') raw.pop_back();
    } else {
      alt.push_back('/');
      raw.push_back('/');
    }
    const std::vector<HandlerFunc>* alt_chain = nullptr;
    // The null request keeps parameters from being stored for a request that is only redirected.
    if (Match(req.method, alt, nullptr, &alt_chain)) {
      if (!req.query.empty()) raw += "?" + req.query;
      // A 307 makes the client repeat the same method and body, whereas after a 301 many clients
      // turn a POST into a GET.
      ex.Redirect(req.method == "GET" ? Code::kMovedPermanently : Code::kTemporaryRedirect, raw);
      return;
    }
  }
  ex.SetChain(&no_route_);
  ex.Next();
}

}  // namespace internal::httpx
