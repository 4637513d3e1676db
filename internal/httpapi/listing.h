// The answer of a list route that refused some of its items (kit/listing.h):
// the items it read as before, and beside them "refused": [{"path",
// "error"}], one per refused folder, file or row. An answer with nothing
// refused keeps its shape. Stateless; safe from any thread.
#pragma once

#include <vector>

#include "internal/httpx/request.h"
#include "kit/json.h"
#include "kit/listing.h"

namespace internal::httpapi {

// One refusal as a list reports it: {"path": ..., "error": ...}.
kit::OrderedJSON RefusalJSON(const kit::Refusal& r);

// Adds "refused" to the answer object when something was refused, and logs
// each refusal ("<method> <path>: refused <item>: <error>").
void AddRefused(const httpx::Request& req, kit::JSON& answer, const std::vector<kit::Refusal>& refused);
void AddRefused(const httpx::Request& req, kit::OrderedJSON& answer, const std::vector<kit::Refusal>& refused);

}  // namespace internal::httpapi
