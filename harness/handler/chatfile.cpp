/*
 * Answers both chat file methods of Handler with status 501, whatever the request holds.
 */
#include "harness/handler/handler.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Handler::UploadChatFile(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::GetChatFile(Exchange& ex) { ex.JSONError(501, "not implemented"); }

}  // namespace harness::handler
