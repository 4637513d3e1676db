// The answers every API route writes: a JSON record, {"ok": true}, and the
// error reply with its log line; the status map of a route family, which
// turns an error's kind into a status in one place; and the tables that map
// fixed error values of the services to answers by identity.
// Stateless; safe from any thread.
#pragma once

#include <cstddef>
#include <functional>
#include <string>

#include "internal/httpx/code.h"
#include "internal/httpx/exchange.h"
#include "kit/error.h"
#include "kit/json.h"

namespace internal::httpapi {

// States of the machine are no family's choice: an error that is or wraps
// one of these kinds gets its status from every map, and fail() answers it
// with its text, whatever the route would say otherwise. A full disk
// (kDiskFull); another program holding a database's write lock, as a backup
// tool or an sqlite3 shell does (kStoreBusy); a database file removed or
// replaced while the server runs (kStoreGone).
inline constexpr httpx::Code kDiskFullStatus = httpx::Code::kInsufficientStorage;
inline constexpr char kDiskFullText[] = "磁盘已满，没有保存：请腾出空间后再试";
inline constexpr httpx::Code kStoreBusyStatus = httpx::Code::kServiceUnavailable;
inline constexpr char kStoreBusyText[] = "数据正被另一个程序占用，没有保存：请等它用完后再试";
inline constexpr httpx::Code kStoreGoneStatus = httpx::Code::kServiceUnavailable;
inline constexpr char kStoreGoneText[] = "数据库文件已被移走或替换，没有保存：请把它放回原处后重新启动";

// The statuses of a route family, one per error kind. An error without a
// kind takes `otherwise`, the family's fallback. A family declares one
// constant map and answers every error through it.
struct StatusMap {
  httpx::Code not_found = httpx::Code::kNotFound;
  httpx::Code conflict = httpx::Code::kConflict;
  httpx::Code invalid = httpx::Code::kBadRequest;
  httpx::Code unavailable = httpx::Code::kServiceUnavailable;
  httpx::Code forbidden = httpx::Code::kForbidden;
  httpx::Code internal = httpx::Code::kInternalServerError;
  httpx::Code otherwise = httpx::Code::kBadRequest;

  httpx::Code For(const kit::Error& err) const;
};

// The default map, each kind its usual status: 404 for a missing record,
// 409 for a conflict, 503 for a service the server runs without, 500 for
// our own faults, 400 otherwise. The family maps are in statuses.h.
inline constexpr StatusMap kStatuses{};

// Logs "<method> <path>: <error>" and answers {"error": <error>} with the
// status that the family's map gives the error.
void fail(httpx::Exchange& ex, const kit::Error& err, const StatusMap& statuses = kStatuses);
// The same, answering the text that public_text gives for the error (a
// family that shows the user a message of its own, never the technical
// text); the log keeps the error's own text.
using PublicText = std::string (*)(const kit::Error& err);
void fail(httpx::Exchange& ex, const kit::Error& err, const StatusMap& statuses, PublicText public_text);
// A failed save. One refused for naming an older version
// (kit::ErrStaleVersion) answers the map's status for it with
// {"error": <error>, "current": <the record as stored now>}, so that the
// caller can show both versions; current reads the record. Any other error,
// and a record that cannot be read now, are answered as fail answers them.
void failSave(httpx::Exchange& ex, const kit::Error& err, const StatusMap& statuses,
              const std::function<kit::Result<kit::OrderedJSON>()>& current);
// {"ok": true} with status 200.
void ok(httpx::Exchange& ex);
// A record as JSON with status 200.
void reply(httpx::Exchange& ex, const kit::OrderedJSON& v);
void reply(httpx::Exchange& ex, const kit::JSON& v);

// One row of an error table: an error that is, or wraps, *err takes answer.
// Tables hold addresses of sentinels and may be constant at namespace scope;
// rows match by identity, never by text.
template <typename Answer>
struct ErrorRow {
  const kit::Error* err;
  Answer answer;
};

// An error whose answer is a status.
using ErrorStatus = ErrorRow<httpx::Code>;

// The answer of the first row that err matches; otherwise when none does.
template <typename Answer, size_t N>
Answer Lookup(const kit::Error& err, const ErrorRow<Answer> (&table)[N], Answer otherwise) {
  for (const auto& row : table) {
    if (kit::Is(err, *row.err)) return row.answer;
  }
  return otherwise;
}

}  // namespace internal::httpapi
