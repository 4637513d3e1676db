// The tools that create, annotate and delete one library entry.
#include <optional>
#include <utility>

#include "app/tool/archive_tools.h"
#include "app/view/view.h"

namespace app::tool {

namespace core = harness::core;

namespace {

// Only path is required. Fields that are left out stay empty, so a file can be created with no
// content, summary or tags.
struct CreateArchiveEntryArgs {
  std::string path, content, summary;
  std::vector<std::string> tag_names;
  void Fields(ArgFields& f) {
    f("path", path);
    f("content", content);
    f("summary", summary);
    f("tag_names", tag_names);
  }
};

struct UpdateArchiveEntryArgs {
  std::string id, path;
  // The optionals keep "left out" apart from "empty": without a value the stored summary or tags
  // stay, while "" or [] clears them. A JSON null counts as left out.
  std::optional<std::string> summary;
  std::optional<std::vector<std::string>> tag_names;
  void Fields(ArgFields& f) {
    f("id", id);
    f("path", path);
    f("summary", summary);
    f("tag_names", tag_names);
  }
};

struct DeleteArchiveEntryArgs {
  std::string id, path;
  void Fields(ArgFields& f) {
    f("id", id);
    f("path", path);
  }
};

struct CreateArchiveEntryDef {
  static constexpr char kName[] = "CreateArchiveEntry";
  static constexpr char kDescription[] =
      "在工作空间中新建文件，写入内容并建立索引，可同时设置摘要和标签。path 为工作空间相对路径，"
      "父目录不存在时会创建。标签按名称处理，不存在则新建。";
  // False, as in the other tools that change the library; those that list or search set it to
  // true.
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema(
        {
            {"path", "string", "工作空间相对路径，如 notes/周报.md"},
            {"content", "string", "文件正文，可为空字符串"},
            {"summary", "string", "摘要"},
            {"tag_names", "array", "标签名称列表，不存在的标签会创建", {}, typeSchema("string")},
        },
        {"path"});
  }
  static kit::Result<core::ToolResult> Run(port::Archive& api, const kit::Context& ctx, std::string_view raw) {
    CreateArchiveEntryArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // Only tested for blanks here: the path then goes to the service as sent, which is where rules
    // such as refusing an existing entry are kept.
    if (blank(a.path)) return kit::Fail("path is required");
    auto e = api.Create(ctx, a.path, a.content, port::ArchiveMetaInput{a.summary, a.tag_names});
    if (!e) return kit::Fail(e.error());
    return marshalResult(kName, view::ForTool<view::ArchiveEntry>(*e));
  }
};

struct UpdateArchiveEntryDef {
  static constexpr char kName[] = "UpdateArchiveEntry";
  static constexpr char kDescription[] =
      "更新文档的摘要或标签。必须提供 id 或 path。未传的字段保持原值；"
      "传空字符串可清空摘要；tag_names 传空数组清空标签。标签按名称全量替换，"
      "不存在则新建。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema({
        {"id", "string", "文档 id；与 path 至少提供一个，优先 id"},
        {"path", "string", "工作空间相对路径"},
        {"summary", "string", "摘要；省略则不变"},
        {"tag_names", "array", "标签名称全量列表；省略则不变", {}, typeSchema("string")},
    });
  }
  // Reads the entry, merges and writes back, because UpdateMeta is given a summary and tags
  // together, not single changes. With a stored summary "s1" and tags t1 and t2, sending only
  // summary "" writes "" along with t1 and t2; sending only tag_names ["t3"] writes "s1" along
  // with t3 alone.
  static kit::Result<core::ToolResult> Run(port::Archive& api, const kit::Context& ctx, std::string_view raw) {
    UpdateArchiveEntryArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    auto entry = lookupEntry(api, ctx, a.id, a.path);
    if (!entry) return kit::Fail(entry.error());
    port::ArchiveMetaInput meta;
    // An optional holding "" still counts as given, so this test must be on presence and not on
    // emptiness.
    meta.Summary = a.summary ? *a.summary : entry->Summary;
    if (a.tag_names) {
      meta.TagNames = *a.tag_names;
    } else {
      // Tags are replaced as a whole, so the current names have to be sent again; an empty list
      // here would strip them from the entry.
      for (const store::ArchiveTag& t : entry->Tags) meta.TagNames.push_back(t.Name);
    }
    // The id comes from the entry found, so a call that named it by path takes the same route.
    auto updated = api.UpdateMeta(ctx, entry->ID, meta);
    if (!updated) return kit::Fail(updated.error());
    return marshalResult(kName, view::ForTool<view::ArchiveEntry>(*updated));
  }
};

struct DeleteArchiveEntryDef {
  static constexpr char kName[] = "DeleteArchiveEntry";
  static constexpr char kDescription[] =
      "从工作空间删除一条文档：同时删除本地文件和索引。必须提供 id 或 path。"
      "目录仅在没有子条目时允许删除。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema({
        {"id", "string", "文档 id；与 path 至少提供一个，优先 id"},
        {"path", "string", "工作空间相对路径"},
    });
  }
  // Looks the entry up first, since Delete takes an id while the caller may have sent a path. That
  // copy also supplies the id and rel_path of the answer once the entry itself is gone.
  static kit::Result<core::ToolResult> Run(port::Archive& api, const kit::Context& ctx, std::string_view raw) {
    DeleteArchiveEntryArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    auto entry = lookupEntry(api, ctx, a.id, a.path);
    if (!entry) return kit::Fail(entry.error());
    // The refusal to delete a folder that still has entries comes from the service and is passed
    // on unchanged.
    if (auto st = api.Delete(ctx, entry->ID); !st) return kit::Fail(st.error());
    return marshalResult(kName, wrapObject({{"ok", true}, {"id", entry->ID}, {"rel_path", entry->RelPath}}));
  }
};

}  // namespace

// The definitions sit in this file's anonymous namespace, so these makers are the way for
// ArchiveTools to reach them. The caller's pointer is moved into the tool, which shares ownership
// of the service.
std::shared_ptr<core::Tool> newCreateArchiveEntry(std::shared_ptr<port::Archive> api) {
  return std::make_shared<ArchiveTool<CreateArchiveEntryDef>>(std::move(api));
}
std::shared_ptr<core::Tool> newUpdateArchiveEntry(std::shared_ptr<port::Archive> api) {
  return std::make_shared<ArchiveTool<UpdateArchiveEntryDef>>(std::move(api));
}
std::shared_ptr<core::Tool> newDeleteArchiveEntry(std::shared_ptr<port::Archive> api) {
  return std::make_shared<ArchiveTool<DeleteArchiveEntryDef>>(std::move(api));
}

}  // namespace app::tool
