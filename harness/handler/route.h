// What every agent route uses: the body readers and replies shared with the
// workspace handler, and the status maps of the agent route families. A
// route answers every error through one of these maps, never with a status
// of its own. Stateless; safe from any thread.
#pragma once

#include "internal/httpapi/decode.h"
#include "internal/httpapi/reply.h"
#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::handler {

using internal::httpapi::decodeJSON;
using internal::httpapi::ErrorRow;
using internal::httpapi::fail;
using internal::httpapi::Field;
using internal::httpapi::FieldSpec;
using internal::httpapi::Flag;
using internal::httpapi::Int;
using internal::httpapi::Lookup;
using internal::httpapi::Num;
using internal::httpapi::ok;
using internal::httpapi::Present;
using internal::httpapi::ReadFirstJSON;
using internal::httpapi::reply;
using internal::httpapi::StatusMap;
using internal::httpapi::Str;
using internal::httpapi::StrMap;
using internal::httpapi::Strs;

// A map that answers every error with one status.
constexpr StatusMap Always(int status) {
  return {.not_found = status,
          .conflict = status,
          .invalid = status,
          .unavailable = status,
          .forbidden = status,
          .internal = status,
          .otherwise = status};
}

// Refused input and refusals of the called service, whatever their kind: an
// unreadable body, and every route whose failures are all 400 (the instance,
// category and chat-file routes, the creations and the settings saves).
inline constexpr StatusMap kRefused = Always(400);

// A failed list, a storage failure or an operating-system failure.
inline constexpr StatusMap kFailed = Always(500);

// A route whose only failure is that its record does not exist.
inline constexpr StatusMap kMissing = Always(404);

// The routes of one record that the path names: a missing record is 404,
// anything else (a refused value, a failed store) 400.
inline constexpr StatusMap kRecord = {.not_found = 404,
                                      .conflict = 400,
                                      .invalid = 400,
                                      .unavailable = 400,
                                      .forbidden = 400,
                                      .internal = 400,
                                      .otherwise = 400};

// The tool preferences: a refused name or permission is 400, anything else
// failed to store and is 500.
inline constexpr StatusMap kToolStatuses = {.not_found = 500,
                                            .conflict = 500,
                                            .invalid = 400,
                                            .unavailable = 500,
                                            .forbidden = 500,
                                            .internal = 500,
                                            .otherwise = 500};

}  // namespace harness::handler
