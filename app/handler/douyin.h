// What every Douyin route shares: the missing-service answer, the error
// answer that keeps an account-service error's own status and message, and
// the workspace answer of every other error. Stateless; safe from any
// thread.
#pragma once

#include "internal/httpx/exchange.h"
#include "kit/error.h"

namespace app::handler {

// 503 {"error":"douyin service is required"}, an error of the kind
// "unavailable".
void failNoDouyin(internal::httpx::Exchange& ex);
// An error of the account service with its status and message; any other
// through failApp.
void failDouyin(internal::httpx::Exchange& ex, const kit::Error& err);
// The workspace map: 404 for the not-found errors of the stores, 409 for a
// conflict, 400 otherwise.
void failApp(internal::httpx::Exchange& ex, const kit::Error& err);

}  // namespace app::handler
