// The frame every workspace route shares: the status maps of the family,
// which turn an error's kind into a status in one place, the query limit,
// and the time texts of replies. Stateless; safe from any thread.
#pragma once

#include <string>
#include <string_view>

#include "internal/httpapi/decode.h"
#include "internal/httpapi/reply.h"
#include "internal/httpapi/statuses.h"
#include "internal/httpx/request.h"
#include "kit/error.h"
#include "kit/timefmt.h"

namespace app::handler {

using internal::httpapi::decodeJSON;
using internal::httpapi::fail;
using internal::httpapi::failSave;
using internal::httpapi::Field;
using internal::httpapi::ok;
using internal::httpapi::reply;
using internal::httpapi::Str;
using internal::httpapi::Strs;
using internal::httpx::Code;

// The status maps of the workspace families (internal/httpapi/statuses.h).
using internal::httpapi::kAppStatuses;
using internal::httpapi::kArchiveStatuses;
using internal::httpapi::kFailed;
using internal::httpapi::kRecord;
using internal::httpapi::kRefused;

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

}  // namespace app::handler
