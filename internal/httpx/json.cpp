/*
 * Builds JSON text by appending to a string. Objects are made of string members only, and both
 * names and values pass through the same escaping.
 */
#include "internal/httpx/json.h"

#include <fmt/format.h>

#include "kit/text.h"

namespace internal::httpx {

std::string EncodeString(std::string_view in) {
  // Invalid bytes are repaired first, so the loop can copy multi-byte sequences through one byte
  // at a time.
  std::string s = kit::ToValidUTF8(in);
  std::string out = "\"";
  for (size_t i = 0; i < s.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(s[i]);
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '<': out += "\\u003c"; break;
      case '>': out += "\\u003e"; break;
      case '&': out += "\\u0026"; break;
      default:
        if (c < 0x20) {
          out += fmt::format("\\u{:04x}", c);
        } else if (c == 0xE2 && i + 2 < s.size() && static_cast<unsigned char>(s[i + 1]) == 0x80 &&
                   (static_cast<unsigned char>(s[i + 2]) == 0xA8 || static_cast<unsigned char>(s[i + 2]) == 0xA9)) {
          // U+2028 and U+2029 are the bytes E2 80 A8 and E2 80 A9. Skipping two here plus the
          // loop's own step consumes all three.
          out += static_cast<unsigned char>(s[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029";
          i += 2;
        } else {
          out.push_back(static_cast<char>(c));
        }
    }
  }
  out += "\"";
  return out;
}

std::string EncodeObject(const std::vector<std::pair<std::string, std::string>>& members) {
  std::string out = "{";
  for (size_t i = 0; i < members.size(); ++i) {
    // No comma before the first member, so an empty list gives {}. Repeated names are written as
    // they come.
    if (i) out += ",";
    out += EncodeString(members[i].first) + ":" + EncodeString(members[i].second);
  }
  out += "}";
  return out;
}

}  // namespace internal::httpx
