/*
 * Decides by size and extension whether a file is worth reading for an index; ShouldPreRead
 * combines the other two functions.
 */
#include "app/filetree/content.h"

#include <algorithm>
#include <array>

#include "kit/text.h"

namespace app::filetree {

std::string_view ExtOf(std::string_view name) {
  size_t sep = name.find_last_of("/\\");
  size_t dot = name.rfind('.');
  // In "a.b/c" the last dot precedes the separator and belongs to the folder, so there is no
  // extension.
  if (dot == std::string_view::npos || (sep != std::string_view::npos && dot < sep)) return {};
  return name.substr(dot);
}

bool IsPreReadExt(std::string_view ext) {
  // The size must match the entries: spare slots would be empty strings and make "" match.
  static constexpr std::array<std::string_view, 30> kExts = {
      ".md",  ".markdown", ".mdown", ".mkd",  ".mdx",  ".txt", ".text", ".rst",  ".rest", ".adoc",
      ".asciidoc", ".org", ".wiki",  ".textile", ".tex", ".latex", ".ltx", ".nfo", ".csv", ".tsv",
      ".rtf", ".pdf",      ".docx",  ".pptx", ".odt",  ".epub", ".xlsx", ".xlsm", ".xltx", ".xltm"};
  std::string lower = kit::AsciiLower(ext);
  return std::find(kExts.begin(), kExts.end(), lower) != kExts.end();
}

bool ShouldPreRead(std::string_view name, int64_t size) {
  if (size < 1 || size > kPreReadMax) return false;
  std::string_view ext = ExtOf(name);
  return !ext.empty() && IsPreReadExt(ext);
}

}  // namespace app::filetree
