/*
 * Sends texts with control characters through LogLine and compares what the sink receives, which
 * is the escaped line without its time prefix.
 */
#include "kit/log.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace kit {
namespace {

TEST(Log, EscapesControlCharactersSoOutsideTextCannotCutALine) {
  std::vector<std::string> lines;
  SetLogSink([&](std::string_view l) { lines.emplace_back(l); });
  struct Case {
    std::string text, want;
  } cases[] = {
      {"refused name \"a", "refused name \"a"},
      {std::string("nul \0 here", 10), "nul \\x00 here"},
      {"forged\n2026/01/01 00:00:00 Server running at", "forged\\n2026/01/01 00:00:00 Server running at"},
      {"cr\rlf", "cr\\rlf"},
      {"tab\tstays, esc \x1b[31m red, del \x7f", "tab\tstays, esc \\x1b[31m red, del \\x7f"},
      {"the final newline ends the line\n", "the final newline ends the line"},
      {"报告.pdf", "报告.pdf"},
  };
  // Each text is a source of its own and is logged once, so the repeat limit holds none back.
  for (const auto& c : cases) LogLine(c.text);
  SetLogSink(nullptr);
  // The loop below indexes cases by line, so the sizes must agree first.
  ASSERT_EQ(lines.size(), std::size(cases));
  for (size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(lines[i], cases[i].want);
}

}  // namespace
}  // namespace kit
