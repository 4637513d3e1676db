// The frame every workspace route shares: the status maps of the family,
// which turn an error's kind into a status in one place, the query limit,
// and the time texts of replies. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/httpapi/decode.h"
#include "internal/httpapi/reply.h"
#include "internal/httpx/request.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::handler {

using internal::httpapi::decodeJSON;
using internal::httpapi::fail;
using internal::httpapi::Field;
using internal::httpapi::ok;
using internal::httpapi::reply;
using internal::httpapi::Str;
using internal::httpapi::Strs;

// A map that gives every kind, and the errors without one, one status.
constexpr internal::httpapi::StatusMap UniformStatus(int status) {
  return {status, status, status, status, status, status, status};
}

// A failed service operation: 404 for a missing record, 409 for a clash
// with a stored value, 500 for the file library's content index (missing or
// failing); everything else is the caller's 400, failing storage included.
inline constexpr internal::httpapi::StatusMap kAppStatuses{
    .not_found = 404,
    .conflict = 409,
    .invalid = 400,
    .unavailable = 500,
    .forbidden = 400,
    .internal = 400,
    .otherwise = 400,
};

// A refusal of the route itself, whatever the cause's kind: a body or form
// it cannot read, a bad query value, a check of its own; and the onboarding
// start, whose every failure is the caller's.
inline constexpr internal::httpapi::StatusMap kRefusalStatuses = UniformStatus(400);

// A read or step that cannot fail for a caller's reason (the list reads,
// the workspace view, the folder picker, the welcome guide's flag file).
inline constexpr internal::httpapi::StatusMap kFaultStatuses = UniformStatus(500);

// Opening a local path: only a path that does not exist is a 404; every
// other refusal is the caller's.
inline constexpr internal::httpapi::StatusMap kLocalPathStatuses = [] {
  internal::httpapi::StatusMap m = UniformStatus(400);
  m.not_found = 404;
  return m;
}();

// The query parameter limit: default when absent or blank, else 1 to 100
// ("limit must be > 0", "limit must be <= 100", "limit: <parser error>").
kit::Result<int> queryLimit(const internal::httpx::Request& req, int fallback);

// RFC 3339 in UTC with "Z" and the fraction only when not zero; the
// optional form gives "" for the zero time.
std::string formatTime(const kit::Time& t);
std::string formatOptionalTime(const kit::Time& t);

// A plan time from a query or a body: "" is the zero time; else RFC 3339
// with or without a fraction, kept in UTC ("invalid <name>: <cause>").
kit::Result<kit::Time> parsePlanTime(std::string_view value, std::string_view name);
// The zero time as "", else the time text.
std::string formatPlanTime(const kit::Time& t);

}  // namespace app::handler
