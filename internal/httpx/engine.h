// The routing engine: route groups with middleware chains, path parameters
// (":name" takes one segment, a final "*name" takes the rest of the path
// with its leading "/"), a literal segment preferred over a parameter, exact
// methods (no "method not allowed" answer), matching on the decoded path,
// and trailing-slash redirects (301 for GET, 307 otherwise) that run before
// any middleware. Routes are registered before serving starts; after that
// Serve may be called from many threads at once.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"
#include "kit/error.h"

namespace internal::httpx {

class Engine;


class RouteGroup {
 public:
  void Use(HandlerFunc h) { handlers_.push_back(std::move(h)); }
  kit::Status Handle(std::string_view method, std::string_view path, HandlerFunc h, Runs runs = Runs::kOnWorker);
  kit::Status GET(std::string_view path, HandlerFunc h, Runs runs = Runs::kOnWorker) {
    return Handle("GET", path, std::move(h), runs);
  }
  kit::Status POST(std::string_view path, HandlerFunc h) { return Handle("POST", path, std::move(h)); }
  kit::Status PUT(std::string_view path, HandlerFunc h) { return Handle("PUT", path, std::move(h)); }
  kit::Status PATCH(std::string_view path, HandlerFunc h) { return Handle("PATCH", path, std::move(h)); }
  kit::Status DELETE(std::string_view path, HandlerFunc h) { return Handle("DELETE", path, std::move(h)); }

 private:
  friend class Engine;
  RouteGroup(Engine* engine, std::string prefix, std::vector<HandlerFunc> handlers)
      : engine_(engine), prefix_(std::move(prefix)), handlers_(std::move(handlers)) {}
  Engine* engine_;
  std::string prefix_;
  std::vector<HandlerFunc> handlers_;
};

class Engine {
 public:
  Engine();
  ~Engine();
  Engine(const Engine&) = delete;
  Engine& operator=(const Engine&) = delete;

  // A check that runs before routing, for every request. It answers and
  // returns false to refuse the request.
  using GuardFunc = std::function<bool(Exchange&)>;
  void Guard(GuardFunc g) { guards_.push_back(std::move(g)); }

  // Global middleware: part of every chain built after the call.
  void Use(HandlerFunc h) { global_.push_back(std::move(h)); }
  // The answer to requests that match no route, behind the global middleware.
  void NoRoute(HandlerFunc h);
  // A group whose chain starts with the global middleware installed so far.
  RouteGroup& Group(std::string prefix);

  kit::Status Handle(std::string_view method, std::string_view path, std::vector<HandlerFunc> chain,
                     Runs runs = Runs::kOnWorker);

  // Runs one exchange: guards, routing, the chain.
  void Serve(Exchange& ex) const;
  // Whether the route that this decoded path matches runs on the reader.
  // Guards, redirects and unmatched paths run on a worker.
  bool RunsOnReader(std::string_view method, std::string_view path) const;

  // The routes as the engine holds them: each method with its pattern
  // (":name" and "*name" as registered), read from the routing trees,
  // sorted by method, then pattern.
  struct RouteEntry {
    std::string method;
    std::string path;
  };
  std::vector<RouteEntry> Table() const;

  // Multipart forms keep at most this many bytes in memory.
  void SetMultipartMemory(size_t bytes) { multipart_memory_ = bytes; }
  size_t multipart_memory() const { return multipart_memory_; }

  struct Node;

 private:
  bool Match(std::string_view method, std::string_view path, Request* req,
             const std::vector<HandlerFunc>** chain) const;

  std::vector<GuardFunc> guards_;
  std::vector<HandlerFunc> global_;
  std::vector<HandlerFunc> no_route_;
  std::vector<std::unique_ptr<RouteGroup>> groups_;
  std::map<std::string, std::unique_ptr<Node>, std::less<>> trees_;  // by method
  size_t multipart_memory_ = 32 << 20;
};

}  // namespace internal::httpx
