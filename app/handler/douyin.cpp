#include "app/handler/douyin.h"

#include "app/handler/http.h"
#include "app/store/douyin_analysis.h"
#include "app/store/douyin_downloads.h"
#include "internal/httpapi/reply.h"
#include "internal/shopauth/wire.h"
#include "kit/log.h"

namespace app::handler {

namespace {

const internal::httpapi::ErrorStatus kDouyinNotFound[] = {
    {&store::ErrDouyinDownloadNotFound, 404},
    {&store::ErrDouyinDownloadHistoryNotFound, 404},
    {&store::ErrDouyinCopyNotFound, 404},
    {&store::ErrDouyinAnalysisNotFound, 404},
};

}  // namespace

void failNoDouyin(internal::httpx::Exchange& ex) {
  fail(ex, 503, kit::Error("douyin service is required"));
}

void failApp(internal::httpx::Exchange& ex, const kit::Error& err) {
  fail(ex, internal::httpapi::Lookup(err, kDouyinNotFound, kAppStatuses.For(err)), err);
}

void failDouyin(internal::httpx::Exchange& ex, const kit::Error& err) {
  if (auto api = internal::shopauth::AsAPIError(err)) {
    kit::Log("{} {}: {}", ex.req.method, ex.req.path, err);
    ex.JSONError(api->Status, api->Text());
    return;
  }
  failApp(ex, err);
}

}  // namespace app::handler
