#include "cmd/server/compose.h"

#include "harness/handler/handler.h"
#include "harness/persist/engine.h"
#include "internal/envinfo/service.h"
#include "kit/log.h"
#include "kit/timefmt.h"

namespace cmd::server {

// Unwraps a constructor's result, or ends the start with "<step>: <error>".
template <typename T>
T Must(kit::Result<T> r, const char* step) {
  if (!r) kit::Fatal("{}: {}", step, r.error());
  return std::move(*r);
}

Services Compose(const internal::config::Config& cfg, Closers& closers) {
  Services s;

  // Storage and settings.
  s.env = Must(internal::envinfo::New(kit::Now(), cfg), "create envinfo");
  s.agent_store = Must(harness::persist::Open(cfg.DBDriver, cfg.DBDSN), "open persist");
  closers.Add("close persist", [store = s.agent_store] { return store->Close(); });

  // HTTP handlers.
  s.agent_handler = Must(harness::handler::Handler::New(s.env), "create agent handler");
  return s;
}

}  // namespace cmd::server
