#include "harness/handler/handler.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Handler::GetGeneral(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::SaveGeneral(Exchange& ex) { ex.JSONError(501, "not implemented"); }

}  // namespace harness::handler
