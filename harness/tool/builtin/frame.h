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
// `static constexpr std::chrono::seconds kTimeout` (else none). Its
// core::ToolSpec is built once per class and shared by every copy of the
// tool; the frame holds nothing else, so a tool is as thread-safe as its
// Run. Tools made
// from the rows of a table declare the same fields as data (DeclaredRow).
#pragma once

#include <chrono>
#include <concepts>
#include <memory>
#include <string_view>
#include <utility>
#include <vector>

#include "harness/core/tool.h"
#include "kit/context.h"
#include "kit/error.h"
#include "kit/json_fwd.h"
#include "kit/json_value.h"

namespace harness::tool::builtin {

// What a tool declares of itself, as listed above.
template <typename D>
concept ToolDeclaration = requires {
  { D::kName } -> std::convertible_to<std::string_view>;
  { D::kDescription } -> std::convertible_to<std::string_view>;
  { D::kParallel } -> std::convertible_to<bool>;
  { &D::Schema } -> std::convertible_to<kit::JSON (*)()>;
};

// A declaration as plain data, less its schema.
struct Declaration {
  std::string_view name;
  std::string_view description;
  bool parallel = false;
  std::string_view permission = core::kPermissionAuto;
  std::chrono::nanoseconds timeout{0};
};

// The core::ToolSpec of a declaration and its schema: made here for every
// declared tool, whether a class or a row declares it.
core::ToolSpec DeclaredSpec(const Declaration& d, kit::JSONValue schema);
core::ToolSpec DeclaredSpec(const Declaration& d, kit::JSON (*schema)());

template <ToolDeclaration D>
Declaration DeclarationOf() {
  Declaration d{.name = D::kName, .description = D::kDescription, .parallel = D::kParallel};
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
    static const core::ToolSpec spec = DeclaredSpec(DeclarationOf<Decl>(), &Decl::Schema);
    return spec;
  }

  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override {
    return static_cast<Self&>(*this).Run(ctx, args);
  }
};

// A tool of a family of stateless declarations over one service (the
// notebook tools over the notes, the custom-model tools over the model
// settings): Def declares the tool as a class would, and runs a call as
//   static kit::Result<core::ToolResult> Run(API&, const kit::Context&, std::string_view raw);
// over the service, which is all the tool holds. Family names, in
// `static constexpr char kMissing[]`, the failure of every call of a tool
// built without its service.
template <typename API, typename Family, typename Def>
class FamilyTool final : public Declared<FamilyTool<API, Family, Def>, Def> {
 public:
  explicit FamilyTool(std::shared_ptr<API> api) : api_(std::move(api)) {}

  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args) {
    if (!api_) return kit::Fail(Family::kMissing);
    return Def::Run(*api_, ctx, args);
  }

 private:
  std::shared_ptr<API> api_;
};

// The family's tools over api, in the order of Defs.
template <typename API, typename Family, typename... Defs>
std::vector<std::shared_ptr<core::Tool>> FamilyTools(const std::shared_ptr<API>& api) {
  return {std::make_shared<FamilyTool<API, Family, Defs>>(api)...};
}

// A tool that a row of a table declares rather than a class of its own (the
// Douyin readers, the platform gateway's catalogue): the row's ToolSpec,
// made by DeclaredSpec when the row is and shared by the copies; Self runs a
// call.
template <typename Self>
class DeclaredRow : public core::Tool {
 public:
  explicit DeclaredRow(core::ToolSpec spec) : spec_(std::move(spec)) {}

  core::ToolSpec Spec() const override { return spec_; }

  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override {
    return static_cast<Self&>(*this).Run(ctx, args);
  }

 private:
  const core::ToolSpec spec_;
};

}  // namespace harness::tool::builtin
