// Flat records: what a build step writes out of a JSON document so that the
// server reads it back without parsing text. A stream is a sequence of
// counts (4 bytes, little-endian), strings (a count and the bytes) and
// flags (one byte, 0 or 1); the writer and the reader agree on the order.
// Header-only, so that build steps use it without the rest of kit.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace kit {

class FlatWriter {
 public:
  void Count(size_t n) {
    auto v = static_cast<uint32_t>(n);
    for (int i = 0; i < 4; ++i) out_.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
  }
  void Str(std::string_view s) {
    Count(s.size());
    out_.append(s);
  }
  void Bool(bool b) { out_.push_back(b ? 1 : 0); }
  void Strs(const std::vector<std::string>& list) {
    Count(list.size());
    for (const auto& s : list) Str(s);
  }
  const std::string& Bytes() const { return out_; }

 private:
  std::string out_;
};

// Reads what FlatWriter wrote. A read past the end or a flag other than 0
// or 1 fails and every later read fails too; Ok says whether all reads so
// far succeeded, Done whether they did and nothing is left.
class FlatReader {
 public:
  explicit FlatReader(std::string_view in) : in_(in) {}

  size_t Count() {
    if (!take(4)) return 0;
    uint32_t v = 0;
    for (int i = 0; i < 4; ++i) v |= static_cast<uint32_t>(static_cast<unsigned char>(in_[pos_ - 4 + i])) << (8 * i);
    // A count never exceeds what is left: each element takes a byte at least.
    if (v > in_.size() - pos_) {
      ok_ = false;
      return 0;
    }
    return v;
  }
  std::string Str() {
    size_t n = Count();
    if (!take(n)) return {};
    return std::string(in_.substr(pos_ - n, n));
  }
  bool Bool() {
    if (!take(1)) return false;
    char c = in_[pos_ - 1];
    if (c != 0 && c != 1) ok_ = false;
    return c == 1;
  }
  std::vector<std::string> Strs() {
    std::vector<std::string> out(Count());
    for (auto& s : out) s = Str();
    return out;
  }
  bool Ok() const { return ok_; }
  bool Done() const { return ok_ && pos_ == in_.size(); }

 private:
  bool take(size_t n) {
    if (!ok_ || n > in_.size() - pos_) {
      ok_ = false;
      return false;
    }
    pos_ += n;
    return true;
  }

  std::string_view in_;
  size_t pos_ = 0;
  bool ok_ = true;
};

}  // namespace kit
