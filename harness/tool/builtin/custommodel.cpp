#include "harness/tool/builtin/custommodel.h"

#include <optional>
#include <utility>

#include "harness/persist/values.h"
#include "harness/settings/preset.h"
#include "harness/tool/builtin/args.h"
#include "kit/json.h"
#include "kit/text.h"
#include "kit/timefmt.h"

namespace harness::tool::builtin {

namespace {

constexpr char kMask[] = "****";
constexpr size_t kMaskShownTail = 4;

// ---- parameter records

struct IDArgs {
  std::string id;
  void Fields(ArgFields& f) { f("id", id); }
};

struct CreateArgs {
  std::string name;
  std::string openai_api_key;
  std::string openai_model;
  std::string openai_base_url;
  std::string chat_mode;
  std::optional<kit::JSON> extra_body;
  int64_t max_steps = 0;
  int64_t context_window = 0;
  void Fields(ArgFields& f) {
    f("name", name);
    f("openai_api_key", openai_api_key);
    f("openai_model", openai_model);
    f("openai_base_url", openai_base_url);
    f("chat_mode", chat_mode);
    f("extra_body", extra_body);
    f("max_steps", max_steps);
    f("context_window", context_window);
  }
};

struct UpdateArgs {
  std::string id;
  std::optional<std::string> name;
  std::optional<std::string> openai_api_key;
  std::optional<std::string> openai_model;
  std::optional<std::string> openai_base_url;
  std::optional<std::string> chat_mode;
  std::optional<kit::JSON> extra_body;
  std::optional<int64_t> max_steps;
  std::optional<int64_t> context_window;
  void Fields(ArgFields& f) {
    f("id", id);
    f("name", name);
    f("openai_api_key", openai_api_key);
    f("openai_model", openai_model);
    f("openai_base_url", openai_base_url);
    f("chat_mode", chat_mode);
    f("extra_body", extra_body);
    f("max_steps", max_steps);
    f("context_window", context_window);
  }
  bool AnyField() const {
    return name || openai_api_key || openai_model || openai_base_url || chat_mode || extra_body || max_steps ||
           context_window;
  }
};

// ---- shared steps

kit::Status requireCustomModels(const std::shared_ptr<CustomModels>& api) {
  if (!api) return kit::Fail("custom model service is not configured");
  return {};
}

// The trimmed id, refused when empty or a preset id.
kit::Result<std::string> checkedID(std::string_view raw) {
  std::string id(kit::TrimSpace(raw));
  if (id.empty()) return kit::Fail("id is required");
  if (auto st = settings::RejectPresetID(id); !st) return kit::Fail(st.error());
  return id;
}

// The text the settings service expects of an extra body: the argument's
// JSON text, or nothing when it was not given.
std::string extraBodyText(const std::optional<kit::JSON>& v) {
  if (!v) return "";
  return kit::Dump(*v);
}

kit::Result<kit::OrderedJSON> toCustomModelView(const persist::LLMModel& m) {
  if (auto st = settings::RejectPresetID(m.id); !st) return kit::Fail(st.error());
  auto body = persist::ParseExtraBody(m.extra_body);
  if (!body) return kit::Fail(body.error());
  kit::OrderedJSON v = kit::OrderedJSON::object();
  v["id"] = m.id;
  v["name"] = m.name;
  v["openai_api_key"] = MaskAPIKey(m.openai_api_key);
  v["openai_model"] = m.openai_model;
  v["openai_base_url"] = m.openai_base_url;
  v["chat_mode"] = m.chat_mode;
  v["extra_body"] = kit::OrderedJSON(body->object);
  v["max_steps"] = m.max_steps;
  v["context_window"] = m.context_window;
  v["created_at"] = kit::FormatStored(m.created_at);
  v["updated_at"] = kit::FormatStored(m.updated_at);
  return v;
}

kit::Result<core::ToolResult> viewResult(const persist::LLMModel& m) {
  auto v = toCustomModelView(m);
  if (!v) return kit::Fail(v.error());
  core::ToolResult r;
  r.Output = kit::Dump(*v);
  return r;
}

// ---- the tools

class ModelTool : public core::Tool {
 public:
  explicit ModelTool(std::shared_ptr<CustomModels> api) : api_(std::move(api)) {}

 protected:
  std::shared_ptr<CustomModels> api_;
};

class ListCustomModels : public ModelTool {
 public:
  using ModelTool::ModelTool;
  core::ToolSpec Spec() const override {
    static const core::ToolSpec built =
        AutoSpec("ListCustomModels", kit::JSON{{"type", "object"}, {"properties", kit::JSON::object()}}, true);
    return built;
  }
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override {
    if (auto st = requireCustomModels(api_); !st) return kit::Fail(st.error());
    NoArgs a;
    if (auto st = decodeArgs(args.empty() ? std::string_view("{}") : args, a); !st) return kit::Fail(st.error());
    auto models = api_->ListCustomModels(ctx);
    if (!models) return kit::Fail(models.error());
    kit::OrderedJSON list = kit::OrderedJSON::array();
    for (const auto& m : *models) {
      if (settings::ParsePresetID(m.id)) continue;
      auto v = toCustomModelView(m);
      if (!v) return kit::Fail(v.error());
      list.push_back(std::move(*v));
    }
    core::ToolResult r;
    r.Output = kit::Dump(list);
    return r;
  }
};

class GetCustomModel : public ModelTool {
 public:
  using ModelTool::ModelTool;
  core::ToolSpec Spec() const override {
    static const core::ToolSpec built =
        AutoSpec("GetCustomModel", ObjectSchema({{"id", "string", "自定义模型 id，来自 ListCustomModels"}}, {"id"}),
                 true);
    return built;
  }
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override {
    if (auto st = requireCustomModels(api_); !st) return kit::Fail(st.error());
    IDArgs a;
    if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
    auto id = checkedID(a.id);
    if (!id) return kit::Fail(id.error());
    auto m = api_->GetCustomModel(ctx, *id);
    if (!m) return kit::Fail(m.error());
    return viewResult(*m);
  }
};

class CreateCustomModel : public ModelTool {
 public:
  using ModelTool::ModelTool;
  core::ToolSpec Spec() const override {
    static const core::ToolSpec built =
        AutoSpec("CreateCustomModel",
                 ObjectSchema(
                     {
                         {"name", "string", "显示名称"},
                         {"openai_api_key", "string", "接口密钥"},
                         {"openai_model", "string", "模型名称，例如 gpt-4.1、deepseek-chat"},
                         {"openai_base_url", "string", "接口地址，不要带 /chat/completions"},
                         {"chat_mode", "string", "对话模式：completions 或 responses"},
                         {"extra_body", "object", "并入请求体的 JSON 对象"},
                         {"max_steps", "integer", "工具调用轮次，必须大于 0"},
                         {"context_window", "integer", "模型上下文总量 token 数"},
                     },
                     {"name", "openai_api_key", "openai_model", "chat_mode", "extra_body", "max_steps",
                      "context_window"}),
                 false);
    return built;
  }
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override {
    if (auto st = requireCustomModels(api_); !st) return kit::Fail(st.error());
    CreateArgs a;
    if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
    persist::LLMModel m;
    m.name = std::move(a.name);
    m.openai_api_key = std::move(a.openai_api_key);
    m.openai_model = std::move(a.openai_model);
    m.openai_base_url = std::move(a.openai_base_url);
    m.chat_mode = std::move(a.chat_mode);
    m.extra_body = extraBodyText(a.extra_body);
    m.max_steps = a.max_steps;
    m.context_window = a.context_window;
    auto created = api_->CreateModel(ctx, std::move(m));
    if (!created) return kit::Fail(created.error());
    return viewResult(*created);
  }
};

class UpdateCustomModel : public ModelTool {
 public:
  using ModelTool::ModelTool;
  core::ToolSpec Spec() const override {
    static const core::ToolSpec built =
        AutoSpec("UpdateCustomModel",
                 ObjectSchema(
                     {
                         {"id", "string", "自定义模型 id"},
                         {"name", "string", "显示名称；省略则不变"},
                         {"openai_api_key", "string", "接口密钥；省略则不变"},
                         {"openai_model", "string", "模型名称；省略则不变"},
                         {"openai_base_url", "string", "接口地址；省略则不变"},
                         {"chat_mode", "string", "对话模式 completions 或 responses；省略则不变"},
                         {"extra_body", "object", "extra_body；省略则不变"},
                         {"max_steps", "integer", "工具调用轮次；省略则不变"},
                         {"context_window", "integer", "上下文总量；省略则不变"},
                     },
                     {"id"}),
                 false);
    return built;
  }
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override {
    if (auto st = requireCustomModels(api_); !st) return kit::Fail(st.error());
    UpdateArgs a;
    if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
    auto id = checkedID(a.id);
    if (!id) return kit::Fail(id.error());
    if (!a.AnyField()) return kit::Fail("at least one field is required to update");
    auto current = api_->GetCustomModel(ctx, *id);
    if (!current) return kit::Fail(current.error());

    persist::LLMModel m = std::move(*current);
    if (a.name) m.name = std::move(*a.name);
    // A view sent back unchanged carries the mask, never the key: the
    // stored key stays.
    if (a.openai_api_key && kit::TrimSpace(*a.openai_api_key) != MaskAPIKey(m.openai_api_key)) {
      m.openai_api_key = std::move(*a.openai_api_key);
    }
    if (a.openai_model) m.openai_model = std::move(*a.openai_model);
    if (a.openai_base_url) m.openai_base_url = std::move(*a.openai_base_url);
    if (a.chat_mode) m.chat_mode = std::move(*a.chat_mode);
    if (a.extra_body) m.extra_body = extraBodyText(a.extra_body);
    if (a.max_steps) m.max_steps = *a.max_steps;
    if (a.context_window) m.context_window = *a.context_window;
    auto updated = api_->UpdateCustomModel(ctx, *id, std::move(m));
    if (!updated) return kit::Fail(updated.error());
    return viewResult(*updated);
  }
};

class DeleteCustomModel : public ModelTool {
 public:
  using ModelTool::ModelTool;
  core::ToolSpec Spec() const override {
    static const core::ToolSpec built =
        AutoSpec("DeleteCustomModel", ObjectSchema({{"id", "string", "自定义模型 id，不可恢复"}}, {"id"}), false);
    return built;
  }
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override {
    if (auto st = requireCustomModels(api_); !st) return kit::Fail(st.error());
    IDArgs a;
    if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
    auto id = checkedID(a.id);
    if (!id) return kit::Fail(id.error());
    if (auto st = api_->DeleteModel(ctx, *id); !st) return kit::Fail(st.error());
    kit::OrderedJSON out = kit::OrderedJSON::object();
    out["id"] = *id;
    out["ok"] = true;
    core::ToolResult r;
    r.Output = kit::Dump(out);
    return r;
  }
};

}  // namespace

std::string MaskAPIKey(std::string_view key) {
  if (key.empty()) return "";
  size_t n = kit::RuneCount(key);
  if (n <= 8) return kMask;
  std::string_view head = kit::CutRunes(key, n - kMaskShownTail);
  return std::string(kMask) + std::string(key.substr(head.size()));
}

std::vector<std::shared_ptr<core::Tool>> CustomModelTools(std::shared_ptr<CustomModels> api) {
  return {
      std::make_shared<ListCustomModels>(api),   std::make_shared<GetCustomModel>(api),
      std::make_shared<CreateCustomModel>(api),  std::make_shared<UpdateCustomModel>(api),
      std::make_shared<DeleteCustomModel>(api),
  };
}

}  // namespace harness::tool::builtin
