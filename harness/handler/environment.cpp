/*
 * Answers a request with a JSON snapshot of the environment taken under the request's context, or
 * with 500 and the snapshot's error.
 */
#include "harness/handler/handler.h"

#include "internal/envinfo/service.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Handler::Environment(Exchange& ex) {
  auto snap = deps_.env->Snapshot(ex.req.ctx);
  if (!snap) {
    fail(ex, 500, snap.error());
    return;
  }
  ex.JSON(200, kit::Dump(internal::envinfo::ToJSON(*snap)));
}

}  // namespace harness::handler
