// The one frame of every agent tool this program declares itself: the
// built-in tools, the workspace tools, the custom-model and the MCP
// management tools. A tool class declares its name, the text the model reads
// about it, whether its calls may run beside others and its parameter schema
// as static members, beside the body that runs a call:
//
//   class TodoWriteTool final : public Declared<TodoWriteTool> {
//    public:
//     static constexpr char kName[] = "TodoWrite";
//     static constexpr char kDescription[] = "...";
//     static constexpr bool kParallel = false;
//     static kit::JSON Schema();
//     kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view raw);
//   };
//
// and may add `static constexpr char kPermission[]` (else "auto") and
// `static constexpr std::chrono::seconds kTimeout` (else none). The spec is
// built once per class and shared by every copy of the tool; the frame holds
// no state of its own, so a tool is as thread-safe as its Run.
#pragma once

#include <chrono>
#include <concepts>
#include <string_view>

#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json_fwd.h"

namespace harness::tool::builtin {

// What a tool declares of itself, as listed above.
template <typename D>
concept ToolDeclaration = requires {
  { D::kName } -> std::convertible_to<std::string_view>;
  { D::kDescription } -> std::convertible_to<std::string_view>;
  { D::kParallel } -> std::convertible_to<bool>;
  { &D::Schema } -> std::convertible_to<kit::JSON (*)()>;
};

// A declaration as plain data.
struct Declaration {
  std::string_view name;
  std::string_view description;
  bool parallel = false;
  kit::JSON (*schema)() = nullptr;
  std::string_view permission = core::kPermissionAuto;
  std::chrono::nanoseconds timeout{0};
};

// The spec a declaration makes.
core::ToolSpec DeclaredSpec(const Declaration& d);

template <ToolDeclaration D>
Declaration DeclarationOf() {
  Declaration d{.name = D::kName, .description = D::kDescription, .parallel = D::kParallel, .schema = &D::Schema};
  if constexpr (requires { D::kPermission; }) d.permission = D::kPermission;
  if constexpr (requires { D::kTimeout; }) d.timeout = D::kTimeout;
  return d;
}

// The tool that Self declares (or, for a family of stateless declarations
// run over one service, that Decl declares and Self runs).
template <typename Self, typename Decl = Self>
class Declared : public core::Tool {
 public:
  core::ToolSpec Spec() const override {
    static const core::ToolSpec spec = DeclaredSpec(DeclarationOf<Decl>());
    return spec;
  }

  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override {
    return static_cast<Self&>(*this).Run(ctx, args);
  }
};

}  // namespace harness::tool::builtin
