#include "harness/handler/handler.h"

namespace harness::handler {

using internal::httpx::Exchange;

void Handler::ListHistory(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::GetHistory(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::HistoryTokenUsage(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::HistoryInstanceTokenUsage(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::DeleteHistory(Exchange& ex) { ex.JSONError(501, "not implemented"); }

void Handler::RenameHistory(Exchange& ex) { ex.JSONError(501, "not implemented"); }

}  // namespace harness::handler
