#include "harness/handler/handler.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Handler::ListPreviews(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::GetPreviewScript(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::GetPreview(Exchange& ex) { ex.JSONError(501, "not implemented"); }

}  // namespace harness::handler
