/*
 * Collects output while counting code points, and keeps at most one past the limit, so that Full
 * can tell output that just fits from output that overflows.
 */
#include "harness/tool/builtin/output.h"

#include "kit/text.h"

namespace harness::tool::builtin {

void CappedOutput::Append(std::string_view s) {
  if (Full() || s.empty()) return;
  // Cannot wrap around: Full was false, so runes_ is at most limit_ and room at least 1.
  size_t room = limit_ + 1 - runes_;  // code points still kept
  if (s.size() <= room) {
    // Fewer bytes than room: it fits whatever it holds.
    text_.append(s);
    runes_ += kit::RuneCount(s);
    return;
  }
  size_t i = 0;
  size_t n = 0;
  while (i < s.size() && n < room) {
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
    } else {
      kit::DecodeRune(s, i);
    }
    ++n;
  }
  text_.append(s.substr(0, i));
  runes_ += n;
}

void CappedOutput::NewEntry() {
  if (entries_ > 0) Append("\n");
  ++entries_;
}

void CappedOutput::Rollback(const Mark& m) {
  text_.resize(m.bytes);
  runes_ = m.runes;
  entries_ = m.entries;
}

core::ToolResult TextResult(std::string output) {
  core::ToolResult r;
  r.Output = std::move(output);
  return r;
}

}  // namespace harness::tool::builtin
