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
#include "harness/tool/builtin/frame.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

class ReadTool final : public Declared<ReadTool> {
 public:
  static constexpr char kName[] = "Read";
  static constexpr char kDescription[] =
      "读取文件并按行编号返回。path 可为工作区相对路径或本机绝对路径；文本按探测出的编码解码（UTF-8、"
      "GBK/GB18030 等）；PDF、DOCX、XLSX、PPTX、ODT、"
      "EPUB 会抽取为 Markdown。大文件用 offset 与 limit 分段读。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema();
  // file_text gives the file's whole text; empty: PlainFileText.
  explicit ReadTool(FileTextFunc file_text);
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);

 private:
  FileTextFunc file_text_;
};

class WriteTool final : public Declared<WriteTool> {
 public:
  static constexpr char kName[] = "Write";
  static constexpr char kDescription[] =
      "用 content 整体写入 path 指定的文件：不存在就新建（缺失的上级目录一并创建）"
      "，已存在则完全覆盖原内容。path 与 content 必填，path 可为工作区相对路径或本机绝对路径。"
      "只需改动局部时请用 StrReplace，不要整份重写。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);
};

class StrReplaceTool final : public Declared<StrReplaceTool> {
 public:
  static constexpr char kName[] = "StrReplace";
  static constexpr char kDescription[] =
      "把文件里的 old_string 原样替换成 new_string。path、"
      "old_string、new_string 必填，old_string 须与原文逐字一致（空白、"
      "换行都算）。默认要求恰好匹配一处：找不到或匹配多处都会失败，这时请带上更多上下文使其唯一，"
      "或设 replace_all=true 替换全部。new_string 为空表示删除这段文字。";
  static constexpr bool kParallel = false;
  static kit::JSON Schema();
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);
};

std::shared_ptr<ReadTool> NewRead(FileTextFunc file_text = {});
std::shared_ptr<WriteTool> NewWrite();
std::shared_ptr<StrReplaceTool> NewStrReplace();

}  // namespace harness::tool::builtin
