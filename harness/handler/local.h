// The service and local-action routes: health, the environment report, the
// current user, opening a URL in the browser and picking a workspace folder.
// The object holds shared references fixed before serving starts; its routes
// run on many request threads at once.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <utility>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"
#include "internal/platform/diskspace.h"

namespace internal::envinfo {
class Service;
}

namespace harness::handler {

class Local {
 public:
  // token: the server's access token, put into the address of one of its
  // own pages that a caller opens; empty leaves every address as given.
  explicit Local(std::shared_ptr<internal::envinfo::Service> env, std::string token = "");

  void Health(internal::httpx::Exchange& ex);         // GET /health
  void Me(internal::httpx::Exchange& ex);             // GET /me
  void Environment(internal::httpx::Exchange& ex);    // GET /environment
  void OpenLocalURL(internal::httpx::Exchange& ex);   // POST /local/open-url
  void PickWorkspace(internal::httpx::Exchange& ex);  // POST /workspace/pick
  // GET /workspace/picker: {"available": bool}, whether the folder and file
  // pickers can open on this machine.
  void PickerState(internal::httpx::Exchange& ex);

  // The routes above, bound to h.
  static internal::httpx::Routes Routes(std::shared_ptr<Local> h);

 private:
  const std::chrono::steady_clock::time_point started_at_ = std::chrono::steady_clock::now();
  const std::shared_ptr<internal::envinfo::Service> env_;
  const std::string token_;
  // Whether the data folder's disk is full, for the health check.
  internal::platform::DiskFullProbe disk_;
};

// The user name shown for an account: the display name, else the account
// name, with a leading "DOMAIN\" dropped. Empty when both are empty.
std::string DisplayUserName(std::string_view display_name, std::string_view account_name);

}  // namespace harness::handler
