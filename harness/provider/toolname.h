// Function names at the model endpoint. Endpoints accept only names of
// ASCII letters, digits, "_" and "-", at most 64 long; MCP tool names keep
// letters of any script. Such a name goes out as a stable alias (its ASCII
// prefix, "_" and 8 hex digits of its SHA-256) and comes back as itself, so
// the registry, events and history only ever see the real name. Pure
// functions; an AliasedCall lives for one model call.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "harness/core/event.h"
#include "harness/core/model.h"
#include "kit/error.h"

namespace harness::provider {

// Whether an endpoint takes the name as it is: ^[A-Za-z0-9_-]{1,64}$.
bool IsWireToolName(std::string_view name);
// The name itself when the endpoint takes it, else its alias.
std::string WireToolName(std::string_view name);

// Whether a name of the request's tools, calls or outputs needs an alias.
bool NeedsWireToolNames(const core::CompleteRequest& req);

// Runs one model call with the request's tool names as the endpoint takes
// them and the answer's (and the emitted events') names mapped back. When
// every name is taken as it is, call runs on the request unchanged.
kit::Result<core::CompleteResult> WithWireToolNames(
    const core::CompleteRequest& req, core::Emitter* emit,
    const std::function<kit::Result<core::CompleteResult>(const core::CompleteRequest&, core::Emitter*)>& call);

}  // namespace harness::provider
