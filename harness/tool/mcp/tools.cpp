/*
 * Gives an agent three tools: one lists the MCP servers, one reconnects a server, and one enables
 * a server's tools. Each call decodes its arguments, takes the session's role from the context and
 * reads the server list through MCPControl. Listing then filters by scope, while the other two
 * share runRef, which finds one server and checks the role before it acts. The answer is AgentView
 * as indented JSON, so all three describe a server in the same way.
 */
#include "harness/tool/mcp/tools.h"

#include "harness/tool/builtin/args.h"
#include "harness/tool/builtin/frame.h"
#include "kit/json.h"
#include "kit/log.h"
#include "kit/text.h"

namespace harness::tool::mcp {

namespace {

namespace bi = harness::tool::builtin;

constexpr char kMCPRefIDDescription[] = "MCP 服务器 id，与 name 填一个";
constexpr char kMCPRefNameDescription[] = "MCP 服务器名，与 mcp_id 填一个";
constexpr char kMCPToolNamesDescription[] = "要启用的本地工具名；省略则启用该服务器当前已发现的全部工具";

// Serves both ConnectMCP and ActivateMCP. Only the activating path reads tool_names, and only its
// schema offers it.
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

// An empty role counts as main, but a context without an environment is an error and gets no
// default role.
kit::Result<std::string> mcpSessionRole(const kit::Context& ctx) {
  auto env = core::EnvFrom(ctx);
  if (!env) return kit::Fail(env.error());
  return env->Role.empty() ? std::string(core::kRoleMain) : env->Role;
}

// An empty or blank scope counts as global, so mcpVisibleTo and mcpAuthorize need not handle it.
std::string ScopeOf(const Item& item) {
  std::string s(kit::TrimSpace(item.Server.scope));
  return s.empty() ? std::string(kScopeGlobal) : s;
}

// The two groups do not overlap: a sub agent sees only servers of subagent scope, and any other
// role sees only the rest.
bool mcpVisibleTo(const Item& item, std::string_view role) {
  bool sub_scope = ScopeOf(item) == kScopeSubagent;
  return role == core::kRoleSub ? sub_scope : !sub_scope;
}

// Restricts sub agents only. Other roles pass whatever the scope, so this is wider than what
// mcpVisibleTo lists for them.
kit::Status mcpAuthorize(const Item& item, std::string_view role) {
  if (role == core::kRoleSub && ScopeOf(item) != kScopeSubagent) {
    return kit::Failf("mcp {} is not open to sub agents", kit::Quote(item.Server.name));
  }
  return {};
}

// Turns an exception from the encoder into a failed result, so that it does not leave the tool
// call.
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
    // An id takes precedence: when both are given, the name is not compared. The match is exact,
    // so callers trim first. The item can be moved out because the list is local.
    if (!id.empty() ? item.Server.id == id : item.Server.name == name) return std::move(item);
  }
  return kit::Fail("mcp not found");
}

// Has no "required" entry, since either field will do. runRef enforces that at least one is given.
kit::JSON RefSchema(bool with_tools) {
  kit::JSON props = {{"mcp_id", {{"type", "string"}, {"description", kMCPRefIDDescription}}},
                     {"name", {{"type", "string"}, {"description", kMCPRefNameDescription}}}};
  if (with_tools) {
    props["tool_names"] = {
        {"type", "array"}, {"items", {{"type", "string"}}}, {"description", kMCPToolNamesDescription}};
  }
  return kit::JSON{{"type", "object"}, {"properties", std::move(props)}};
}

// Connects or activates the server the arguments name, as the calling
// session may reach it.
kit::Result<core::ToolResult> runRef(MCPControl& control, const kit::Context& ctx, std::string_view args,
                                     bool connect) {
  MCPRefArgs ref;
  if (auto st = bi::decodeArgs(args, ref); !st) return kit::Fail(st.error());
  std::string id(kit::TrimSpace(ref.mcp_id)), name(kit::TrimSpace(ref.name));
  // Checked after trimming, so a call with only blanks is refused like an empty one.
  if (id.empty() && name.empty()) return kit::Fail("mcp_id or name is required");
  auto role = mcpSessionRole(ctx);
  if (!role) return kit::Fail(role.error());
  auto found = findMCP(control, ctx, id, name);
  if (!found) return kit::Fail(found.error());
  // Lookup and check come before the control is called, so a sub agent that may not reach the
  // server causes no connect or activation.
  if (auto st = mcpAuthorize(*found, *role); !st) return kit::Fail(st.error());
  // An empty tool_names goes on unchanged, which asks for all the tools found on the server.
  kit::Result<Item> item = connect ? control.Connect(ctx, id, name) : control.Activate(ctx, id, name, ref.tool_names);
  if (!item) {
    kit::Log("{} mcp: {}", connect ? "connect" : "activate", item.error());
    return kit::Fail(item.error());
  }
  auto text = marshalMCP(AgentView(*item));
  if (!text) return kit::Fail(text.error());
  return core::ToolResult{.Output = std::move(*text)};
}

struct MCPFamily {
  static constexpr char kMissing[] = "mcp control is required";
};

struct ListMCPDef {
  static constexpr char kName[] = "ListMCP";
  static constexpr char kDescription[] =
      "列出当前会话可见的 MCP 服务器：id、名称、传输方式、地址、作用范围、"
      "是否已连接，以及各工具名和启用状态。连接或启用工具之前先调用本工具确认 mcp_id 或名称，"
      "不要编造。";
  // Listing only reads. The two tools that change a server's state set this to false.
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return kit::JSON{{"type", "object"}, {"properties", kit::JSON::object()}}; }
  static kit::Result<core::ToolResult> Run(MCPControl& control, const kit::Context& ctx, std::string_view args) {
    // An empty string is accepted as no arguments. Anything else has to decode as NoArgs.
    if (!args.empty()) {
      bi::NoArgs none;
      if (auto st = bi::decodeArgs(args, none); !st) return kit::Fail(st.error());
    }
    auto role = mcpSessionRole(ctx);
    if (!role) return kit::Fail(role.error());
    auto items = ListAll(control, ctx);
    if (!items) return kit::Fail(items.error());
    // Starts as an array, so a session that sees no server gets an empty list and not null.
    kit::OrderedJSON out = kit::OrderedJSON::array();
    for (const auto& item : *items) {
      if (mcpVisibleTo(item, *role)) out.push_back(AgentView(item));
    }
    auto text = marshalMCP(out);
    if (!text) return kit::Fail(text.error());
    return core::ToolResult{.Output = std::move(*text)};
  }
};

struct ConnectMCPDef {
  static constexpr char kName[] = "ConnectMCP";
  static constexpr char kDescription[] =
      "重新连接一个已配置的 MCP 服务器并完成握手。只在调用它的工具因会话丢失或握手失败而出错时使用。"
      "mcp_id 与 name 填一个。不会新建服务器，也不会修改密钥或配置。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return RefSchema(false); }
  static kit::Result<core::ToolResult> Run(MCPControl& control, const kit::Context& ctx, std::string_view args) {
    return runRef(control, ctx, args, true);
  }
};

struct ActivateMCPDef {
  static constexpr char kName[] = "ActivateMCP";
  static constexpr char kDescription[] =
      "启用一个已连接 MCP 服务器的工具，下一轮起可调用。mcp_id 与 name 填一个；"
      "tool_names 省略则启用已发现的全部工具。服务器未连接时直接失败，"
      "不会代为连接。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return RefSchema(true); }
  static kit::Result<core::ToolResult> Run(MCPControl& control, const kit::Context& ctx, std::string_view args) {
    return runRef(control, ctx, args, false);
  }
};

}  // namespace

// Copies chosen fields only: a server's start command and its arguments do not reach the agent.
// The ordered type keeps the keys in this sequence. An empty scope is shown as global, in line
// with ScopeOf.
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
  return std::make_shared<bi::FamilyTool<MCPControl, MCPFamily, ListMCPDef>>(std::move(control));
}
std::shared_ptr<core::Tool> NewConnectMCP(std::shared_ptr<MCPControl> control) {
  return std::make_shared<bi::FamilyTool<MCPControl, MCPFamily, ConnectMCPDef>>(std::move(control));
}
std::shared_ptr<core::Tool> NewActivateMCP(std::shared_ptr<MCPControl> control) {
  return std::make_shared<bi::FamilyTool<MCPControl, MCPFamily, ActivateMCPDef>>(std::move(control));
}

}  // namespace harness::tool::mcp
