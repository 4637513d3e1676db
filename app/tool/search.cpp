// SearchContent: the content search of the file library as a builtin tool.
#include <utility>

#include "app/tool/archive_tools.h"

namespace app::tool {

namespace core = harness::core;

namespace {

// q is required and limit optional. The cap of 40 stands only in the text of the schema here;
// nothing in this struct checks it.
struct SearchContentDef {
  static constexpr char kName[] = "SearchContent";
  static constexpr char kDescription[] =
      "按正文关键词检索工作空间已抽取的文件。返回路径和一行摘录，不含全文。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema() {
    return objectSchema(
        {
            {"q", "string", "工作空间正文关键词"},
            {"limit", "integer", "最多返回条数，默认 40，最大 40"},
        },
        {"q"});
  }
  static kit::Result<core::ToolResult> Run(port::Archive& api, const kit::Context& ctx, std::string_view raw) {
    // The raw arguments are passed on undecoded, so decoding them and reporting its errors is left
    // to runContentSearch, which also gets this tool's name.
    return runContentSearch(api, ctx, kName, raw);
  }
};

}  // namespace

std::shared_ptr<core::Tool> NewSearchContent(std::shared_ptr<port::Archive> api) {
  return std::make_shared<ArchiveTool<SearchContentDef>>(std::move(api));
}

}  // namespace app::tool
