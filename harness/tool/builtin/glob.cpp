// Name patterns of the workspace searches (GlobPattern, matchGlob), kept
// apart from the searches so that they build on their own.
#include "harness/tool/builtin/search.h"

#include <algorithm>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "kit/text.h"

namespace harness::tool::builtin {

namespace {

// The next character of s at i, advancing i: a code point, or -1 - byte for
// a byte that is not valid UTF-8 (so that it matches only itself).
int32_t NextRune(std::string_view s, size_t& i) {
  unsigned char b = static_cast<unsigned char>(s[i]);
  if (b < 0x80) {
    ++i;
    return b;
  }
  size_t at = i;
  int32_t r = kit::DecodeRune(s, i);
  if (r < 0) return -1 - static_cast<int32_t>(static_cast<unsigned char>(s[at]));
  return r;
}

// "\" read as "/" (ForwardSlashes of the path rules, which this file
// builds without).
std::string GlobSlashes(std::string_view p) {
  std::string out(p);
  std::replace(out.begin(), out.end(), '\\', '/');
  return out;
}

}  // namespace

// ---- Name patterns ----

bool GlobPattern::Compile(std::string_view p, std::vector<Token>& out) {
  size_t i = 0;
  while (i < p.size()) {
    char c = p[i];
    if (c == '*') {
      ++i;
      if (out.empty() || out.back().kind != Kind::kStar) out.push_back(Token{Kind::kStar});
      continue;
    }
    if (c == '?') {
      ++i;
      out.push_back(Token{Kind::kAny});
      continue;
    }
    if (c != '[') {
      out.push_back(Token{Kind::kLiteral, NextRune(p, i)});
      continue;
    }
    // A class: [^...], items a or a-z; "-" and "]" cannot be items, and a
    // class holds at least one.
    ++i;
    Token t{Kind::kClass};
    if (i < p.size() && p[i] == '^') {
      t.negated = true;
      ++i;
    }
    for (;;) {
      if (i >= p.size()) return false;
      if (p[i] == ']' && !t.ranges.empty()) {
        ++i;
        break;
      }
      if (p[i] == '-' || p[i] == ']') return false;
      int32_t lo = NextRune(p, i);
      int32_t hi = lo;
      if (i < p.size() && p[i] == '-') {
        ++i;
        if (i >= p.size() || p[i] == '-' || p[i] == ']') return false;
        hi = NextRune(p, i);
      }
      t.ranges.push_back(Range{lo, hi});
    }
    out.push_back(std::move(t));
  }
  return true;
}

bool GlobPattern::MatchTokens(const std::vector<Token>& tokens, std::string_view text) {
  // Greedy stars with backtracking to the last one: linear in the common
  // case, and correct because a star matches every run of characters.
  size_t ti = 0, pi = 0;
  size_t star_p = std::string_view::npos, star_t = 0;
  const size_t np = tokens.size();
  while (ti < text.size()) {
    if (pi < np && tokens[pi].kind == Kind::kStar) {
      star_p = pi++;
      star_t = ti;
      continue;
    }
    if (pi < np) {
      size_t next = ti;
      int32_t r = NextRune(text, next);
      const Token& t = tokens[pi];
      bool ok = false;
      switch (t.kind) {
        case Kind::kLiteral: ok = r == t.rune; break;
        case Kind::kAny: ok = true; break;
        case Kind::kClass: {
          bool in = false;
          for (const Range& rg : t.ranges) {
            if (r >= rg.lo && r <= rg.hi) {
              in = true;
              break;
            }
          }
          ok = in != t.negated;
          break;
        }
        case Kind::kStar: break;
      }
      if (ok) {
        ti = next;
        ++pi;
        continue;
      }
    }
    if (star_p == std::string_view::npos) return false;
    pi = star_p + 1;
    NextRune(text, star_t);
    ti = star_t;
  }
  while (pi < np && tokens[pi].kind == Kind::kStar) ++pi;
  return pi == np;
}

GlobPattern::GlobPattern(std::string_view pattern) {
  std::string p = GlobSlashes(pattern);
  valid_ = Compile(p, tokens_);
  if (valid_ && kit::HasPrefix(p, "**/")) {
    double_star_prefix_ = true;
    valid_ = Compile(std::string_view(p).substr(3), rest_tokens_);
  }
}

bool GlobPattern::MatchWhole(std::string_view text) const { return valid_ && MatchTokens(tokens_, text); }

bool GlobPattern::Match(std::string_view path) const {
  if (!valid_) return false;
  std::string converted;
  if (path.find('\\') != std::string_view::npos) {
    converted = GlobSlashes(path);
    path = converted;
  }
  size_t slash = path.rfind('/');
  std::string_view name = slash == std::string_view::npos ? path : path.substr(slash + 1);
  if (MatchTokens(tokens_, path) || MatchTokens(tokens_, name)) return true;
  return double_star_prefix_ && (MatchTokens(rest_tokens_, name) || MatchTokens(rest_tokens_, path));
}

bool matchGlob(std::string_view pattern, std::string_view path) { return GlobPattern(pattern).Match(path); }

}  // namespace harness::tool::builtin
