// The preview tool: ShowPreview opens the HTML preview panel beside the
// chat. It writes a skeleton page with a style marker and a body marker
// into the instance's preview folder when the page is new, records the
// page with its title in the preview catalogue and returns the preview
// hint with the instructions for filling the page piece by piece. The tool
// keeps only what it was given; calls may run from any thread.
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "harness/core/tool.h"
#include "harness/persist/previews.h"
#include "harness/preview/preview.h"
#include "harness/tool/builtin/frame.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

inline constexpr char kPreviewStyleMarker[] = "<!--PREVIEW_STYLE-->";
inline constexpr char kPreviewBodyMarker[] = "<!--PREVIEW_BODY-->";
inline constexpr size_t kPreviewTitleMaxRunes = 40;

// The list of previews the user can reopen: the agent store's preview
// table. Implementations are thread-safe.
using PreviewCatalog = persist::PreviewCatalog;

class ShowPreviewTool final : public Declared<ShowPreviewTool> {
 public:
  static constexpr char kName[] = "ShowPreview";
  static constexpr char kDescription[] =
      "在对话旁打开 HTML 预览面板，用于报告、对比表等图文页面。title 必填，"
      "是给用户看的短标题，不要写文件名；path 为临时预览目录内的相对路径，"
      "须以 .html 结尾，省略为 index.html。文件里已有骨架页，"
      "绝不要整体覆盖：先用 StrReplace 把 old_string 恰为 <!--PREVIEW_STYLE--> 的位置换成 CSS，"
      "再分多次（可并行）对 <!--PREVIEW_BODY--> 做 StrReplace，"
      "每次写一节并保留标记，直到最后一次才去掉。不会写入用户的工作区；每次写入成功后面板自动刷新。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  ShowPreviewTool(std::shared_ptr<const preview::Store> store, std::shared_ptr<PreviewCatalog> catalog)
      : store_(std::move(store)), catalog_(std::move(catalog)) {}
  // Needs the call's execution environment in ctx (core::WithEnv).
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  std::shared_ptr<const preview::Store> store_;
  std::shared_ptr<PreviewCatalog> catalog_;
};

// Both are checked at call time ("preview store is required", "preview
// catalog is required").
std::shared_ptr<ShowPreviewTool> NewShowPreview(std::shared_ptr<const preview::Store> store,
                                                std::shared_ptr<PreviewCatalog> catalog);

// The trimmed title, refused when empty, longer than kPreviewTitleMaxRunes,
// shaped like a file name, or equal to the trimmed path argument.
kit::Result<std::string> parsePreviewTitle(std::string_view title, std::string_view path);

// The page written for a new preview: the title escaped for HTML, both
// markers and the capture scripts.
std::string previewSkeleton(std::string_view title);

}  // namespace harness::tool::builtin
