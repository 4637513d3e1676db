/*
 * Checks model settings given as numbers or text and returns either the accepted value or an
 * error, and maps a record source to one of two names. The extra body takes the longest path: the
 * text is trimmed, a small scanner finds where its first JSON value ends, the parser judges that
 * piece, and the remainder must be blank. The accepted value is then written out again as
 * normalised text. No state is kept between calls.
 */
#include "harness/persist/values.h"

#include <cstdlib>

#include "kit/json.h"
#include "kit/text.h"

namespace harness::persist {

kit::Result<int64_t> ParseMaxSteps(int64_t v) {
  if (v < 1) return kit::Fail("max_steps must be > 0");
  return v;
}

kit::Result<int64_t> ParseContextWindow(int64_t v) {
  if (v < 1) return kit::Fail("context_window must be > 0");
  return v;
}

kit::Result<std::string> ParseChatMode(std::string_view mode) {
  if (mode.empty()) return kit::Fail("chat_mode is required");
  if (mode == "responses" || mode == "completions") return std::string(mode);
  return kit::Failf("unknown chat_mode: {}", mode);
}

namespace {

bool IsJSONSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }

// The end of the first JSON value that starts at s[i] (after white space):
// brackets are matched outside strings, a string ends at its closing quote,
// and any other token at the next delimiter. Whether the value is well formed
// is left to the parser.
size_t FirstValueEnd(std::string_view s, size_t i) {
  while (i < s.size() && IsJSONSpace(s[i])) ++i;
  if (i >= s.size()) return i;
  char c = s[i];
  if (c == '{' || c == '[') {
    // Both bracket kinds share one counter, so "{]" counts as closed after two characters and is
    // left for the parser to reject.
    int depth = 0;
    bool in_string = false;
    for (; i < s.size(); ++i) {
      char ch = s[i];
      if (in_string) {
        // Steps over the escaped character, so that \" does not end the string.
        if (ch == '\\') {
          ++i;
        } else if (ch == '"') {
          in_string = false;
        }
        continue;
      }
      if (ch == '"') {
        in_string = true;
      } else if (ch == '{' || ch == '[') {
        ++depth;
      } else if (ch == '}' || ch == ']') {
        // For {"a":"}"} x the brace inside the string is skipped and the last one, at index 8,
        // brings depth to 0, giving 9.
        if (--depth == 0) return i + 1;
      }
    }
    // The value never closed, so the parser gets the whole text.
    return s.size();
  }
  if (c == '"') {
    for (++i; i < s.size(); ++i) {
      if (s[i] == '\\') {
        ++i;
      } else if (s[i] == '"') {
        return i + 1;
      }
    }
    return s.size();
  }
  // A bare token such as null or 12 stops before a delimiter: "12 x" gives 2.
  while (i < s.size() && !IsJSONSpace(s[i]) && s[i] != '{' && s[i] != '[' && s[i] != '"' && s[i] != ',' &&
         s[i] != '}' && s[i] != ']' && s[i] != ':') {
    ++i;
  }
  return i;
}

}  // namespace

kit::Result<ExtraBody> ParseExtraBody(std::string_view text) {
  std::string_view s = kit::TrimSpace(text);
  if (s.empty()) return kit::Fail("extra_body is required");
  size_t end = FirstValueEnd(s, 0);
  // Parsing the first value alone decides which error wins: "[1] x" is reported as not an object,
  // "{} x" as not a single object.
  auto value = kit::ParseJSON(s.substr(0, end));
  if (!value) return kit::Fail(kit::Wrap(value.error(), "extra_body must be a JSON object"));
  if (!value->is_object() && !value->is_null()) {
    return kit::Fail(kit::Wrap(kit::Errorf("cannot decode {} into an object", kit::JSONTypeName(*value)),
                               "extra_body must be a JSON object"));
  }
  for (size_t i = end; i < s.size(); ++i) {
    if (!IsJSONSpace(s[i])) return kit::Fail("extra_body must be a single JSON object");
  }
  if (value->is_null()) return kit::Fail("extra_body must be a JSON object, not null");
  ExtraBody out;
  try {
    // The text must be made before the value is moved into out.object below.
    out.text = kit::Dump(*value);
  } catch (const std::exception& e) {
    return kit::Fail(kit::Wrap(kit::Error(e.what()), "encode extra_body"));
  }
  out.object = std::move(*value);
  return out;
}

std::string NormalizeSource(std::string_view source) {
  if (source == "system" || source == "app") return std::string(source);
  // getenv gives null for an unset variable, so that is tested before the comparison. The match is
  // exact: "Release" yields "system".
  const char* mode = std::getenv("GIN_MODE");
  return mode != nullptr && std::string_view(mode) == "release" ? "app" : "system";
}

}  // namespace harness::persist
