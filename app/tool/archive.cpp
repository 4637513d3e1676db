/*
 * Holds the listing, searching and scanning tools of the file library as definition structs, each
 * joining a name, a description, a schema and a static Run that the ArchiveTool template turns
 * into a tool. Run goes the same way in each: the raw arguments are decoded into a small record,
 * the port::Archive service is asked, and its answer is either passed on as a failure or shaped
 * into JSON. lookupEntry and runContentSearch stand outside the anonymous namespace because other
 * tool files share them. ArchiveTools gathers these definitions and the tools made elsewhere into
 * one list over a single service.
 */
#include "app/tool/archive.h"

#include <utility>

#include "app/tool/archive_tools.h"
#include "app/view/view.h"

namespace app::tool {

namespace core = harness::core;

namespace {

// ---- the file library service as Archive

// ---- argument records

struct ListArchiveArgs {
  std::string path;
  bool dirs_only = false;
  void Fields(ArgFields& f) {
    f("path", path);
    f("dirs_only", dirs_only);
  }
};

// Which of these fields are non-blank decides the mode in SearchArchiveDef::Run, so a new field
// needs a place in that order as well as in Fields.
struct SearchArchiveArgs {
  std::string id, path, dir, q, name, tag_id, tag_name;
  bool dirs_only = false;
  void Fields(ArgFields& f) {
    f("id", id);
    f("path", path);
    f("dir", dir);
    f("q", q);
    f("name", name);
    f("tag_id", tag_id);
    f("tag_name", tag_name);
    f("dirs_only", dirs_only);
  }
};

struct ContentSearchArgs {
  std::string q;
  // Stays 0 when the argument is absent, which runContentSearch turns into 40. The wide type lets
  // the range be checked before the value is narrowed to int.
  int64_t limit = 0;
  void Fields(ArgFields& f) {
    f("q", q);
    f("limit", limit);
  }
};

// Shared by the list and search answers, so that an entry has the same shape in both.
kit::OrderedJSON archiveEntries(const std::vector<store::ArchiveEntry>& entries) {
  return viewList(entries, view::ForTool<view::ArchiveEntry>);
}

// ---- the tools of this file

struct ScanArchiveDef {
  static constexpr char kName[] = "ScanArchive";
  static constexpr char kDescription[] =
      "扫描工作空间，使索引与本地目录对齐。新建或删除磁盘文件后、或工作空间页未刷新时调用。"
      "不会改文件内容；缺失的路径会从索引中移除。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema() { return objectSchema({}); }
  static kit::Result<core::ToolResult> Run(port::Archive& api, const kit::Context& ctx, std::string_view raw) {
    // Even without arguments the input is decoded, so that text decodeArgs rejects fails before a
    // scan starts.
    NoArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    if (auto st = api.Scan(ctx); !st) return kit::Fail(st.error());
    // Scan reports only success or failure, so the workspace is read afterwards to answer with the
    // state the scan left. If this read fails the tool fails, although the scan has already been
    // done.
    auto ws = api.Workspace(ctx);
    if (!ws) return kit::Fail(ws.error());
    return marshalResult(kName, view::ArchiveWorkspace(*ws));
  }
};

struct ListArchiveDef {
  static constexpr char kName[] = "ListArchive";
  static constexpr char kDescription[] =
      "列出工作空间指定相对路径下的条目（不含正文）。path 为空表示根目录；"
      "只返回该目录的直接子项（文件和文件夹）。需要刷新磁盘请用 ScanArchive。"
      "读某一文件再用 Read 读取 rel_path。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() {
    return objectSchema({
        {"path", "string", "工作空间相对目录，空表示根目录。只返回该目录下一层条目。"},
        {"dirs_only", "boolean", "是否只返回子目录，默认 false"},
    });
  }
  static kit::Result<core::ToolResult> Run(port::Archive& api, const kit::Context& ctx, std::string_view raw) {
    ListArchiveArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // ListStored answers from what the library has recorded. A folder just made on disk fails here
    // as not found until a scan or a SearchArchive listing has picked it up.
    auto entries = api.ListStored(ctx, a.path, a.dirs_only);
    if (!entries) return kit::Fail(entries.error());
    // The path is echoed as it was sent. The answer's text puts items before path, whatever the
    // order of the pairs here.
    return marshalResult(kName, wrapObject({{"path", a.path}, {"items", archiveEntries(*entries)}}));
  }
};

struct SearchArchiveDef {
  static constexpr char kName[] = "SearchArchive";
  static constexpr char kDescription[] =
      "查询工作空间条目。提供 id 时取该条；提供 path 时取该路径；提供 q/name/tag 时按摘要、"
      "文件名或标签搜索；name 只匹配文件名，支持 *.jpg、aaa*.jpg 或 /正则/；"
      "否则列出 dir（默认根目录）。标签可用 id 或名称。返回元数据，不含文件正文。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() {
    return objectSchema({
        {"id", "string", "按文档 id 精确获取；提供时忽略其它条件"},
        {"path", "string", "工作空间相对路径，如 合同/协议.pdf"},
        {"dir", "string", "要列出的相对目录，空表示根目录；与搜索条件互斥"},
        {"q", "string", "搜索摘要或文件名"},
        {"name", "string", "只按文件名筛选，支持通配 *.jpg、aaa*.jpg，或 /正则/"},
        {"tag_id", "string", "按标签 id 筛选"},
        {"tag_name", "string", "按标签名称筛选；与 tag_id 二选一"},
        {"dirs_only", "boolean", "列出目录时是否只返回子目录，默认 false"},
    });
  }
  // Takes the first mode that applies: id, then path, then any of q, name, tag_id and tag_name,
  // then a listing of dir. Arguments of the later modes are ignored, so an id sent with q "top"
  // still fetches the one entry, and a q sent with dir "nowhere" searches without looking at dir.
  static kit::Result<core::ToolResult> Run(port::Archive& api, const kit::Context& ctx, std::string_view raw) {
    SearchArchiveArgs a;
    if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
    // Each mode answers through this lambda, so the caller can tell from "mode" how its arguments
    // were read. It needs no capture because kName is a static constant.
    auto answer = [](std::string mode, kit::OrderedJSON items) {
      return marshalResult(kName, wrapObject({{"mode", std::move(mode)}, {"items", std::move(items)}}));
    };
    if (!blank(a.id) || !blank(a.path)) {
      auto e = !blank(a.id) ? api.Get(ctx, trimmed(a.id)) : api.GetByPath(ctx, trimmed(a.path));
      if (!e) return kit::Fail(e.error());
      // The single entry is wrapped in an array so that items is a list in every mode.
      kit::OrderedJSON items = kit::OrderedJSON::array();
      items.push_back(view::ForTool<view::ArchiveEntry>(*e));
      return answer("get", std::move(items));
    }
    if (!blank(a.q) || !blank(a.name) || !blank(a.tag_id) || !blank(a.tag_name)) {
      // Blank fields only fail to select this mode. Once it is selected, all four go to the
      // service as sent, untrimmed.
      auto found = api.Search(ctx, store::ArchiveSearch{a.q, a.name, a.tag_id, a.tag_name});
      if (!found) return kit::Fail(found.error());
      return answer("search", archiveEntries(*found));
    }
    // Unlike ListStored in ListArchive, List brings in what is on disk first, so files that no
    // scan has seen can appear here.
    auto listed = api.List(ctx, a.dir, a.dirs_only);
    if (!listed) return kit::Fail(listed.error());
    return answer("list", archiveEntries(*listed));
  }
};

struct SearchArchiveContentDef {
  static constexpr char kName[] = "SearchArchiveContent";
  static constexpr char kDescription[] =
      "按正文关键词检索工作空间已抽取的文件。返回路径和一行摘录，不含全文。抽取在扫描或打开目录后于后台更新，"
      "刚改过的文件可能稍有延迟。需要打开文件请再用 Read 读取 rel_path。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() {
    return objectSchema(
        {
            {"q", "string", "正文关键词"},
            {"limit", "integer", "最多返回条数，默认 40，最大 40"},
        },
        {"q"});
  }
  static kit::Result<core::ToolResult> Run(port::Archive& api, const kit::Context& ctx, std::string_view raw) {
    // Passing kName makes the shared search answer under this tool's name.
    return runContentSearch(api, ctx, kName, raw);
  }
};

}  // namespace

kit::Result<store::ArchiveEntry> lookupEntry(port::Archive& api, const kit::Context& ctx, std::string_view id,
                                             std::string_view path) {
  // Both blank is settled first, so the last line can rely on a path being there. When both are
  // given the id wins, and an id that finds nothing fails without falling back to the path.
  if (blank(id) && blank(path)) return kit::Fail("id or path is required");
  if (!blank(id)) return api.Get(ctx, trimmed(id));
  return api.GetByPath(ctx, trimmed(path));
}

kit::Result<core::ToolResult> runContentSearch(port::Archive& api, const kit::Context& ctx, std::string_view name,
                                               std::string_view raw) {
  ContentSearchArgs a;
  if (auto st = decodeArgs(raw, a); !st) return kit::Fail(st.error());
  // The service keeps a limit of 1 to 40 and reads any other as 40.
  int limit = a.limit >= 1 && a.limit <= 40 ? static_cast<int>(a.limit) : 40;
  auto hits = api.SearchContent(ctx, a.q, limit);
  if (!hits) return kit::Fail(hits.error());
  // Built by hand rather than with the entry view, so a hit carries just these five keys.
  // hit_fields is the same for each hit, since this search looks at content alone.
  kit::OrderedJSON items = viewList(*hits, [](const port::ArchiveHit& h) {
    kit::OrderedJSON v = kit::OrderedJSON::object();
    v["id"] = h.Entry.ID;
    v["rel_path"] = h.Entry.RelPath;
    v["name"] = h.Entry.Name;
    v["snippet"] = h.Snippet;
    v["hit_fields"] = stringList({"content"});
    return v;
  });
  return marshalResult(name, wrapObject({{"mode", "content"}, {"items", std::move(items)}}));
}

// Each tool takes its own share of api, which therefore lives as long as any of them; that is why
// it is copied and not moved. A null api is accepted here and only shows when a tool is called.
// The order of the list is the one promised in the header.
std::vector<std::shared_ptr<core::Tool>> ArchiveTools(std::shared_ptr<port::Archive> api) {
  return {
      std::make_shared<ArchiveTool<ListArchiveDef>>(api),
      std::make_shared<ArchiveTool<SearchArchiveDef>>(api),
      std::make_shared<ArchiveTool<SearchArchiveContentDef>>(api),
      newCreateArchiveEntry(api),
      newUpdateArchiveEntry(api),
      newDeleteArchiveEntry(api),
      newListArchiveTags(api),
      newCreateArchiveTag(api),
      newUpdateArchiveTag(api),
      newDeleteArchiveTag(api),
      std::make_shared<ArchiveTool<ScanArchiveDef>>(api),
  };
}

}  // namespace app::tool
