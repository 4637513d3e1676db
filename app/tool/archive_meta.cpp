// The tag tools of the file library.
#include <utility>

#include "app/tool/archive_tools.h"
#include "app/view/view.h"

namespace app::tool {

namespace core = harness::core;

namespace {

// Filled by CreateArchiveTag; a missing name stays empty and is left for the service to refuse.
struct TagNameArgs {
  std::string name;
  void Fields(ArgFields& f) { f("name", name); }
};

struct TagIDArgs {
  std::string id;
  void Fields(ArgFields& f) { f("id", id); }
};

// Both fields are required by the schema, yet Run does not check them itself: a blank id or name
// is answered by the service.
struct TagRenameArgs {
  std::string id, name;
  void Fields(ArgFields& f) {
    f("id", id);
    f("name", name);
  }
};

struct ListArchiveTagsDef {
  static constexpr char kName[] = "ListArchiveTags";
  static constexpr char kDescription[] =
      "列出工作空间全部标签。给文档打标签前可先查看已有名称，避免重复创建近义标签。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() { return objectSchema({}); }
  static kit::Result<core::ToolResult> Run(port::Archive& api, const kit::Context& ctx, std::string_view raw) {
    // The empty record gives decodeArgs a chance to reject the input; an unknown argument such as
    // "extra" is ignored.
    NoArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    auto tags = api.ListTags(ctx);
    if (!tags) return kit::Fail(tags.error());
    // With no tags this still answers an object with an empty items array, so callers need no
    // special case.
    return marshalResult(kName, wrapObject({{"items", viewList(*tags, view::ForTool<view::ArchiveTag>)}}));
  }
};

struct CreateArchiveTagDef {
  static constexpr char kName[] = "CreateArchiveTag";
  static constexpr char kDescription[] =
      "新建文档标签。名称必须唯一。也可用 UpdateArchiveEntry 的 tag_names 在赋标签时自动创建。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({{"name", "string", "标签名称"}}, {"name"}); }
  static kit::Result<core::ToolResult> Run(port::Archive& api, const kit::Context& ctx, std::string_view raw) {
    TagNameArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // The name is passed on untouched. Trimming, the refusal of an empty name and the check for
    // duplicates happen behind CreateTag, so "  Work " comes back as "Work" and a second "Work"
    // fails.
    auto tag = api.CreateTag(ctx, a.name);
    if (!tag) return kit::Fail(tag.error());
    return marshalResult(kName, view::ForTool<view::ArchiveTag>(*tag));
  }
};

struct UpdateArchiveTagDef {
  static constexpr char kName[] = "UpdateArchiveTag";
  static constexpr char kDescription[] =
      "重命名文档标签。已打该标签的文档会显示新名称。名称必须唯一。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() {
    return objectSchema({{"id", "string", "标签 id"}, {"name", "string", "新的标签名称"}}, {"id", "name"});
  }
  // Renames in place: the tag keeps its id, and the answer is the view of the tag as the service
  // returns it, which may differ from the name sent, for example in surrounding blanks.
  static kit::Result<core::ToolResult> Run(port::Archive& api, const kit::Context& ctx, std::string_view raw) {
    TagRenameArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // The id is trimmed here, so "  <id>  " finds its tag. DeleteArchiveTag does not do this, and
    // the tests hold both behaviours.
    auto tag = api.UpdateTag(ctx, trimmed(a.id), a.name);
    if (!tag) return kit::Fail(tag.error());
    return marshalResult(kName, view::ForTool<view::ArchiveTag>(*tag));
  }
};

struct DeleteArchiveTagDef {
  static constexpr char kName[] = "DeleteArchiveTag";
  static constexpr char kDescription[] =
      "删除文档标签，并解除所有文档上的该标签。不会删除文档本身。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({{"id", "string", "标签 id"}}, {"id"}); }
  // Works on the id alone and never reads the tag, so an unknown id is found out by DeleteTag
  // itself and the answer can only give back the id.
  static kit::Result<core::ToolResult> Run(port::Archive& api, const kit::Context& ctx, std::string_view raw) {
    TagIDArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // Catches a missing id as well, because the field then keeps its empty default.
    if (blank(a.id)) return kit::Fail("id is required");
    // The id goes on as sent: one with blanks around it names no tag.
    if (auto st = api.DeleteTag(ctx, a.id); !st) return kit::Fail(st.error());
    // Reached only after DeleteTag has succeeded, so the echoed id is the one that was deleted.
    return marshalResult(kName, wrapObject({{"ok", true}, {"id", a.id}}));
  }
};

}  // namespace

// As in the entry tools, the definitions are private to this file and ArchiveTools gets them
// through these makers. Each takes over the pointer it is given; a null one still makes a tool,
// whose calls then fail.
std::shared_ptr<core::Tool> newListArchiveTags(std::shared_ptr<port::Archive> api) {
  return std::make_shared<ArchiveTool<ListArchiveTagsDef>>(std::move(api));
}
std::shared_ptr<core::Tool> newCreateArchiveTag(std::shared_ptr<port::Archive> api) {
  return std::make_shared<ArchiveTool<CreateArchiveTagDef>>(std::move(api));
}
std::shared_ptr<core::Tool> newUpdateArchiveTag(std::shared_ptr<port::Archive> api) {
  return std::make_shared<ArchiveTool<UpdateArchiveTagDef>>(std::move(api));
}
std::shared_ptr<core::Tool> newDeleteArchiveTag(std::shared_ptr<port::Archive> api) {
  return std::make_shared<ArchiveTool<DeleteArchiveTagDef>>(std::move(api));
}

}  // namespace app::tool
