#include "internal/httpapi/reply.h"

#include "kit/log.h"

namespace internal::httpapi {

void ok(httpx::Exchange& ex) { ex.JSON(200, "{\"ok\":true}"); }
void reply(httpx::Exchange& ex, const kit::OrderedJSON& v) { ex.JSON(200, kit::Dump(v)); }
void reply(httpx::Exchange& ex, const kit::JSON& v) { ex.JSON(200, kit::Dump(v)); }

void fail(httpx::Exchange& ex, int status, const kit::Error& err) {
  kit::Log("{} {}: {}", ex.req.method, ex.req.path, err);
  ex.JSONError(status, err.message());
}

}  // namespace internal::httpapi
