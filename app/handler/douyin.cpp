/*
 * Turns errors into HTTP answers for the Douyin routes: failDouyin looks for an account-service
 * error first and falls back to failApp, which maps the rest through kAppStatuses.
 */
#include "app/handler/douyin.h"

#include "app/handler/http.h"
#include "internal/httpapi/reply.h"
#include "internal/shopauth/wire.h"
#include "kit/log.h"

namespace app::handler {

namespace {

const kit::Error ErrNoDouyin = kit::Error::Unavailable("douyin service is required");

}  // namespace

void failNoDouyin(internal::httpx::Exchange& ex) { fail(ex, ErrNoDouyin); }

void failApp(internal::httpx::Exchange& ex, const kit::Error& err) { fail(ex, err, kAppStatuses); }

void failDouyin(internal::httpx::Exchange& ex, const kit::Error& err) {
  if (auto api = internal::shopauth::AsAPIError(err)) {
    // Logged in full here, since the client is given just the API error's text.
    kit::Log("{} {}: {}", ex.req.method, ex.req.path, err);
    ex.JSONError(internal::httpx::CodeFromNumber(api->Status), api->Text());
    return;
  }
  failApp(ex, err);
}

}  // namespace app::handler
