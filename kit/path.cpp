/*
 * Works on path text alone, without asking the file system. CleanPath splits at slashes and keeps
 * a stack of elements; joining, DirName and PathWithin pass their input through it and so share
 * one normal form. BaseName only trims trailing slashes.
 */
#include "kit/path.h"

#include <vector>

namespace kit {

std::string CleanPath(std::string_view p) {
  if (p.empty()) return ".";
  bool rooted = p[0] == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i < p.size()) {
    size_t j = p.find('/', i);
    if (j == std::string_view::npos) j = p.size();
    std::string_view e = p.substr(i, j - i);
    i = j + 1;
    if (e.empty() || e == ".") continue;
    if (e == "..") {
      // A ".." takes back the element before it, unless that is a kept ".." too: "../../a" stays
      // as it is, while "/../x" gives "/x".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(e);
      }
      continue;
    }
    parts.push_back(e);
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k) out += '/';
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

std::string JoinPath(std::string_view a, std::string_view b) {
  if (a.empty()) return b.empty() ? "" : CleanPath(b);
  if (b.empty()) return CleanPath(a);
  std::string s(a);
  s += '/';
  s.append(b);
  return CleanPath(s);
}

std::string BaseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  size_t k = p.rfind('/');
  return std::string(k == std::string_view::npos ? p : p.substr(k + 1));
}

std::string DirName(std::string_view p) {
  size_t k = p.rfind('/');
  if (k == std::string_view::npos) return ".";
  // The slash is kept so that the parent of "/a" is "/" and not ".".
  return CleanPath(p.substr(0, k + 1));
}

bool PathWithin(std::string_view root, std::string_view child) {
  std::string r = CleanPath(root);
  std::string c = CleanPath(child);
  if ((r[0] == '/') != (c[0] == '/')) return false;
  // A name such as "..a" does not climb, so it counts as inside.
  if (r == "." ) return c != ".." && c.rfind("../", 0) != 0;
  if (c == r) return true;
  if (r == "/") return c[0] == '/';
  return c.size() > r.size() && c.compare(0, r.size(), r) == 0 && c[r.size()] == '/';
}

}  // namespace kit
