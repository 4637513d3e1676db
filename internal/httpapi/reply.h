// The answers every API route writes: a JSON record, {"ok": true}, and the
// error reply with its log line; and the tables that map the fixed error
// values of the services to statuses. Stateless; safe from any thread.
#pragma once

#include <cstddef>

#include "internal/httpx/exchange.h"
#include "kit/error.h"
#include "kit/json.h"

namespace internal::httpapi {

// Logs "<method> <path>: <error>" and answers {"error": <error>}.
void fail(httpx::Exchange& ex, int status, const kit::Error& err);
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
using ErrorStatus = ErrorRow<int>;

// The answer of the first row that err matches; otherwise when none does.
template <typename Answer, size_t N>
Answer Lookup(const kit::Error& err, const ErrorRow<Answer> (&table)[N], Answer otherwise) {
  for (const auto& row : table) {
    if (kit::Is(err, *row.err)) return row.answer;
  }
  return otherwise;
}

}  // namespace internal::httpapi
