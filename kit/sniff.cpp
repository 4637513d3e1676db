/*
 * DetectContentType cuts the data to its first 512 bytes, makes a second view without leading
 * white space, and tries a fixed table of signatures from top to bottom. The first match decides,
 * so the order of the table is part of the behaviour. The text check stands last and accepts
 * whatever has no binary control byte; only data that fails it too becomes
 * "application/octet-stream". The table is built once and only read afterwards.
 */
#include "kit/sniff.h"

#include <cstdint>
#include <vector>

namespace kit {
namespace {

constexpr size_t kSniffLen = 512;

bool IsWS(unsigned char b) { return b == '\t' || b == '\n' || b == '\x0c' || b == '\r' || b == ' '; }
// Tag-terminating byte after an HTML opening.
bool IsTT(unsigned char b) { return b == ' ' || b == '>'; }

// The kind also decides which view is tested: kHTML and kText see the data after leading white
// space, kExact and kMP4 see it from byte 0, and kMasked follows skip_ws.
enum class Kind { kExact, kMasked, kHTML, kMP4, kText };

// pat and mask are views and own nothing, so they must point at storage that outlives the table,
// as string literals do.
struct Sig {
  Kind kind;
  std::string_view pat;
  std::string_view mask;  // kMasked only; same length as pat
  bool skip_ws = false;   // kMasked only
  const char* type = "";
};

// Letters in pat must be upper case, because only the data is folded.
bool MatchHTML(std::string_view data, std::string_view pat) {
  // One byte more than the pattern is needed for the tag end, so "<html" at the very end of the
  // data does not match.
  if (data.size() < pat.size() + 1) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    unsigned char b = static_cast<unsigned char>(pat[i]);
    unsigned char db = static_cast<unsigned char>(data[i]);
    // Clearing bit 0x20 turns 'h' (0x68) into 'H' (0x48). It is done only where the pattern has a
    // letter, so '<', '!' and digits must match exactly.
    if (b >= 'A' && b <= 'Z') db &= 0xDF;
    if (b != db) return false;
  }
  return IsTT(static_cast<unsigned char>(data[pat.size()]));
}

// The mask is applied to the data but not to the pattern, so a pattern byte must be 0 wherever its
// mask byte is 0. That is how the four size bytes after "RIFF" can hold anything.
bool MatchMasked(std::string_view data, std::string_view pat, std::string_view mask) {
  if (pat.size() != mask.size() || data.size() < pat.size()) return false;
  for (size_t i = 0; i < pat.size(); ++i) {
    if ((static_cast<unsigned char>(data[i]) & static_cast<unsigned char>(mask[i])) !=
        static_cast<unsigned char>(pat[i])) {
      return false;
    }
  }
  return true;
}

bool MatchMP4(std::string_view data) {
  // Twelve bytes cover the box size, the "ftyp" mark and the first brand, so the fixed reads below
  // stay in range.
  if (data.size() < 12) return false;
  uint32_t box = (uint32_t(uint8_t(data[0])) << 24) | (uint32_t(uint8_t(data[1])) << 16) |
                 (uint32_t(uint8_t(data[2])) << 8) | uint32_t(uint8_t(data[3]));
  // A box that runs past the data at hand is refused, which also keeps each brand read below in
  // range. As the caller passes at most 512 bytes, a larger box does not match.
  if (data.size() < box || box % 4 != 0) return false;
  if (data.substr(4, 4) != "ftyp") return false;
  // Brands are four bytes each. A box of 24 bytes has them at 8, 16 and 20, with 12 skipped; one
  // match is enough.
  for (uint32_t st = 8; st < box; st += 4) {
    if (st == 12) continue;  // the minor version, not a brand
    if (data.substr(st, 3) == "mp4") return true;
  }
  return false;
}

bool MatchText(std::string_view data) {
  for (char c : data) {
    unsigned char b = static_cast<unsigned char>(c);
    // Tab, line feed, form feed, carriage return and escape (0x1B) are let through, and so is
    // every byte from 0x80 up, without a check that it is valid UTF-8. Empty data passes.
    if (b <= 0x08 || b == 0x0B || (b >= 0x0E && b <= 0x1A) || (b >= 0x1C && b <= 0x1F)) return false;
  }
  return true;
}

using namespace std::string_view_literals;

Sig HTML(std::string_view pat) { return {Kind::kHTML, pat, {}, false, "text/html; charset=utf-8"}; }
Sig Exact(std::string_view pat, const char* type) { return {Kind::kExact, pat, {}, false, type}; }
Sig Masked(std::string_view pat, std::string_view mask, const char* type, bool skip_ws = false) {
  return {Kind::kMasked, pat, mask, skip_ws, type};
}

// A pattern with a NUL in it needs the sv suffix, because a view made from a plain literal ends at
// the first NUL. One that starts with NUL would become empty, and an empty exact pattern matches
// all data.
const std::vector<Sig>& Signatures() {
  static const std::vector<Sig> sigs = {
      HTML("<!DOCTYPE HTML"), HTML("<HTML"), HTML("<HEAD"), HTML("<SCRIPT"), HTML("<IFRAME"),
      HTML("<H1"), HTML("<DIV"), HTML("<FONT"), HTML("<TABLE"), HTML("<A"), HTML("<STYLE"),
      HTML("<TITLE"), HTML("<B"), HTML("<BODY"), HTML("<BR"), HTML("<P"), HTML("<!--"),
      Masked("<?xml", "\xFF\xFF\xFF\xFF\xFF", "text/xml; charset=utf-8", true),
      Exact("%PDF-", "application/pdf"),
      Exact("%!PS-Adobe-", "application/postscript"),
      // Byte order marks.
      Masked("\xFE\xFF\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16be"),
      Masked("\xFF\xFE\x00\x00"sv, "\xFF\xFF\x00\x00"sv, "text/plain; charset=utf-16le"),
      Masked("\xEF\xBB\xBF\x00"sv, "\xFF\xFF\xFF\x00"sv, "text/plain; charset=utf-8"),
      // Images.
      Exact("\x00\x00\x01\x00"sv, "image/x-icon"),
      Exact("\x00\x00\x02\x00"sv, "image/x-icon"),
      Exact("BM", "image/bmp"),
      Exact("GIF87a", "image/gif"),
      Exact("GIF89a", "image/gif"),
      Masked("RIFF\x00\x00\x00\x00WEBPVP"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF\xFF\xFF"sv,
             "image/webp"),
      Exact("\x89PNG\x0D\x0A\x1A\x0A", "image/png"),
      Exact("\xFF\xD8\xFF", "image/jpeg"),
      // Audio and video, in the order the standard prescribes.
      Masked("FORM\x00\x00\x00\x00" "AIFF"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/aiff"),
      Masked("ID3", "\xFF\xFF\xFF", "audio/mpeg"),
      Masked("OggS\x00"sv, "\xFF\xFF\xFF\xFF\xFF"sv, "application/ogg"),
      Masked("MThd\x00\x00\x00\x06"sv, "\xFF\xFF\xFF\xFF\xFF\xFF\xFF\xFF"sv, "audio/midi"),
      Masked("RIFF\x00\x00\x00\x00" "AVI "sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "video/avi"),
      Masked("RIFF\x00\x00\x00\x00WAVE"sv, "\xFF\xFF\xFF\xFF\x00\x00\x00\x00\xFF\xFF\xFF\xFF"sv, "audio/wave"),
      {Kind::kMP4, {}, {}, false, "video/mp4"},
      Exact("\x1A\x45\xDF\xA3", "video/webm"),
      // Fonts: 34 bytes of anything, then "LP".
      Masked("\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00LP"sv,
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00"
             "\x00\x00\x00\x00\x00\x00\x00\x00\x00\x00\xFF\xFF"sv,
             "application/vnd.ms-fontobject"),
      Exact("\x00\x01\x00\x00"sv, "font/ttf"),
      Exact("OTTO", "font/otf"),
      Exact("ttcf", "font/collection"),
      Exact("wOFF", "font/woff"),
      Exact("wOF2", "font/woff2"),
      // Archives. RAR follows the signatures RAR's makers publish.
      Exact("\x1F\x8B\x08", "application/x-gzip"),
      Exact("PK\x03\x04", "application/zip"),
      Exact("Rar!\x1A\x07\x00"sv, "application/x-rar-compressed"),
      Exact("Rar!\x1A\x07\x01\x00"sv, "application/x-rar-compressed"),
      Exact("\x00\x61\x73\x6D"sv, "application/wasm"),
      {Kind::kText, {}, {}, false, "text/plain; charset=utf-8"},
  };
  return sigs;
}

}  // namespace

std::string DetectContentType(std::string_view data) {
  if (data.size() > kSniffLen) data = data.substr(0, kSniffLen);
  size_t first = 0;
  while (first < data.size() && IsWS(static_cast<unsigned char>(data[first]))) ++first;
  // Data of white space alone leaves this empty, which ends as text/plain.
  std::string_view trimmed = data.substr(first);
  for (const Sig& s : Signatures()) {
    bool ok = false;
    switch (s.kind) {
      // substr stops at the end of the data, so data shorter than the pattern compares unequal.
      case Kind::kExact: ok = data.substr(0, s.pat.size()) == s.pat; break;
      case Kind::kMasked: ok = MatchMasked(s.skip_ws ? trimmed : data, s.pat, s.mask); break;
      case Kind::kHTML: ok = MatchHTML(trimmed, s.pat); break;
      case Kind::kMP4: ok = MatchMP4(data); break;
      case Kind::kText: ok = MatchText(trimmed); break;
    }
    if (ok) return s.type;
  }
  return "application/octet-stream";
}

}  // namespace kit
