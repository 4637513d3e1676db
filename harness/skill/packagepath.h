// Paths inside a skill package as the package readers spell them.
#pragma once

#include <algorithm>
#include <string>
#include <string_view>

namespace harness::skill {

// Backslashes read as "/".
inline std::string packageSlashes(std::string_view s) {
  std::string out(s);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

// The last element, trailing "/" ignored.
inline std::string lastElement(std::string_view p) {
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

// Without leading and trailing "/".
inline std::string trimSlashes(std::string_view p) {
  while (!p.empty() && p.front() == '/') p.remove_prefix(1);
  while (!p.empty() && p.back() == '/') p.remove_suffix(1);
  return std::string(p);
}

}  // namespace harness::skill
