// The account routes under /api: captcha, site options, login, both
// registrations, the e-mail and SMS codes, the current user, logout, the
// hosted model catalogue, the cloud preset sync, usage telemetry and the
// release check with its manual download (handler_release.cpp). Each
// hands its request to the account Service and answers the result, or the
// account error reply of writeErr, the one place where errors of this
// family become statuses: an APIError's own; else the kind's status in
// kAccountStatuses (internal/httpapi/statuses.h): 503 for the missing
// account configuration (the family's only errors of the kind
// "unavailable", "NODE_API_BASE is required" and "API_SIGN_SECRET is
// required", which reach the routes unwrapped), 502 for every other
// failure. The routes' own refusals go through refuse() and
// kAccountRefusals.
//
// Thread safety: each request runs on its own thread. The fields do not
// change after start-up except the preset-sync function, the mode and the
// context that ends downloads, installed once before the server listens
// (guarded by mu_ all the same).
// At most one release download, silent or manual, runs at a time: both
// take the download flag without waiting and give up when it is taken. The
// flag is shared with the silent download's task, which the shutdown does
// not cancel and which may outlive the Handler.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/mutex.h"

namespace internal::shopauth {
class Service;
}

namespace internal::shopauth::handler {

using OpenFunc = std::function<kit::Status(const std::string& path)>;
using SyncFunc = std::function<kit::Status(const kit::Context& ctx)>;

class Handler {
 public:
  // Errors, in this order: "shop auth service is required", "updates dir
  // is required", "open file is required".
  static kit::Result<std::shared_ptr<Handler>> NewHandler(std::shared_ptr<Service> svc, std::string updates_dir,
                                                          OpenFunc open_file);

  void SetPresetSync(SyncFunc sync);
  // The HTTP framework's mode; only "release" asks the account service
  // about releases.
  void SetMode(std::string mode);
  // The context whose end also ends a manual release download (the
  // server's shutdown), so that the shutdown need not wait for it. A silent
  // download never ends with it.
  void EndDownloadsWith(kit::Context ctx);

  void Captcha(httpx::Exchange& ex);
  void SiteOptions(httpx::Exchange& ex);
  void SyncClientPresets(httpx::Exchange& ex);
  void Login(httpx::Exchange& ex);
  void Register(httpx::Exchange& ex);
  void RegisterSMS(httpx::Exchange& ex);
  void EmailCode(httpx::Exchange& ex);
  void SMSCode(httpx::Exchange& ex);
  void Me(httpx::Exchange& ex);
  void ModelCatalog(httpx::Exchange& ex);
  void Logout(httpx::Exchange& ex);
  void TelemetryEvents(httpx::Exchange& ex);
  void CheckAppRelease(httpx::Exchange& ex);
  void DownloadAppRelease(httpx::Exchange& ex);

  const std::string& updates_dir() const { return updates_dir_; }

 private:
  Handler(std::shared_ptr<Service> svc, std::string updates_dir, OpenFunc open_file)
      : svc_(std::move(svc)), updates_dir_(std::move(updates_dir)), open_file_(std::move(open_file)) {}
  void Register(httpx::Exchange& ex, bool sms);
  bool releaseMode();
  // The check request: reply body, status and error.
  struct Fetched {
    std::string body;
    int status = 0;
    std::optional<kit::Error> error;
  };
  Fetched fetchAppRelease(const kit::Context& ctx);
  void beginUpdate(std::string_view body);

  const std::shared_ptr<Service> svc_;
  const std::string updates_dir_;
  const OpenFunc open_file_;
  kit::Mutex mu_;  // guards sync_, mode_ and downloads_end_
  SyncFunc sync_ GUARDED_BY(mu_);
  std::string mode_ GUARDED_BY(mu_);
  kit::Context downloads_end_ GUARDED_BY(mu_);
  // Taken (true) while a release download runs.
  const std::shared_ptr<std::atomic<bool>> downloading_ = std::make_shared<std::atomic<bool>>(false);
};

// The error object {"ok": false, "error": text, "message": text}.
std::string ErrorObject(std::string_view text);
// Writes a refusal of the routes themselves as the account error reply,
// not logged, with the status that its kind takes in kAccountRefusals.
void refuse(httpx::Exchange& ex, const kit::Error& err);
// Writes the account error reply {"ok": false, "error": X, "message": X}
// with its log line "<method> <path>: <error>".
void writeErr(httpx::Exchange& ex, const kit::Error& err);
// The account service's reply as it came (status 0 meaning 200), or the
// error reply.
void writeNodeJSON(httpx::Exchange& ex, std::string_view body, int status, const std::optional<kit::Error>& err);

// The account routes in the order they are bound, paths under /api.
httpx::Routes APIRoutes(std::shared_ptr<Handler> h);

}  // namespace internal::shopauth::handler
