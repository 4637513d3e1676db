// The file tools: Read gives a file's text with numbered lines, Write
// replaces a file's whole content, StrReplace replaces an exact piece of
// its stored bytes. Paths are resolved against the calling instance's
// workspace (ResolveCallPath). The tools hold no state beyond what they are
// built with; any number of calls may run at once.
#pragma once

#include <memory>
#include <string_view>

#include "harness/core/tool.h"
#include "harness/tool/builtin/filetext.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

class ReadTool : public core::Tool {
 public:
  // file_text gives the file's whole text; empty: PlainFileText.
  explicit ReadTool(FileTextFunc file_text);
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;

 private:
  FileTextFunc file_text_;
};

class WriteTool : public core::Tool {
 public:
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;
};

class StrReplaceTool : public core::Tool {
 public:
  core::ToolSpec Spec() const override;
  kit::Result<core::ToolResult> Execute(const kit::Context& ctx, std::string_view args) override;
};

std::shared_ptr<ReadTool> NewRead(FileTextFunc file_text = {});
std::shared_ptr<WriteTool> NewWrite();
std::shared_ptr<StrReplaceTool> NewStrReplace();

}  // namespace harness::tool::builtin
