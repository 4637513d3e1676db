// The error tables of the routes: each route family lists the errors its
// services return that it answers with their own status (or answer), matched
// by identity, so that a route never tells errors apart by their text. Tables
// hold addresses of sentinels and may be constant at namespace scope.
#pragma once

#include <cstddef>

#include "kit/error.h"

namespace harness::handler {

// One row of a table: an error that is, or wraps, *err takes answer.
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

}  // namespace harness::handler
