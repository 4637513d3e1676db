// A tool's output collected only as far as the model can see it: the runner
// keeps the first kMaxOutputRunes code points of every output and marks the
// rest as cut, so text beyond one code point past that bound changes
// nothing and is dropped here. Entries are joined by "\n". Marks let a
// caller take back what it added since (a file that turns out binary).
// Not thread-safe: one collector per call.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "harness/core/tool.h"
#include "harness/tool/runner.h"

namespace harness::tool::builtin {

class CappedOutput {
 public:
  explicit CappedOutput(size_t limit = kMaxOutputRunes) : limit_(limit) {}

  struct Mark {
    size_t bytes = 0;
    size_t runes = 0;
    size_t entries = 0;
  };

  // Adds text to the current entry.
  void Append(std::string_view s);
  // Starts a new entry ("\n" before every entry but the first).
  void NewEntry();

  Mark Here() const { return Mark{text_.size(), runes_, entries_}; }
  void Rollback(const Mark& m);

  // More than limit code points held: what the model sees is settled.
  bool Full() const { return runes_ > limit_; }
  size_t Entries() const { return entries_; }
  std::string Take() { return std::move(text_); }

 private:
  size_t limit_;
  std::string text_;
  size_t runes_ = 0;  // code points of text_, each invalid byte counting one
  size_t entries_ = 0;
};

// A result that carries only output text.
core::ToolResult TextResult(std::string output);

}  // namespace harness::tool::builtin
