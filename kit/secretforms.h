// The forms in which a peer may echo a secret, and one automaton that finds
// every form of every secret of a set in a single pass over a text. Built
// once for a set (the registry builds it when the set changes) and then only
// read: const methods are safe from many threads at once.
//
// The forms of a secret: its bytes, in any ASCII case; the same after a
// peer's JSON string escaping (any mix of \uXXXX in either hex case, "\/"
// and the short escapes) or percent-encoding (either hex case, all bytes or
// only some); and its standard and URL-safe base64, with or without "=",
// standing alone or inside a longer base64 text at any of the three
// alignments. Escapes are not turned into patterns (a secret of n bytes has
// 2^n mixes of escaped and plain bytes): a second walk reads the text with
// each escape mapped back to the byte it stands for, keeping the offsets of
// the original, and the same automaton runs over that. A text that holds
// escaped backslashes (a JSON document inside a JSON string) is also
// decoded as a whole and searched again, a few levels deep (texts up to
// 1 MiB).
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

// Bytes [begin, end) of a text.
struct SecretSpan {
  size_t begin = 0;
  size_t end = 0;
  bool operator==(const SecretSpan&) const = default;
};

// text with each of the spans (in order, apart) replaced by kMaskStars.
std::string MaskSpans(std::string_view text, const std::vector<SecretSpan>& spans);

class SecretForms {
 public:
  // The automaton of every form of every secret (empty secrets are skipped).
  explicit SecretForms(const std::vector<std::string>& secrets);

  bool Empty() const { return states_ == 0; }
  // What the automaton holds, in bytes.
  size_t MemoryBytes() const;

  // The spans of text that hold a form of a secret, in order; spans that
  // overlap are merged, spans that only touch are not.
  std::vector<SecretSpan> Find(std::string_view text) const;
  // text with each span replaced by kMaskStars.
  std::string Mask(std::string text) const;
  // For a text that may go on in a later piece (a stream): the offset up to
  // which the text can be masked now, so that no form begins before it and
  // ends after it; spans gets the spans below that offset.
  size_t Cut(std::string_view text, std::vector<SecretSpan>& spans) const;

  // The byte patterns the automaton holds for one secret, ASCII letters in
  // lower case (they match in any case): its bytes, its percent-decoded
  // bytes when it holds percent escapes itself, and its base64 forms.
  static std::vector<std::string> Patterns(std::string_view secret);

 private:
  struct Walk;
  void WalkRaw(std::string_view text, Walk& w) const;
  void WalkBoth(std::string_view text, bool final, Walk& raw, Walk& decoded) const;
  struct Level;
  std::vector<SecretSpan> FindAt(std::string_view text, int depth) const;
  size_t CutAt(std::string_view text, int depth, std::vector<SecretSpan>& spans) const;

  // A state as the walks hold it: a state of a dense row, as the offset of
  // its row; else kSparse with its number. A transition also carries kHit
  // when the state it leads to ends a pattern.
  static constexpr uint32_t kHit = 0x80000000u;
  static constexpr uint32_t kSparse = 0x40000000u;
  static constexpr uint32_t kNumber = kSparse - 1;

  // The transition from st on a byte of class cls.
  uint32_t Next(uint32_t st, uint32_t cls) const {
    if (!(st & kSparse)) [[likely]] return rows_[st + cls];
    return SparseNext(st, cls);
  }
  uint32_t SparseNext(uint32_t st, uint32_t cls) const;
  uint32_t Number(uint32_t st) const { return st & kSparse ? st & kNumber : st / classes_; }

  uint8_t class_of_[256] = {};  // byte -> class; letters of both cases share one
  uint32_t classes_ = 1;        // class 0: bytes no pattern holds
  uint32_t states_ = 0;         // numbered breadth first, the root 0
  uint32_t dense_ = 0;          // the states below this number have rows
  size_t longest_ = 0;          // the longest pattern
  // The shallow states, where a walk spends nearly all its time, have a row
  // of every class's transition; the deep ones (one pattern's long tail,
  // mostly) keep their edges and their failure state (the longest proper
  // suffix that is a state), so that memory grows with the patterns' bytes,
  // not with those times the classes.
  std::vector<uint32_t> rows_;   // rows_[row offset + class]: a transition
  // Deep state d (number dense_ + d): its edges are edge_class_ and
  // edge_next_ from edge_at_[d] to edge_at_[d + 1]; fail_[d] its failure.
  std::vector<uint32_t> edge_at_;
  std::vector<uint8_t> edge_class_;
  std::vector<uint32_t> edge_next_;
  std::vector<uint32_t> fail_;
  std::vector<uint32_t> hit_;      // per state: the length of the longest pattern it ends, or 0
  std::vector<uint32_t> depth_;    // per state: the length of the text it stands for
};

}  // namespace kit
