#include "harness/handler/handler.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Handler::ListSessionCategories(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::CreateSessionCategory(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::UpdateSessionCategory(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::SetSessionCategoryColor(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::MoveSessionCategory(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::DeleteSessionCategory(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::SetInstanceCategory(Exchange& ex) { ex.JSONError(501, "not implemented"); }

}  // namespace harness::handler
