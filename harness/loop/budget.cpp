// The loop's view of how full a model's window is when the model reports no
// usage: an estimate of a request's tokens, and the refusal of a request
// that did not fit.
#include <cstdint>
#include <string>
#include <string_view>

#include "harness/loop/impl.h"
#include "harness/loop/loop.h"
#include "kit/json.h"
#include "kit/text.h"

namespace harness::loop {

int64_t EstimateTokens(std::string_view text) {
  int64_t ascii = 0, narrow = 0, wide = 0;
  for (size_t i = 0; i < text.size();) {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x80) {
      ++ascii;
      ++i;
      continue;
    }
    // One character, however many continuation bytes follow its lead byte;
    // a stray continuation byte counts as a character of its own.
    size_t start = i++;
    while (i < text.size() && (static_cast<unsigned char>(text[i]) & 0xC0) == 0x80) ++i;
    if (i - start <= 2) {
      ++narrow;
    } else {
      ++wide;
    }
  }
  return (ascii + 2) / 3 + narrow + 2 * wide;
}

bool IsContextLengthRefusal(const kit::Error& err) {
  // Providers quote the refused answer's body in the error: OpenAI and the
  // servers that copy its wire give the code, and the message in words.
  const std::string text = kit::AsciiLower(err.message());
  return text.find("context_length_exceeded") != std::string::npos ||
         text.find("maximum context length") != std::string::npos;
}

int64_t EstimateRequestTokens(std::string_view instructions, const std::vector<core::ToolSpec>& tools,
                              const std::vector<core::FunctionOutput>& outputs,
                              const std::vector<core::Message>& conversation) {
  // What a chat request spends on each message, tool and output beyond its
  // text (roles, names, separators), rounded up.
  constexpr int64_t kPerItem = 8;
  int64_t n = EstimateTokens(instructions);
  for (const auto& t : tools) {
    n += kPerItem + EstimateTokens(t.Name) + EstimateTokens(t.Description);
    if (!t.Parameters.IsNull()) n += EstimateTokens(t.Parameters.Get().dump());
  }
  for (const auto& o : outputs) n += kPerItem + EstimateTokens(o.Output);
  for (const auto& m : conversation) {
    n += kPerItem + EstimateTokens(m.Content) + EstimateTokens(m.ReasoningContent);
    if (m.ToolCall) n += EstimateTokens(m.ToolCall->Name) + EstimateTokens(m.ToolCall->Arguments);
    if (m.ToolResult) n += EstimateTokens(m.ToolResult->Output);
  }
  return n;
}

}  // namespace harness::loop
