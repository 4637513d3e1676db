#include "harness/tool/mcp/tools.h"

#include "harness/tool/builtin/args.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"

namespace harness::tool::mcp {

namespace {

namespace bi = harness::tool::builtin;

constexpr char kMCPRefIDDescription[] = "MCP 服务器 id，与 name 填一个";
constexpr char kMCPRefNameDescription[] = "MCP 服务器名，与 mcp_id 填一个";
constexpr char kMCPToolNamesDescription[] = "要启用的本地工具名；省略则启用该服务器当前已发现的全部工具";

struct MCPRefArgs {
  std::string mcp_id;
  std::string name;
  std::vector<std::string> tool_names;
  void Fields(bi::ArgFields& f) {
    f("mcp_id", mcp_id);
    f("name", name);
    f("tool_names", tool_names);
  }
};

kit::Result<std::string> mcpSessionRole(const kit::Context& ctx) {
  auto env = core::EnvFrom(ctx);
  if (!env) return kit::Fail(env.error());
  return env->Role.empty() ? std::string(core::kRoleMain) : env->Role;
}

std::string ScopeOf(const Item& item) {
  std::string s(kit::TrimSpace(item.Server.scope));
  return s.empty() ? std::string(kScopeGlobal) : s;
}

bool mcpVisibleTo(const Item& item, std::string_view role) {
  bool sub_scope = ScopeOf(item) == kScopeSubagent;
  return role == core::kRoleSub ? sub_scope : !sub_scope;
}

kit::Status mcpAuthorize(const Item& item, std::string_view role) {
  if (role == core::kRoleSub && ScopeOf(item) != kScopeSubagent) {
    return kit::Failf("mcp {} is not open to sub agents", kit::Quote(item.Server.name));
  }
  return {};
}

kit::Result<std::string> marshalMCP(const kit::OrderedJSON& v) {
  try {
    return kit::DumpIndent(v);
  } catch (const std::exception& e) {
    kit::Log("encode mcp: {}", e.what());
    return kit::Failf("encode mcp: {}", e.what());
  }
}

kit::Result<std::vector<Item>> ListAll(MCPControl& control, const kit::Context& ctx) {
  auto items = control.List(ctx);
  if (!items) {
    kit::Log("list mcp: {}", items.error());
    return kit::Fail(kit::Wrap(items.error(), "list mcp"));
  }
  return items;
}

kit::Result<Item> findMCP(MCPControl& control, const kit::Context& ctx, const std::string& id,
                          const std::string& name) {
  auto items = ListAll(control, ctx);
  if (!items) return kit::Fail(items.error());
  for (auto& item : *items) {
    if (!id.empty() ? item.Server.id == id : item.Server.name == name) return std::move(item);
  }
  return kit::Fail("mcp not found");
}

kit::JSON RefSchema(bool with_tools) {
  kit::JSON props = {{"mcp_id", {{"type", "string"}, {"description", kMCPRefIDDescription}}},
                     {"name", {{"type", "string"}, {"description", kMCPRefNameDescription}}}};
  if (with_tools) {
    props["tool_names"] = {
        {"type", "array"}, {"items", {{"type", "string"}}}, {"description", kMCPToolNamesDescription}};
  }
  return kit::JSON{{"type", "object"}, {"properties", std::move(props)}};
}

class MCPAgentTool : public core::Tool {
 public:
  enum class Kind { kList, kConnect, kActivate };
  MCPAgentTool(std::shared_ptr<MCPControl> control, Kind kind)
      : control_(std::move(control)), kind_(kind), spec_(buildSpec(kind)) {}

  core::ToolSpec Spec() const override { return spec_; }

  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override {
    if (!control_) return kit::Fail("mcp control is required");
    if (kind_ == Kind::kList) return list(ctx, args);
    MCPRefArgs ref;
    if (auto st = bi::decodeArgs(args, ref); !st) return kit::Fail(st.error());
    std::string id(kit::TrimSpace(ref.mcp_id)), name(kit::TrimSpace(ref.name));
    if (id.empty() && name.empty()) return kit::Fail("mcp_id or name is required");
    auto role = mcpSessionRole(ctx);
    if (!role) return kit::Fail(role.error());
    auto found = findMCP(*control_, ctx, id, name);
    if (!found) return kit::Fail(found.error());
    if (auto st = mcpAuthorize(*found, *role); !st) return kit::Fail(st.error());
    kit::Result<Item> item = kind_ == Kind::kConnect ? control_->Connect(ctx, id, name)
                                                     : control_->Activate(ctx, id, name, ref.tool_names);
    if (!item) {
      kit::Log("{} mcp: {}", kind_ == Kind::kConnect ? "connect" : "activate", item.error());
      return kit::Fail(item.error());
    }
    auto text = marshalMCP(AgentView(*item));
    if (!text) return kit::Fail(text.error());
    return core::ToolResult{.Output = std::move(*text)};
  }

 private:
  static core::ToolSpec buildSpec(Kind kind) {
    core::ToolSpec spec;
    spec.Permission = core::kPermissionAuto;
    switch (kind) {
      case Kind::kList:
        spec.Name = "ListMCP";
        spec.Parameters = kit::JSON{{"type", "object"}, {"properties", kit::JSON::object()}};
        spec.Parallel = true;
        break;
      case Kind::kConnect:
        spec.Name = "ConnectMCP";
        spec.Parameters = RefSchema(false);
        break;
      case Kind::kActivate:
        spec.Name = "ActivateMCP";
        spec.Parameters = RefSchema(true);
        break;
    }
    return spec;
  }

  kit::Result<core::ToolResult> list(const kit::Context& ctx, std::string_view args) {
    if (!args.empty()) {
      bi::NoArgs none;
      if (auto st = bi::decodeArgs(args, none); !st) return kit::Fail(st.error());
    }
    auto role = mcpSessionRole(ctx);
    if (!role) return kit::Fail(role.error());
    auto items = ListAll(*control_, ctx);
    if (!items) return kit::Fail(items.error());
    kit::OrderedJSON out = kit::OrderedJSON::array();
    for (const auto& item : *items) {
      if (mcpVisibleTo(item, *role)) out.push_back(AgentView(item));
    }
    auto text = marshalMCP(out);
    if (!text) return kit::Fail(text.error());
    return core::ToolResult{.Output = std::move(*text)};
  }

  std::shared_ptr<MCPControl> control_;
  Kind kind_;
  const core::ToolSpec spec_;  // fixed by the kind
};

}  // namespace

kit::OrderedJSON AgentView(const Item& item) {
  kit::OrderedJSON tools = kit::OrderedJSON::array();
  for (const auto& t : item.Tools) tools.push_back({{"name", t.Name}, {"enabled", t.Enabled}});
  return kit::OrderedJSON{{"id", item.Server.id},
                          {"name", item.Server.name},
                          {"transport", item.Server.transport},
                          {"url", item.Server.url},
                          {"scope", item.Server.scope.empty() ? std::string(kScopeGlobal) : item.Server.scope},
                          {"connected", item.Connected},
                          {"tools", std::move(tools)}};
}

std::shared_ptr<core::Tool> NewListMCP(std::shared_ptr<MCPControl> control) {
  return std::make_shared<MCPAgentTool>(std::move(control), MCPAgentTool::Kind::kList);
}
std::shared_ptr<core::Tool> NewConnectMCP(std::shared_ptr<MCPControl> control) {
  return std::make_shared<MCPAgentTool>(std::move(control), MCPAgentTool::Kind::kConnect);
}
std::shared_ptr<core::Tool> NewActivateMCP(std::shared_ptr<MCPControl> control) {
  return std::make_shared<MCPAgentTool>(std::move(control), MCPAgentTool::Kind::kActivate);
}

}  // namespace harness::tool::mcp
