// Shared fixture of the agent profile tests: a fresh agent store, a tool
// catalogue and a model lookup held in memory, and the service over them,
// with GIN_MODE=release.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "harness/agentprofile/service.h"
#include "harness/persist/engine.h"
#include "harness/persist/errors.h"
#include "kit/id.h"
#include "kit/timefmt.h"
#include "testing/fixtures/tempdir.h"

namespace harness::agentprofile::testing {

// Tests write to tools directly, and the service sees the change at once because both hold the
// same object.
class FakeTools : public ToolCatalog {
 public:
  struct Entry {
    std::string group;
    bool enabled = true;
  };
  // Ignores the enabled flag: a disabled tool is still known by name, though NamesByGroup leaves
  // it out.
  bool Has(std::string_view name) const override { return tools.contains(std::string(name)); }
  // The map is sorted by name, so the result is alphabetical whatever order a test used. An empty
  // group returns nothing; otherwise it would match all tools without a group.
  std::vector<std::string> NamesByGroup(std::string_view group) const override {
    std::vector<std::string> out;
    if (group.empty()) return out;
    for (const auto& [name, e] : tools) {
      if (e.group == group && e.enabled) out.push_back(name);
    }
    return out;
  }
  std::map<std::string, Entry> tools;
};

// An id resolves only after a test has put it into known. A found model is a default value, so
// only its existence can be tested.
class FakeModels : public ModelLookup {
 public:
  kit::Result<persist::LLMModel> Get(const kit::Context&, std::string_view id) override {
    if (!known.contains(std::string(id))) return kit::Fail(persist::ErrModelNotFound);
    return persist::LLMModel{};
  }
  std::set<std::string> known;
};

class ProfileTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("GIN_MODE", "release", 1);
    auto e = persist::Open("", tmp_.Path("agent.db"));
    ASSERT_TRUE(e) << e.error().message();
    engine_ = *e;
    tools_ = std::make_shared<FakeTools>();
    models_ = std::make_shared<FakeModels>();
    // The service is built over the stores of the open engine, so the engine must be opened first.
    auto s = New(engine_->AgentProfiles(), models_, engine_->Skills(), engine_->MCPServers(), tools_);
    ASSERT_TRUE(s) << s.error().message();
    svc_ = *s;
  }
  // Runs before the members are destroyed, so the store is closed while its temporary folder still
  // exists.
  void TearDown() override { (void)engine_->Close(); }

  AgentProfileInput Input(const std::string& name) {
    AgentProfileInput in;
    in.name = name;
    in.description = "does " + name;
    in.enabled = true;
    return in;
  }

  // scope and connected are parameters because bindableSubagentMCPIDs filters on both.
  std::string AddMCP(const std::string& name, const std::string& scope, bool connected = true) {
    persist::MCPServer m;
    m.id = kit::NewID();
    m.name = name;
    m.url = "http://127.0.0.1:9/mcp";
    m.transport = "http";
    m.scope = scope;
    m.source = "app";
    m.connected = connected;
    m.tools = {{name + "__t", "t", "d", "", true}};
    m.created_at = m.updated_at = kit::Now().UTC();
    auto st = engine_->MCPServers()->Create(ctx_, m);
    EXPECT_TRUE(st) << st.error().message();
    return m.id;
  }

  // Scope "global" and source "app" set this skill apart from those upsertBuiltinSkill creates
  // with "subagent" and "system".
  std::string AddSkill(const std::string& name) {
    persist::Skill s{kit::NewID(), name, "d", "c", "", "global", true, "app", kit::Now().UTC(), kit::Now().UTC()};
    EXPECT_TRUE(engine_->Skills()->Create(ctx_, s));
    return s.id;
  }

  ::testing::fixtures::TempDir tmp_{"agentprofile"};
  std::shared_ptr<persist::Engine> engine_;
  std::shared_ptr<FakeTools> tools_;
  std::shared_ptr<FakeModels> models_;
  std::shared_ptr<Service> svc_;
  kit::Context ctx_ = kit::Context::Background();
};

}  // namespace harness::agentprofile::testing
