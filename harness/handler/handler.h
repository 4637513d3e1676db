// The agent HTTP API: one Handler whose methods answer the agent routes
// under /api, plus the helpers every route uses to read JSON bodies and to
// answer errors. The Handler holds references only; its fields are fixed
// before serving starts, so its methods run on many request threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "internal/httpx/exchange.h"
#include "kit/error.h"
#include "kit/json.h"

namespace internal::envinfo {
class Service;
}

namespace harness::handler {

class Handler {
 public:
  // Each service is required; the first missing one is named in the error.
  static kit::Result<std::shared_ptr<Handler>> New(std::shared_ptr<internal::envinfo::Service> env);

  // GET /health
  void Health(internal::httpx::Exchange& ex);
  // GET /environment
  void Environment(internal::httpx::Exchange& ex);
  // GET /me
  void Me(internal::httpx::Exchange& ex);
  // POST /local/open-url
  void OpenLocalURL(internal::httpx::Exchange& ex);
  // POST /workspace/pick
  void PickWorkspace(internal::httpx::Exchange& ex);

  // The answer to a path that no route matches.
  void NotFound(internal::httpx::Exchange& ex);

 private:
  Handler() = default;
  std::chrono::steady_clock::time_point started_at_;
  std::shared_ptr<internal::envinfo::Service> env_;
};

// Reads a JSON body. A declared length of zero reads nothing and succeeds
// with an empty object; anything after the first JSON value is ignored.
// Failures are logged ("decode json <path>: <cause>") and returned as
// "decode json: <cause>".
kit::Result<kit::JSON> decodeJSON(const internal::httpx::Request& req);
// The first JSON value of a text, and the reader's own error otherwise.
kit::Result<kit::JSON> ReadFirstJSON(std::string_view text);
// Logs "<method> <path>: <error>" and answers {"error": <error>}.
void fail(internal::httpx::Exchange& ex, int status, const kit::Error& err);

// The user name shown for an account: the display name, else the account
// name, with a leading "DOMAIN\" dropped. Empty when both are empty.
std::string DisplayUserName(std::string_view display_name, std::string_view account_name);

}  // namespace harness::handler
