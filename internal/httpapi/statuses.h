// The status maps of every API route family, side by side, so that a
// reader sees in one file which status each kind of error answers with.
// A route picks the map of its family and never writes a status of its own;
// a fixed error that must answer differently gets a kind, not a branch.
// A full disk is answered 507 by every map alike (reply.h), so no map here
// names it. Constants, and one table by identity whose sentinels live in
// the packages below (statuses.cpp); safe from any thread.
#pragma once

#include "internal/httpapi/reply.h"

namespace internal::httpapi {

// A map that answers every error, whatever its kind, with one status.
constexpr StatusMap Always(httpx::Code status) {
  return {.not_found = status,
          .conflict = status,
          .invalid = status,
          .unavailable = status,
          .forbidden = status,
          .internal = status,
          .otherwise = status};
}

// Shared by the agent and the workspace families.

// Refused input and refusals of the called service, whatever their kind: an
// unreadable body, a bad query value, a check of the route's own, and every
// route whose failures are all the caller's (the instance, category and
// chat-file routes, the creations and the settings saves, the onboarding
// start, customer finding's reads and runs).
inline constexpr StatusMap kRefused = Always(httpx::Code::kBadRequest);

// A failed list, a storage failure or an operating-system failure; a read or
// step that cannot fail for a caller's reason (the workspace view, the
// folder picker, the welcome guide's flag file).
inline constexpr StatusMap kFailed = Always(httpx::Code::kInternalServerError);

// The routes of one record that the path names: a missing record is 404,
// anything else (a refused value, a clash, a failed store) 400. Opening a
// local path answers the same way: only a path that does not exist is 404.
inline constexpr StatusMap kRecord = {.not_found = httpx::Code::kNotFound,
                                      .conflict = httpx::Code::kBadRequest,
                                      .invalid = httpx::Code::kBadRequest,
                                      .unavailable = httpx::Code::kBadRequest,
                                      .forbidden = httpx::Code::kBadRequest,
                                      .internal = httpx::Code::kBadRequest,
                                      .otherwise = httpx::Code::kBadRequest};

// The saves of one record that may name the version they edit
// (kit/version.h): kRecord and kRefused, but a save of an older version is
// 409. No other failure of these routes is of the kind "conflict".
constexpr StatusMap SaveOf(StatusMap map) {
  map.conflict = httpx::Code::kConflict;
  return map;
}
inline constexpr StatusMap kRecordSave = SaveOf(kRecord);
inline constexpr StatusMap kRefusedSave = SaveOf(kRefused);

// The agent family.

// A route whose only failure is that its record does not exist.
inline constexpr StatusMap kMissing = Always(httpx::Code::kNotFound);

// The tool preferences: a refused name or permission is 400, anything else
// failed to store and is 500.
inline constexpr StatusMap kToolStatuses = {.not_found = httpx::Code::kInternalServerError,
                                            .conflict = httpx::Code::kInternalServerError,
                                            .invalid = httpx::Code::kBadRequest,
                                            .unavailable = httpx::Code::kInternalServerError,
                                            .forbidden = httpx::Code::kInternalServerError,
                                            .internal = httpx::Code::kInternalServerError,
                                            .otherwise = httpx::Code::kInternalServerError};

// The workspace family (the Douyin routes included).

// A failed service operation: 404 for a missing record, 409 for a clash
// with a stored value, 503 for a service the server runs without (the
// account service behind the Douyin gateway); everything else is the
// caller's 400, failing storage included.
inline constexpr StatusMap kAppStatuses{
    .not_found = httpx::Code::kNotFound,
    .conflict = httpx::Code::kConflict,
    .invalid = httpx::Code::kBadRequest,
    .unavailable = httpx::Code::kServiceUnavailable,
    .forbidden = httpx::Code::kBadRequest,
    .internal = httpx::Code::kBadRequest,
    .otherwise = httpx::Code::kBadRequest,
};

// The file library's routes: the workspace map, but the library's content
// index (missing or failing, its only errors of the kind "unavailable") is
// our fault, 500.
inline constexpr StatusMap kArchiveStatuses{
    .not_found = httpx::Code::kNotFound,
    .conflict = httpx::Code::kConflict,
    .invalid = httpx::Code::kBadRequest,
    .unavailable = httpx::Code::kInternalServerError,
    .forbidden = httpx::Code::kBadRequest,
    .internal = httpx::Code::kBadRequest,
    .otherwise = httpx::Code::kBadRequest,
};

// A service that the server was started without (the Douyin, account and
// customer-finding services, the account service behind any of them) is an
// error of the kind "unavailable", and every family answers it 503.

// The account family.

// Failures of the account service or of reaching it are 502, but a missing
// account configuration (the family's only errors of the kind
// "unavailable") is 503. An error reply of the service itself keeps its own
// status and never comes here.
inline constexpr StatusMap kAccountStatuses{.not_found = httpx::Code::kBadGateway,
                                            .conflict = httpx::Code::kBadGateway,
                                            .invalid = httpx::Code::kBadGateway,
                                            .unavailable = httpx::Code::kServiceUnavailable,
                                            .forbidden = httpx::Code::kBadGateway,
                                            .internal = httpx::Code::kBadGateway,
                                            .otherwise = httpx::Code::kBadGateway};

// The account routes' own refusals: a body that does not read is 400, a
// release download that cannot start now (none offered, a silent one, one
// already running) is 409.
inline constexpr StatusMap kAccountRefusals{.conflict = httpx::Code::kConflict, .otherwise = httpx::Code::kBadRequest};

// A gateway call while logged out is answered here, without a call, as the
// account service answers a login it no longer knows.
inline constexpr httpx::Code kNotLoggedInStatus = httpx::Code::kUnauthorized;

// Stored files (ServeUserFile in files.h).

// A file that cannot be served: 404 when it is gone or is no regular file,
// 403 when the system refuses access or it lies outside its folder, 500 for
// anything else.
httpx::Code UserFileStatus(const kit::Error& err);

}  // namespace internal::httpapi
