#include "harness/handler/handler.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Handler::GetSettings(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::SaveSettings(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::ListModels(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::CreateModel(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::UpdateModel(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::DeleteModel(Exchange& ex) { ex.JSONError(501, "not implemented"); }

}  // namespace harness::handler
