// Shared pieces of the route tests: the dependency record of a real
// composed test server (a test swaps the members it stands in for), an MCP
// server admin with no servers, a route run directly on an exchange, and the
// deadline of what a test waits for.
#pragma once

#include <chrono>
#include <memory>
#include <string_view>
#include <vector>

#include "harness/chatfile/chatfile.h"
#include "harness/handler/handler.h"
#include "harness/persist/errors.h"
#include "harness/schedule/service.h"
#include "harness/tool/mcp/item.h"
#include "internal/httpx/exchange.h"
#include "kit/json.h"
#include "testing/apiserver/apiserver.h"

namespace harness::handler {

// An MCP server admin with no servers: lists are empty, a named server is
// not found, and tool flags are taken without a record to keep them.
class NoMCPServers : public tool::mcp::ServerAdmin {
 public:
  kit::Result<std::vector<tool::mcp::Item>> List(const kit::Context&) override {
    return std::vector<tool::mcp::Item>{};
  }
  kit::Result<tool::mcp::Item> Get(const kit::Context&, std::string_view) override {
    return kit::Fail(persist::ErrMCPServerNotFound);
  }
  kit::Result<std::vector<tool::mcp::Item>> ImportJSON(const kit::Context&, std::string_view,
                                                       std::string_view) override {
    return kit::Fail("mcp servers are not available");
  }
  kit::Result<tool::mcp::Item> UpdateJSON(const kit::Context&, std::string_view, std::string_view) override {
    return kit::Fail(persist::ErrMCPServerNotFound);
  }
  kit::Result<tool::mcp::Item> SetScope(const kit::Context&, std::string_view, std::string_view) override {
    return kit::Fail(persist::ErrMCPServerNotFound);
  }
  kit::Status Delete(const kit::Context&, std::string_view) override {
    return kit::Fail(persist::ErrMCPServerNotFound);
  }
  kit::Status SetToolEnabled(const kit::Context&, std::string_view, bool) override { return {}; }
};

inline Deps ServerDeps(testing::apiserver::Server& server) {
  auto& s = server.services();
  return Deps{
      .runtime = s.runtime,
      .bus = s.bus,
      .settings = s.model_settings,
      .general = s.general,
      .skills = s.skills,
      .experiences = s.experiences,
      .rules = s.rules,
      .scheduled = s.scheduled,
      .mcps = std::make_shared<NoMCPServers>(),
      .tools = s.tool_prefs,
      .history = s.history,
      .env = s.env,
      .agent_profiles = s.agent_profiles,
      .chat_files = std::make_shared<chatfile::Service>(),
  };
}

// How long a test waits for what it expects to happen: a guard against a
// hang that a machine whose every core is busy still passes.
inline constexpr std::chrono::seconds kWait{60};

// The status and the parsed body (null when it is no JSON) of one answer.
struct Answer {
  int status;
  kit::JSON body;
  std::string text;  // the body as it was written
};

// Runs one route of a feature handler on req, as the router would.
template <typename H>
Answer RunExchange(H& h, void (H::*route)(internal::httpx::Exchange&), internal::httpx::Request req) {
  internal::httpx::Exchange ex(req, nullptr);
  (h.*route)(ex);
  auto parsed = kit::ParseJSON(ex.response_body());
  return {internal::httpx::Number(ex.status()), parsed ? *parsed : kit::JSON(), std::string(ex.response_body())};
}

}  // namespace harness::handler
