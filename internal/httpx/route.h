// A route as a feature declares it: method, path under /api, handler, and
// where it runs. Each feature exports its table of routes; the server joins
// the tables and hands them to the engine. Plain values; a table is built
// once at start-up and read-only after.
#pragma once

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "internal/httpx/exchange.h"

namespace internal::httpx {

// Where a route's chain runs. By default on a worker thread of its own, so
// that a handler may wait for minutes (storage, a child process, a person)
// without holding up anyone else. A route whose handler answers at once
// from memory, never waits and never streams may run on the I/O thread
// that read its request, which saves two thread hand-overs per request.
enum class Runs { kOnWorker, kOnReader };

struct Route {
  std::string method;
  std::string path;
  HandlerFunc handler;
  Runs runs = Runs::kOnWorker;
};
using Routes = std::vector<Route>;

// A handler bound to a method of a shared object, which the route keeps
// alive.
template <typename H>
HandlerFunc Bind(std::shared_ptr<H> h, void (H::*method)(Exchange&)) {
  return [h = std::move(h), method](Exchange& ex) { ((*h).*method)(ex); };
}

// Appends the routes of `more` to `all`.
inline void Append(Routes& all, Routes more) {
  for (auto& r : more) all.push_back(std::move(r));
}

}  // namespace internal::httpx
