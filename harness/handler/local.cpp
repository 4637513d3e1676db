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

void Local::Health(Exchange& ex) {
  kit::JSON body = {
      {"status", "ok"},
      {"message", "服务已启动"},
      {"uptime", kit::SecondsSince(started_at_)},
      {"timestamp", kit::FormatStored(kit::Now())},
      // The server serves reads on a full disk and answers writes 507; this
      // says so before a write is tried.
      {"disk_full", internal::platform::DiskFull(env_->DataDir())},
  };
  ex.JSON(Code::kOk, kit::Dump(body));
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
