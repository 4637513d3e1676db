// The account service's preset calls: the cloud presets and the count of
// sub-agent starts. Both are unsigned; their replies carry no
// authentication, so what they may change is decided by the callers.
#include <chrono>

#include "internal/shopauth/service.h"
#include "kit/json.h"
#include "kit/text.h"

namespace internal::shopauth {

namespace {

// Bounds the counting call, so that a slow service holds its caller for about five seconds at
// most.
constexpr std::chrono::seconds kAgentCallLimit{5};

}  // namespace

// Succeeds only with all four lists present, so a caller never has to handle a partial set.
kit::Result<PresetLists> Service::ClientPresets() const {
  auto c = requireClient();
  if (!c) return kit::Fail(c.error());
  shopapi::Reply a = (*c)->doJSONCtx(kit::Context::Background(), "GET", "/auth/client-presets", std::nullopt, true);
  if (!a.ok()) return kit::Fail(*a.error);
  // The status is judged before the body is parsed, so that an error reply gives the service's own
  // message and not a parse error.
  if (a.status >= 300) return kit::Fail(nodeAPIError(a.status, a.body).ToError());
  auto resp = ReadClientPresets(a.body);
  if (!resp) return kit::Fail(kit::Wrap(resp.error(), "parse client-presets"));
  if (!resp->OK) return kit::Fail("client-presets ok is false");
  // A missing or null list is refused while an empty one passes. The moves below dereference all
  // four, so this test has to come first.
  if (!resp->Rules || !resp->Skills || !resp->Agents || !resp->Tools) {
    return kit::Fail("client-presets is missing rules, skills, agents, or tools");
  }
  return PresetLists{std::move(*resp->Rules), std::move(*resp->Skills), std::move(*resp->Agents),
                       std::move(*resp->Tools)};
}

kit::Status Service::RecordAgentCall(const kit::Context& ctx, std::string_view name) const {
  std::string trimmed(kit::TrimSpace(name));
  if (trimmed.empty()) return kit::Fail("agent name is required");
  auto c = requireClient();
  if (!c) return kit::Fail(c.error());
  // An empty ctx is replaced by the background context, so callers may pass {}.
  auto [bounded, cancel] = kit::WithTimeout(ctx ? ctx : kit::Context::Background(), kAgentCallLimit);
  kit::JSON body = kit::JSON::object();
  body["name"] = trimmed;
  shopapi::Reply a = (*c)->doJSONCtx(bounded, "POST", "/auth/client-presets/agent-calls", kit::Dump(body), true);
  // The reply is already in a, so the timeout is released here once, ahead of every return below.
  cancel();
  if (!a.ok()) return kit::Fail(*a.error);
  if (a.status >= 300) return kit::Fail(nodeAPIError(a.status, a.body).ToError());
  auto ok = ReadAgentCallOK(a.body);
  if (!ok) return kit::Fail(kit::Wrap(ok.error(), "parse agent call"));
  if (!*ok) return kit::Fail("agent call ok is false");
  return {};
}

}  // namespace internal::shopauth
