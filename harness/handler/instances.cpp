#include "harness/handler/handler.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Handler::CreateInstance(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::ListInstances(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::GetInstance(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::RenameInstance(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::DeleteInstance(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::SendMessage(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::SetInstanceColor(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::SetInstanceWorkspace(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::Cancel(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::Approve(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::Answer(Exchange& ex) { ex.JSONError(501, "not implemented"); }

}  // namespace harness::handler
