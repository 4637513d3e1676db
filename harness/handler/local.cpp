// The service routes: health and the environment report. The other local
// actions are in me.cpp, local_open_url.cpp and workspace.cpp.
#include "harness/handler/local.h"

#include "harness/handler/route.h"
#include "internal/envinfo/service.h"
#include "internal/platform/diskspace.h"
#include "kit/json.h"
#include "kit/timefmt.h"

namespace harness::handler {

using internal::httpx::Exchange;

namespace {

// How old the health check's word on a full disk may be. Clients poll the
// check; a write meets a full disk with its own 507 at once.
constexpr auto kDiskFullAge = std::chrono::milliseconds(250);

}  // namespace

Local::Local(std::shared_ptr<internal::envinfo::Service> env, std::string token)
    : env_(std::move(env)), token_(std::move(token)), disk_(env_->DataDir(), kDiskFullAge) {}

void Local::Health(Exchange& ex) {
  // The shell and any other client poll this: the body is written in place,
  // in the order and form the JSON writer gives its sorted keys, instead of
  // through a JSON value of five members made and freed each time.
  std::string body;
  body.reserve(160);
  // The server serves reads on a full disk and answers writes 507; this
  // says so before a write is tried.
  body += disk_.Full() ? R"({"disk_full":true,)" : R"({"disk_full":false,)";
  body += R"("message":"服务已启动","status":"ok","timestamp":")";
  body += kit::FormatStored(env_->Clock().Now());  // digits, '-', ':', '.', 'T' and 'Z' only
  body += R"(","uptime":)";
  body += kit::FormatFloat(kit::SecondsSince(started_at_));
  body += '}';
  ex.JSON(Code::kOk, body);
}

void Local::Environment(Exchange& ex) {
  auto snap = env_->Snapshot(ex.req.ctx);
  if (!snap) {
    fail(ex, snap.error(), kFailed);
    return;
  }
  ex.JSON(Code::kOk, kit::Dump(internal::envinfo::ToJSON(*snap)));
}

internal::httpx::Routes Local::Routes(std::shared_ptr<Local> h) {
  using internal::httpx::Bind;
  return {
      {"GET", "/health", Bind(h, &Local::Health), internal::httpx::Runs::kOnReader},
      {"GET", "/me", Bind(h, &Local::Me)},
      {"GET", "/environment", Bind(h, &Local::Environment)},
      {"POST", "/local/open-url", Bind(h, &Local::OpenLocalURL)},
      {"POST", "/workspace/pick", Bind(h, &Local::PickWorkspace)},
      {"GET", "/workspace/picker", Bind(h, &Local::PickerState)},
  };
}

}  // namespace harness::handler
