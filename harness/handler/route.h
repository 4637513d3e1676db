// What every agent route uses: the body readers and replies shared with the
// workspace handler, and the status maps of the agent route families. A
// route answers every error through one of these maps, never with a status
// of its own. Stateless; safe from any thread.
#pragma once

#include "internal/httpapi/decode.h"
#include "internal/httpapi/reply.h"
#include "internal/httpapi/statuses.h"
#include "internal/httpx/exchange.h"
#include "internal/httpx/route.h"

namespace harness::handler {

using internal::httpapi::decodeJSON;
using internal::httpapi::ErrorRow;
using internal::httpapi::fail;
using internal::httpapi::failSave;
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
using internal::httpx::Code;

// The status maps of the agent families (internal/httpapi/statuses.h).
using internal::httpapi::Always;
using internal::httpapi::kFailed;
using internal::httpapi::kMissing;
using internal::httpapi::kRecord;
using internal::httpapi::kRecordSave;
using internal::httpapi::kRefused;
using internal::httpapi::kRefusedSave;
using internal::httpapi::kToolStatuses;

}  // namespace harness::handler
