// The workspace searches: Glob lists the files whose relative path matches
// a name pattern, Grep the lines of workspace files that match a regular
// expression (RE2 syntax), optionally only in files matching a pattern.
// Both walk the workspace from its root, skipping the system's and the
// usual build folders, and answer with "/"-separated relative paths. The
// tools hold no state; calls may run at once.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "harness/core/tool.h"
#include "harness/tool/builtin/frame.h"
#include "kit/context.h"
#include "kit/error.h"

namespace harness::tool::builtin {

// A name pattern: `*` matches any run of characters, "/" included, `?` any
// one character, `[...]` one character of a class (characters and ranges
// such as a-z, negated by a leading ^); every other character matches
// itself, letter case counting. There is no escape character; `**` is `*`.
// A malformed pattern (such as an unclosed bracket) matches nothing.
class GlobPattern {
 public:
  explicit GlobPattern(std::string_view pattern);

  // The pattern against the whole text.
  bool MatchWhole(std::string_view text) const;
  // matchGlob with this pattern.
  bool Match(std::string_view path) const;

 private:
  enum class Kind { kLiteral, kAny, kStar, kClass };
  struct Range {
    int32_t lo;
    int32_t hi;
  };
  struct Token {
    Kind kind;
    int32_t rune = 0;  // kLiteral; an invalid byte as -1 - byte
    bool negated = false;
    std::vector<Range> ranges;  // kClass
  };
  static bool Compile(std::string_view pattern, std::vector<Token>& out);
  static bool MatchTokens(const std::vector<Token>& tokens, std::string_view text);

  bool valid_ = false;
  std::vector<Token> tokens_;       // the pattern, "\" read as "/"
  bool double_star_prefix_ = false;  // the pattern begins with "**/"
  std::vector<Token> rest_tokens_;   // the pattern without that prefix
};

// True when path matches pattern: backslashes in both read as "/"; the
// pattern is tried against the whole path, then its last element, and a
// pattern beginning with "**/" also without that prefix, against the last
// element and then the whole path.
bool matchGlob(std::string_view pattern, std::string_view path);

class GlobTool final : public Declared<GlobTool> {
 public:
  static constexpr char kName[] = "Glob";
  static constexpr char kDescription[] =
      "按 glob 模式查找工作区里的文件，返回匹配的相对路径（每行一个）。pattern 必填，"
      "如 **/*.md、src/*.ts；* 可跨目录，? 匹配单个字符，[...] 匹配字符集合，"
      "大小写敏感。会跳过 .git、node_modules、dist、bin、"
      "tmp、.agent 等目录。只列路径，不读内容。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema();
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);
};

class GrepTool final : public Declared<GrepTool> {
 public:
  static constexpr char kName[] = "Grep";
  static constexpr char kDescription[] =
      "用正则表达式（RE2 语法，可写 (?i) 忽略大小写，不支持反向引用）"
      "逐行搜索工作区文件，每条结果为“路径:行号:行内容”。pattern 必填；"
      "glob 可选，只搜路径匹配该模式的文件。二进制文件和 .git、node_modules 等目录会被跳过。";
  static constexpr bool kParallel = true;
  static kit::JSON Schema();
  kit::Result<core::ToolResult> Run(const kit::Context& ctx, std::string_view args);
};

std::shared_ptr<GlobTool> NewGlob();
std::shared_ptr<GrepTool> NewGrep();

}  // namespace harness::tool::builtin
