#include "kit/secretforms.h"

#include <algorithm>
#include <set>
#include <stdexcept>

#include "kit/base64.h"
#include "kit/secretmask.h"

namespace kit {

namespace {

// How deep JSON documents inside JSON strings are decoded and searched,
// and the longest text decoded so (a longer one is read by the walks over
// it alone): the decoding holds 5 bytes for each byte of the text.
constexpr int kNestedDepth = 4;
constexpr size_t kNestedLongest = 1 << 20;

unsigned char Fold(unsigned char c) { return c >= 'A' && c <= 'Z' ? static_cast<unsigned char>(c + 32) : c; }

std::string Folded(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(Fold(static_cast<unsigned char>(c)));
  return out;
}

// Whether text from at holds count hex digits; *cut when it holds fewer
// because it ends, all of them digits.
bool HexRun(std::string_view text, size_t at, size_t count, bool* cut) {
  for (size_t k = 0; k < count; ++k) {
    if (at + k >= text.size()) {
      *cut = true;
      return false;
    }
    if (HexValue(text[at + k]) < 0) return false;
  }
  return true;
}

unsigned HexAt(std::string_view text, size_t at, size_t count) {
  unsigned v = 0;
  for (size_t k = 0; k < count; ++k) v = v * 16 + static_cast<unsigned>(HexValue(text[at + k]));
  return v;
}

// One unit of a text read with its escapes decoded: the bytes it stands for
// and how many bytes of the text it takes.
struct Unit {
  size_t len = 1;
  size_t n = 1;
  unsigned char bytes[4] = {};
  bool cut = false;  // an escape the end of the text may have cut
};

void PutCodePoint(Unit& u, unsigned cp) {
  if (cp < 0x80) {
    u.bytes[0] = static_cast<unsigned char>(cp);
    u.n = 1;
  } else if (cp < 0x800) {
    u.bytes[0] = static_cast<unsigned char>(0xC0 | (cp >> 6));
    u.bytes[1] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    u.n = 2;
  } else if (cp < 0x10000) {
    u.bytes[0] = static_cast<unsigned char>(0xE0 | (cp >> 12));
    u.bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    u.bytes[2] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    u.n = 3;
  } else {
    u.bytes[0] = static_cast<unsigned char>(0xF0 | (cp >> 18));
    u.bytes[1] = static_cast<unsigned char>(0x80 | ((cp >> 12) & 0x3F));
    u.bytes[2] = static_cast<unsigned char>(0x80 | ((cp >> 6) & 0x3F));
    u.bytes[3] = static_cast<unsigned char>(0x80 | (cp & 0x3F));
    u.n = 4;
  }
}

// The unit at text[i]: a JSON escape ("\/", "\n", "\u00e9", a surrogate
// pair), with percent a percent escape ("%2F", "%2f"), else the byte
// itself. Where the text ends inside what may be an escape, a text that
// goes on (not final) marks the unit cut; a final one reads the bytes as
// they are.
Unit DecodeAt(std::string_view text, size_t i, bool percent, bool final) {
  Unit u;
  u.bytes[0] = static_cast<unsigned char>(text[i]);
  bool cut = false;
  if (text[i] == '%' && percent) {
    if (HexRun(text, i + 1, 2, &cut)) {
      u.bytes[0] = static_cast<unsigned char>(HexAt(text, i + 1, 2));
      u.len = 3;
    }
  } else if (text[i] == '\\') {
    if (i + 1 >= text.size()) {
      cut = true;
    } else if (char e = text[i + 1]; e == 'u') {
      if (HexRun(text, i + 2, 4, &cut)) {
        unsigned cp = HexAt(text, i + 2, 4);
        u.len = 6;
        if (cp >= 0xD800 && cp < 0xDC00) {
          // A high surrogate takes the low one that follows; one alone
          // stands for itself (as WTF-8), which no secret holds.
          std::string_view rest = text.substr(i + 6);
          if (rest.size() >= 2 && rest[0] == '\\' && rest[1] == 'u') {
            if (HexRun(text, i + 8, 4, &cut)) {
              unsigned lo = HexAt(text, i + 8, 4);
              if (lo >= 0xDC00 && lo < 0xE000) {
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
                u.len = 12;
              }
            }
          } else if (rest.empty() || rest == "\\") {
            cut = true;
          }
        }
        PutCodePoint(u, cp);
      }
    } else {
      static constexpr std::string_view kFrom = "\"\\/bfnrt", kTo = "\"\\/\b\f\n\r\t";
      if (auto at = kFrom.find(e); at != std::string_view::npos) {
        u.bytes[0] = static_cast<unsigned char>(kTo[at]);
        u.len = 2;
      }
    }
  }
  u.cut = cut && !final;
  return u;
}

std::string PercentDecoded(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    bool cut = false;
    if (s[i] == '%' && HexRun(s, i + 1, 2, &cut)) {
      out.push_back(static_cast<char>(HexAt(s, i + 1, 2)));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

// Spans in the order their ends come, merged as they come: one that
// overlaps those before takes them in.
void AddSpan(std::vector<SecretSpan>& spans, size_t begin, size_t end) {
  while (!spans.empty() && begin < spans.back().end) {
    begin = std::min(begin, spans.back().begin);
    spans.pop_back();
  }
  spans.push_back({begin, end});
}

// The spans of sorted lists as one sorted list, overlaps merged.
std::vector<SecretSpan> Union(std::initializer_list<const std::vector<SecretSpan>*> lists) {
  std::vector<const std::vector<SecretSpan>*> some;
  for (const auto* l : lists) {
    if (!l->empty()) some.push_back(l);
  }
  if (some.empty()) return {};
  if (some.size() == 1) return *some.front();
  std::vector<size_t> at(some.size(), 0);
  std::vector<SecretSpan> out;
  for (;;) {
    size_t pick = some.size();
    for (size_t k = 0; k < some.size(); ++k) {
      if (at[k] < some[k]->size() && (pick == some.size() || (*some[k])[at[k]].begin < (*some[pick])[at[pick]].begin)) {
        pick = k;
      }
    }
    if (pick == some.size()) return out;
    SecretSpan s = (*some[pick])[at[pick]++];
    if (!out.empty() && s.begin < out.back().end) {
      out.back().end = std::max(out.back().end, s.end);
    } else {
      out.push_back(s);
    }
  }
}

bool HasEscapes(std::string_view text) {
  return text.find('\\') != std::string_view::npos || text.find('%') != std::string_view::npos;
}

}  // namespace

std::string MaskSpans(std::string_view text, const std::vector<SecretSpan>& spans) {
  std::string out;
  out.reserve(text.size());
  size_t from = 0;
  for (const SecretSpan& s : spans) {
    out.append(text.substr(from, s.begin - from));
    out.append(kMaskStars);
    from = s.end;
  }
  out.append(text.substr(from));
  return out;
}

std::vector<std::string> SecretForms::Patterns(std::string_view secret) {
  std::vector<std::string> out;
  std::set<std::string> seen;
  auto add = [&](std::string p) {
    if (!p.empty() && seen.insert(p).second) out.push_back(std::move(p));
  };
  add(Folded(secret));
  add(Folded(PercentDecoded(secret)));
  for (bool url : {false, true}) {
    for (size_t align = 0; align < 3; ++align) {
      std::string enc = Base64Encode(std::string(align, '\0') + std::string(secret));
      if (url) {
        for (char& c : enc) c = c == '+' ? '-' : c == '/' ? '_' : c;
      }
      // The characters whose six bits all come from the secret, then the
      // last one (its low bits zero, as when the secret ends the text) and
      // its "=".
      size_t bits = 8 * (align + secret.size());
      size_t first = (8 * align + 5) / 6, last = bits / 6;
      add(Folded(enc.substr(first, last - first)));
      if (bits % 6 == 0) continue;
      add(Folded(enc.substr(first, last - first + 1)));
      add(Folded(enc.substr(first)));
    }
  }
  return out;
}

SecretForms::SecretForms(const std::vector<std::string>& secrets) {
  std::vector<std::string> patterns;
  for (const auto& s : secrets) {
    if (s.empty()) continue;
    for (auto& p : Patterns(s)) patterns.push_back(std::move(p));
  }
  if (patterns.empty()) return;
  bool used[256] = {};
  for (const auto& p : patterns) {
    for (unsigned char c : p) used[c] = true;
    longest_ = std::max(longest_, p.size());
  }
  uint8_t id[256] = {};
  for (int b = 0; b < 256; ++b) {
    if (used[b]) id[b] = static_cast<uint8_t>(classes_++);
  }
  for (int b = 0; b < 256; ++b) class_of_[b] = id[Fold(static_cast<unsigned char>(b))];
  const uint32_t width = classes_;

  // The trie, its edges kept sparse.
  struct Node {
    std::vector<std::pair<uint8_t, uint32_t>> kids;
    uint32_t ends = 0;
    uint32_t depth = 0;
  };
  std::vector<Node> trie(1);
  for (const auto& p : patterns) {
    uint32_t node = 0;
    for (unsigned char c : p) {
      uint32_t found = 0;
      for (const auto& [k, v] : trie[node].kids) {
        if (k == id[c]) found = v;
      }
      if (found == 0) {
        found = static_cast<uint32_t>(trie.size());
        if (found >= kNumber) throw std::length_error("secret forms: too many states");
        uint32_t d = trie[node].depth + 1;
        trie[node].kids.emplace_back(id[c], found);
        trie.push_back(Node{.depth = d});
      }
      node = found;
    }
    trie[node].ends = static_cast<uint32_t>(p.size());
  }

  // Numbered breadth first: a state's failure and every shallower state
  // come before it. The first few thousand (at most four bytes deep) get
  // rows.
  std::vector<uint32_t> order = {0}, number(trie.size(), 0);
  for (size_t q = 0; q < order.size(); ++q) {
    for (const auto& [k, v] : trie[order[q]].kids) order.push_back(v);
  }
  for (size_t q = 0; q < order.size(); ++q) number[order[q]] = static_cast<uint32_t>(q);
  states_ = static_cast<uint32_t>(order.size());
  dense_ = 1;
  while (dense_ < states_ && dense_ < 4096 && trie[order[dense_]].depth <= 4) ++dense_;
  const uint32_t deep = states_ - dense_;
  hit_.assign(states_, 0);
  depth_.assign(states_, 0);
  rows_.assign(static_cast<size_t>(dense_) * width, 0);
  fail_.assign(deep, 0);
  edge_at_.assign(deep + 1, 0);
  for (uint32_t d = 0; d < deep; ++d) {
    edge_at_[d + 1] = edge_at_[d] + static_cast<uint32_t>(trie[order[dense_ + d]].kids.size());
  }
  edge_class_.assign(edge_at_[deep], 0);
  edge_next_.assign(edge_at_[deep], 0);

  // A state as the walks hold it (without kHit, set below once every hit_
  // is known).
  auto held = [&](uint32_t s) { return s < dense_ ? s * width : kSparse | s; };
  std::vector<uint32_t> fail(states_, 0);
  for (uint32_t s = 0; s < states_; ++s) {
    const Node& n = trie[order[s]];
    depth_[s] = n.depth;
    hit_[s] = n.ends ? n.ends : hit_[fail[s]];
    for (const auto& [k, v] : n.kids) {
      // The child's failure: the transition from this state's failure.
      fail[number[v]] = s == 0 ? 0 : Number(Next(held(fail[s]), k) & ~kHit);
    }
    if (s < dense_) {
      // fail[s] comes before s, so it has a row too.
      for (uint32_t c = 0; c < width; ++c) rows_[s * width + c] = s == 0 ? 0 : rows_[fail[s] * width + c];
      for (const auto& [k, v] : n.kids) rows_[s * width + k] = held(number[v]);
    } else {
      uint32_t d = s - dense_;
      fail_[d] = held(fail[s]);
      uint32_t e = edge_at_[d];
      for (const auto& [k, v] : n.kids) {
        edge_class_[e] = k;
        edge_next_[e++] = held(number[v]);
      }
    }
  }
  auto flag = [&](uint32_t& t) { t |= hit_[Number(t)] ? kHit : 0; };
  for (uint32_t& t : rows_) flag(t);
  for (uint32_t& t : edge_next_) flag(t);
}

size_t SecretForms::MemoryBytes() const {
  return sizeof(*this) + 4 * (rows_.size() + edge_at_.size() + edge_next_.size() + fail_.size() + hit_.size() +
                              depth_.size()) +
         edge_class_.size();
}

uint32_t SecretForms::SparseNext(uint32_t st, uint32_t cls) const {
  // Down the failures until a state has the edge, or has a row.
  while (st & kSparse) {
    uint32_t d = (st & kNumber) - dense_;
    for (uint32_t e = edge_at_[d]; e < edge_at_[d + 1]; ++e) {
      if (edge_class_[e] == cls) return edge_next_[e];
    }
    st = fail_[d];
  }
  return rows_[st + cls];
}

struct SecretForms::Walk {
  std::vector<SecretSpan> spans;
  size_t keep = 0;  // where a form may begin that the text so far does not finish
};

void SecretForms::WalkRaw(std::string_view text, Walk& w) const {
  const size_t n = text.size();
  // Each step waits for the one before; two walks side by side, over the
  // halves of a long text, overlap their waits. The second begins the
  // longest pattern early and records only what ends in its half.
  size_t half = n >= 4096 ? n / 2 : n;
  size_t second = half - std::min(half, longest_);
  std::vector<SecretSpan> later;
  uint32_t a = 0, b = 0;
  auto step = [&](uint32_t& st, size_t i) {
    uint32_t t = Next(st, class_of_[static_cast<unsigned char>(text[i])]);
    st = t & ~kHit;
    return (t & kHit) ? hit_[Number(st)] : 0u;
  };
  size_t i = 0, j = second;
  if (half < n) {
    for (; i < half; ++i, ++j) {
      if (uint32_t m = step(a, i)) AddSpan(w.spans, i + 1 - m, i + 1);
      if (uint32_t m = step(b, j); m && j >= half) AddSpan(later, j + 1 - m, j + 1);
    }
  } else {
    for (; i < n; ++i) {
      if (uint32_t m = step(a, i)) AddSpan(w.spans, i + 1 - m, i + 1);
    }
    j = n;
  }
  for (; j < n; ++j) {
    if (uint32_t m = step(b, j); m && j >= half) AddSpan(later, j + 1 - m, j + 1);
  }
  uint32_t last = half < n ? b : a;
  w.keep = n - depth_[Number(last)];
  if (!later.empty()) w.spans = Union({&w.spans, &later});
}

void SecretForms::WalkBoth(std::string_view text, bool final, Walk& raw, Walk& decoded) const {
  // One pass with two states: one reads the bytes as they are, the other
  // the bytes the escapes stand for. unit_at keeps, for each of the last
  // decoded bytes (as many as the longest pattern), the offset in text of
  // the unit it came from.
  size_t ring_size = 1;
  while (ring_size <= std::min(longest_, text.size())) ring_size *= 2;
  std::vector<size_t> unit_at(ring_size);
  const size_t mask = ring_size - 1;
  uint32_t rs = 0, ds = 0;
  size_t count = 0;
  auto raw_step = [&](uint32_t cls, size_t end) {
    uint32_t t = Next(rs, cls);
    rs = t & ~kHit;
    if (t & kHit) AddSpan(raw.spans, end - hit_[Number(rs)], end);
  };
  auto decoded_step = [&](uint32_t cls, size_t from, size_t to) {
    unit_at[count++ & mask] = from;
    uint32_t t = Next(ds, cls);
    ds = t & ~kHit;
    if (t & kHit) AddSpan(decoded.spans, unit_at[(count - hit_[Number(ds)]) & mask], to);
  };
  size_t i = 0;
  while (i < text.size()) {
    auto c = static_cast<unsigned char>(text[i]);
    if (c != '\\' && c != '%') {
      uint32_t cls = class_of_[c];
      raw_step(cls, i + 1);
      decoded_step(cls, i, i + 1);
      ++i;
      continue;
    }
    Unit u = DecodeAt(text, i, true, final);
    if (u.cut) break;
    for (size_t k = i; k < i + u.len; ++k) raw_step(class_of_[static_cast<unsigned char>(text[k])], k + 1);
    for (size_t k = 0; k < u.n; ++k) decoded_step(class_of_[u.bytes[k]], i, i + u.len);
    i += u.len;
  }
  decoded.keep = i;
  if (uint32_t d = depth_[Number(ds)]) decoded.keep = std::min(decoded.keep, unit_at[(count - d) & mask]);
  for (size_t k = i; k < text.size(); ++k) raw_step(class_of_[static_cast<unsigned char>(text[k])], k + 1);
  raw.keep = text.size() - depth_[Number(rs)];
}

// A text with escaped backslashes may hold a JSON document inside a JSON
// string, its escapes escaped once more. Such a text is decoded as a whole
// (a piece of a stream may begin inside a string, and prose around JSON
// has quotes of its own, so strings are not looked for), and the decoded
// text is searched as the text is, a level deeper; the spans found there
// map back to the units of text they came from.
struct SecretForms::Level {
  std::string text;
  std::vector<uint32_t> from;  // per byte of text: where its unit begins in the text below
  size_t stop = 0;             // where the decoding stopped (an escape cut, or the end)

  bool Decode(std::string_view below, int depth, bool final) {
    if (depth >= kNestedDepth || below.size() > kNestedLongest || below.find("\\\\") == std::string_view::npos) {
      return false;
    }
    text.resize(below.size());
    from.resize(below.size());
    size_t n = 0;
    while (stop < below.size()) {
      if (below[stop] != '\\') {
        text[n] = below[stop];
        from[n++] = static_cast<uint32_t>(stop++);
        continue;
      }
      Unit u = DecodeAt(below, stop, false, final);
      if (u.cut) break;
      for (size_t b = 0; b < u.n; ++b) {
        text[n] = static_cast<char>(u.bytes[b]);
        from[n++] = static_cast<uint32_t>(stop);
      }
      stop += u.len;
    }
    text.resize(n);
    from.resize(n);
    return true;
  }
  // Where the unit of byte i ends in the text below.
  size_t UnitEnd(size_t i) const {
    size_t j = i + 1;
    while (j < from.size() && from[j] == from[i]) ++j;
    return j < from.size() ? from[j] : stop;
  }
  void MapBack(const std::vector<SecretSpan>& spans, std::vector<SecretSpan>& out) const {
    for (const SecretSpan& s : spans) AddSpan(out, from[s.begin], UnitEnd(s.end - 1));
  }
};

std::vector<SecretSpan> SecretForms::FindAt(std::string_view text, int depth) const {
  if (Empty()) return {};
  Walk raw, decoded;
  if (HasEscapes(text)) {
    WalkBoth(text, true, raw, decoded);
  } else {
    WalkRaw(text, raw);
  }
  std::vector<SecretSpan> nested;
  if (Level level; level.Decode(text, depth, true)) level.MapBack(FindAt(level.text, depth + 1), nested);
  return Union({&raw.spans, &decoded.spans, &nested});
}

std::vector<SecretSpan> SecretForms::Find(std::string_view text) const { return FindAt(text, 0); }

std::string SecretForms::Mask(std::string text) const {
  std::vector<SecretSpan> spans = Find(text);
  if (spans.empty()) return text;
  return MaskSpans(text, spans);
}

size_t SecretForms::Cut(std::string_view text, std::vector<SecretSpan>& spans) const {
  return CutAt(text, 0, spans);
}

size_t SecretForms::CutAt(std::string_view text, int depth, std::vector<SecretSpan>& spans) const {
  spans.clear();
  if (Empty()) return text.size();
  Walk raw, decoded;
  if (HasEscapes(text)) {
    WalkBoth(text, false, raw, decoded);
  } else {
    WalkRaw(text, raw);
    decoded.keep = raw.keep;
  }
  size_t cut = std::min(raw.keep, decoded.keep);
  std::vector<SecretSpan> nested;
  if (Level level; level.Decode(text, depth, false)) {
    std::vector<SecretSpan> inner;
    size_t inner_cut = CutAt(level.text, depth + 1, inner);
    cut = std::min(cut, inner_cut < level.text.size() ? static_cast<size_t>(level.from[inner_cut]) : level.stop);
    level.MapBack(inner, nested);
  }
  spans = Union({&raw.spans, &decoded.spans, &nested});
  while (!spans.empty() && spans.back().end > cut) {
    cut = std::min(cut, spans.back().begin);
    spans.pop_back();
  }
  return cut;
}

}  // namespace kit
