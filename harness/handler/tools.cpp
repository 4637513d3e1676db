#include "harness/handler/handler.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Handler::ListTools(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::UpdateToolsBatch(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::UpdateTool(Exchange& ex) { ex.JSONError(501, "not implemented"); }

}  // namespace harness::handler
