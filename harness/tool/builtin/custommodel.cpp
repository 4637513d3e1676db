/*
 * Lets an agent list, read, create, change and delete the user's stored model configurations
 * through five tools. A call is decoded, its id, where it takes one, is trimmed and checked, and
 * the CustomModels service does the work; its errors pass on unchanged. Records come back as
 * ordered JSON with the API key masked. Create and update share one field table that ties each
 * JSON key to its argument and its stored member. Preset ids are refused as arguments and kept out
 * of the list.
 */
#include "harness/tool/builtin/custommodel.h"

#include <optional>
#include <type_traits>
#include <utility>

#include "harness/persist/values.h"
#include "harness/settings/preset.h"
#include "harness/tool/builtin/args.h"
#include "harness/tool/builtin/frame.h"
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

// The fields of a custom model as the create and the update tool take them,
// in one list that both share: plainly for a create, each optional for an
// update (absent: unchanged). Each names a field's key, its argument and the
// member of the stored record it stands for. The extra body is optional in
// both: a create without one stores none.
template <typename T>
using Plain = T;

template <template <typename> class F>
struct ModelFields {
  // The empty braces matter: a key missing from a create call leaves its member untouched, so
  // without them max_steps would hold an indeterminate number.
  F<std::string> name{}, openai_api_key{}, openai_model{}, openai_base_url{}, chat_mode{};
  std::optional<kit::JSON> extra_body{};
  F<int64_t> max_steps{}, context_window{};
  // Self may be const or not, so one list serves decoding, which writes, and building a record,
  // which only reads. The member pointers have two types, for text and for int64_t, and fn has to
  // accept both. A new field needs its line here to be decoded and stored.
  template <typename Self, typename Fn>
  static void Each(Self& self, Fn&& fn) {
    using M = persist::LLMModel;
    fn("name", self.name, &M::name);
    fn("openai_api_key", self.openai_api_key, &M::openai_api_key);
    fn("openai_model", self.openai_model, &M::openai_model);
    fn("openai_base_url", self.openai_base_url, &M::openai_base_url);
    fn("chat_mode", self.chat_mode, &M::chat_mode);
    fn("extra_body", self.extra_body, &M::extra_body);
    fn("max_steps", self.max_steps, &M::max_steps);
    fn("context_window", self.context_window, &M::context_window);
  }
};

// A field's argument into its stored form; the extra body is stored as the
// argument's JSON text.
void put(std::string& field, const std::string& v) { field = v; }
void put(int64_t& field, int64_t v) { field = v; }
void put(std::string& field, const kit::JSON& v) { field = kit::Dump(v); }
// Writes only a given value; an empty optional leaves the field as it was. The overloads above
// must come first: the inner call's argument types belong to other namespaces or none, so an
// overload declared later in this one would not be found.
template <typename Field, typename T>
void put(Field& field, const std::optional<T>& v) {
  if (v) put(field, *v);
}

struct CreateArgs {
  ModelFields<Plain> fields;
  void Fields(ArgFields& f) {
    // arg has to be a reference: f keeps its address, and decoding writes through it after this
    // lambda has returned.
    ModelFields<Plain>::Each(fields, [&](const char* key, auto& arg, auto) { f(key, arg); });
  }
  persist::LLMModel Model() const {
    persist::LLMModel m;
    ModelFields<Plain>::Each(fields, [&](const char*, const auto& arg, auto member) { put(m.*member, arg); });
    return m;
  }
};

struct UpdateArgs {
  std::string id;
  ModelFields<std::optional> fields;
  void Fields(ArgFields& f) {
    f("id", id);
    ModelFields<std::optional>::Each(fields, [&](const char* key, auto& arg, auto) { f(key, arg); });
  }
  // Null counts as absent, so a call with an id and a null name has no field to change. The id
  // itself does not count.
  bool AnyField() const {
    bool any = false;
    ModelFields<std::optional>::Each(fields, [&](const char*, const auto& arg, auto) { any = any || arg.has_value(); });
    return any;
  }
  // The stored record with the given fields over it. A view sent back
  // unchanged carries the mask, never the key: the stored key stays.
  persist::LLMModel Over(persist::LLMModel m) const {
    ModelFields<std::optional>::Each(fields, [&](const char*, const auto& arg, auto member) {
      // Keeps the comparison below to text arguments: the member pointers of max_steps and
      // context_window have another type, and comparing them with the key's would not compile.
      if constexpr (std::is_same_v<std::decay_t<decltype(arg)>, std::optional<std::string>>) {
        // A stored key abcdefghij is shown as ****ghij. When that comes back, even with blanks
        // around it, the return skips this one field and the others are still taken.
        if (member == &persist::LLMModel::openai_api_key && arg &&
            kit::TrimSpace(*arg) == MaskAPIKey(m.openai_api_key)) {
          return;
        }
      }
      put(m.*member, arg);
    });
    return m;
  }
};

// ---- shared steps

// The trimmed id, refused when empty or a preset id.
kit::Result<std::string> checkedID(std::string_view raw) {
  std::string id(kit::TrimSpace(raw));
  if (id.empty()) return kit::Fail("id is required");
  if (auto st = settings::RejectPresetID(id); !st) return kit::Fail(st.error());
  return id;
}

kit::Result<kit::OrderedJSON> toCustomModelView(const persist::LLMModel& m) {
  if (auto st = settings::RejectPresetID(m.id); !st) return kit::Fail(st.error());
  // The stored text is parsed so that the view shows an object, not a quoted string; text that
  // does not parse fails the whole view.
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

struct CustomModelFamily {
  static constexpr char kMissing[] = "custom model service is not configured";
};

struct ListCustomModelsDef {
  static constexpr char kName[] = "ListCustomModels";
  static constexpr char kDescription[] =
      "列出用户的全部自定义模型（不含预置模型）：id、名称、模型名、接口地址、"
      "对话模式、extra_body、工具轮次与上下文大小，密钥只显示打码形式。"
      "查看或修改某个模型前先调用本工具拿到 id，不要编造。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return kit::JSON{{"type", "object"}, {"properties", kit::JSON::object()}}; }
  static kit::Result<core::ToolResult> Run(CustomModels& api, const kit::Context& ctx, std::string_view args) {
    NoArgs a;
    // A tool without arguments may be called with no bytes at all, which decodeArgs would refuse
    // by default, so they read as {} here.
    if (auto st = decodeArgs(args.empty() ? std::string_view("{}") : args, a); !st) return kit::Fail(st.error());
    auto models = api.ListCustomModels(ctx);
    if (!models) return kit::Fail(models.error());
    kit::OrderedJSON list = kit::OrderedJSON::array();
    for (const auto& m : *models) {
      // Has to come before the view, which fails on a preset id and would fail the whole list with
      // it.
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

struct GetCustomModelDef {
  static constexpr char kName[] = "GetCustomModel";
  static constexpr char kDescription[] =
      "读取一个自定义模型的完整配置，密钥只显示打码形式。id 必填，来自 ListCustomModels；"
      "预置模型不能通过本工具读取。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return ObjectSchema({{"id", "string", "自定义模型 id，来自 ListCustomModels"}}, {"id"}); }
  static kit::Result<core::ToolResult> Run(CustomModels& api, const kit::Context& ctx, std::string_view args) {
    IDArgs a;
    if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
    auto id = checkedID(a.id);
    if (!id) return kit::Fail(id.error());
    auto m = api.GetCustomModel(ctx, *id);
    if (!m) return kit::Fail(m.error());
    return viewResult(*m);
  }
};

struct CreateCustomModelDef {
  static constexpr char kName[] = "CreateCustomModel";
  static constexpr char kDescription[] =
      "新建一个自定义模型。name、openai_api_key、openai_model、"
      "chat_mode、extra_body、max_steps、context_window 必填；"
      "chat_mode 只能是 completions 或 responses；"
      "extra_body 为并入请求体的 JSON 对象，没有可传 {}；max_steps 为工具调用轮次，"
      "须大于 0；openai_base_url 可选，不要带 /chat/completions。"
      "返回的密钥为打码形式。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return ObjectSchema(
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
        {"name", "openai_api_key", "openai_model", "chat_mode", "extra_body", "max_steps", "context_window"});
  }
  static kit::Result<core::ToolResult> Run(CustomModels& api, const kit::Context& ctx, std::string_view args) {
    CreateArgs a;
    if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
    // decodeArgs does not enforce the schema's required keys: a missing name arrives here as empty
    // text and a missing max_steps as 0.
    auto created = api.CreateModel(ctx, a.Model());
    if (!created) return kit::Fail(created.error());
    return viewResult(*created);
  }
};

struct UpdateCustomModelDef {
  static constexpr char kName[] = "UpdateCustomModel";
  static constexpr char kDescription[] =
      "修改一个自定义模型。id 必填，来自 ListCustomModels；"
      "至少传一个要改的字段，未传的保持原值，chat_mode 只能是 completions 或 responses。"
      "不要把打码后的密钥当作新密钥传回，不改密钥就省略 openai_api_key。"
      "预置模型不能修改。删除请用 DeleteCustomModel。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return ObjectSchema(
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
        {"id"});
  }
  static kit::Result<core::ToolResult> Run(CustomModels& api, const kit::Context& ctx, std::string_view args) {
    UpdateArgs a;
    if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
    auto id = checkedID(a.id);
    if (!id) return kit::Fail(id.error());
    // Refused before the service is asked, so an update without fields neither reads nor writes.
    if (!a.AnyField()) return kit::Fail("at least one field is required to update");
    // The service takes a whole record, so the stored one is read first and the given fields are
    // laid over it. Reading and writing are separate calls: run side by side, two updates of one
    // model could each write back the other's old values, which kParallel = false guards against.
    auto current = api.GetCustomModel(ctx, *id);
    if (!current) return kit::Fail(current.error());
    auto updated = api.UpdateCustomModel(ctx, *id, a.Over(std::move(*current)));
    if (!updated) return kit::Fail(updated.error());
    return viewResult(*updated);
  }
};

struct DeleteCustomModelDef {
  static constexpr char kName[] = "DeleteCustomModel";
  static constexpr char kDescription[] =
      "删除一个自定义模型。id 必填，来自 ListCustomModels。"
      "删除后不可恢复；预置模型不能删除。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return ObjectSchema({{"id", "string", "自定义模型 id，不可恢复"}}, {"id"}); }
  static kit::Result<core::ToolResult> Run(CustomModels& api, const kit::Context& ctx, std::string_view args) {
    IDArgs a;
    if (auto st = decodeArgs(args, a); !st) return kit::Fail(st.error());
    auto id = checkedID(a.id);
    if (!id) return kit::Fail(id.error());
    if (auto st = api.DeleteModel(ctx, *id); !st) return kit::Fail(st.error());
    kit::OrderedJSON out = kit::OrderedJSON::object();
    // No record is left to view, so the reply confirms the trimmed id that was deleted.
    out["id"] = *id;
    out["ok"] = true;
    core::ToolResult r;
    r.Output = kit::Dump(out);
    return r;
  }
};

}  // namespace

// For abcdefghij, 10 characters, the cut falls after 10 - 4 = 6 and the result is ****ghij. Up to
// 8 characters nothing of the key shows, as a tail of 4 would give away half or more. An empty key
// stays empty, so a view tells a missing key from a hidden one. UpdateArgs::Over compares against
// this result, so a change of form here also changes which keys count as sent back unchanged.
std::string MaskAPIKey(std::string_view key) {
  if (key.empty()) return "";
  size_t n = kit::RuneCount(key);
  if (n <= 8) return kMask;
  // The cut counts characters, not bytes, so the shown tail never starts inside a multi-byte one.
  std::string_view head = kit::CutRunes(key, n - kMaskShownTail);
  return std::string(kMask) + std::string(key.substr(head.size()));
}

// Each Def brings its name, description, schema and Run as static members, and the five share one
// service. A new tool needs such a struct and a place in this list.
std::vector<std::shared_ptr<core::Tool>> CustomModelTools(std::shared_ptr<CustomModels> api) {
  return FamilyTools<CustomModels, CustomModelFamily, ListCustomModelsDef, GetCustomModelDef, CreateCustomModelDef,
                     UpdateCustomModelDef, DeleteCustomModelDef>(api);
}

}  // namespace harness::tool::builtin
