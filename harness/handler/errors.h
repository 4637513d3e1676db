// The error tables of the routes: each route family lists the errors its
// services return that it answers with their own status (or answer), matched
// by identity, so that a route never tells errors apart by their text. The
// table type is shared with the workspace handler.
#pragma once

#include "internal/httpapi/reply.h"

namespace harness::handler {

using internal::httpapi::ErrorRow;
using internal::httpapi::ErrorStatus;
using internal::httpapi::Lookup;

}  // namespace harness::handler
